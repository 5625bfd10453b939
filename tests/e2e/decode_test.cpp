// --decode on datagrams: DNS messages on the DNS ports searched as their
// text lines and shown with them, what is not decoded without the option or
// with another decoder, -v, the counts of --stats and the JSON member, and
// the option's bad lists. Whole standard output, standard error and exit
// status, as always.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcap_file.hpp"

namespace sifta_test {
namespace {

std::string u16(unsigned value)
{
    return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

std::string name(std::string_view dotted)
{
    std::string out;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        out += static_cast<char>(label.size());
        out += label;
        if (dot == std::string_view::npos) {
            break;
        }
        dotted.remove_prefix(dot + 1);
    }
    return out + std::string(1, '\0');
}

// A response: the question www.example.com A, its CNAME (compressed
// against the question) and the address.
const std::string answer = u16(0x1234) + u16(0x8180) + u16(1) + u16(2) + u16(0) + u16(0) +
                           name("www.example.com") + u16(1) + u16(1) + u16(0xc00c) + u16(5) +
                           u16(1) + u16(0) + u16(300) + u16(6) +
                           "\x03"
                           "cdn" +
                           u16(0xc010) + u16(0xc02d) + u16(1) + u16(1) + u16(0) + u16(300) +
                           u16(4) + std::string("\xc0\x00\x02\x07", 4);
// A message whose question's name points at itself.
const std::string loop =
    u16(1) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + u16(0xc00c) + u16(1) + u16(1);

std::string shown_row(std::string_view bytes)
{
    std::string shown(bytes);
    for (char &c : shown) {
        if (c < 0x20 || c > 0x7e) {
            c = '.';
        }
    }
    return row(shown);
}

// The report of the DNS datagram under -q: header line, payload rows, then
// the decoded lines.
std::string answer_report()
{
    std::string out = "\nU 10.0.0.1:514 -> 10.0.0.2:53\n";
    for (std::size_t at = 0; at < answer.size(); at += 70) {
        out += shown_row(std::string_view(answer).substr(at, 70));
    }
    return out + "  dns: A? www.example.com.\n"
                 "  dns: www.example.com. CNAME cdn.example.com.\n"
                 "  dns: cdn.example.com. A 192.0.2.7\n";
}

struct DecodeCase {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<std::string> payloads;
    std::string out;
    std::string err;
};

void PrintTo(const DecodeCase &test_case, std::ostream *os)
{
    *os << test_case.name;
}

std::vector<DecodeCase> decode_cases()
{
    const std::string answer_out = answer_report();
    return {
        {"a name as text", {"-q", "--decode", "cdn\\.example\\.com"}, {answer}, answer_out, ""},
        {"the list names dns", {"-q", "--decode=sni,dns", "CNAME cdn"}, {answer}, answer_out, ""},
        {"without the option the labels are not text",
         {"-q", "cdn\\.example\\.com"},
         {answer},
         "",
         ""},
        {"another decoder only", {"-q", "--decode=http", "cdn\\.example\\.com"}, {answer}, "", ""},
        {"a match of the bytes alone shows no lines",
         {"-q", "--decode=dns", "^.4"},
         {answer},
         "\nU 10.0.0.1:514 -> 10.0.0.2:53\n" + shown_row(answer),
         ""},
        {"-v: neither form matches",
         {"-q", "-v", "--decode=dns", "A 192\\.0\\.2\\.7"},
         {answer, "no dns here"},
         "\nU 10.0.0.1:514 -> 10.0.0.2:53\n" + row("no dns here"),
         ""},
        {"counts by kind and failure",
         {"-q", "--stats", "--decode=dns", "nothing"},
         {answer, loop},
         "",
         "frames received: 2\nIPv4 packets: 2\nIPv6 packets: 0\nskipped, not IP: 0\n"
         "skipped, IPv6 without -a: 0\nskipped, VLAN without -a: 0\n"
         "skipped, header past the captured bytes: 0\nskipped, another protocol: 0\n"
         "skipped, too many VLAN tags or IPv6 extension headers: 0\nsearched: 2\nmatched: 0\n"
         "shown: 0\nwritten to -O: 0\nstreams opened: 0\nstreams closed: 0\n"
         "streams expired: 0\nstreams evicted: 0\nstream gaps: 0\nstream conflicts: 0\n"
         "decoded http-request: 0\ndecoded http-response: 0\n"
         "decoded dns: 2\ndecoded tls-client-hello: 0\ndecoded quic-initial: 0\n"
         "decode failed, name loop: 1\n"},
        // Per pattern, a packet counts once for each pattern that matched
        // in its bytes or in its unit: "cdn.example.com" is in the unit
        // alone, "^.4" in the bytes alone, "www" in both.
        {"per-pattern counts of the bytes and the unit",
         {"-q", "--stats", "--decode=dns", "--regexp=cdn\\.example\\.com", "--regexp=^.4",
          "--regexp=www", "--regexp=nothing"},
         {answer, "no dns here"},
         answer_out,
         "frames received: 2\nIPv4 packets: 2\nIPv6 packets: 0\nskipped, not IP: 0\n"
         "skipped, IPv6 without -a: 0\nskipped, VLAN without -a: 0\n"
         "skipped, header past the captured bytes: 0\nskipped, another protocol: 0\n"
         "skipped, too many VLAN tags or IPv6 extension headers: 0\nsearched: 2\nmatched: 1\n"
         "shown: 1\nwritten to -O: 0\nstreams opened: 0\nstreams closed: 0\n"
         "streams expired: 0\nstreams evicted: 0\nstream gaps: 0\nstream conflicts: 0\n"
         "decoded http-request: 0\ndecoded http-response: 0\n"
         "decoded dns: 2\ndecoded tls-client-hello: 0\ndecoded quic-initial: 0\n"
         "decode failed, bad dns: 1\npatterns matched: 3 of 4\npattern 1: 1\npattern 2: 1\npattern 3: 1\n"},
    };
}

class DecodeFileCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFileCases, Run)
{
    const DecodeCase &test_case = GetParam();
    std::vector<Frame> frames;
    for (const std::string &payload : test_case.payloads) {
        frames.push_back(udp(payload));
    }
    TemporaryFile input("decode.pcap");
    write_capture_file(input.path(), capture_of(frames));
    expect_run(run_on_file(input.path(), test_case.arguments), test_case.out, test_case.err, 0);
}

std::string decode_case_name(const ::testing::TestParamInfo<DecodeCase> &param)
{
    std::string name;
    for (const char c : param.param.name) {
        name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Decode, DecodeFileCases, ::testing::ValuesIn(decode_cases()),
                         decode_case_name);

// The JSON packet object of a decoded match carries the unit.
TEST(DecodeJson, ThePacketObjectCarriesTheUnit)
{
    TemporaryFile input("decode.pcap");
    write_capture_file(input.path(), capture_of({udp(answer)}));
    const RunResult result = run_on_file(input.path(), {"-q", "--json", "--decode", "CNAME"});
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(",\"decoded\":[{\"kind\":\"dns\",\"codings\":[],\"length\":89,"
                              "\"data\":{\"text\":\"A? www.example.com.\\nwww.example.com. CNAME "
                              "cdn.example.com.\\ncdn.example.com. A 192.0.2.7\\n\"},"
                              "\"matches\":[{\"start\":37,\"end\":42,\"pattern\":0}]}]}\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(",\"decoded\":{\"units\":{\"http-request\":0,\"http-response\":0,"
                              "\"dns\":1,\"tls-client-hello\":0,\"quic-initial\":0},"
                              "\"failures\":{}}}\n"),
              std::string::npos)
        << result.out;
}

// The workers of a many-file run pass the decoded rows on: each file's
// report is the one a run over it alone prints.
TEST(DecodeManyFiles, WorkersShowTheUnits)
{
    TemporaryFile first("decode-first.pcap");
    TemporaryFile second("decode-second.pcap");
    write_capture_file(first.path(), capture_of({udp(answer)}));
    write_capture_file(second.path(), capture_of({udp(answer)}));
    const RunResult alone = run_on_file(first.path(), {"-q", "--decode", "CNAME"});
    ASSERT_NE(alone.out.find("  dns: www.example.com. CNAME cdn.example.com.\n"), std::string::npos)
        << alone.out;
    const RunResult both =
        run_on_file(first.path(), {"-I", second.path(), "-j", "2", "-q", "--decode", "CNAME"});
    EXPECT_EQ(both.out, alone.out + alone.out);
    EXPECT_EQ(both.err, "");
    EXPECT_EQ(both.status, exit_status_text(0));
}

// A list with a word that names no decoder is a usage error.
TEST(DecodeOptions, RejectBadLists)
{
    const std::string usage =
        "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";
    for (const char *list : {"--decode=", "--decode=tls", "--decode=http,", "--decode=DNS"}) {
        expect_run(run(program_request({list, "x"})), usage,
                   "sifta: --decode takes a list of http, dns and sni\n", 255);
    }
}

} // namespace
} // namespace sifta_test
