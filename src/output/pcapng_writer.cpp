#include "output/pcapng_writer.hpp"

// pcapng (draft-ietf-opsawg-pcapng): blocks of a type and a total length
// (repeated at the end), 32-bit aligned, in the writer's byte order, which
// the section header's byte-order magic tells a reader. Options are a code,
// a length and the value padded to 32 bits, ended by code 0.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/dump_file.hpp"

namespace {

constexpr std::uint32_t section_header_type = 0x0A0D0D0A;
constexpr std::uint32_t interface_description_type = 1;
constexpr std::uint32_t packet_type = 2;
constexpr std::uint32_t simple_packet_type = 3;
constexpr std::uint32_t enhanced_packet_type = 6;
constexpr std::uint32_t byte_order_magic = 0x1A2B3C4D;

constexpr std::uint16_t option_end = 0;
constexpr std::uint16_t option_comment = 1;
constexpr std::uint16_t option_interface_name = 2;
constexpr std::uint16_t option_interface_description = 3;
constexpr std::uint16_t option_time_resolution = 9;

void put32(std::string &out, std::uint32_t value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void put16(std::string &out, std::uint16_t value)
{
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

void pad(std::string &out)
{
    out.append((4 - out.size() % 4) % 4, '\0');
}

void put_option(std::string &out, std::uint16_t code, std::string_view value)
{
    // An option's length is 16 bits: a longer value is cut.
    const std::size_t length = std::min<std::size_t>(value.size(), 0xfffc);
    put16(out, code);
    put16(out, static_cast<std::uint16_t>(length));
    out.append(value.data(), length);
    pad(out);
}

// Starts a block at out's end; end_block fills in its two lengths.
std::size_t begin_block(std::string &out, std::uint32_t type)
{
    const std::size_t start = out.size();
    put32(out, type);
    put32(out, 0);
    return start;
}

void end_block(std::string &out, std::size_t start)
{
    pad(out);
    const auto length = static_cast<std::uint32_t>(out.size() - start + 4);
    std::memcpy(out.data() + start + 4, &length, sizeof length);
    put32(out, length);
}

// Reads a pcapng file's values in its own byte order.
struct Reader {
    std::span<const std::uint8_t> bytes;
    bool swapped = false;

    std::uint32_t u32(std::size_t at) const noexcept
    {
        std::uint32_t value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return swapped ? __builtin_bswap32(value) : value;
    }
    std::uint16_t u16(std::size_t at) const noexcept
    {
        std::uint16_t value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return swapped ? __builtin_bswap16(value) : value;
    }
};

// The interface of an interface description block at [start, end) of the
// bytes (its length checked).
PcapngInterface interface_of(const Reader &reader, std::size_t start, std::size_t end)
{
    PcapngInterface interface;
    interface.link_type = reader.u16(start + 8);
    interface.snap_length = reader.u32(start + 12);
    std::size_t at = start + 16;
    // The options end before the block's trailing length.
    while (at + 4 <= end - 4) {
        const std::uint16_t code = reader.u16(at);
        const std::uint16_t length = reader.u16(at + 2);
        const std::size_t value_at = at + 4;
        if (code == option_end || value_at + length > end - 4) {
            break;
        }
        const std::string_view value(reinterpret_cast<const char *>(reader.bytes.data()) + value_at,
                                     length);
        if (code == option_interface_name) {
            interface.name = value;
        } else if (code == option_interface_description) {
            interface.description = value;
        } else if (code == option_time_resolution && length >= 1) {
            const auto resolution = static_cast<std::uint8_t>(value[0]);
            // A power of ten up to nanoseconds is kept; a power of two, or
            // finer than the nanoseconds libpcap hands over, becomes those.
            interface.resolution_digits = (resolution & 0x80) == 0 && resolution <= 9
                                              ? resolution
                                              : static_cast<std::uint8_t>(9);
        }
        at = value_at + ((length + 3u) & ~3u);
    }
    return interface;
}

// What the -O file is being written with.
bool pcapng_open = false;
// The digits of the fraction libpcap hands over, and those of the file's
// first interface.
std::uint8_t delivered_digits = 6;
std::uint8_t file_digits = 6;

std::uint64_t power_of_ten(std::uint8_t digits) noexcept
{
    std::uint64_t value = 1;
    for (std::uint8_t at = 0; at < digits; ++at) {
        value *= 10;
    }
    return value;
}

// The packet block being written; it keeps its size between packets.
std::string block;

} // namespace

std::vector<PcapngInterface> pcapng_interfaces_of(std::span<const std::uint8_t> file_start)
{
    std::vector<PcapngInterface> interfaces;
    Reader reader{file_start};
    if (file_start.size() < 28 || reader.u32(0) != section_header_type) {
        return interfaces;
    }
    const std::uint32_t magic = reader.u32(8);
    if (magic != byte_order_magic) {
        if (__builtin_bswap32(magic) != byte_order_magic) {
            return interfaces;
        }
        reader.swapped = true;
    }
    std::size_t at = 0;
    bool first = true;
    while (at + 12 <= file_start.size()) {
        const std::uint32_t type = reader.u32(at);
        const std::uint32_t length = reader.u32(at + 4);
        if (length < 12 || length % 4 != 0 || length > file_start.size() - at) {
            break;
        }
        if (type == section_header_type && !first) {
            break;
        }
        if (type == enhanced_packet_type || type == packet_type || type == simple_packet_type) {
            break;
        }
        if (type == interface_description_type && length >= 20) {
            interfaces.push_back(interface_of(reader, at, at + length));
        }
        first = false;
        at += length;
    }
    return interfaces;
}

std::uint32_t file_link_type_of(pcap_t *capture)
{
    // libpcap knows how a DLT_ number is written in a file: the last field
    // of the pcap file header it writes.
    char header[24] = {};
    std::FILE *memory = fmemopen(header, sizeof header, "wb");
    if (memory == nullptr) {
        return static_cast<std::uint32_t>(pcap_datalink(capture));
    }
    pcap_dumper_t *dumper = pcap_dump_fopen(capture, memory);
    if (dumper == nullptr) {
        std::fclose(memory);
        return static_cast<std::uint32_t>(pcap_datalink(capture));
    }
    pcap_dump_flush(dumper);
    std::uint32_t link_type;
    std::memcpy(&link_type, header + 20, sizeof link_type);
    pcap_dump_close(dumper);
    // The low 16 bits are the link type; the high ones say more of it.
    return link_type & 0xffff;
}

pcap_dumper_t *open_pcapng_file(pcap_t *capture, const char *path,
                                const std::vector<PcapngInterface> &interfaces) noexcept
{
    std::string header;
    std::size_t start = begin_block(header, section_header_type);
    put32(header, byte_order_magic);
    put16(header, 1);
    put16(header, 0);
    // The section's length is not known in advance.
    put32(header, 0xffffffff);
    put32(header, 0xffffffff);
    end_block(header, start);
    for (const PcapngInterface &interface : interfaces) {
        start = begin_block(header, interface_description_type);
        put16(header, static_cast<std::uint16_t>(interface.link_type));
        put16(header, 0);
        put32(header, interface.snap_length);
        if (!interface.name.empty()) {
            put_option(header, option_interface_name, interface.name);
        }
        if (!interface.description.empty()) {
            put_option(header, option_interface_description, interface.description);
        }
        const char resolution = static_cast<char>(interface.resolution_digits);
        put_option(header, option_time_resolution, std::string_view(&resolution, 1));
        put16(header, option_end);
        put16(header, 0);
        end_block(header, start);
    }
    delivered_digits = pcap_get_tstamp_precision(capture) == PCAP_TSTAMP_PRECISION_NANO ? 9 : 6;
    file_digits = interfaces.empty() ? 6 : interfaces.front().resolution_digits;
    pcap_dumper_t *dumper = open_block_file(capture, path, header);
    pcapng_open = dumper != nullptr;
    return dumper;
}

bool writes_pcapng() noexcept
{
    return pcapng_open;
}

std::string packet_comment(Selection selection, std::span<const MatchSpan> spans)
{
    switch (selection) {
    case Selection::after_context:
        return "after context";
    case Selection::before_context:
        return "before context";
    case Selection::selected:
        break;
    }
    if (spans.empty()) {
        return settings.invert ? "no match (-v)" : "no pattern";
    }
    std::string text = "match: ";
    for (std::size_t at = 0; at < spans.size(); ++at) {
        if (at != 0) {
            text += ", ";
        }
        text += "pattern " + std::to_string(spans[at].pattern) + " at " +
                std::to_string(spans[at].start) + "-" + std::to_string(spans[at].end);
    }
    return text;
}

bool write_shown_packet(const pcap_pkthdr &header, const std::uint8_t *bytes, Selection selection,
                        std::span<const MatchSpan> spans) noexcept
{
    if (!pcapng_open) {
        return dump_record(&header, bytes);
    }
    try {
        block.clear();
        const std::size_t start = begin_block(block, enhanced_packet_type);
        put32(block, 0);
        // Seconds and fraction in the interface's units, from libpcap's.
        const std::uint64_t fraction = static_cast<std::uint64_t>(header.ts.tv_usec);
        const std::uint64_t units =
            file_digits >= delivered_digits
                ? fraction * power_of_ten(static_cast<std::uint8_t>(file_digits - delivered_digits))
                : fraction /
                      power_of_ten(static_cast<std::uint8_t>(delivered_digits - file_digits));
        const std::uint64_t stamp =
            static_cast<std::uint64_t>(header.ts.tv_sec) * power_of_ten(file_digits) + units;
        put32(block, static_cast<std::uint32_t>(stamp >> 32));
        put32(block, static_cast<std::uint32_t>(stamp));
        put32(block, header.caplen);
        put32(block, header.len);
        block.append(reinterpret_cast<const char *>(bytes), header.caplen);
        pad(block);
        put_option(block, option_comment, packet_comment(selection, spans));
        put16(block, option_end);
        put16(block, 0);
        end_block(block, start);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    return dump_block(block);
}
