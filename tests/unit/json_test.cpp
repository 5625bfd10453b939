// The JSON writer and the packet object, case by case: which bytes are
// UTF-8 (RFC 3629), what each byte becomes inside a string, base64 against
// the vectors of RFC 4648, the two times, and the fields that no capture
// reaches yet (VLAN tags, IPv6 addresses). What a parser makes of the
// whole output is checked end to end and by the fuzz target.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode.hpp"
#include "output/json.hpp"
#include "output/json_printer.hpp"

namespace {

// Views the text as bytes without a copy, with its length taken from the string_view. A NUL inside
// survives if the std::string was built with an explicit length, as in std::string("a\0b", 3); a
// bare literal would be cut at the NUL.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// One byte sequence and the verdict expected for it. The name becomes the last part of the test's
// name, so it must be unique within the suite and made of letters, digits and underscores.
struct Utf8Case {
    std::string name;
    std::string bytes;
    bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, IsValidOrNot)
{
    EXPECT_EQ(GetParam().valid, is_valid_utf8(bytes_of(GetParam().bytes)));
}

// The cases sit on both sides of each limit. ED 9F BF is U+D7FF, the last code point before the
// surrogates, and ED A0 80 would be U+D800, the first of them. F4 8F BF BF is U+10FFFF and F4 90
// 80 80 would be one past it. E0 9F BF is refused because it spells U+07FF, which fits in two
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Sequence, Utf8,
    ::testing::Values(Utf8Case{"empty", "", true},
                      Utf8Case{"ascii_and_nul", std::string("a\0b", 3), true},
                      Utf8Case{"two_bytes_lowest", "\xc2\x80", true},
                      Utf8Case{"two_bytes_highest", "\xdf\xbf", true},
                      Utf8Case{"three_bytes_lowest", "\xe0\xa0\x80", true},
                      Utf8Case{"before_the_surrogates", "\xed\x9f\xbf", true},
                      Utf8Case{"after_the_surrogates", "\xee\x80\x80", true},
                      Utf8Case{"four_bytes_lowest", "\xf0\x90\x80\x80", true},
                      Utf8Case{"highest_code_point", "\xf4\x8f\xbf\xbf", true},
                      Utf8Case{"stray_continuation", "\x80", false},
                      Utf8Case{"overlong_two_bytes", "\xc1\xbf", false},
                      Utf8Case{"overlong_nul", "\xc0\x80", false},
                      Utf8Case{"overlong_three_bytes", "\xe0\x9f\xbf", false},
                      Utf8Case{"surrogate", "\xed\xa0\x80", false},
                      Utf8Case{"last_surrogate", "\xed\xbf\xbf", false},
                      Utf8Case{"overlong_four_bytes", "\xf0\x8f\xbf\xbf", false},
                      Utf8Case{"past_the_highest", "\xf4\x90\x80\x80", false},
                      Utf8Case{"lead_f5", "\xf5\x80\x80\x80", false},
                      Utf8Case{"byte_ff", "\xff", false},
                      Utf8Case{"cut_at_the_end", "ok\xe2\x82", false},
                      Utf8Case{"ascii_in_place_of_a_continuation", "\xe2\x28\xa1", false}),
    [](const ::testing::TestParamInfo<Utf8Case> &value) { return value.param.name; });

struct StringCase {
    std::string name;
    std::string bytes;
    std::string json;
};

class JsonString : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonString, Escapes)
{
    // The buffer starts with a byte of its own, so the check also shows that the function appends
    // and leaves what was there in place.
    std::string out = "[";
    append_json_string(out, bytes_of(GetParam().bytes));
    EXPECT_EQ("[" + GetParam().json, out);
}

// Bad bytes are replaced one for one: FF C0 80 gives three replacement characters, and the cut
// sequence E2 82 gives two. U+2028 and U+2029 are valid UTF-8 but are escaped, while U+2027 and
// U+202A beside them pass through unchanged. The separators' input is split into two literals
// because "b" is a hex digit and would otherwise be read as part of the \xa8 escape.
INSTANTIATE_TEST_SUITE_P(
    Byte, JsonString,
    ::testing::Values(
        StringCase{"empty", "", R"("")"},
        StringCase{"plain", "GET / HTTP/1.1", R"("GET / HTTP/1.1")"},
        StringCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
        StringCase{"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        StringCase{"other_controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        // DEL and the slash are no controls to JSON.
        StringCase{"delete_and_slash", "\x7f/", "\"\x7f/\""},
        StringCase{"line_and_paragraph_separators",
                   "a\xe2\x80\xa8"
                   "b\xe2\x80\xa9",
                   R"("a\u2028b\u2029")"},
        StringCase{"neighbours_of_the_separators", "\xe2\x80\xa7\xe2\x80\xaa",
                   "\"\xe2\x80\xa7\xe2\x80\xaa\""},
        StringCase{"beyond_ascii", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        StringCase{"invalid_bytes_become_replacement_characters", "a\xff\xc0\x80z",
                   "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""},
        StringCase{"cut_sequence_at_the_end", "a\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const ::testing::TestParamInfo<StringCase> &value) { return value.param.name; });

// RFC 4648, section 10.
TEST(Base64, TestVectors)
{
    // The lengths 0 to 6 cover each remainder modulo 3 twice or more: one byte left over gives two
    // digits and "==", two give three digits and "=", and none gives no padding.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[bytes, digits] : vectors) {
        std::string out;
        append_base64(out, bytes_of(bytes));
        EXPECT_EQ(digits, out) << bytes;
    }
    // Bytes above 0x7F must be handled as unsigned. FF FE FD splits into the six-bit values 63,
    // 63, 59 and 61, which are "/", "/", "7" and "9" in the standard alphabet.
    std::string high;
    append_base64(high, bytes_of("\xff\xfe\xfd"));
    EXPECT_EQ("//79", high);
}

TEST(JsonBytes, TextWhenValidElseBase64)
{
    // The three objects are appended to one buffer with nothing between them, so any separator is
    // up to the caller. A valid text goes under "text" with its quote escaped; 61 C3 ends inside a
    // sequence, so it goes under "base64" as YcM=. An empty span counts as valid text.
    std::string out;
    append_json_bytes(out, bytes_of("a\"\xc3\xa9"));
    append_json_bytes(out, bytes_of("a\xc3"));
    append_json_bytes(out, {});
    EXPECT_EQ(R"({"text":"a\")"
              "\xc3\xa9"
              R"("}{"base64":"YcM="}{"text":""})",
              out);
}

struct TimeCase {
    std::string name;
    // Seconds since 1970, a fraction, and the number of digits that fraction is counted in: 6 for
    // microseconds, 9 for nanoseconds.
    CaptureTime time;
    std::string json;
};

class JsonTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(JsonTime, BothTextsNameTheSameInstant)
{
    std::string out;
    append_json_time(out, GetParam().time);
    EXPECT_EQ(GetParam().json, out);
}

// The fraction is added to the seconds even when they are negative. {-1, 250000, 6} is -1 + 0.25 =
// -0.75, printed with a sign and a magnitude, while the ISO text counts forward from the second
// below: 23:59:59 plus .25. A fraction of 2500000 microseconds carries 2 into the seconds and
// leaves .500000, and both texts must show the carry.
INSTANTIATE_TEST_SUITE_P(
    Precision, JsonTime,
    ::testing::Values(
        TimeCase{"microseconds",
                 {1700000000, 42, 6},
                 R"(,"time":"1700000000.000042","time_iso":"2023-11-14T22:13:20.000042Z")"},
        TimeCase{"nanoseconds",
                 {1700000000, 999999999, 9},
                 R"(,"time":"1700000000.999999999","time_iso":"2023-11-14T22:13:20.999999999Z")"},
        TimeCase{
            "epoch", {0, 0, 6}, R"(,"time":"0.000000","time_iso":"1970-01-01T00:00:00.000000Z")"},
        // A capture file may hold a fraction of a second or more.
        TimeCase{"fraction_carried_into_the_seconds",
                 {1700000000, 2500000, 6},
                 R"(,"time":"1700000002.500000","time_iso":"2023-11-14T22:13:22.500000Z")"},
        TimeCase{"before_1970",
                 {-1, 250000, 6},
                 R"(,"time":"-0.750000","time_iso":"1969-12-31T23:59:59.250000Z")"},
        TimeCase{"before_1970_whole_seconds",
                 {-2, 0, 9},
                 R"(,"time":"-2.000000000","time_iso":"1969-12-31T23:59:58.000000000Z")"}),
    [](const ::testing::TestParamInfo<TimeCase> &value) { return value.param.name; });

// VLAN tags outer first, IPv6 addresses in their short form (RFC 5952),
// and the ICMPv6 name.
TEST(PacketObject, VlanTagsAndIpv6)
{
    // The view is filled by hand, without decoding a frame. icmp_code is not assigned here, and
    // the expected line shows it as 0.
    PacketView view;
    view.frame_number = 7;
    view.time = {1700000000, 5, 6};
    view.data_link_type = 1;
    // Tells how many entries of vlan_ids are in use; both then appear in the output in array
    // order.
    view.vlan_tag_count = 2;
    view.vlan_ids[0] = 100;
    view.vlan_ids[1] = 4094;
    view.source.version = IpVersion::v6;
    // Five zero groups lie between 0db8 and the last group, and they collapse into "::", giving
    // 2001:db8::1.
    view.source.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    view.destination.version = IpVersion::v6;
    // The groups are fe80, three of zero, 0200, 00ff, fe00 and 0001. The zero run becomes "::" and
    // leading zeros are dropped, which gives fe80::200:ff:fe00:1.
    view.destination.bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0xff, 0xfe, 0, 0, 0x01};
    view.protocol = 58;
    view.has_icmp_kind = true;
    view.icmp_type = 128;
    // The view holds just a pointer and a length, so this string has to stay alive until the
    // object has been written.
    const std::string payload = "ping";
    view.payload = reinterpret_cast<const std::uint8_t *>(payload.data());
    view.payload_length = 4;
    const std::vector<MatchSpan> spans = {{1, 3}};
    std::string out;
    // The selection decides the last field, here "context":"before". The expected text ends in a
    // newline, so a packet takes up one line of output.
    append_packet_object(out, view, spans, Selection::before_context);
    EXPECT_EQ(
        R"({"type":"packet","frame":7,"time":"1700000000.000005","time_iso":"2023-11-14T22:13:20.000005Z","link_type":1,"vlan":[100,4094],"ip_version":6,"source":"2001:db8::1","destination":"fe80::200:ff:fe00:1","protocol":"icmpv6","icmp_type":128,"icmp_code":0,"payload_length":4,"payload":{"text":"ping"},"matches":[{"start":1,"end":3}],"context":"before"})"
        "\n",
        out);
}

// What the EtherType says a skipped frame carries.
struct ContentCase {
    std::string name;
    // Starts with the EtherType, two bytes in network order. A VLAN tag puts four bytes in front
    // of the real type: its own type and two bytes that hold the VLAN id.
    std::vector<std::uint8_t> after_addresses; // from byte 12 of the frame on
    int data_link_type;
    EthernetContent content;
};

class SkippedFrames : public ::testing::TestWithParam<ContentCase> {};

TEST_P(SkippedFrames, ToldByTheEtherType)
{
    // Twelve filler bytes stand for the two six-byte addresses, which puts the case's bytes at
    // offset 12.
    std::vector<std::uint8_t> frame(12, 0x02);
    frame.insert(frame.end(), GetParam().after_addresses.begin(), GetParam().after_addresses.end());
    EXPECT_EQ(GetParam().content, ethernet_content(frame, GetParam().data_link_type));
}

// In the two-tag case 88 A8 00 0A and 81 00 00 64 are skipped before 86 DD is read. IPv4 and IPv6
// behind a tag share one answer, while ARP behind a tag is other. Frames that end before a full
// type are other too, and the last case repeats the IPv6 bytes under a link type that is not
// Ethernet.
INSTANTIATE_TEST_SUITE_P(
    EtherType, SkippedFrames,
    ::testing::Values(ContentCase{"ipv6", {0x86, 0xdd, 0x60}, 1, EthernetContent::ipv6},
                      ContentCase{"ipv4_behind_a_tag",
                                  {0x81, 0x00, 0x00, 0x64, 0x08, 0x00},
                                  1,
                                  EthernetContent::vlan_tagged_ip},
                      ContentCase{"ipv6_behind_two_tags",
                                  {0x88, 0xa8, 0x00, 0x0a, 0x81, 0x00, 0x00, 0x64, 0x86, 0xdd},
                                  1,
                                  EthernetContent::vlan_tagged_ip},
                      ContentCase{"arp_behind_a_tag",
                                  {0x81, 0x00, 0x00, 0x64, 0x08, 0x06},
                                  1,
                                  EthernetContent::other},
                      ContentCase{"tag_cut_before_the_inner_type",
                                  {0x81, 0x00, 0x00, 0x64, 0x08},
                                  1,
                                  EthernetContent::other},
                      ContentCase{"arp", {0x08, 0x06}, 1, EthernetContent::other},
                      ContentCase{"no_ethertype", {0x86}, 1, EthernetContent::other},
                      ContentCase{"not_ethernet", {0x86, 0xdd, 0x60}, 12, EthernetContent::other}),
    [](const ::testing::TestParamInfo<ContentCase> &value) { return value.param.name; });

} // namespace
