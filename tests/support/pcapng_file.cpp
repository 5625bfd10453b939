#include "pcapng_file.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <pcap/dlt.h>

namespace sifta_test {

namespace {

// Block types and the option of the pcapng format (draft-ietf-opsawg-pcapng).
constexpr std::uint32_t section_header_block = 0x0a0d0d0a;
constexpr std::uint32_t interface_description_block = 0x00000001;
constexpr std::uint32_t enhanced_packet_block = 0x00000006;
constexpr std::uint32_t byte_order_magic = 0x1a2b3c4d;
constexpr std::uint16_t option_end = 0;
constexpr std::uint16_t option_if_name = 2;
constexpr std::uint16_t option_if_tsresol = 9;

void put_u16(Bytes &out, std::uint16_t value)
{
    // Low byte first whatever the host's byte order: 0x1a2b is stored as 2b 1a.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes &out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value));
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

void pad_to_word(Bytes &out)
{
    // Counts from the start of the buffer, so the buffer has to begin on a word boundary of the
    // block.
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

// A block: type, total length, body (padded to 32 bits), total length again.
void put_block(Bytes &out, std::uint32_t type, Bytes body)
{
    pad_to_word(body);
    // The 12 bytes are the type and the two length fields. A 5-byte packet gives a body of 20 + 5
    // = 25, padded to 28, and a total of 40.
    const auto total = static_cast<std::uint32_t>(body.size() + 12);
    put_u32(out, type);
    put_u32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    put_u32(out, total);
}

// Files hold LINKTYPE_ numbers, which are the DLT_ numbers but for two
// that differ between platforms: raw IP and ATM RFC 1483.
std::uint16_t link_type_in_files(int data_link_type)
{
    switch (data_link_type) {
    case DLT_RAW:
        return 101;
    case DLT_ATM_RFC1483:
        return 100;
    default:
        return static_cast<std::uint16_t>(data_link_type);
    }
}

} // namespace

Bytes pcapng_bytes(const CaptureFile &file)
{
    Bytes out;

    Bytes section;
    put_u32(section, byte_order_magic);
    put_u16(section, 1); // major version
    put_u16(section, 0); // minor version
    // Section length unknown (-1).
    put_u32(section, 0xffffffff);
    put_u32(section, 0xffffffff);
    put_block(out, section_header_block, section);

    Bytes interface;
    put_u16(interface, link_type_in_files(file.link_type));
    put_u16(interface, 0); // reserved
    put_u32(interface, static_cast<std::uint32_t>(file.snap_length));
    const bool nano = file.precision == TimestampPrecision::nano;
    if (!file.interface_name.empty()) {
        put_u16(interface, option_if_name);
        put_u16(interface, static_cast<std::uint16_t>(file.interface_name.size()));
        interface.insert(interface.end(), file.interface_name.begin(), file.interface_name.end());
        pad_to_word(interface);
    }
    if (nano) {
        put_u16(interface, option_if_tsresol);
        put_u16(interface, 1);
        interface.push_back(9); // 10^-9 seconds
        pad_to_word(interface);
    }
    if (nano || !file.interface_name.empty()) {
        put_u16(interface, option_end);
        put_u16(interface, 0);
    }
    put_block(out, interface_description_block, interface);

    const std::uint64_t units_per_second = nano ? 1'000'000'000 : 1'000'000;
    for (const CaptureRecord &record : file.records) {
        const std::uint64_t stamp =
            static_cast<std::uint64_t>(record.seconds) * units_per_second + record.fraction;
        Bytes packet;
        put_u32(packet, 0); // interface 0
        put_u32(packet, static_cast<std::uint32_t>(stamp >> 32));
        put_u32(packet, static_cast<std::uint32_t>(stamp));
        put_u32(packet, static_cast<std::uint32_t>(record.bytes.size()));
        put_u32(packet, record.original_length);
        packet.insert(packet.end(), record.bytes.begin(), record.bytes.end());
        put_block(out, enhanced_packet_block, packet);
    }
    return out;
}

void write_pcapng_file(const std::string &path, const CaptureFile &file)
{
    const Bytes bytes = pcapng_bytes(file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream, so the check below sees late write errors as well as a failed
    // open.
    out.close();
    if (!out) {
        throw std::runtime_error(path + ": writing the pcapng file failed");
    }
}

} // namespace sifta_test
