// The fault table: the run when what is around it fails. A write of the -O
// file or of standard output that fails (a full file system, a full device,
// a closed descriptor) ends the run with one line naming the file and
// status 255, and the -O file keeps only whole records; an -O file that is
// the -I file is refused before anything is opened for writing; every
// termination signal ends the run wherever the main flow is stuck (the open
// of a FIFO, a long search, a long filter compile), with whole reports,
// whole records, "exit" and status 0, and a second signal ends it at once;
// a pattern nested too deep is refused, and a search that runs out of
// memory is the search-failure line.
//
// Times here are deadlines, never measurements: a stuck run would go on for
// minutes or for ever, and each run here must end well before its deadline.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A tmpfs of its own for one test, on a directory of its own; unmounted and
// removed when the test is over.
class SmallFilesystem {
public:
    explicit SmallFilesystem(std::size_t size) : path_(temporary_path("tmpfs"))
    {
        mkdir(path_.c_str(), 0700);
        const std::string options = "size=" + std::to_string(size);
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            reason_ = std::string("mount tmpfs: ") + std::strerror(errno);
        }
    }
    ~SmallFilesystem()
    {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
        rmdir(path_.c_str());
    }
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    bool mounted() const noexcept { return mounted_; }
    const std::string &reason() const noexcept { return reason_; }
    const std::string &path() const noexcept { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string reason_;
};

constexpr std::size_t small_filesystem_size = 64 * 1024;

// ---------------------------------------------------------------------------
// Failed writes. The capture holds far more than the small file system, the
// -O file's buffer and standard output's buffer take, so that writes fail
// while the run goes on.

std::vector<Frame> many_hits()
{
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < 1500; ++at) {
        frames.push_back(tcp("hit " + std::to_string(at) + " " + std::string(at * 37 % 500, 'x')));
    }
    return frames;
}

// The number of reports a -q report stream holds wholly: a report ends
// where the next one begins, or at the end of the whole run's stream.
std::size_t whole_reports(const std::string &stream, const std::string &whole_run)
{
    std::size_t reports = 0;
    for (std::size_t at = stream.find(tcp_line); at != std::string::npos;
         at = stream.find(tcp_line, at + 1)) {
        ++reports;
    }
    const bool last_is_whole = stream.size() == whole_run.size() ||
                               whole_run.compare(stream.size(), tcp_line.size(), tcp_line) == 0;
    return reports > 0 && !last_is_whole ? reports - 1 : reports;
}

// The -O file as libpcap reads it: every record in it whole (no error
// before its end), and they are the first frames of `frames`.
std::size_t expect_first_frames(const std::string &path, const std::vector<Frame> &frames)
{
    CaptureFile written;
    EXPECT_NO_THROW(written = read_capture_file(path)) << path;
    EXPECT_LE(written.records.size(), frames.size());
    for (std::size_t at = 0; at < written.records.size() && at < frames.size(); ++at) {
        if (written.records[at].bytes != frames[at].bytes) {
            ADD_FAILURE() << "record " << at << " is not the frame shown in its place";
            break;
        }
    }
    return written.records.size();
}

enum class Place {
    pipe,             // standard output: a pipe the test reads
    small_filesystem, // a file on a full tmpfs
    full_device,      // /dev/full
    closed,           // standard output closed at start
    temporary_file,   // -O: a file that takes everything
};

struct WriteFault {
    std::string name;
    Place report;  // where standard output goes
    Place records; // where the -O file is
    std::string err;
};

void PrintTo(const WriteFault &fault, std::ostream *os)
{
    *os << fault.name;
}

class WriteFaults : public ::testing::TestWithParam<WriteFault> {};

TEST_P(WriteFaults, EndTheRunWithOneLineAndWholeRecords)
{
    const WriteFault &fault = GetParam();
    const std::vector<Frame> frames = many_hits();
    TemporaryFile input("many-hits.pcap");
    write_capture_file(input.path(), capture_of(frames));
    const RunResult whole_run = run_on_file(input.path(), {"-q", "hit"});
    ASSERT_EQ(exit_status_text(0), whole_run.status);

    std::optional<SmallFilesystem> filesystem;
    if (fault.report == Place::small_filesystem || fault.records == Place::small_filesystem) {
        filesystem.emplace(small_filesystem_size);
        if (!filesystem->mounted()) {
            GTEST_SKIP() << filesystem->reason();
        }
    }
    TemporaryFile records_file("records.pcap");
    const std::string records = fault.records == Place::small_filesystem
                                    ? filesystem->file("records.pcap")
                                : fault.records == Place::full_device ? "/dev/full"
                                                                      : records_file.path();
    RunRequest request = program_request({"-q", "-I", input.path(), "-O", records, "hit"});
    if (fault.report == Place::small_filesystem) {
        request.output_path = filesystem->file("report.txt");
    } else if (fault.report == Place::full_device) {
        request.output_path = "/dev/full";
    } else if (fault.report == Place::closed) {
        request.close_standard_output = true;
    }
    const RunResult result = run(request);
    EXPECT_EQ(exit_status_text(255), result.status);
    std::string err = fault.err;
    if (const std::size_t at = err.find("{records}"); at != std::string::npos) {
        err.replace(at, 9, records);
    }
    EXPECT_EQ(err, result.err);

    // Standard output holds the beginning of the whole run's reports: up to
    // the end of the run where it is a pipe, up to where the disk was full
    // where it is a file.
    const std::string report = fault.report == Place::pipe ? result.out
                               : fault.report == Place::small_filesystem
                                   ? file_text(filesystem->file("report.txt"))
                                   : "";
    EXPECT_EQ(whole_run.out.substr(0, report.size()), report);
    const std::size_t reports = whole_reports(report, whole_run.out);
    if (fault.report == Place::pipe) {
        // The run ends between two packets, at the failed write.
        EXPECT_GT(reports, 0u);
        EXPECT_LT(report.size(), whole_run.out.size());
        EXPECT_EQ(0, whole_run.out.compare(report.size(), tcp_line.size(), tcp_line))
            << "the last report is cut";
    }

    if (fault.records == Place::full_device) {
        return;
    }
    const std::size_t kept = expect_first_frames(records, frames);
    if (fault.records == Place::small_filesystem) {
        // What the file system took, cut back to whole records; each of
        // them was reported.
        EXPECT_GT(kept, 0u);
        EXPECT_LE(kept, reports);
        struct stat status = {};
        ASSERT_EQ(0, stat(records.c_str(), &status));
        EXPECT_LE(static_cast<std::size_t>(status.st_size), small_filesystem_size);
    } else {
        // Every packet whose report reached standard output is in the file.
        EXPECT_GE(kept, reports);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, WriteFaults,
    ::testing::Values(
        WriteFault{"records_on_a_full_filesystem", Place::pipe, Place::small_filesystem,
                   "sifta: {records}: No space left on device\n"},
        WriteFault{"records_on_a_full_device", Place::pipe, Place::full_device,
                   "sifta: {records}: No space left on device\n"},
        WriteFault{"report_on_a_full_filesystem", Place::small_filesystem, Place::temporary_file,
                   "sifta: standard output: No space left on device\n"},
        WriteFault{"report_on_a_full_device", Place::full_device, Place::temporary_file,
                   "sifta: standard output: No space left on device\n"},
        WriteFault{"report_closed", Place::closed, Place::temporary_file,
                   "sifta: standard output: Bad file descriptor\n"}),
    [](const ::testing::TestParamInfo<WriteFault> &fault) { return fault.param.name; });

// A write that fails before anything else does: the usage line into a full
// device.
TEST(WriteFault, OfTheUsageLine)
{
    RunRequest request = program_request({"-h"});
    request.output_path = "/dev/full";
    expect_run(run(request), "", "sifta: standard output: No space left on device\n", 255);
}

// Making a file read-only while a run writes it: Linux refuses to remount a
// file system read-only while a file on it is open for writing (EBUSY), and
// an immutable flag set on an open file does not stop writes through the
// descriptor already open. Where the remount goes through, the run must
// report the failed write.
TEST(WriteFault, FileMadeReadOnlyAfterOpening)
{
    SmallFilesystem filesystem(1 << 20);
    if (!filesystem.mounted()) {
        GTEST_SKIP() << filesystem.reason();
    }
    const std::string records = filesystem.file("records.pcap");
    TemporaryFile input("one-hit.pcap");
    write_capture_file(input.path(), capture_of({tcp("hit")}));
    RunRequest request = program_request({"-q", "-I", "-", "-O", records, "hit"});
    request.standard_input = file_text(input.path());
    request.hold_input_open = true;
    Process process(request);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(wait_until_asleep(process));
    const int remounted =
        mount("tmpfs", filesystem.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr);
    const int remount_error = errno;
    process.send_signal(SIGINT);
    const RunResult result = process.wait();
    if (remounted != 0) {
        expect_run(result, std::string(tcp_line) + row("hit") + "exit\n", "", 0);
        GTEST_SKIP() << "the kernel does not make an open file read-only: remount: "
                     << std::strerror(remount_error);
    }
    mount("tmpfs", filesystem.path().c_str(), "tmpfs", MS_REMOUNT, nullptr);
    expect_run(result, std::string(tcp_line) + row("hit") + "exit\n",
               "sifta: " + records + ": Read-only file system\n", 255);
}

// ---------------------------------------------------------------------------
// -O onto the -I file, under any name: refused before anything is opened
// for writing, and the input stays as it was.

enum class SameFile { same_path, other_spelling, hard_link, symbolic_link };

struct OntoInput {
    std::string name;
    SameFile how;
};

void PrintTo(const OntoInput &onto, std::ostream *os)
{
    *os << onto.name;
}

class OutputOntoInput : public ::testing::TestWithParam<OntoInput> {};

TEST_P(OutputOntoInput, IsRefusedAndTheInputStays)
{
    TemporaryFile input("input.pcap");
    write_capture_file(input.path(), capture_of(many_hits()));
    const std::string before = file_text(input.path());
    const std::string link = temporary_path("link.pcap");
    std::string output = input.path();
    switch (GetParam().how) {
    case SameFile::same_path:
        break;
    case SameFile::other_spelling: {
        const std::size_t slash = input.path().rfind('/');
        output = input.path().substr(0, slash) + "/./" + input.path().substr(slash + 1);
        break;
    }
    case SameFile::hard_link:
        ASSERT_EQ(0, ::link(input.path().c_str(), link.c_str()));
        output = link;
        break;
    case SameFile::symbolic_link:
        ASSERT_EQ(0, symlink(input.path().c_str(), link.c_str()));
        output = link;
        break;
    }
    const RunResult result = run(program_request({"-I", input.path(), "-O", output, "hit"}));
    unlink(link.c_str());
    expect_run(result, input_banner(input.path()) + "match: hit\n",
               "sifta: " + output + ": is the -I file; -O would overwrite it\n", 255);
    EXPECT_TRUE(file_text(input.path()) == before) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(Name, OutputOntoInput,
                         ::testing::Values(OntoInput{"same_path", SameFile::same_path},
                                           OntoInput{"other_spelling", SameFile::other_spelling},
                                           OntoInput{"hard_link", SameFile::hard_link},
                                           OntoInput{"symbolic_link", SameFile::symbolic_link}),
                         [](const ::testing::TestParamInfo<OntoInput> &onto) {
                             return onto.param.name;
                         });

// Standard input redirected from the file is the same file too.
TEST(OutputOntoInput, ThroughStandardInput)
{
    TemporaryFile input("input.pcap");
    write_capture_file(input.path(), capture_of({tcp("hit")}));
    const std::string before = file_text(input.path());
    // The shell's "< input.pcap": the child reads the file itself.
    RunRequest request = program_request({"-I", "-", "-O", input.path(), "hit"});
    request.standard_input_path = input.path();
    expect_run(run(request), input_banner("-") + "match: hit\n",
               "sifta: " + input.path() + ": is the -I file; -O would overwrite it\n", 255);
    EXPECT_TRUE(file_text(input.path()) == before) << "the input was changed";
}

// ---------------------------------------------------------------------------
// Signals wherever the main flow is stuck: each termination signal ends the
// run through the orderly end.

// Two packets: one shown at once, then one on which the search takes
// minutes (glibc's back-reference search; "e" only at the end).
const std::string slow_pattern = "(.*)(.*)(.*)\\3\\2\\1e";
std::vector<Frame> quick_then_slow()
{
    std::string slow;
    for (int at = 0; at < 75; ++at) {
        slow += "abcd";
    }
    return {tcp("hello"), tcp(slow + "e")};
}

// A filter of 3,000 words: libpcap takes minutes to compile it.
std::vector<std::string> long_filter()
{
    std::vector<std::string> words;
    for (int port = 1; port <= 1500; ++port) {
        if (port > 1) {
            words.push_back("or");
        }
        words.push_back("port");
        words.push_back(std::to_string(port));
    }
    return words;
}

enum class Stuck {
    fifo_open,        // -I names a FIFO that no writer opens
    header_on_a_pipe, // a pipe that sends part of a file header, then nothing
    long_search,      // re_search for minutes on one payload
    long_compile,     // pcap_compile for minutes
    blocked_write,    // a write to a reader that does not read
};

std::string stuck_name(Stuck stuck)
{
    switch (stuck) {
    case Stuck::fifo_open:
        return "fifo_open";
    case Stuck::header_on_a_pipe:
        return "header_on_a_pipe";
    case Stuck::long_search:
        return "long_search";
    case Stuck::long_compile:
        return "long_compile";
    case Stuck::blocked_write:
        return "blocked_write";
    }
    return "unknown";
}

// A run that gets stuck, what it prints when a signal ends it, and the
// files it uses.
class StuckRun {
public:
    explicit StuckRun(Stuck stuck) : stuck_(stuck), input_("stuck.pcap"), records_("stuck-out.pcap")
    {
        switch (stuck) {
        case Stuck::fifo_open:
            fifo_ = temporary_path("stuck.fifo");
            mkfifo(fifo_.c_str(), 0600);
            request_ = program_request({"-I", fifo_});
            orderly_out_ = "exit\n";
            break;
        case Stuck::header_on_a_pipe: {
            write_capture_file(input_.path(), capture_of({tcp("never read")}));
            request_ = program_request({"-I", "-"});
            request_.standard_input = file_text(input_.path()).substr(0, 10);
            request_.hold_input_open = true;
            orderly_out_ = "exit\n";
            break;
        }
        case Stuck::long_search:
            write_capture_file(input_.path(), capture_of(quick_then_slow()));
            request_ = program_request({"-I", input_.path(), "-O", records_.path(), slow_pattern});
            orderly_out_ = input_banner(input_.path()) + "match: " + slow_pattern + "\n#" +
                           std::string(tcp_line) + row("hello") + "#exit\n";
            break;
        case Stuck::long_compile: {
            write_capture_file(input_.path(), capture_of({tcp("GET /")}));
            std::vector<std::string> words = {"-I", input_.path(), "GET"};
            const std::vector<std::string> filter = long_filter();
            words.insert(words.end(), filter.begin(), filter.end());
            request_ = program_request(words);
            orderly_out_ = input_banner(input_.path()) + "exit\n";
            break;
        }
        case Stuck::blocked_write:
            // Standard output is a FIFO whose reader (this test) does not
            // read until it wants to.
            write_capture_file(input_.path(), capture_of(many_hits()));
            fifo_ = temporary_path("report.fifo");
            mkfifo(fifo_.c_str(), 0600);
            reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            request_ = program_request({"-q", "-I", input_.path(), "hit"});
            request_.output_path = fifo_;
            break;
        }
    }
    ~StuckRun()
    {
        if (reader_ >= 0) {
            close(reader_);
        }
        if (!fifo_.empty()) {
            unlink(fifo_.c_str());
        }
    }
    StuckRun(const StuckRun &) = delete;
    StuckRun &operator=(const StuckRun &) = delete;

    const RunRequest &request() const noexcept { return request_; }
    // Standard output of the orderly end.
    const std::string &orderly_out() const noexcept { return orderly_out_; }

    // Waits until the process is stuck where it should be: asleep in the
    // open or the read, or busy in the search or the compile (start-up
    // before them takes a small part of the processor time waited for).
    ::testing::AssertionResult wait_until_stuck(Process &process) const
    {
        if (stuck_ == Stuck::blocked_write) {
            // The FIFO is full, and the writer waits in its write.
            const int capacity = fcntl(reader_, F_GETPIPE_SZ);
            const auto until = std::chrono::steady_clock::now() + 20s;
            int queued = 0;
            while (ioctl(reader_, FIONREAD, &queued) == 0 && queued < capacity) {
                if (process.ended() || std::chrono::steady_clock::now() >= until) {
                    return ::testing::AssertionFailure() << "the FIFO never filled";
                }
                std::this_thread::sleep_for(5ms);
            }
            return wait_until_asleep(process) ? ::testing::AssertionSuccess()
                                              : ::testing::AssertionFailure() << "never asleep";
        }
        if (stuck_ == Stuck::fifo_open || stuck_ == Stuck::header_on_a_pipe) {
            std::this_thread::sleep_for(100ms);
            return wait_until_asleep(process) ? ::testing::AssertionSuccess()
                                              : ::testing::AssertionFailure() << "never asleep";
        }
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (processor_time(process.pid()) < 400ms) {
            if (process.ended() || std::chrono::steady_clock::now() >= until) {
                return ::testing::AssertionFailure() << "never busy";
            }
            std::this_thread::sleep_for(10ms);
        }
        return process.ended() ? ::testing::AssertionFailure() << "ended by itself"
                               : ::testing::AssertionSuccess();
    }

    // What the reader of a blocked write gets once it reads on, to the end.
    std::string read_the_rest() const
    {
        fcntl(reader_, F_SETFL, 0);
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = read(reader_, buffer, sizeof buffer)) != 0;) {
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (errno != EINTR) {
                break;
            }
        }
        return text;
    }

    // The -O file after an orderly end: the record of the packet shown.
    void expect_records() const
    {
        if (stuck_ == Stuck::long_search) {
            const CaptureFile written = read_capture_file(records_.path());
            ASSERT_EQ(1u, written.records.size());
            EXPECT_EQ(tcp("hello").bytes, written.records[0].bytes);
        }
    }

private:
    Stuck stuck_;
    TemporaryFile input_;
    TemporaryFile records_;
    std::string fifo_;
    int reader_ = -1;
    RunRequest request_;
    std::string orderly_out_;
};

struct StuckSignal {
    Stuck stuck;
    int signal_number;
};

void PrintTo(const StuckSignal &value, std::ostream *os)
{
    *os << stuck_name(value.stuck) << " " << sigabbrev_np(value.signal_number);
}

class SignalWhenStuck : public ::testing::TestWithParam<StuckSignal> {};

TEST_P(SignalWhenStuck, EndsTheRunInOrder)
{
    const StuckRun stuck(GetParam().stuck);
    Process process(stuck.request());
    ASSERT_TRUE(stuck.wait_until_stuck(process));
    process.send_signal(GetParam().signal_number);
    expect_run(process.wait(), stuck.orderly_out(), "", 0);
    stuck.expect_records();
}

// Every place, every termination signal.
std::vector<StuckSignal> stuck_signals()
{
    std::vector<StuckSignal> values;
    for (Stuck stuck :
         {Stuck::fifo_open, Stuck::header_on_a_pipe, Stuck::long_search, Stuck::long_compile}) {
        for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT}) {
            values.push_back({stuck, signal_number});
        }
    }
    return values;
}

INSTANTIATE_TEST_SUITE_P(Signal, SignalWhenStuck, ::testing::ValuesIn(stuck_signals()),
                         [](const ::testing::TestParamInfo<StuckSignal> &value) {
                             return stuck_name(value.param.stuck) + "_" +
                                    sigabbrev_np(value.param.signal_number);
                         });

// --json: a signal before the capture begins (while a FIFO is opened, while
// the filter compiles) ends a run that wrote no begin object, and so no end
// object either: a reader never sees an end without a begin.
TEST(SignalBeforeTheCapture, WritesNoJsonEndWithoutABegin)
{
    const std::string fifo = temporary_path("json.fifo");
    mkfifo(fifo.c_str(), 0600);
    TemporaryFile input("json.pcap");
    write_capture_file(input.path(), capture_of({tcp("GET /")}));
    std::vector<std::string> compiling = {"--json", "-I", input.path(), "GET"};
    const std::vector<std::string> filter = long_filter();
    compiling.insert(compiling.end(), filter.begin(), filter.end());
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"--json", "-I", fifo, "GET"}, compiling}) {
        SCOPED_TRACE(words[2]);
        Process process(program_request(words));
        const auto until = std::chrono::steady_clock::now() + 20s;
        if (words[2] == fifo) {
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(wait_until_asleep(process));
        } else {
            while (processor_time(process.pid()) < 400ms && !process.ended() &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_FALSE(process.ended());
        }
        process.send_signal(SIGINT);
        expect_run(process.wait(), "", "", 0);
    }
    unlink(fifo.c_str());
}

// The other back-reference pattern: it grows by gigabytes while it
// searches, and the signal stops that too.
TEST(SignalWhenStuck, InASearchThatGrows)
{
    TemporaryFile input("grows.pcap");
    std::string payload;
    for (int at = 0; at < 350; ++at) {
        payload += "abcd";
    }
    write_capture_file(input.path(), capture_of({tcp(payload + "e")}));
    Process process(program_request({"-q", "-I", input.path(), "(.*)(.*)\\2\\1e"}));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (processor_time(process.pid()) < 400ms && !process.ended() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(process.ended());
    process.send_signal(SIGINT);
    expect_run(process.wait(), "exit\n", "", 0);
}

// When the watchdog ends the run, it ends it as the main flow would have:
// the printer's end of the run (here the count of -c), --stats, and
// --grep-status's status (nothing was shown: 1).
TEST(SignalWhenStuck, TheWatchdogEndsTheRunAsTheMainFlowWould)
{
    TemporaryFile input("watchdog.pcap");
    std::string payload;
    for (int at = 0; at < 350; ++at) {
        payload += "abcd";
    }
    write_capture_file(input.path(), capture_of({tcp(payload + "e")}));
    Process process(
        program_request({"-c", "--stats", "--grep-status", "-I", input.path(), "(.*)(.*)\\2\\1e"}));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (processor_time(process.pid()) < 400ms && !process.ended() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(process.ended());
    process.send_signal(SIGTERM);
    expect_run(process.wait(), "0\n",
               "frames received: 1\nIPv4 packets: 1\nIPv6 packets: 0\nskipped, not IP: 0\n"
               "skipped, IPv6 without -a: 0\nskipped, VLAN without -a: 0\n"
               "skipped, header past the captured bytes: 0\nskipped, another protocol: 0\n"
               "skipped, too many VLAN tags or IPv6 extension headers: 0\nsearched: 1\n"
               "matched: 0\nshown: 0\nwritten to -O: 0\n",
               1);
}

// A write that blocks on a reader that does not read holds the end back:
// the main flow holds standard output in it, and the rest of the report
// could not reach the reader anyway. Once the reader reads on, the run ends
// in order after the report being written.
TEST(SignalWhenStuck, InAWriteThatBlocks)
{
    const StuckRun stuck(Stuck::blocked_write);
    Process process(stuck.request());
    ASSERT_TRUE(stuck.wait_until_stuck(process));
    process.send_signal(SIGTERM);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(process.ended());
    const std::string report = stuck.read_the_rest();
    expect_run(process.wait(), "", "", 0);
    const RunResult whole_run = run(program_request(stuck.request().arguments));
    ASSERT_GE(report.size(), 5u);
    const std::string shown = report.substr(0, report.size() - 5);
    EXPECT_EQ("exit\n", report.substr(shown.size()));
    EXPECT_EQ(whole_run.out.substr(0, shown.size()), shown);
    EXPECT_LT(shown.size(), whole_run.out.size());
    EXPECT_EQ(0, whole_run.out.compare(shown.size(), tcp_line.size(), tcp_line))
        << "the last report is cut";
}

// A second signal ends the run at once, by that signal, whatever the first
// one started; SIGPIPE, which every write to a reader that has gone raises
// again, never counts as the second, nor does the same signal again right
// after the first (timeout(1) signals the process and then its process
// group). The second is sent once the first has been delivered, either at
// once or, where nothing else can end the run (a blocked write), after a
// pause longer than that.
struct SecondSignal {
    std::string name;
    Stuck stuck;
    int first;
    int second;
    bool after_a_pause;
    // Whether the second signal ends the process; otherwise the orderly end.
    bool ends_at_once;
};

void PrintTo(const SecondSignal &value, std::ostream *os)
{
    *os << value.name;
}

class SecondSignals : public ::testing::TestWithParam<SecondSignal> {};

TEST_P(SecondSignals, EndTheRunAtOnce)
{
    const SecondSignal &signals = GetParam();
    const StuckRun stuck(signals.stuck);
    Process process(stuck.request());
    ASSERT_TRUE(stuck.wait_until_stuck(process));
    process.send_signal(signals.first);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (signal_pending(process.pid(), signals.first) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    if (signals.after_a_pause) {
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(process.ended());
    }
    process.send_signal(signals.second);
    const RunResult result = process.wait();
    if (!signals.ends_at_once) {
        expect_run(result, stuck.orderly_out(), "", 0);
        return;
    }
    // The handler that runs second ends the process with its own signal.
    auto ended_by = [](int signal_number) {
        return "signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")";
    };
    EXPECT_TRUE(result.status == ended_by(signals.second) ||
                result.status == ended_by(signals.first))
        << result.status;
    EXPECT_EQ("", result.err);
    // What was written out before the end: the beginning of the orderly
    // end's output.
    EXPECT_EQ(stuck.orderly_out().substr(0, result.out.size()), result.out);
}

INSTANTIATE_TEST_SUITE_P(
    Signal, SecondSignals,
    ::testing::Values(SecondSignal{"blocked_write_interrupt_twice", Stuck::blocked_write, SIGINT,
                                   SIGINT, true, true},
                      SecondSignal{"blocked_write_terminate_then_hangup", Stuck::blocked_write,
                                   SIGTERM, SIGHUP, true, true},
                      SecondSignal{"long_search_interrupt_then_terminate", Stuck::long_search,
                                   SIGINT, SIGTERM, false, true},
                      SecondSignal{"long_compile_terminate_then_quit", Stuck::long_compile, SIGTERM,
                                   SIGQUIT, false, true},
                      SecondSignal{"long_search_terminate_sent_twice_at_once", Stuck::long_search,
                                   SIGTERM, SIGTERM, false, false},
                      SecondSignal{"fifo_open_terminate_sent_twice_at_once", Stuck::fifo_open,
                                   SIGTERM, SIGTERM, false, false},
                      SecondSignal{"long_search_broken_pipe_twice", Stuck::long_search, SIGPIPE,
                                   SIGPIPE, false, false},
                      SecondSignal{"long_search_broken_pipe_then_interrupt", Stuck::long_search,
                                   SIGPIPE, SIGINT, false, true}),
    [](const ::testing::TestParamInfo<SecondSignal> &value) { return value.param.name; });

// ---------------------------------------------------------------------------
// Patterns that would take the stack: nested too deep, refused with the
// compile line; the deepest allowed compiles and matches.

std::string nested(std::size_t depth, const std::string &inside)
{
    return std::string(depth, '(') + inside + std::string(depth, ')');
}

std::string repeated(const std::string &text, std::size_t count)
{
    std::string result;
    for (std::size_t at = 0; at < count; ++at) {
        result += text;
    }
    return result;
}

struct DeepPattern {
    std::string name;
    std::vector<std::string> options;
    std::string pattern;
    bool refused;
};

void PrintTo(const DeepPattern &value, std::ostream *os)
{
    *os << value.name;
}

class DeepPatterns : public ::testing::TestWithParam<DeepPattern> {};

TEST_P(DeepPatterns, AreRefusedPastTheBound)
{
    const DeepPattern &deep = GetParam();
    TemporaryFile input("deep.pcap");
    write_capture_file(input.path(), capture_of({tcp("a payload")}));
    std::vector<std::string> arguments = {"-q", "-I", input.path()};
    arguments.insert(arguments.end(), deep.options.begin(), deep.options.end());
    arguments.push_back(deep.pattern);
    const RunResult result = run(program_request(arguments));
    if (deep.refused) {
        expect_run(result, "", "regex compile: Groups nested more than 1000 deep\n", 255);
    } else {
        expect_run(result, std::string(tcp_line) + row("a payload"), "", 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pattern, DeepPatterns,
    ::testing::Values(DeepPattern{"nested_20000_deep", {}, nested(20000, "a"), true},
                      DeepPattern{"nested_20000_deep_whole_word", {"-w"}, nested(20000, "a"), true},
                      DeepPattern{"nested_1001_deep_case_folded", {"-i"}, nested(1001, "A"), true},
                      DeepPattern{"nested_1000_deep", {}, nested(1000, "pay"), false},
                      DeepPattern{"nested_1000_deep_whole_word", {"-w"}, nested(1000, "a"), false},
                      // Escaped and listed parentheses are no groups.
                      DeepPattern{"escaped_and_listed_parentheses",
                                  {},
                                  repeated("\\(", 1500) + repeated("[(]", 1500) + "|pay",
                                  false}),
    [](const ::testing::TestParamInfo<DeepPattern> &value) { return value.param.name; });

// glibc's back-reference search on this pattern recurses and allocates
// without end on a long payload: with the memory bounded, it runs out of
// memory (never out of stack), and that is the search-failure line. The
// sanitizers reserve terabytes of address space, so a bound on it cannot
// run there.
TEST(SearchOutOfMemory, IsTheSearchFailureLine)
{
#if SIFTA_SANITIZED
    GTEST_SKIP() << "an address-space limit does not go with the sanitizers";
#endif
    TemporaryFile input("long-payload.pcap");
    write_capture_file(input.path(), capture_of({tcp(std::string(8000, 'a'))}));
    RunRequest request = program_request({"-q", "-I", input.path(), "(()*\\2\\2|)*"});
    request.address_space_limit = std::size_t{768} << 20;
    request.deadline = 120s;
    expect_run(run(request), "", "she's dead, jim\n: Cannot allocate memory\n", 255);
}

// The memory ceiling (--max-memory; the run's data, its stack and the -B
// ring counted): a search or a compile that reaches it, or a -B ring that
// does not fit under it, ends the run with the usual line and 255, and does
// so at once. Under the sanitizers the ceiling is not set (their shadow
// memory counts as data), so these rows cannot run there.
struct CeilingRow {
    std::string name;
    std::vector<std::string> arguments;
    std::string err;
};

void PrintTo(const CeilingRow &value, std::ostream *os)
{
    *os << value.name;
}

class MemoryCeiling : public ::testing::TestWithParam<CeilingRow> {};

TEST_P(MemoryCeiling, EndsTheRunWhereItIsReached)
{
#if SIFTA_SANITIZED
    GTEST_SKIP() << "the sanitizers' builds run without the ceiling";
#endif
    const CeilingRow &ceiling = GetParam();
    TemporaryFile input("ceiling.pcap");
    write_capture_file(input.path(), capture_of({tcp(std::string(1400, 'a'))}));
    std::vector<std::string> arguments = {"--max-memory=256M", "-q", "-I", input.path()};
    arguments.insert(arguments.end(), ceiling.arguments.begin(), ceiling.arguments.end());
    RunRequest request = program_request(arguments);
    request.deadline = 60s;
    expect_run(run(request), "", ceiling.err, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Run, MemoryCeiling,
    ::testing::Values(
        // Grows by about 100 MB a second without a ceiling, to the machine's end.
        CeilingRow{
            "search_that_grows", {"(()*\\2\\2|)*"}, "she's dead, jim\n: Cannot allocate memory\n"},
        // Inside the bound on intervals, but not inside 256 MiB.
        CeilingRow{"compile", {"-E", "(a|b?){1638}"}, "regex compile: Memory exhausted\n"},
        CeilingRow{
            "compile_whole_word", {"-E", "-w", ".{0,8000}"}, "regex compile: Memory exhausted\n"},
        // 10000 slots of the 65535-byte snapshot: 655 MB.
        CeilingRow{"before_context_ring",
                   {"-B", "10000", "a"},
                   "-B 10000: no memory to keep that many packets\n"}),
    [](const ::testing::TestParamInfo<CeilingRow> &value) { return value.param.name; });

// Under the ceiling the same run goes on: a ring that fits, a compile that
// fits.
TEST(MemoryCeiling, WhatFitsUnderItRuns)
{
#if SIFTA_SANITIZED
    GTEST_SKIP() << "the sanitizers' builds run without the ceiling";
#endif
    TemporaryFile input("ceiling.pcap");
    write_capture_file(input.path(), capture_of({tcp("abc")}));
    expect_run(run(program_request({"--max-memory=256M", "-q", "-B", "1000", "-E", "-I",
                                    input.path(), "(a|b?){100}c"})),
               std::string(tcp_line) + row("abc"), "", 0);
}

// Intervals that would expand the pattern past the bound are refused
// before glibc's compiler sees them (it took 3.1 GB for "ax{0,20000}b" and
// grew without end on the nested one); at the bound they compile.
struct IntervalRow {
    std::string name;
    std::string pattern;
    bool refused;
};

void PrintTo(const IntervalRow &value, std::ostream *os)
{
    *os << value.name;
}

class IntervalBound : public ::testing::TestWithParam<IntervalRow> {};

TEST_P(IntervalBound, RefusesPastItBeforeCompiling)
{
    const IntervalRow &row_case = GetParam();
    TemporaryFile input("intervals.pcap");
    write_capture_file(input.path(), capture_of({tcp("axxb")}));
    RunRequest request = program_request({"-q", "-c", "-E", "-I", input.path(), row_case.pattern});
    request.deadline = 60s;
    if (row_case.refused) {
        expect_run(run(request), "", "regex compile: Regular expression too big\n", 255);
    } else {
        expect_run(run(request), "1\n", "", 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pattern, IntervalBound,
    ::testing::Values(IntervalRow{"long_optional_run", "ax{0,20000}b", true},
                      IntervalRow{"nested", "((a{0,200}){0,200}){0,200}", true},
                      IntervalRow{"just_past_the_bound", "ax{0,8190}b", true},
                      IntervalRow{"at_the_bound", "ax{0,8189}b", false},
                      IntervalRow{"nested_inside_the_bound", "a((x{0,2}){0,2}){0,2}b", false},
                      // Long, but not made long by its intervals.
                      IntervalRow{"long_without_growing_intervals",
                                  "ax{1}xb|" + std::string(9000, 'q'), false}),
    [](const ::testing::TestParamInfo<IntervalRow> &value) { return value.param.name; });

} // namespace
} // namespace sifta_test
