// -O as pcapng (--pcapng, or a name ending in ".pcapng"): tshark reads
// back each shown packet with its comment saying why it is there, and the
// interface of a pcapng input with its name and resolution; the program
// reads the file back to the same reports.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcapng_file.hpp"

namespace sifta_test {
namespace {

bool have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// tshark's fields of every frame of the file, a line each.
std::string tshark_fields(const std::string &path, const std::vector<std::string> &fields)
{
    RunRequest request;
    request.program = "/usr/bin/tshark";
    request.argv0 = "tshark";
    request.arguments = {"-r", path, "-T", "fields"};
    for (const std::string &field : fields) {
        request.arguments.insert(request.arguments.end(), {"-e", field});
    }
    const RunResult result = run(request);
    EXPECT_EQ(exit_status_text(0), result.status) << result.err;
    return result.out;
}

struct CommentCase {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<Frame> frames;
    // "frame number<TAB>comment" lines, in the file's order.
    std::string comments;
};

void PrintTo(const CommentCase &value, std::ostream *os)
{
    *os << value.name;
}

class PcapngComments : public ::testing::TestWithParam<CommentCase> {};

TEST_P(PcapngComments, SayWhyEachPacketIsThere)
{
    if (!have_tshark()) {
        GTEST_SKIP() << "no tshark";
    }
    const CommentCase &test_case = GetParam();
    TemporaryFile in("comments-in.pcap");
    TemporaryFile out("comments-out.pcapng");
    write_capture_file(in.path(), capture_of(test_case.frames));
    std::vector<std::string> arguments = {"-q", "-O", out.path()};
    arguments.insert(arguments.end(), test_case.arguments.begin(), test_case.arguments.end());
    const RunResult first = run_on_file(in.path(), arguments);
    ASSERT_EQ(exit_status_text(0), first.status) << first.err;
    EXPECT_EQ(test_case.comments, tshark_fields(out.path(), {"frame.number", "frame.comment"}));
    // The program reads the pcapng back to the same reports.
    expect_run(run_on_file(out.path(), {"-q", "-e"}), first.out, "", 0);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, PcapngComments,
    ::testing::Values(
        CommentCase{"matches_and_both_contexts",
                    {"-A", "1", "-B", "1", "hit"},
                    {tcp("miss a"), tcp("x hit y hit"), tcp("after"), tcp("miss"), tcp("before"),
                     tcp("hit")},
                    "1\tbefore context\n2\tmatch: pattern 0 at 2-5, pattern 0 at 8-11\n"
                    "3\tafter context\n4\tbefore context\n5\tmatch: pattern 0 at 0-3\n"},
        CommentCase{"inverted", {"-v", "hit"}, {tcp("hit"), udp("miss")}, "1\tno match (-v)\n"},
        CommentCase{"no_pattern", {}, {tcp("one"), udp("two")}, "1\tno pattern\n2\tno pattern\n"},
        CommentCase{"word_mode_spans_the_word",
                    {"-w", "hit"},
                    {tcp("a hit!"), tcp("hits")},
                    "1\tmatch: pattern 0 at 2-5\n"}),
    [](const auto &comment_case) { return comment_case.param.name; });

// A pcapng input keeps its interface: name, link type and resolution (here
// nanoseconds); a pcap input gets one unnamed interface of
// its link type and precision. --pcapng writes pcapng whatever the name.
TEST(PcapngInterfaces, KeptFromTheInput)
{
    if (!have_tshark()) {
        GTEST_SKIP() << "no tshark";
    }
    CaptureFile capture = capture_of({tcp("hit one"), tcp("hit two")});
    capture.precision = TimestampPrecision::nano;
    capture.records[1].fraction = 123456789;
    capture.snap_length = 1500;
    capture.interface_name = "eth7";
    TemporaryFile in("named.pcapng");
    TemporaryFile out("named-out.cap");
    write_pcapng_file(in.path(), capture);
    ASSERT_EQ(exit_status_text(0),
              run_on_file(in.path(), {"-q", "--pcapng", "-O", out.path(), "hit"}).status);
    EXPECT_EQ("eth7\t1700000000.000000000\neth7\t1700000001.123456789\n",
              tshark_fields(out.path(), {"frame.interface_name", "frame.time_epoch"}));
    expect_run(run_on_file(out.path(), {"-q", "--time-format=epoch", "hit"}),
               run_on_file(in.path(), {"-q", "--time-format=epoch", "hit"}).out, "", 0);

    TemporaryFile plain("plain.pcap");
    TemporaryFile plain_out("plain-out.pcapng");
    write_capture_file(plain.path(), capture_of({tcp("hit")}));
    ASSERT_EQ(exit_status_text(0),
              run_on_file(plain.path(), {"-q", "-O", plain_out.path(), "hit"}).status);
    EXPECT_EQ("unknown\t1\t1700000000.000000000\n",
              tshark_fields(plain_out.path(),
                            {"frame.interface_name", "frame.encap_type", "frame.time_epoch"}));
}

// A live capture written as pcapng: one interface named after the device
// with its link type, and each shown packet's comment, as tshark reads
// them; the program reads the file back to the same reports.
using LivePcapng = LiveTest;

TEST_F(LivePcapng, NamesTheDeviceAndSaysWhyEachPacketIsThere)
{
    if (!have_tshark()) {
        GTEST_SKIP() << "no tshark";
    }
    TemporaryFile out("live-out.pcapng");
    const RunResult result =
        run_live(network(), {"-d", "cap0", "-q", "-n", "2", "-O", out.path(), "hit"},
                 {tcp("miss"), tcp("a hit"), udp("hit two")});
    const std::string reports =
        std::string(tcp_line) + row("a hit") + std::string(udp_line) + row("hit two");
    expect_run(result, reports + "exit\n", "", 0);
    EXPECT_EQ(
        "cap0\t1\tmatch: pattern 0 at 2-5\ncap0\t1\tmatch: pattern 0 at 0-3\n",
        tshark_fields(out.path(), {"frame.interface_name", "frame.encap_type", "frame.comment"}));
    expect_run(run_on_file(out.path(), {"-q", "hit"}), reports, "", 0);
}

// -O - --pcapng: the stream on standard output, read by tshark from a pipe.
TEST(PcapngInterfaces, OnStandardOutputThroughAPipe)
{
    if (!have_tshark()) {
        GTEST_SKIP() << "no tshark";
    }
    TemporaryFile in("piped.pcap");
    write_capture_file(in.path(), capture_of({tcp("hit"), udp("miss"), tcp("a hit")}));
    RunRequest request;
    request.program = "/bin/sh";
    request.argv0 = "sh";
    request.arguments = {"-c", std::string("'") + SIFTA_BINARY + "' -O - --pcapng -I '" +
                                   in.path() +
                                   "' hit | tshark -r - -T fields -e frame.comment 2>/dev/null"};
    const RunResult result = run(request);
    EXPECT_EQ(exit_status_text(0), result.status) << result.err;
    EXPECT_EQ("match: pattern 0 at 0-3\nmatch: pattern 0 at 2-5\n", result.out);
}

TEST(PcapngInterfaces, OneInputOnly)
{
    TemporaryFile in("one.pcap");
    write_capture_file(in.path(), capture_of({tcp("hit")}));
    TemporaryFile out("many.pcapng");
    expect_run(run(program_request({"-O", out.path(), "-I", in.path(), "-I", in.path(), "x"})),
               "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter "
               "logic>\n",
               "sifta: a pcapng -O file takes one input\n", 255);
}

} // namespace
} // namespace sifta_test
