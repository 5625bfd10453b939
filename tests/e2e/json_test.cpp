// --json, read back with a real parser: every case runs on a capture file
// and live, and Python's json module reads the output strictly (see
// json_lines.py) and writes each object back as it understood it; that text
// is compared whole with the expected objects. Then what only the raw bytes
// show: the escapes as written, and one write per object.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcapng_file.hpp"
#include "support/run.hpp"

namespace sifta_test {
namespace {

// Stand-ins of the expected text, filled in by the source:
//   {input}    the begin object's input
//   {end}      the end object's reason when the run is not ended by -n
//   {capture}  libpcap's counts in the end object (live only)
//   {time N}   the two times of frame N
//   {libpcap}  the --stats lines of libpcap's counts (live only)
struct JsonCase {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<Frame> frames;
    std::string out;
    std::string err;
    int status = 0;
    // The frames libpcap receives live, when a filter passes fewer than all.
    std::optional<std::size_t> received;
};

void PrintTo(const JsonCase &test_case, std::ostream *os)
{
    *os << test_case.name;
}

struct JsonSource {
    bool live;
    std::string path;
};

void replace_all(std::string &text, std::string_view stand_in, std::string_view value)
{
    for (std::size_t at = text.find(stand_in); at != std::string::npos;
         at = text.find(stand_in, at + value.size())) {
        text.replace(at, stand_in.size(), value);
    }
}

// A capture file's records are one second apart from 1700000000
// (2023-11-14T22:13:20Z) on, with microsecond stamps: six digits.
std::string file_times(std::size_t frame_number)
{
    const std::size_t second = 20 + frame_number - 1;
    return "\"time\":\"" + std::to_string(1700000000 + frame_number - 1) +
           ".000000\",\"time_iso\":\"2023-11-14T22:13:" + (second < 10 ? "0" : "") +
           std::to_string(second) + ".000000Z\"";
}

std::string fill(std::string text, const JsonSource &source, const JsonCase &test_case)
{
    const std::string received =
        std::to_string(test_case.received.value_or(test_case.frames.size()));
    replace_all(text, "{input}",
                source.live
                    ? R"({"interface":"cap0","network":"192.0.2.0","netmask":"255.255.255.0"})"
                    : R"({"file":")" + source.path + "\"}");
    replace_all(text, "{end}", source.live ? "\"orderly\"" : "\"end_of_input\"");
    replace_all(text, "{capture}",
                source.live ? R"(,"capture":{"received":)" + received + R"(,"dropped":0})" : "");
    replace_all(text, "{libpcap}",
                source.live ? "received by libpcap: " + received + "\ndropped by libpcap: 0\n"
                            : "");
    for (std::size_t at = text.find("{time "); at != std::string::npos; at = text.find("{time ")) {
        const std::size_t close = text.find('}', at);
        const std::size_t number = std::stoul(text.substr(at + 6, close - at - 6));
        text.replace(at, close + 1 - at,
                     source.live ? R"("time":"masked","time_iso":"masked")" : file_times(number));
    }
    return text;
}

// The output as Python's json module reads it, or the reason it refused.
RunResult read_back(const std::string &out, bool mask_time)
{
    RunRequest request;
    request.program = "/usr/bin/python3";
    request.argv0 = "python3";
    request.arguments = {SIFTA_JSON_CHECKER};
    if (mask_time) {
        request.arguments.push_back("--mask-time");
    }
    request.standard_input = out;
    return run(request);
}

void expect_json_run(const RunResult &result, const JsonCase &test_case, const JsonSource &source)
{
    const RunResult parsed = read_back(result.out, source.live);
    EXPECT_EQ("", parsed.err) << "the parser's complaint about:\n" << result.out;
    EXPECT_EQ(fill(test_case.out, source, test_case), parsed.out) << "the objects read back";
    EXPECT_EQ(fill(test_case.err, source, test_case), result.err) << "standard error";
    EXPECT_EQ(exit_status_text(test_case.status), result.status) << "end of the run";
}

// The usual packets' fields between the time and the payload.
const std::string tcp_fields =
    R"("link_type":1,"ip_version":4,"source":"10.0.0.1","destination":"10.0.0.2","protocol":"tcp","source_port":999,"destination_port":80,"tcp_flags":["ACK","PSH"])";
const std::string udp_fields =
    R"("link_type":1,"ip_version":4,"source":"10.0.0.1","destination":"10.0.0.2","protocol":"udp","source_port":514,"destination_port":53)";
const std::string echo_fields =
    R"("link_type":1,"ip_version":4,"source":"10.0.0.1","destination":"10.0.0.2","protocol":"icmp","icmp_type":8,"icmp_code":0)";

std::string begin_object(std::string_view pattern, std::string_view filter = "null",
                         bool invert = false)
{
    return R"({"type":"begin","version":1,"input":{input},"link_type":1,"link_type_name":"EN10MB","filter":)" +
           std::string(filter) + R"(,"pattern":)" + std::string(pattern) + R"(,"invert":)" +
           (invert ? "true" : "false") + "}\n";
}

std::string packet_object(std::size_t frame_number, std::string_view fields, std::int64_t length,
                          std::string_view payload, std::string_view matches = "",
                          std::string_view tail = "")
{
    return R"({"type":"packet","frame":)" + std::to_string(frame_number) + ",{time " +
           std::to_string(frame_number) + "}," + std::string(fields) + R"(,"payload_length":)" +
           std::to_string(length) + R"(,"payload":)" + std::string(payload) + R"(,"matches":[)" +
           std::string(matches) + "]" + std::string(tail) + "}\n";
}

std::string span(std::size_t start, std::size_t end)
{
    return R"({"start":)" + std::to_string(start) + R"(,"end":)" + std::to_string(end) + "}";
}

struct EndCounts {
    std::string reason = "{end}";
    int frames = 0;
    int ipv4 = 0;
    int not_ip = 0;
    int ipv6 = 0;
    int vlan = 0;
    int cut_short = 0;
    int other_protocol = 0;
    int searched = 0;
    int matched = 0;
    int shown = 0;
};

std::string end_object(const EndCounts &counts, std::string_view more = "")
{
    auto number = [](int value) { return std::to_string(value); };
    return R"({"type":"end","reason":)" + counts.reason + R"(,"frames":)" + number(counts.frames) +
           R"(,"ipv4_packets":)" + number(counts.ipv4) +
           R"(,"ipv6_packets":0,"skipped":{"not_ip":)" + number(counts.not_ip) + R"(,"ipv6":)" +
           number(counts.ipv6) + R"(,"vlan":)" + number(counts.vlan) + R"(,"cut_short":)" +
           number(counts.cut_short) + R"(,"other_protocol":)" + number(counts.other_protocol) +
           R"(,"long_chain":0},"searched":)" + number(counts.searched) + R"(,"matched":)" +
           number(counts.matched) + R"(,"shown":)" + number(counts.shown) +
           R"(,"written":0{capture})" + std::string(more) + "}\n";
}

std::string set_span(std::size_t start, std::size_t end, int pattern)
{
    return R"({"start":)" + std::to_string(start) + R"(,"end":)" + std::to_string(end) +
           R"(,"pattern":)" + std::to_string(pattern) + "}";
}

std::string text(std::string_view json_text)
{
    return R"({"text":")" + std::string(json_text) + "\"}";
}

std::string base64(std::string_view digits)
{
    return R"({"base64":")" + std::string(digits) + "\"}";
}

Ipv4Packet fragment(Ipv4Packet packet, std::uint16_t identification, std::uint16_t flags_and_offset)
{
    packet.ip.identification = identification;
    packet.ip.flags_and_offset = flags_and_offset;
    return packet;
}

// A TCP header whose checksum is "**", so that a first fragment's payload,
// which holds the header, is known in advance.
Ipv4Packet fixed_checksum(Ipv4Packet packet)
{
    std::get<TcpHeader>(packet.transport).checksum = 0x2a2a;
    return packet;
}

// An 802.1Q tag with this VLAN id in front of the packet's IPv4 datagram.
Frame vlan_tagged(const Ipv4Packet &packet, std::uint16_t vlan_id)
{
    EthernetHeader ethernet = packet.ethernet;
    ethernet.ethertype = 0x8100;
    Bytes body = {static_cast<std::uint8_t>(vlan_id >> 8), static_cast<std::uint8_t>(vlan_id), 0x08,
                  0x00};
    return ethernet_frame(ethernet, concat(body, build_datagram(packet)));
}

std::vector<JsonCase> json_cases()
{
    Ipv4Packet all_flags = tcp_packet("flags", 0xff);
    Ipv4Packet short_total = tcp_packet("neg");
    short_total.ip.total_length = 30;
    return {
        {.name = "matches_are_payload_offsets",
         .arguments = {"--json", "a"},
         .frames = {tcp("a b a"), udp("none"), icmp(8, 0, "a")},
         .out =
             begin_object(text("a")) +
             packet_object(1, tcp_fields, 5, text("a b a"), span(0, 1) + "," + span(4, 5)) +
             packet_object(3, echo_fields, 5, text("\\u0000\\u0001\\u0000\\u0001a"), span(4, 5)) +
             end_object({.frames = 3, .ipv4 = 3, .searched = 3, .matched = 2, .shown = 2})},
        {.name = "without_a_pattern_every_packet_and_no_matches",
         .arguments = {"--json"},
         .frames = {tcp("x"), tcp(""), udp("y")},
         .out = begin_object("null") + packet_object(1, tcp_fields, 1, text("x")) +
                packet_object(3, udp_fields, 1, text("y")) +
                end_object({.frames = 3, .ipv4 = 3, .searched = 2, .matched = 2, .shown = 2})},
        // -x and -q shape the text report only.
        {.name = "hex_rows_and_quiet_change_nothing",
         .arguments = {"--json", "-x", "-q", "b"},
         .frames = {tcp("abc")},
         .out = begin_object(text("b")) + packet_object(1, tcp_fields, 3, text("abc"), span(1, 2)) +
                end_object({.frames = 1, .ipv4 = 1, .searched = 1, .matched = 1, .shown = 1})},
        {.name = "after_context_is_marked",
         .arguments = {"--json", "-A", "1", "hit"},
         .frames = {tcp("hit"), tcp("next"), tcp("miss")},
         .out = begin_object(text("hit")) +
                packet_object(1, tcp_fields, 3, text("hit"), span(0, 3)) +
                packet_object(2, tcp_fields, 4, text("next"), "", R"(,"context":"after")") +
                end_object({.frames = 3, .ipv4 = 3, .searched = 3, .matched = 1, .shown = 2})},
        // Under -v the shown packets are those without a match; a match in
        // the after-context of -v is shown with its spans.
        {.name = "inverted",
         .arguments = {"--json", "-v", "-A", "0", "hit"},
         .frames = {tcp("hit"), tcp("miss")},
         .out = begin_object(text("hit"), "null", true) +
                packet_object(1, tcp_fields, 3, text("hit"), span(0, 3), R"(,"context":"after")") +
                packet_object(2, tcp_fields, 4, text("miss")) +
                end_object({.frames = 2, .ipv4 = 2, .searched = 2, .matched = 1, .shown = 2})},
        {.name = "count_has_no_packet_objects",
         .arguments = {"--json", "-c", "hit"},
         .frames = {tcp("hit"), tcp("miss"), tcp("hit")},
         .out = begin_object(text("hit")) +
                end_object({.frames = 3, .ipv4 = 3, .searched = 3, .matched = 2, .shown = 2})},
        // The match limit ends the run in order, live and from a file.
        {.name = "limit",
         .arguments = {"--json", "-n", "1", "a"},
         .frames = {tcp("a1"), tcp("b"), tcp("a2")},
         .out = begin_object(text("a")) + packet_object(1, tcp_fields, 2, text("a1"), span(0, 1)) +
                end_object({.reason = "\"orderly\"",
                            .frames = 3,
                            .ipv4 = 3,
                            .searched = 3,
                            .matched = 1,
                            .shown = 1})},
        // Under -w the span is the word, without the bytes around it.
        {.name = "whole_word_spans",
         .arguments = {"--json", "-w", "ab"},
         .frames = {tcp("xab ab,ab")},
         .out = begin_object(text(R"((^|\\W)(ab)(\\W|$))")) +
                packet_object(1, tcp_fields, 9, text("xab ab,ab"), span(4, 6) + "," + span(7, 9)) +
                end_object({.frames = 1, .ipv4 = 1, .searched = 1, .matched = 1, .shown = 1})},
        // Under --bytes the pattern as written, as the match banner shows
        // it: the escapes as typed, neither folded nor wrapped.
        {.name = "bytes_pattern_as_written",
         .arguments = {"--json", "--bytes", "-i", "-w", "A\\x42"},
         .frames = {tcp("x ab y")},
         .out = begin_object(text(R"(A\\x42)")) +
                packet_object(1, tcp_fields, 6, text("x ab y"), span(2, 4)) +
                end_object({.frames = 1, .ipv4 = 1, .searched = 1, .matched = 1, .shown = 1})},
        {.name = "filter",
         .arguments = {"--json", "x", "udp"},
         .frames = {udp("x"), tcp("x")},
         .out = begin_object(text("x"), R"j("ip and ( udp )")j") +
                packet_object(1, udp_fields, 1, text("x"), span(0, 1)) +
                end_object({.frames = 1, .ipv4 = 1, .searched = 1, .matched = 1, .shown = 1}),
         .received = 1},
        // The pattern word went into the filter: no pattern.
        {.name = "filter_that_took_the_pattern_word",
         .arguments = {"--json", "tcp", "and", "port", "80"},
         .frames = {tcp("x"), udp("y")},
         .out = begin_object("null", R"j("ip and ( tcp and port 80 )")j") +
                packet_object(1, tcp_fields, 1, text("x")) +
                end_object({.frames = 1, .ipv4 = 1, .searched = 1, .matched = 1, .shown = 1}),
         .received = 1},
        // The flags by name from the high bit; a first fragment keeps its
        // ports and flags, a later one has none; empty and negative
        // payload lengths under -e.
        {.name = "header_fields",
         .arguments = {"--json", "-e"},
         .frames = {frame(all_flags),
                    frame(fragment(fixed_checksum(tcp_packet("frag")), 4660, ip_more_fragments)),
                    frame(fragment(other_packet(ip_protocol_tcp, "tail"), 4660, 1)), tcp(""),
                    frame(short_total)},
         .out =
             begin_object("null") +
             packet_object(
                 1,
                 R"("link_type":1,"ip_version":4,"source":"10.0.0.1","destination":"10.0.0.2","protocol":"tcp","source_port":999,"destination_port":80,"tcp_flags":["CWR","ECE","URG","ACK","PSH","RST","SYN","FIN"])",
                 5, text("flags")) +
             packet_object(2, tcp_fields + R"(,"fragment":{"identification":4660,"offset":0})", 24,
                           base64("A+cAUAAAAAEAAAABUBj//yoqAABmcmFn")) +
             packet_object(
                 3,
                 R"("link_type":1,"ip_version":4,"source":"10.0.0.1","destination":"10.0.0.2","protocol":"tcp","fragment":{"identification":4660,"offset":8})",
                 4, text("tail")) +
             packet_object(4, tcp_fields, 0, text("")) +
             packet_object(5, tcp_fields, -10, text("")) +
             end_object({.frames = 5, .ipv4 = 5, .searched = 5, .matched = 5, .shown = 5})},
        // Every byte value comes back: escapes, U+2028 and U+2029, DEL,
        // characters beyond ASCII, and base64 for each way UTF-8 can be
        // broken.
        {.name = "hostile_payloads",
         .arguments = {"--json"},
         .frames = {tcp(std::string_view("\0nul", 4)), tcp("quote\" back\\slash"),
                    tcp("line\xe2\x80\xa8sep\xe2\x80\xa9par"), tcp("del\x7f tab\t cr\r lf\n"),
                    tcp("ok \xf0\x9f\x98\x80 \xc3\xa9"), tcp("\xff bad"), tcp("\xc0\xaf overlong"),
                    tcp("\xed\xa0\x80 surrogate"), tcp("\xf4\x90\x80\x80 too big"),
                    tcp("cut \xe2\x82")},
         .out = begin_object("null") + packet_object(1, tcp_fields, 4, text("\\u0000nul")) +
                packet_object(2, tcp_fields, 17, text("quote\\\" back\\\\slash")) +
                packet_object(3, tcp_fields, 16, text("line\xe2\x80\xa8sep\xe2\x80\xa9par")) +
                packet_object(4, tcp_fields, 17, text("del\x7f tab\\t cr\\r lf\\n")) +
                packet_object(5, tcp_fields, 10, text("ok \xf0\x9f\x98\x80 \xc3\xa9")) +
                packet_object(6, tcp_fields, 5, base64("/yBiYWQ=")) +
                packet_object(7, tcp_fields, 11, base64("wK8gb3Zlcmxvbmc=")) +
                packet_object(8, tcp_fields, 13, base64("7aCAIHN1cnJvZ2F0ZQ==")) +
                packet_object(9, tcp_fields, 12, base64("9JCAgCB0b28gYmln")) +
                packet_object(10, tcp_fields, 6, base64("Y3V0IOKC")) +
                end_object({.frames = 10, .ipv4 = 10, .searched = 10, .matched = 10, .shown = 10})},
        // A match across bytes that are no UTF-8: offsets into the bytes.
        {.name = "matches_in_a_base64_payload",
         .arguments = {"--json", "bad"},
         .frames = {tcp("\xff bad \xfe bad")},
         .out = begin_object(text("bad")) +
                packet_object(1, tcp_fields, 11, base64("/yBiYWQg/iBiYWQ="),
                              span(2, 5) + "," + span(8, 11)) +
                end_object({.frames = 1, .ipv4 = 1, .searched = 1, .matched = 1, .shown = 1})},
        // The end object and --stats count the same frames.
        {.name = "skipped_frames_and_stats",
         .arguments = {"--json", "--stats", "x"},
         .frames = {arp_request({10, 0, 0, 1}, {10, 0, 0, 2}), ipv6_udp(bytes_of("x")),
                    vlan_tagged(tcp_packet("x"), 100), frame(other_packet(ip_protocol_igmp, "x")),
                    cut_short(tcp("x"), 14 + 10), tcp("x")},
         .out = begin_object(text("x")) + packet_object(6, tcp_fields, 1, text("x"), span(0, 1)) +
                end_object({.frames = 6,
                            .ipv4 = 1,
                            .not_ip = 1,
                            .ipv6 = 1,
                            .vlan = 1,
                            .cut_short = 1,
                            .other_protocol = 1,
                            .searched = 1,
                            .matched = 1,
                            .shown = 1}),
         .err = "frames received: 6\nIPv4 packets: 1\nIPv6 packets: 0\nskipped, not IP: 1\n"
                "skipped, IPv6 without -a: 1\nskipped, VLAN without -a: 1\n"
                "skipped, header past the captured bytes: 1\nskipped, another protocol: 1\n"
                "skipped, too many VLAN tags or IPv6 extension headers: 0\n"
                "searched: 1\nmatched: 1\nshown: 1\nwritten to -O: 0\n{libpcap}"
                "note: 2 skipped frames (IPv6, VLAN) are decoded with -a\n"},
        // A pattern set: the begin object lists the patterns, every span
        // has its pattern's id (by start, then id), and the end object
        // counts the packets of each pattern that matched, largest first.
        {.name = "pattern_set_ids",
         .arguments = {"--json", "--regexp=ab", "--regexp=b", "--regexp=zz", "--regexp=c"},
         .frames = {tcp("abab"), tcp("cb"), tcp("x")},
         .out = begin_object(R"(null,"patterns":[{"id":1,"text":{"text":"ab"},"regexp":1},)"
                             R"({"id":2,"text":{"text":"b"},"regexp":2},)"
                             R"({"id":3,"text":{"text":"zz"},"regexp":3},)"
                             R"({"id":4,"text":{"text":"c"},"regexp":4}])") +
                packet_object(1, tcp_fields, 4, text("abab"),
                              set_span(0, 2, 1) + "," + set_span(1, 2, 2) + "," +
                                  set_span(2, 4, 1) + "," + set_span(3, 4, 2)) +
                packet_object(2, tcp_fields, 2, text("cb"),
                              set_span(0, 1, 4) + "," + set_span(1, 2, 2)) +
                end_object({.frames = 3, .ipv4 = 3, .searched = 3, .matched = 2, .shown = 2},
                           R"(,"patterns":[{"id":2,"packets":2},{"id":1,"packets":1},)"
                           R"({"id":4,"packets":1}])")},
        // Under --grep-status a run that shows nothing ends with 1.
        {.name = "grep_status_when_nothing_is_shown",
         .arguments = {"--json", "--grep-status", "hit"},
         .frames = {tcp("miss")},
         .out = begin_object(text("hit")) +
                end_object({.frames = 1, .ipv4 = 1, .searched = 1, .shown = 0}),
         .status = 1},
    };
}

std::string case_name(const ::testing::TestParamInfo<JsonCase> &info)
{
    return info.param.name;
}

class FileJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(FileJson, ReadBack)
{
    const JsonCase &test_case = GetParam();
    TemporaryFile input("json.pcap");
    write_capture_file(input.path(), capture_of(test_case.frames));
    expect_json_run(run_on_file(input.path(), test_case.arguments), test_case,
                    {.live = false, .path = input.path()});
}

INSTANTIATE_TEST_SUITE_P(Json, FileJson, ::testing::ValuesIn(json_cases()), case_name);

class LiveJson : public WithNamespace<::testing::TestWithParam<JsonCase>> {};

TEST_P(LiveJson, ReadBack)
{
    const JsonCase &test_case = GetParam();
    expect_json_run(run_live(network(), on_capture_end(test_case.arguments), test_case.frames),
                    test_case, {.live = true, .path = ""});
}

INSTANTIATE_TEST_SUITE_P(Json, LiveJson, ::testing::ValuesIn(json_cases()), case_name);

// The bytes as written: the escapes JSON needs and no others, U+2028 and
// U+2029 escaped, characters beyond ASCII as they stand; nothing but the
// objects on standard output.
TEST(JsonBytes, EscapesAsWritten)
{
    TemporaryFile input("json-bytes.pcap");
    write_capture_file(
        input.path(),
        capture_of({tcp(std::string_view("\0\x1f\"\\/\x7f\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9", 14))}));
    const RunResult result = run_on_file(input.path(), {"--json", "-q"});
    EXPECT_EQ(
        R"({"type":"begin","version":1,"input":{"file":")" + input.path() +
            R"("},"link_type":1,"link_type_name":"EN10MB","filter":null,"pattern":null,"invert":false})"
            "\n"
            R"({"type":"packet","frame":1,"time":"1700000000.000000","time_iso":"2023-11-14T22:13:20.000000Z",)" +
            tcp_fields +
            R"(,"payload_length":14,"payload":{"text":"\u0000\u001f\"\\/)"
            "\x7f"
            R"(\u2028\u2029)"
            "\xc3\xa9"
            R"("},"matches":[]})"
            "\n"
            R"({"type":"end","reason":"end_of_input","frames":1,"ipv4_packets":1,"ipv6_packets":0,"skipped":{"not_ip":0,"ipv6":0,"vlan":0,"cut_short":0,"other_protocol":0,"long_chain":0},"searched":1,"matched":1,"shown":1,"written":0})"
            "\n",
        result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(exit_status_text(0), result.status);
}

// The time keeps the digits the capture itself keeps, whatever precision
// libpcap hands it over in: 6 for microsecond files, 9 for nanosecond ones,
// in both formats, also on a pipe, whose first bytes are kept as they are
// read.
TEST(JsonTime, DigitsOfTheCapture)
{
    struct Row {
        const char *name;
        TimestampPrecision precision;
        bool pcapng;
        bool piped;
        const char *time;
    };
    const std::vector<Row> rows = {
        {"classic, microseconds", TimestampPrecision::micro, false, false, "1700000000.000123"},
        {"classic, nanoseconds", TimestampPrecision::nano, false, false, "1700000000.000123456"},
        {"pcapng, microseconds", TimestampPrecision::micro, true, false, "1700000000.000123"},
        {"pcapng, nanoseconds", TimestampPrecision::nano, true, false, "1700000000.000123456"},
        {"classic, microseconds, on a pipe", TimestampPrecision::micro, false, true,
         "1700000000.000123"},
        {"pcapng, nanoseconds, on a pipe", TimestampPrecision::nano, true, true,
         "1700000000.000123456"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CaptureFile file = capture_of({tcp("x")});
        file.precision = row.precision;
        file.records[0].fraction = row.precision == TimestampPrecision::micro ? 123 : 123456;
        TemporaryFile input("json-time.pcap");
        if (row.pcapng) {
            write_pcapng_file(input.path(), file);
        } else {
            write_capture_file(input.path(), file);
        }
        RunRequest request = program_request({"--json", "-I", "-"});
        if (row.piped) {
            std::ifstream in(input.path(), std::ios::binary);
            request.standard_input =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            request.standard_input_path = input.path();
        }
        const RunResult result = run(request);
        EXPECT_NE(std::string::npos,
                  result.out.find(std::string(R"("time":")") + row.time + R"(",)"))
            << result.out;
    }
}

} // namespace
} // namespace sifta_test
