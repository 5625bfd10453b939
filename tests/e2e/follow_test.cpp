// --follow: a writer of the test's own appends records one at a time with
// pauses, a record in two halves, and rotates files under the names of
// tcpdump -C (file, file1, file2...), -G (strftime names) and -W (a ring of
// names used again); the run shows every record once, in order, and ends
// in order at a signal, also while it waits; a file cut shorter than what
// was read ends the run with one line.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

// A folder removed with its files when the test is over.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string &name) : path_(temporary_path(name))
    {
        std::filesystem::create_directories(path_);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
};

void write_all(int fd, const void *bytes, std::size_t size)
{
    const char *at = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t count = write(fd, at, size);
        ASSERT_GT(count, 0);
        at += count;
        size -= static_cast<std::size_t>(count);
    }
}

// Writes classic pcap as tcpdump -U -w does: the file header when a file
// is opened (created or emptied), then each record as it comes.
class Writer {
public:
    ~Writer() { close_file(); }

    void open_file(const std::string &path)
    {
        close_file();
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd_, 0) << path;
        const std::uint32_t header[6] = {0xa1b2c3d4, 2 | (4u << 16), 0, 0, 65535, 1};
        write_all(fd_, header, sizeof header);
    }

    // The record of payload "rec N"; `halves` writes it in two pieces with
    // a pause between, as a writer caught in the middle of a record.
    void record(int number, bool halves = false)
    {
        const Frame frame = tcp("rec " + std::to_string(number));
        Bytes bytes(16);
        const std::uint32_t fields[4] = {static_cast<std::uint32_t>(1700000000 + number), 0,
                                         static_cast<std::uint32_t>(frame.bytes.size()),
                                         static_cast<std::uint32_t>(frame.bytes.size())};
        std::memcpy(bytes.data(), fields, sizeof fields);
        bytes.insert(bytes.end(), frame.bytes.begin(), frame.bytes.end());
        if (!halves) {
            write_all(fd_, bytes.data(), bytes.size());
            return;
        }
        write_all(fd_, bytes.data(), 20);
        std::this_thread::sleep_for(150ms);
        write_all(fd_, bytes.data() + 20, bytes.size() - 20);
    }

    void close_file()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

std::string shown(int first, int end)
{
    std::string out;
    for (int number = first; number < end; ++number) {
        out += std::string(tcp_line) + row("rec " + std::to_string(number));
    }
    return out;
}

// Waits until the run has shown `text` (or the deadline passes).
bool wait_for_output(const Process &process, const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process.output_so_far().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

RunRequest follow_request(const std::string &path)
{
    RunRequest request = program_request({"--follow", "-q", "-l", "-I", path, "rec"});
    request.deadline = 20s;
    return request;
}

// The run after the writer is done: every record once, in order, and the
// orderly end at SIGINT.
void expect_every_record(Process &process, int records)
{
    EXPECT_TRUE(wait_for_output(process, shown(records - 1, records)));
    process.send_signal(SIGINT);
    expect_run(process.wait(), shown(0, records) + "exit\n", "", 0);
}

// A file that grows: records there before the run, then one at a time,
// one of them in two halves.
TEST(Follow, AGrowingFile)
{
    TemporaryFile file("growing.pcap");
    Writer writer;
    writer.open_file(file.path());
    for (int number = 0; number < 5; ++number) {
        writer.record(number);
    }
    Process process(follow_request(file.path()));
    ASSERT_TRUE(wait_for_output(process, shown(4, 5)));
    for (int number = 5; number < 40; ++number) {
        writer.record(number, number == 20);
        std::this_thread::sleep_for(number % 10 == 0 ? 100ms : 2ms);
    }
    expect_every_record(process, 40);
}

struct Rotation {
    std::string name;
    // The name of the file of turn N.
    std::string (*file_name)(int turn);
    int turns;
    int records_per_file;
    // The writer waits for the run to show what it wrote before it opens
    // the next file: a ring uses names again, and a file emptied before it
    // was read loses its records, as it does for any reader.
    bool wait_for_reader;
    std::chrono::milliseconds pause;
};

void PrintTo(const Rotation &value, std::ostream *os)
{
    *os << value.name;
}

std::string size_names(int turn)
{
    return turn == 0 ? "cap" : "cap" + std::to_string(turn);
}

std::string time_names(int turn)
{
    char name[64];
    const int seconds = turn % 60;
    const int minutes = turn / 60;
    std::snprintf(name, sizeof name, "dump-2027-01-01_17-%02d-%02d.pcap", minutes, seconds);
    return name;
}

std::string ring_names(int turn)
{
    return "ring" + std::to_string(turn % 3);
}

class Rotations : public ::testing::TestWithParam<Rotation> {};

// Files of a folder rotated under each naming scheme: the files there at
// the start, then each one the writer moves on to.
TEST_P(Rotations, EveryRecordOnceInOrder)
{
    const Rotation &rotation = GetParam();
    TemporaryFolder folder("rotated");
    Writer writer;
    int number = 0;
    // Two files written before the run starts.
    for (int turn = 0; turn < 2; ++turn) {
        writer.open_file(folder.path() + "/" + rotation.file_name(turn));
        for (int at = 0; at < rotation.records_per_file; ++at) {
            writer.record(number++);
        }
        std::this_thread::sleep_for(20ms);
    }
    Process process(follow_request(folder.path()));
    for (int turn = 2; turn < rotation.turns; ++turn) {
        if (rotation.wait_for_reader) {
            ASSERT_TRUE(wait_for_output(process, shown(number - 1, number)));
        }
        writer.open_file(folder.path() + "/" + rotation.file_name(turn));
        for (int at = 0; at < rotation.records_per_file; ++at) {
            writer.record(number++);
            if (rotation.pause.count() > 0) {
                std::this_thread::sleep_for(rotation.pause);
            }
        }
    }
    writer.close_file();
    expect_every_record(process, number);
}

INSTANTIATE_TEST_SUITE_P(Naming, Rotations,
                         ::testing::Values(Rotation{"size_names", size_names, 12, 4, false, 5ms},
                                           Rotation{"time_names", time_names, 12, 3, false, 5ms},
                                           Rotation{"ring_names", ring_names, 12, 3, true, 5ms},
                                           // As fast as the writer goes: a thousand files.
                                           Rotation{"thousand_rotations", size_names, 1000, 1,
                                                    false, 0ms}),
                         [](const auto &rotation) { return rotation.param.name; });

// A signal while the run waits for more ends it in order: for a file that
// stopped growing, and for a folder that holds no file yet.
TEST(Follow, SignalDuringTheWait)
{
    TemporaryFile file("quiet.pcap");
    Writer writer;
    writer.open_file(file.path());
    writer.record(0);
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        Process process(follow_request(file.path()));
        ASSERT_TRUE(wait_for_output(process, shown(0, 1)));
        std::this_thread::sleep_for(100ms);
        process.send_signal(signal_number);
        expect_run(process.wait(), shown(0, 1) + "exit\n", "", 0);
    }
    TemporaryFolder empty("empty");
    Process process(follow_request(empty.path()));
    std::this_thread::sleep_for(200ms);
    process.send_signal(SIGTERM);
    expect_run(process.wait(), "exit\n", "", 0);
}

// A file cut shorter than what was read: one line, status 255, after the
// records shown.
TEST(Follow, FileCutShorterEndsTheRun)
{
    TemporaryFile file("cut.pcap");
    Writer writer;
    writer.open_file(file.path());
    for (int number = 0; number < 3; ++number) {
        writer.record(number);
    }
    Process process(follow_request(file.path()));
    ASSERT_TRUE(wait_for_output(process, shown(2, 3)));
    ASSERT_EQ(0, truncate(file.path().c_str(), 30));
    expect_run(process.wait(), shown(0, 3),
               "sifta: " + file.path() + ": cut to 30 bytes while it was followed\n", 255);
}

// --follow reads one file or folder, not standard input or a many-file run.
TEST(Follow, NeedsOneFileOrFolder)
{
    TemporaryFile file("one.pcap");
    Writer writer;
    writer.open_file(file.path());
    const std::string complaint = "sifta: --follow needs one -I file or folder (not -, not -j)\n";
    const std::string usage = "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap "
                              "filter logic>\n";
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"--follow", "x"},
          {"--follow", "-I", "-", "x"},
          {"--follow", "-j", "2", "-I", file.path(), "x"},
          {"--follow", "-I", file.path(), "-I", file.path(), "x"}}) {
        expect_run(run(program_request(arguments)), usage, complaint, 255);
    }
}

} // namespace
} // namespace sifta_test
