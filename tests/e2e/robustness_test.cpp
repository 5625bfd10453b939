// The run under load and at its edges: floods of frames ended by the
// termination signals, readers that go away, line-buffered output reaching
// a reader while the run goes on, the -O file after a signal or the match
// limit, and -Z, which gives up root once the capture is open.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pcap/pcap.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/netns.hpp"
#include "support/pcap_file.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

constexpr auto flood_length = 2500ms;
// The signal comes while the flood is still going on.
constexpr auto signal_into_the_flood = 1500ms;

// Frames of many lengths, TCP and UDP; every third one carries "hit".
std::vector<Frame> flood_frames()
{
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < 64; ++at) {
        std::string payload(at * 37 % 400, at % 2 == 0 ? 'x' : '-');
        if (at % 3 == 0) {
            payload.insert(payload.size() / 2, "hit");
        }
        frames.push_back(at % 4 == 1 ? udp(payload) : tcp(payload));
    }
    return frames;
}

bool carries_hit(const Bytes &bytes)
{
    const std::string text(bytes.begin(), bytes.end());
    return text.find("hit") != std::string::npos;
}

// Reads a report stream printed under -q: reports, each a blank line, a
// header line and rows of exactly 72 characters, then the line "exit".
struct ReportStream {
    std::size_t reports = 0;
    // What is wrong with the stream, or empty.
    std::string fault;
};

ReportStream read_reports(const std::string &out)
{
    ReportStream stream;
    const std::string tcp_header(tcp_line.substr(1, tcp_line.size() - 2));
    const std::string udp_header(udp_line.substr(1, udp_line.size() - 2));
    std::istringstream lines(out);
    std::size_t number = 0;
    std::string line;
    auto fail = [&](const std::string &what) {
        stream.fault = "line " + std::to_string(number) + ": " + what + ": \"" + line + "\"";
        return stream;
    };
    bool ended = false;
    bool in_report = false;
    while (std::getline(lines, line)) {
        ++number;
        if (ended) {
            return fail("text after the exit line");
        }
        if (line.empty()) {
            if (!std::getline(lines, line)) {
                return fail("a blank line without a header line after it");
            }
            ++number;
            if (line != tcp_header && line != udp_header) {
                return fail("not a header line");
            }
            ++stream.reports;
            in_report = true;
        } else if (line == "exit") {
            ended = true;
        } else if (!in_report || line.size() != 72) {
            return fail("not a row of 72 characters");
        }
    }
    if (!out.empty() && out.back() != '\n') {
        return fail("the last line is not complete");
    }
    if (!ended) {
        return fail("no exit line at the end");
    }
    return stream;
}

TEST(ReportStreamReader, TellsCompleteStreamsFromBrokenOnes)
{
    const std::string report = std::string(tcp_line) + row("a") + row("b");
    EXPECT_EQ(2u, read_reports(report + std::string(udp_line) + "exit\n").reports);
    EXPECT_EQ("", read_reports(report + "exit\n").fault);
    EXPECT_NE("", read_reports(report).fault);
    EXPECT_NE("", read_reports(report.substr(0, report.size() - 5) + "\nexit\n").fault);
    EXPECT_NE("", read_reports(report + "ex").fault);
    EXPECT_NE("", read_reports("\nT 10.0.0.1 ->\nexit\n").fault);
    EXPECT_NE("", read_reports(report + "exit\n" + report).fault);
}

// ---------------------------------------------------------------------------
// A flood ended by a termination signal: the orderly end, with every
// report whole.

struct FloodEnd {
    int signal_number;
    bool hex;
};

void PrintTo(const FloodEnd &end, std::ostream *os)
{
    *os << sigabbrev_np(end.signal_number) << (end.hex ? " hex" : " text");
}

class LiveFlood : public WithNamespace<::testing::TestWithParam<FloodEnd>> {};

TEST_P(LiveFlood, SignalEndsTheRunWithEveryReportWhole)
{
    std::vector<std::string> arguments = {"-d", "cap0", "-q", "hit"};
    if (GetParam().hex) {
        arguments.insert(arguments.begin() + 2, "-x");
    }
    // A slow reader keeps the pipe full: the signal finds the program
    // blocked in a write, which must go on after it.
    RunRequest request = live_request(network(), arguments);
    request.slow_reader = true;
    Process process(request);
    ASSERT_TRUE(network().wait_until_capturing(process));
    Flood flood(network(), flood_frames(), flood_length);
    std::this_thread::sleep_for(signal_into_the_flood);
    // Under the flood the program sleeps only when a write blocks.
    EXPECT_TRUE(wait_until_asleep(process));
    process.send_signal(GetParam().signal_number);
    const RunResult result = process.wait();
    EXPECT_GT(flood.wait(), 0u);
    EXPECT_EQ(exit_status_text(0), result.status);
    EXPECT_EQ("", result.err);
    const ReportStream stream = read_reports(result.out);
    EXPECT_EQ("", stream.fault);
    EXPECT_GT(stream.reports, 0u);
}

INSTANTIATE_TEST_SUITE_P(Signal, LiveFlood,
                         ::testing::Values(FloodEnd{SIGINT, false}, FloodEnd{SIGTERM, true},
                                           FloodEnd{SIGQUIT, false}, FloodEnd{SIGHUP, true},
                                           FloodEnd{SIGPIPE, false}, FloodEnd{SIGABRT, true}),
                         [](const ::testing::TestParamInfo<FloodEnd> &end) {
                             return std::string(sigabbrev_np(end.param.signal_number)) +
                                    (end.param.hex ? "_hex" : "_text");
                         });

// ---------------------------------------------------------------------------
// A reader that goes away, as `| head -c 100` does: SIGPIPE leads to the
// orderly end, promptly and with status 0.

constexpr std::size_t reader_takes = 100;

TEST(ReaderGoesAway, CaptureFileEndsTheRunInOrder)
{
    std::vector<Frame> frames;
    for (int copy = 0; copy < 300; ++copy) {
        const std::vector<Frame> some = flood_frames();
        frames.insert(frames.end(), some.begin(), some.end());
    }
    TemporaryFile input("many.pcap");
    TemporaryFile output("many-out.pcap");
    write_capture_file(input.path(), capture_of(frames));

    const RunResult whole = run_on_file(input.path(), {"hit"});
    ASSERT_EQ(exit_status_text(0), whole.status);
    // Far more than a pipe holds, so the run is still writing when the
    // reader leaves.
    ASSERT_GT(whole.out.size(), 1000000u);

    RunRequest request = program_request({"-I", input.path(), "-O", output.path(), "hit"});
    request.output_limit = reader_takes;
    const RunResult cut = run(request);
    EXPECT_EQ(exit_status_text(0), cut.status);
    EXPECT_EQ("", cut.err);
    EXPECT_EQ(whole.out.substr(0, reader_takes), cut.out);
    // The -O file was closed on the way out: no record in it is cut off.
    CaptureFile written;
    EXPECT_NO_THROW(written = read_capture_file(output.path()));
    EXPECT_GT(written.records.size(), 0u);
}

using LiveReader = LiveTest;

TEST_F(LiveReader, GoesAwayUnderAFlood)
{
    RunRequest request = live_request(network(), {"-d", "cap0", "-q"});
    request.output_limit = reader_takes;
    Process process(request);
    ASSERT_TRUE(network().wait_until_capturing(process));
    Flood flood(network(), flood_frames(), flood_length);
    const RunResult result = process.wait();
    flood.wait();
    EXPECT_EQ(exit_status_text(0), result.status);
    EXPECT_EQ("", result.err);
    // What the reader took begins with a report.
    EXPECT_EQ(reader_takes, result.out.size());
    const std::string first_header = result.out.substr(0, tcp_line.size());
    EXPECT_TRUE(first_header == tcp_line || first_header.substr(0, udp_line.size()) == udp_line)
        << result.out;
}

// ---------------------------------------------------------------------------
// -l: each line reaches the reader when it is complete, while the run goes
// on. Without it, standard output into a file is fully buffered and (with
// -q, so no progress mark is flushed) nothing arrives before the end.

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LiveLineBuffering : public WithNamespace<::testing::TestWithParam<bool>> {};

TEST_P(LiveLineBuffering, DecidesWhatReachesAFileWhileRunning)
{
    const bool line_buffered = GetParam();
    TemporaryFile output("stdout.txt");
    std::vector<std::string> arguments = {"-d", "cap0", "-q", "hit"};
    if (line_buffered) {
        arguments.insert(arguments.begin() + 2, "-l");
    }
    RunRequest request = live_request(network(), arguments);
    request.output_path = output.path();
    Process process(request);
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("a hit"), tcp("no match")});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(wait_until_asleep(process));
    const std::string report = std::string(tcp_line) + row("a hit");
    EXPECT_EQ(line_buffered ? report : "", file_text(output.path()));
    EXPECT_FALSE(process.ended());
    process.send_signal(SIGINT);
    expect_run(process.wait(), "", "", 0);
    EXPECT_EQ(report + "exit\n", file_text(output.path()));
}

INSTANTIATE_TEST_SUITE_P(Output, LiveLineBuffering, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &line_buffered) {
                             return std::string(line_buffered.param ? "line_buffered"
                                                                    : "fully_buffered");
                         });

// ---------------------------------------------------------------------------
// -O under a flood: the file holds one record per report printed, each a
// frame the flood sent that carries the pattern, whether a signal or the
// match limit ends the run.

using LiveOutputFile = LiveTest;

void expect_one_record_per_report(const std::string &path, std::size_t reports)
{
    const std::vector<Frame> sent = flood_frames();
    CaptureFile written;
    ASSERT_NO_THROW(written = read_capture_file(path));
    EXPECT_EQ(reports, written.records.size());
    EXPECT_EQ(DLT_EN10MB, written.link_type);
    for (const CaptureRecord &record : written.records) {
        const bool known = std::any_of(sent.begin(), sent.end(), [&](const Frame &frame) {
            return frame.bytes == record.bytes;
        });
        if (!known || !carries_hit(record.bytes) || record.original_length != record.bytes.size()) {
            ADD_FAILURE() << "a record that is no matching frame of the flood";
            break;
        }
    }
}

TEST_F(LiveOutputFile, KeepsEveryShownPacketAfterASignal)
{
    TemporaryFile output("flood-signal.pcap");
    Process process(live_request(network(), {"-d", "cap0", "-q", "-O", output.path(), "hit"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    Flood flood(network(), flood_frames(), flood_length);
    std::this_thread::sleep_for(signal_into_the_flood);
    process.send_signal(SIGINT);
    const RunResult result = process.wait();
    flood.wait();
    EXPECT_EQ(exit_status_text(0), result.status);
    EXPECT_EQ("", result.err);
    const ReportStream stream = read_reports(result.out);
    EXPECT_EQ("", stream.fault);
    EXPECT_GT(stream.reports, 0u);
    expect_one_record_per_report(output.path(), stream.reports);
}

TEST_F(LiveOutputFile, KeepsEveryShownPacketAfterTheLimit)
{
    TemporaryFile output("flood-limit.pcap");
    Process process(
        live_request(network(), {"-d", "cap0", "-q", "-n", "50", "-O", output.path(), "hit"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    Flood flood(network(), flood_frames(), flood_length);
    const RunResult result = process.wait();
    flood.wait();
    EXPECT_EQ(exit_status_text(0), result.status);
    EXPECT_EQ("", result.err);
    const ReportStream stream = read_reports(result.out);
    EXPECT_EQ("", stream.fault);
    EXPECT_EQ(50u, stream.reports);
    expect_one_record_per_report(output.path(), 50);
}

// A lasting capture error is an error exit, which closes the file too.
TEST_F(LiveOutputFile, KeepsEveryShownPacketWhenTheInterfaceGoesAway)
{
    TemporaryFile output("interface-gone.pcap");
    Process process(live_request(network(), {"-d", "cap0", "-q", "-O", output.path()}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("before")});
    std::this_thread::sleep_for(300ms);
    wait_until_asleep(process);
    network().remove_capture_interface();
    expect_run(process.wait(), std::string(tcp_line) + row("before"),
               "pcap loop: The interface disappeared\n", 255);
    const CaptureFile written = read_capture_file(output.path());
    ASSERT_EQ(1u, written.records.size());
    EXPECT_EQ(tcp("before").bytes, written.records[0].bytes);
}

// ---------------------------------------------------------------------------
// -Z: the process takes the user's uid, gid and groups once the capture
// (and the -O file) is open, and goes on capturing.

struct Identity {
    std::string uid;
    std::string gid;
    std::string groups;
};

// What /proc/PID/status shows for a process that runs as `user`: the real,
// effective, saved and file-system ids, tab-separated, and the
// supplementary groups in order.
Identity identity_of(const passwd &user)
{
    Identity identity;
    const std::string uid = std::to_string(user.pw_uid);
    const std::string gid = std::to_string(user.pw_gid);
    identity.uid = uid + "\t" + uid + "\t" + uid + "\t" + uid;
    identity.gid = gid + "\t" + gid + "\t" + gid + "\t" + gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count);
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    std::sort(groups.begin(), groups.end());
    for (gid_t group : groups) {
        identity.groups += (identity.groups.empty() ? "" : " ") + std::to_string(group);
    }
    return identity;
}

// The same lines of /proc/PID/status: the values after the colon, the
// groups sorted.
Identity identity_of(pid_t pid)
{
    Identity identity;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const std::size_t colon = line.find(':');
        const std::string key = line.substr(0, colon);
        if (key != "Uid" && key != "Gid" && key != "Groups") {
            continue;
        }
        std::istringstream values(line.substr(colon + 1));
        std::vector<long> numbers{std::istream_iterator<long>(values),
                                  std::istream_iterator<long>()};
        const char *separator = "\t";
        if (key == "Groups") {
            std::sort(numbers.begin(), numbers.end());
            separator = " ";
        }
        std::string joined;
        for (long number : numbers) {
            joined += (joined.empty() ? "" : separator) + std::to_string(number);
        }
        (key == "Uid" ? identity.uid : key == "Gid" ? identity.gid : identity.groups) = joined;
    }
    return identity;
}

void expect_identity(const Identity &expected, const Identity &got)
{
    EXPECT_EQ(expected.uid, got.uid) << "Uid";
    EXPECT_EQ(expected.gid, got.gid) << "Gid";
    EXPECT_EQ(expected.groups, got.groups) << "Groups";
}

using LiveUser = LiveTest;

TEST_F(LiveUser, SwitchesBeforeTheFirstPacketAndGoesOnCapturing)
{
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody";
    }
    const Identity expected = identity_of(*nobody);
    Process process(live_request(network(), {"-d", "cap0", "-Z", "nobody"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    expect_identity(expected, identity_of(process.pid()));
    network().inject({tcp("as nobody")});
    std::this_thread::sleep_for(300ms);
    wait_until_asleep(process);
    process.send_signal(SIGINT);
    expect_run(process.wait(),
               std::string(live_banner) + "#" + std::string(tcp_line) + row("as nobody") + "exit\n",
               "", 0);
}

// The -O file is created while the process is still root, and written
// after the switch.
TEST_F(LiveUser, OutputFileIsCreatedBeforeTheSwitch)
{
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody";
    }
    const Identity expected = identity_of(*nobody);
    TemporaryFile output("as-nobody.pcap");
    Process process(
        live_request(network(), {"-d", "cap0", "-q", "-Z", "nobody", "-O", output.path()}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    expect_identity(expected, identity_of(process.pid()));
    network().inject({tcp("written as nobody")});
    std::this_thread::sleep_for(300ms);
    wait_until_asleep(process);
    process.send_signal(SIGINT);
    expect_run(process.wait(), std::string(tcp_line) + row("written as nobody") + "exit\n", "", 0);
    struct stat status = {};
    ASSERT_EQ(0, stat(output.path().c_str(), &status));
    EXPECT_EQ(0u, status.st_uid);
    const CaptureFile written = read_capture_file(output.path());
    ASSERT_EQ(1u, written.records.size());
    EXPECT_EQ(tcp("written as nobody").bytes, written.records[0].bytes);
}

// An unknown user ends the run after the banners, before any packet.
TEST_F(LiveUser, UnknownUserEndsBeforeAnyPacket)
{
    expect_run(run_live(network(), {"-d", "cap0", "-Z", "sifta-no-such-user"}, {tcp("x")}),
               std::string(live_banner), "-Z sifta-no-such-user: no such user\n", 255);
}

// A switch the process may not make: run as nobody, it cannot take root's
// groups.
TEST(UserSwitch, ThatFailsEndsTheRun)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting the program as another user needs root";
    }
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "no user nobody";
    }
    TemporaryFile input("switch.pcap");
    write_capture_file(input.path(), capture_of({tcp("x")}));
    RunRequest request = program_request({"-I", input.path(), "-Z", "root"});
    request.user = std::pair{nobody->pw_uid, nobody->pw_gid};
    expect_run(run(request), input_banner(input.path()), "-Z root: Operation not permitted\n", 255);
}

} // namespace
} // namespace sifta_test
