// The digits of a second that a capture file keeps, read from its first
// bytes: classic pcap by its magic number in either byte order, pcapng by
// the first interface's if_tsresol.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "input/file_header.hpp"
#include "pcap_file.hpp"
#include "pcapng_file.hpp"

namespace {

using namespace sifta_test;

Bytes file_bytes(const std::string &path)
{
    // Reads raw bytes, whitespace included. A file that cannot be opened gives an empty result,
    // not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A little-endian pcapng start: a section header without options, then an
// interface description with the given options (already padded).
Bytes pcapng_start(const Bytes &interface_options)
{
    // Appends the low byte first whatever the host's byte order, so 0x1a2b3c4d is stored as 4d 3c
    // 2b 1a.
    auto u32 = [](Bytes &out, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    };
    Bytes out;
    u32(out, 0x0a0d0d0a);
    // The block's total length counts everything from its type to the repeated length: 4 + 4 + 4 +
    // 4 + 8 + 4 = 28.
    u32(out, 28);
    u32(out, 0x1a2b3c4d);
    out.insert(out.end(), {1, 0, 0, 0});
    // A section length of all ones means that the length is not specified.
    out.insert(out.end(), 8, 0xff);
    u32(out, 28);
    // The fixed part is 20 bytes: type, length, link type with reserved bytes, snap length and the
    // repeated length. Twelve bytes of options make it 32. Options must already fill whole 4-byte
    // units, since nothing is padded here.
    const auto length = static_cast<std::uint32_t>(20 + interface_options.size());
    u32(out, 1);
    u32(out, length);
    out.insert(out.end(), {1, 0, 0, 0});
    u32(out, 65535);
    out.insert(out.end(), interface_options.begin(), interface_options.end());
    u32(out, length);
    return out;
}

// Expects a size no larger than the input, as resize would otherwise append zero bytes. Cutting at
// 30 leaves the 28-byte section header and two bytes of the interface block's type.
Bytes cut(Bytes bytes, std::size_t size)
{
    bytes.resize(size);
    return bytes;
}

TEST(FileHeader, DigitsOfEachKindOfFile)
{
    struct Row {
        const char *name;
        Bytes head;
        std::optional<std::uint8_t> digits;
    };
    // In if_tsresol the high bit selects powers of two: 0x8a is 2^-10, about 0.00098 s, which
    // three digits cannot resolve, so four are expected. The option with length 0x40 claims 64
    // bytes where its block has none left.
    const std::vector<Row> rows = {
        {"classic, microseconds, big-endian", {0xa1, 0xb2, 0xc3, 0xd4, 0, 2}, 6},
        {"classic, microseconds, little-endian", {0xd4, 0xc3, 0xb2, 0xa1}, 6},
        {"classic, nanoseconds, big-endian", {0xa1, 0xb2, 0x3c, 0x4d}, 9},
        {"classic, nanoseconds, little-endian", {0x4d, 0x3c, 0xb2, 0xa1}, 9},
        {"classic with extra record fields", {0x34, 0xcd, 0xb2, 0xa1}, 6},
        {"pcapng without if_tsresol", pcapng_start({0, 0, 0, 0}), 6},
        {"pcapng, 10^-9", pcapng_start({9, 0, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0}), 9},
        {"pcapng, 10^-3", pcapng_start({9, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0}), 3},
        {"pcapng, 10^-12, kept to 9", pcapng_start({9, 0, 1, 0, 12, 0, 0, 0}), 9},
        {"pcapng, 2^-10", pcapng_start({9, 0, 1, 0, 0x8a, 0, 0, 0}), 4},
        // if_name (2) with 5 bytes, padded to 8, before if_tsresol.
        {"pcapng, if_tsresol after another option",
         pcapng_start({2, 0, 5, 0, 'e', 't', 'h', '0', '0', 0, 0, 0, 9, 0, 1, 0, 9, 0, 0, 0}), 9},
        {"not a capture file", {'G', 'E', 'T', ' '}, std::nullopt},
        {"too short", {0xa1, 0xb2}, std::nullopt},
        {"pcapng cut before its interface", cut(pcapng_start({}), 30), std::nullopt},
        {"pcapng option longer than its block", pcapng_start({9, 0, 0x40, 0}), std::nullopt},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(time_fraction_digits_of(row.head), row.digits) << row.name;
    }
}

// The files that libpcap and the tests' pcapng writer make.
TEST(FileHeader, DigitsOfWrittenFiles)
{
    // The process id keeps test processes running at the same time from sharing a file.
    const std::string path = testing::TempDir() + "file_header_" + std::to_string(getpid());
    for (const TimestampPrecision precision :
         {TimestampPrecision::micro, TimestampPrecision::nano}) {
        CaptureFile file;
        file.precision = precision;
        file.records = records_of({build_frame(tcp_packet("x"))});
        const std::uint8_t digits = precision == TimestampPrecision::micro ? 6 : 9;
        write_capture_file(path, file);
        EXPECT_EQ(time_fraction_digits_of(file_bytes(path)), digits);
        write_pcapng_file(path, file);
        EXPECT_EQ(time_fraction_digits_of(file_bytes(path)), digits);
    }
    // The checks above are EXPECTs, so a mismatch still reaches this removal.
    unlink(path.c_str());
}

} // namespace
