// The pcapng writer's reading of an input's interfaces, which takes the
// file's bytes as they come (a hostile file included), and the comment of
// each shown packet.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/pcapng_writer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes &out, std::uint32_t value, bool big)
{
    for (int at = 0; at < 4; ++at) {
        const int shift = big ? 24 - 8 * at : 8 * at;
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put16(Bytes &out, std::uint16_t value, bool big)
{
    out.push_back(static_cast<std::uint8_t>(big ? value >> 8 : value));
    out.push_back(static_cast<std::uint8_t>(big ? value : value >> 8));
}

// A block of `type` around `body` (padded to 32 bits); `length_change`
// spoils its stated length.
void put_block(Bytes &out, std::uint32_t type, Bytes body, bool big, int length_change = 0)
{
    while (body.size() % 4 != 0) {
        body.push_back(0);
    }
    const auto length = static_cast<std::uint32_t>(body.size() + 12 + length_change);
    put32(out, type, big);
    put32(out, length, big);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, length, big);
}

Bytes section(bool big)
{
    Bytes body;
    put32(body, 0x1A2B3C4D, big);
    put16(body, 1, big);
    put16(body, 0, big);
    put32(body, 0xffffffff, big);
    put32(body, 0xffffffff, big);
    Bytes out;
    put_block(out, 0x0A0D0D0A, body, big);
    return out;
}

// An interface description: link type, snap length, then options given
// as (code, value) with the stated length of each value changed by
// `option_length_change`.
Bytes interface(bool big, std::uint16_t link_type, std::uint32_t snap,
                const std::vector<std::pair<std::uint16_t, std::string>> &options,
                int option_length_change = 0)
{
    Bytes body;
    put16(body, link_type, big);
    put16(body, 0, big);
    put32(body, snap, big);
    for (const auto &[code, value] : options) {
        put16(body, code, big);
        put16(body, static_cast<std::uint16_t>(value.size() + option_length_change), big);
        body.insert(body.end(), value.begin(), value.end());
        while (body.size() % 4 != 0) {
            body.push_back(0);
        }
    }
    put16(body, 0, big);
    put16(body, 0, big);
    Bytes out;
    put_block(out, 1, body, big);
    return out;
}

Bytes packet(bool big)
{
    Bytes body(20, 0);
    Bytes out;
    put_block(out, 6, body, big);
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

struct InterfaceCase {
    const char *name;
    Bytes bytes;
    // "link/snap/name/description/digits" per interface, joined by "|".
    std::string expected;
};

std::string describe(const std::vector<PcapngInterface> &interfaces)
{
    std::string text;
    for (const PcapngInterface &interface : interfaces) {
        text += text.empty() ? "" : "|";
        text += std::to_string(interface.link_type) + "/" + std::to_string(interface.snap_length) +
                "/" + interface.name + "/" + interface.description + "/" +
                std::to_string(interface.resolution_digits);
    }
    return text;
}

TEST(PcapngInterfacesOf, ReadsWhatTheBlocksSayAndStopsWhereTheyDoNotAddUp)
{
    const std::string text = "eth0";
    const std::vector<InterfaceCase> cases = {
        {"one_named_nanoseconds",
         joined({section(false), interface(false, 1, 262144, {{2, "eth0"}, {9, "\x09"}}),
                 packet(false)}),
         "1/262144/eth0//9"},
        {"big_endian_with_description",
         joined({section(true), interface(true, 101, 1500, {{2, "wlan0"}, {3, "the air"}})}),
         "101/1500/wlan0/the air/6"},
        {"two_then_the_packets_end_the_list",
         joined({section(false), interface(false, 1, 65535, {}), interface(false, 1, 96, {}),
                 packet(false), interface(false, 1, 10, {})}),
         "1/65535///6|1/96///6"},
        {"binary_resolution_becomes_nanoseconds",
         joined({section(false), interface(false, 1, 65535, {{9, "\x8a"}})}), "1/65535///9"},
        {"option_longer_than_its_block_is_left",
         joined({section(false), interface(false, 1, 65535, {{2, "eth0"}}, 200)}), "1/65535///6"},
        {"block_length_not_a_multiple_of_four_ends_the_list",
         [] {
             Bytes out = section(false);
             Bytes body(8, 0);
             put_block(out, 1, body, false, 2);
             return out;
         }(),
         ""},
        {"block_longer_than_the_bytes",
         [] {
             Bytes out = section(false);
             Bytes body(8, 0);
             put_block(out, 1, body, false, 400);
             return out;
         }(),
         ""},
        {"classic_pcap", Bytes{0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                               0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         ""},
        {"too_short", Bytes{0x0a, 0x0d, 0x0d, 0x0a}, ""},
    };
    for (const InterfaceCase &test_case : cases) {
        SCOPED_TRACE(test_case.name);
        EXPECT_EQ(test_case.expected, describe(pcapng_interfaces_of(test_case.bytes)));
        // Every prefix of the bytes is read without reading past it.
        for (std::size_t size = 0; size < test_case.bytes.size(); ++size) {
            const Bytes prefix(test_case.bytes.begin(),
                               test_case.bytes.begin() + static_cast<std::ptrdiff_t>(size));
            static_cast<void>(pcapng_interfaces_of(prefix));
        }
    }
}

TEST(PacketComment, SaysWhyThePacketIsShown)
{
    const std::vector<MatchSpan> spans = {{0, 4, 0}, {10, 12, 3}};
    EXPECT_EQ("match: pattern 0 at 0-4, pattern 3 at 10-12",
              packet_comment(Selection::selected, spans));
    EXPECT_EQ("after context", packet_comment(Selection::after_context, spans));
    EXPECT_EQ("before context", packet_comment(Selection::before_context, {}));
    EXPECT_EQ("no pattern", packet_comment(Selection::selected, {}));
}

} // namespace
