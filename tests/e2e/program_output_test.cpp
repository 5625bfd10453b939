// Output for programs besides JSON: -c, --grep-status through every way a
// run can end, --stats live and from files, and -U, whose -O file can be
// read while the run goes on. The tables run on a capture file and live.
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcap_file.hpp"
#include "support/run.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

const std::string usage =
    "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";

std::string shown(std::string_view payload)
{
    return std::string(tcp_line) + row(payload);
}

// An 802.1Q tag with VLAN id 100 in front of the packet's IPv4 datagram.
// A TCP segment of the usual conversation at sequence number `sequence`.
Frame tcp_at(std::uint32_t sequence, std::string_view payload)
{
    Ipv4Packet packet = tcp_packet(payload);
    std::get<TcpHeader>(packet.transport).sequence = sequence;
    return frame(packet);
}

Frame vlan_tagged(const Ipv4Packet &packet)
{
    EthernetHeader ethernet = packet.ethernet;
    ethernet.ethertype = 0x8100;
    return ethernet_frame(ethernet, concat({0x00, 0x64, 0x08, 0x00}, build_datagram(packet)));
}

// The --stats text for counts that leave libpcap's own to the stand-in
// {libpcap}: "received by libpcap: N" and "dropped by libpcap: 0" live,
// nothing from a file.
struct Statistics {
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
    int written = 0;
};

std::string statistics(const Statistics &counts)
{
    auto line = [](const char *name, int value) {
        return std::string(name) + ": " + std::to_string(value) + "\n";
    };
    std::string text = line("frames received", counts.frames) + line("IPv4 packets", counts.ipv4) +
                       line("IPv6 packets", 0) + line("skipped, not IP", counts.not_ip) +
                       line("skipped, IPv6 without -a", counts.ipv6) +
                       line("skipped, VLAN without -a", counts.vlan) +
                       line("skipped, header past the captured bytes", counts.cut_short) +
                       line("skipped, another protocol", counts.other_protocol) +
                       line("skipped, too many VLAN tags or IPv6 extension headers", 0) +
                       line("searched", counts.searched) + line("matched", counts.matched) +
                       line("shown", counts.shown) + line("written to -O", counts.written) +
                       "{libpcap}";
    if (counts.ipv6 + counts.vlan != 0) {
        text += "note: " + std::to_string(counts.ipv6 + counts.vlan) +
                " skipped frames (IPv6, VLAN) are decoded with -a\n";
    }
    return text;
}

std::vector<Case> count_cases()
{
    const std::vector<Frame> a_b_a = {tcp("a"), tcp("b"), tcp("a")};
    return {
        {.name = "count_only", .arguments = {"-c", "a"}, .frames = a_b_a, .out = "2\n"},
        {.name = "count_long_name", .arguments = {"--count", "a"}, .frames = a_b_a, .out = "2\n"},
        {.name = "count_of_none", .arguments = {"-c", "z"}, .frames = a_b_a, .out = "0\n"},
        {.name = "count_inverted", .arguments = {"-c", "-v", "a"}, .frames = a_b_a, .out = "1\n"},
        {.name = "count_with_after_context",
         .arguments = {"-c", "-A", "1", "b"},
         .frames = a_b_a,
         .out = "2\n"},
        // The run ends at the match past the limit, which is not counted.
        {.name = "count_with_limit",
         .arguments = {"-c", "-n", "1", "a"},
         .frames = a_b_a,
         .out = "1\n"},
        {.name = "count_without_pattern_and_empty_payloads",
         .arguments = {"-c", "-e"},
         .frames = {tcp(""), udp("u"), arp_request({10, 0, 0, 1}, {10, 0, 0, 2})},
         .out = "2\n"},
        // Errors are worded as without -c, and nothing is counted.
        {.name = "count_and_a_pattern_that_does_not_compile",
         .arguments = {"-c", "a("},
         .err = "regex compile: Unmatched ( or \\(\n",
         .status = 255},
    };
}

std::vector<Case> grep_status_cases()
{
    const std::vector<Frame> a_b = {tcp("a"), tcp("b")};
    return {
        {.name = "grep_status_shown",
         .arguments = {"--grep-status", "-q", "a"},
         .frames = a_b,
         .out = shown("a") + "{end}"},
        {.name = "grep_status_none_shown",
         .arguments = {"--grep-status", "-q", "z"},
         .frames = a_b,
         .out = "{end}",
         .status = 1},
        // An after-context packet counts as shown; a match that is not
        // shown (-v) does not.
        {.name = "grep_status_inverted_all_match",
         .arguments = {"--grep-status", "-q", "-v", "[ab]"},
         .frames = a_b,
         .out = "{end}",
         .status = 1},
        {.name = "grep_status_limit_after_a_shown_packet",
         .arguments = {"--grep-status", "-q", "-n", "1"},
         .frames = a_b,
         .out = shown("a") + "exit\n"},
        // Under --grep-status the run ends with the last match the limit
        // allows (after its after-context), not at the next match, so that
        // "sifta -n 1 --grep-status PATTERN && alert" acts at once.
        {.name = "grep_status_limit_ends_at_the_last_allowed_match",
         .arguments = {"--grep-status", "-q", "-n", "1", "a"},
         .frames = {tcp("a"), tcp("b"), tcp("a")},
         .out = shown("a") + "exit\n"},
        {.name = "grep_status_limit_ends_after_the_after_context",
         .arguments = {"--grep-status", "-q", "-n", "1", "-A", "1", "a"},
         .frames = {tcp("a"), tcp("b"), tcp("c")},
         .out = shown("a") + shown("b") + "exit\n"},
        {.name = "grep_status_limit_before_any_shown_packet",
         .arguments = {"--grep-status", "-q", "-n", "-1"},
         .frames = a_b,
         .out = "exit\n",
         .status = 1},
        {.name = "grep_status_counted",
         .arguments = {"--grep-status", "-c", "b"},
         .frames = a_b,
         .out = "1\n"},
        {.name = "grep_status_none_counted",
         .arguments = {"--grep-status", "-c", "z"},
         .frames = a_b,
         .out = "0\n",
         .status = 1},
        // Errors: 2 with the same words, whenever they come.
        {.name = "grep_status_usage_error",
         .arguments = {"--grep-status", "-k"},
         .out = usage,
         .err = "sifta: invalid option -- 'k'\n",
         .status = 2},
        {.name = "grep_status_pattern_error",
         .arguments = {"--grep-status", "a("},
         .out = "{banner}",
         .err = "regex compile: Unmatched ( or \\(\n",
         .status = 2},
        {.name = "grep_status_filter_error",
         .arguments = {"--grep-status", "foo", "-i"},
         .out = "{banner}",
         .err = "pcap compile: can't parse filter expression: syntax error (filter: -i)\n",
         .status = 2},
        // -h, -V and --help are no runs: 0.
        {.name = "grep_status_help", .arguments = {"--grep-status", "-h"}, .out = usage},
        {.name = "grep_status_version",
         .arguments = {"--grep-status", "-V"},
         .out = "sifta: $Revision: 1.37 $\n"},
    };
}

std::vector<Case> statistics_cases()
{
    return {
        {.name = "stats_of_every_kind_of_frame",
         .arguments = {"--stats", "a"},
         .frames = {tcp("a"), tcp("b"), tcp(""), arp_request({10, 0, 0, 1}, {10, 0, 0, 2}),
                    ipv6_udp(bytes_of("a")), vlan_tagged(tcp_packet("a")),
                    frame(other_packet(ip_protocol_igmp, "a")), cut_short(tcp("a"), 14 + 10)},
         .out = "{banner}match: a\n#" + shown("a") + "##{end}",
         .err = statistics({.frames = 8,
                            .ipv4 = 3,
                            .not_ip = 1,
                            .ipv6 = 1,
                            .vlan = 1,
                            .cut_short = 1,
                            .other_protocol = 1,
                            .searched = 2,
                            .matched = 1,
                            .shown = 1})},
        // At the match limit too, after "exit"; no note without IPv6 or
        // VLAN frames.
        {.name = "stats_at_the_limit",
         .arguments = {"--stats", "-q", "-n", "1", "a"},
         .frames = {tcp("a"), tcp("b"), tcp("a")},
         .out = shown("a") + "exit\n",
         .err = statistics({.frames = 3, .ipv4 = 3, .searched = 3, .matched = 1, .shown = 1})},
        // Under --stream the counts of the TCP streams follow. The second
        // segment has the first one's sequence number: its byte loses to the
        // first copy, counts as a conflict and is not searched again.
        {.name = "stats_with_streams",
         .arguments = {"--stats", "-q", "--stream", "a"},
         .frames = {tcp("a"), tcp("b", tcp_ack | tcp_fin)},
         .out = shown("a") + "{end}",
         .err = statistics({.frames = 2, .ipv4 = 2, .searched = 2, .matched = 1, .shown = 1}) +
                "streams opened: 1\nstreams closed: 0\nstreams expired: 0\nstreams evicted: "
                "0\nstream gaps: 0\nstream conflicts: 1\n"},
        // The match that passes the limit ends the run before it is counted
        // as matched, under --stream as in packet mode.
        {.name = "stats_at_the_limit_with_streams",
         .arguments = {"--stats", "-q", "--stream", "-n", "1", "a"},
         .frames = {tcp_at(1, "a"), tcp_at(2, "b"), tcp_at(3, "a")},
         .out = shown("a") + "exit\n",
         .err = statistics({.frames = 3, .ipv4 = 3, .searched = 3, .matched = 1, .shown = 1}) +
                "streams opened: 1\nstreams closed: 0\nstreams expired: 0\nstreams evicted: "
                "0\nstream gaps: 0\nstream conflicts: 0\n"},
        {.name = "stats_with_count",
         .arguments = {"--stats", "-c", "-v", "a"},
         .frames = {tcp("a"), tcp("b")},
         .out = "1\n",
         .err = statistics({.frames = 2, .ipv4 = 2, .searched = 2, .matched = 1, .shown = 1})},
    };
}

// Frames that libpcap receives live: all of the case's (no case filters).
std::string with_capture_counts(std::string text, std::string_view counts)
{
    const std::size_t at = text.find("{libpcap}");
    if (at != std::string::npos) {
        text.replace(at, 9, counts);
    }
    return text;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

class FileOutputCases : public ::testing::TestWithParam<Case> {};

TEST_P(FileOutputCases, Run)
{
    const Case &test_case = GetParam();
    TemporaryFile input("output.pcap");
    write_capture_file(input.path(), capture_of(test_case.frames));
    const std::string banner_line = input_banner(input.path());
    expect_run(run_on_file(input.path(), test_case.arguments),
               expected_from(test_case.out, {banner_line, ""}),
               with_capture_counts(test_case.err, ""), test_case.status);
}

INSTANTIATE_TEST_SUITE_P(Count, FileOutputCases, ::testing::ValuesIn(count_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(GrepStatus, FileOutputCases, ::testing::ValuesIn(grep_status_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Statistics, FileOutputCases, ::testing::ValuesIn(statistics_cases()),
                         case_name);

class LiveOutputCases : public WithNamespace<::testing::TestWithParam<Case>> {};

TEST_P(LiveOutputCases, Run)
{
    const Case &test_case = GetParam();
    const std::string received = std::to_string(test_case.frames.size());
    expect_run(run_live(network(), on_capture_end(test_case.arguments), test_case.frames),
               expected_from(test_case.out, live_source),
               with_capture_counts(test_case.err, "received by libpcap: " + received +
                                                      "\ndropped by libpcap: 0\n"),
               test_case.status);
}

INSTANTIATE_TEST_SUITE_P(Count, LiveOutputCases, ::testing::ValuesIn(count_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(GrepStatus, LiveOutputCases, ::testing::ValuesIn(grep_status_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Statistics, LiveOutputCases, ::testing::ValuesIn(statistics_cases()),
                         case_name);

// ---------------------------------------------------------------------------
// --grep-status through the ends that only one source has.

struct GrepEnd {
    std::string name;
    int end_signal;
    std::vector<Frame> frames;
    int status;
};

void PrintTo(const GrepEnd &value, std::ostream *os)
{
    *os << value.name;
}

class LiveGrepEnds : public WithNamespace<::testing::TestWithParam<GrepEnd>> {};

// Every signal that ends a run: the status says whether it showed a packet.
TEST_P(LiveGrepEnds, StatusByWhatWasShown)
{
    const GrepEnd &end = GetParam();
    const RunResult result = run_live(network(), {"-d", "cap0", "-q", "--grep-status", "hit"},
                                      end.frames, end.end_signal);
    EXPECT_EQ(exit_status_text(end.status), result.status);
    EXPECT_EQ("", result.err);
}

INSTANTIATE_TEST_SUITE_P(
    Signal, LiveGrepEnds,
    ::testing::Values(GrepEnd{"interrupt_after_a_match", SIGINT, {tcp("hit")}, 0},
                      GrepEnd{"interrupt_without_a_match", SIGINT, {tcp("miss")}, 1},
                      GrepEnd{"terminate_after_a_match", SIGTERM, {tcp("hit")}, 0},
                      GrepEnd{"terminate_without_a_match", SIGTERM, {}, 1},
                      GrepEnd{"hangup_after_a_match", SIGHUP, {tcp("hit")}, 0},
                      GrepEnd{"quit_without_a_match", SIGQUIT, {tcp("miss")}, 1}),
    [](const ::testing::TestParamInfo<GrepEnd> &end) { return end.param.name; });

TEST_F(LiveTest, GrepStatusOfAnInterfaceThatCannotBeOpened)
{
    expect_run(run_live(network(), {"--grep-status", "-d", "nosuch0"}, {}), "",
               "sifta: nosuch0: no such interface; sifta -D lists the interfaces\n", 2);
}

// A lasting capture error after shown packets is an error all the same.
TEST(GrepStatus, ReadErrorAfterShownPacketsIs2)
{
    TemporaryFile input("cut.pcap");
    write_capture_file(input.path(), capture_of({udp("one"), udp("two")}));
    truncate(input.path().c_str(), 24 + 2 * (16 + 45) - 5);
    expect_run(run_on_file(input.path(), {"-q", "--grep-status"}),
               std::string(udp_line) + row("one"),
               "sifta: " + input.path() + ": cut inside a record after 1 packet\n", 2);
}

TEST(GrepStatus, MissingFileIs2)
{
    const std::string path = temporary_path("absent.pcap");
    expect_run(run_on_file(path, {"--grep-status"}), "",
               "sifta: " + path + ": No such file or directory\n", 2);
}

// The reader goes away after the first report: SIGPIPE ends the run in
// order, and a packet was shown.
TEST(GrepStatus, ReaderThatLeavesAfterAMatch)
{
    TemporaryFile input("pipe.pcap");
    std::vector<Frame> frames(2000, tcp(std::string(500, 'p')));
    write_capture_file(input.path(), capture_of(frames));
    RunRequest request = program_request({"-I", input.path(), "-q", "--grep-status", "p"});
    request.output_limit = 10;
    EXPECT_EQ(exit_status_text(0), run(request).status);
}

// A capture piped in and still open ends at a signal: nothing shown is 1.
TEST(GrepStatus, SignalOnAPipeWithoutAMatch)
{
    TemporaryFile source("pipe-source.pcap");
    write_capture_file(source.path(), capture_of({tcp("miss")}));
    std::ifstream in(source.path(), std::ios::binary);
    RunRequest request = program_request({"-I", "-", "-q", "--grep-status", "hit"});
    request.standard_input =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    request.hold_input_open = true;
    Process process(request);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(wait_until_asleep(process));
    process.send_signal(SIGTERM);
    expect_run(process.wait(), "exit\n", "", 1);
}

// ---------------------------------------------------------------------------
// --stats counts what -O writes.

TEST(Statistics, CountsWhatIsWritten)
{
    TemporaryFile input("stats-in.pcap");
    TemporaryFile output("stats-out.pcap");
    write_capture_file(input.path(), capture_of({tcp("a"), tcp("b"), udp("a")}));
    expect_run(
        run_on_file(input.path(), {"-c", "--stats", "-O", output.path(), "a"}), "2\n",
        with_capture_counts(
            statistics(
                {.frames = 3, .ipv4 = 3, .searched = 3, .matched = 2, .shown = 2, .written = 2}),
            ""),
        0);
    EXPECT_EQ(2u, read_capture_file(output.path()).records.size());
}

// A capture file's filter leaves the frame numbers as they stand in the
// file, so that a shown packet can be found there again.
TEST(FrameNumbers, CountEveryRecordOfAFilteredFile)
{
    TemporaryFile input("numbers.pcap");
    write_capture_file(input.path(), capture_of({tcp("x"), tcp("x"), udp("x"), tcp("x")}));
    const RunResult result = run_on_file(input.path(), {"--json", "x", "udp"});
    EXPECT_NE(std::string::npos, result.out.find(R"({"type":"packet","frame":3,)")) << result.out;
    // The frames received are those the filter passed.
    EXPECT_NE(std::string::npos,
              result.out.find(R"({"type":"end","reason":"end_of_input","frames":1,)"))
        << result.out;
}

// ---------------------------------------------------------------------------
// -U: the -O file holds every packet shown so far while the run goes on;
// without it the file may stay empty until the end.

struct BufferedOutput {
    std::string name;
    std::vector<std::string> options;
    // Records the file holds while the run waits for more.
    std::size_t records_while_running;
};

void PrintTo(const BufferedOutput &value, std::ostream *os)
{
    *os << value.name;
}

// The records of a pcap file that may still be growing: none while libpcap
// cannot read its header yet.
std::size_t records_so_far(const std::string &path)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0 || status.st_size < 24) {
        return 0;
    }
    return read_capture_file(path).records.size();
}

class LiveBufferedOutput : public WithNamespace<::testing::TestWithParam<BufferedOutput>> {};

TEST_P(LiveBufferedOutput, FileWhileTheRunGoesOn)
{
    TemporaryFile output("live-buffered.pcap");
    std::vector<std::string> arguments = {"-d", "cap0", "-q", "-O", output.path()};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    Process process(live_request(network(), arguments));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("one"), tcp("two")});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(wait_until_asleep(process));
    EXPECT_EQ(GetParam().records_while_running, records_so_far(output.path()));
    process.send_signal(SIGINT);
    expect_run(process.wait(), shown("one") + shown("two") + "exit\n", "", 0);
    const CaptureFile written = read_capture_file(output.path());
    ASSERT_EQ(2u, written.records.size());
    EXPECT_EQ(tcp("two").bytes, written.records[1].bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Option, LiveBufferedOutput,
    ::testing::Values(BufferedOutput{"packet_buffered", {"-U"}, 2},
                      BufferedOutput{"packet_buffered_long_name", {"--packet-buffered"}, 2},
                      BufferedOutput{"block_buffered", {}, 0}),
    [](const ::testing::TestParamInfo<BufferedOutput> &output) { return output.param.name; });

// The same from a capture piped in that stays open.
TEST(BufferedOutput, PipedCaptureFileIsReadableWhileRunning)
{
    TemporaryFile source("buffered-source.pcap");
    TemporaryFile output("buffered-out.pcap");
    write_capture_file(source.path(), capture_of({tcp("one"), udp("miss"), tcp("two")}));
    std::ifstream in(source.path(), std::ios::binary);
    RunRequest request = program_request({"-I", "-", "-q", "-U", "-O", output.path(), "o"});
    request.standard_input =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    request.hold_input_open = true;
    Process process(request);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(wait_until_asleep(process));
    EXPECT_EQ(2u, records_so_far(output.path()));
    process.send_signal(SIGINT);
    expect_run(process.wait(), shown("one") + shown("two") + "exit\n", "", 0);
}

} // namespace
} // namespace sifta_test
