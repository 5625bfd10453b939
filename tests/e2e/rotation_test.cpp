// An -O file that rotates (--rotate-size, --rotate-seconds, --rotate-count,
// with tcpdump's meaning of -C, -G and -W), cases after tcpdump's known
// complaints: size with time, time names that collide, a ring with time.
// Every file is a whole capture file on its own, the files hold the shown
// packets once and in order, a full disk ends the run with one line and
// whole files, and -Z either works or is refused at the start.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"

namespace sifta_test {
namespace {

// A folder removed with its files when the test is over.
class Folder {
public:
    explicit Folder(const std::string &name) : path_(temporary_path(name))
    {
        std::filesystem::create_directories(path_);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
};

// The names of the folder's files, sorted.
std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Records one second apart, payload "rec N" padded to about 200 bytes.
CaptureFile seconds_apart(int count)
{
    std::vector<Frame> frames;
    for (int number = 0; number < count; ++number) {
        std::string payload = "rec " + std::to_string(number) + " ";
        payload.resize(200, 'x');
        frames.push_back(tcp(payload));
    }
    return capture_of(frames);
}

// The numbers of the records in the files, in the order given.
std::vector<int> records_in(const std::string &folder, const std::vector<std::string> &names)
{
    std::vector<int> numbers;
    for (const std::string &name : names) {
        // Each file is whole: libpcap reads it to its end without a cut.
        const CaptureFile file = read_capture_file(folder + "/" + name);
        for (const CaptureRecord &record : file.records) {
            const std::string bytes(record.bytes.begin(), record.bytes.end());
            const std::size_t at = bytes.find("rec ");
            numbers.push_back(std::stoi(bytes.substr(at + 4)));
        }
    }
    return numbers;
}

std::vector<int> range(int first, int end)
{
    std::vector<int> numbers;
    for (int number = first; number < end; ++number) {
        numbers.push_back(number);
    }
    return numbers;
}

struct RotationCase {
    std::string name;
    // The -O name inside the folder, and the options.
    std::string output;
    std::vector<std::string> arguments;
    int records;
    // The files left, in the order they were written, and the records they
    // hold in that order.
    std::vector<std::string> files;
    std::vector<int> held;
};

void PrintTo(const RotationCase &value, std::ostream *os)
{
    *os << value.name;
}

class RotatedFiles : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotatedFiles, WholeOnTheirOwnInOrder)
{
    const RotationCase &test_case = GetParam();
    Folder folder("rotation");
    TemporaryFile input("rotation-in.pcap");
    write_capture_file(input.path(), seconds_apart(test_case.records));
    std::vector<std::string> arguments = {"-q", "-O", folder.path() + "/" + test_case.output};
    arguments.insert(arguments.end(), test_case.arguments.begin(), test_case.arguments.end());
    arguments.push_back("rec");
    RunRequest request = program_request({"-I", input.path()});
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = {"TZ=UTC"};
    request.output_path = "/dev/null";
    const RunResult result = run(request);
    ASSERT_EQ(exit_status_text(0), result.status) << result.err;
    std::vector<std::string> sorted = test_case.files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, names_in(folder.path()));
    EXPECT_EQ(test_case.held, records_in(folder.path(), test_case.files));
}

// 200-byte payloads make 270-byte records (16 + 254): a 1k file takes its
// header and 4 records (1104 bytes, the last over the size, as tcpdump -C
// lets it be), then the next.
INSTANTIATE_TEST_SUITE_P(
    Complaint, RotatedFiles,
    ::testing::Values(
        RotationCase{"size_names_as_tcpdump_C",
                     "cap.pcap",
                     {"--rotate-size=1k"},
                     10,
                     {"cap.pcap", "cap.pcap1", "cap.pcap2"},
                     range(0, 10)},
        RotationCase{"size_ring_as_tcpdump_C_W",
                     "cap.pcap",
                     {"--rotate-size=1k", "--rotate-count=2"},
                     14,
                     {"cap.pcap0", "cap.pcap1"},
                     // Files 0, 1, 2 (reusing 0), 3 (reusing 1): 8-11 and 12, 13.
                     range(8, 14)},
        RotationCase{"time_names_aligned_to_the_clock",
                     "t-%H%M%S.pcap",
                     {"--rotate-seconds=4"},
                     10,
                     // 1700000000 is 22:13:20 UTC; intervals start at 22:13:20, :24, :28.
                     {"t-221320.pcap", "t-221324.pcap", "t-221328.pcap"},
                     range(0, 10)},
        RotationCase{"size_with_time",
                     "t-%H%M%S.pcap",
                     {"--rotate-seconds=8", "--rotate-size=1k"},
                     12,
                     {"t-221320.pcap", "t-221320.pcap1", "t-221328.pcap"},
                     range(0, 12)},
        RotationCase{"time_names_colliding",
                     "same.pcap",
                     {"--rotate-seconds=3"},
                     7,
                     // Intervals from the epoch: [22:13:18, :21), [:21, :24), [:24, :27).
                     {"same.pcap", "same.pcap1", "same.pcap2"},
                     range(0, 7)},
        RotationCase{"time_names_colliding_on_a_coarse_format",
                     "m-%H%M.pcap",
                     {"--rotate-seconds=20"},
                     45,
                     // 22:13:20, 22:13:40 (a second m-2213), 22:14:00.
                     {"m-2213.pcap", "m-2213.pcap1", "m-2214.pcap"},
                     range(0, 45)},
        RotationCase{"ring_with_time",
                     "t-%H%M%S.pcap",
                     {"--rotate-seconds=2", "--rotate-count=2"},
                     9,
                     {"t-221326.pcap", "t-221328.pcap"},
                     range(6, 9)}),
    [](const auto &rotation) { return rotation.param.name; });

// Over several input files the rotation goes on across them.
TEST(RotatedFilesOverManyInputs, OneRotationForAll)
{
    Folder folder("rotation-many");
    TemporaryFile first("first.pcap");
    TemporaryFile second("second.pcap");
    write_capture_file(first.path(), seconds_apart(5));
    write_capture_file(second.path(), seconds_apart(5));
    RunRequest request =
        program_request({"-q", "-j", "2", "-O", folder.path() + "/m.pcap", "--rotate-size=1k", "-I",
                         first.path(), "-I", second.path(), "rec"});
    const RunResult result = run(request);
    ASSERT_EQ(exit_status_text(0), result.status) << result.err;
    EXPECT_EQ((std::vector<std::string>{"m.pcap", "m.pcap1", "m.pcap2"}), names_in(folder.path()));
    std::vector<int> expected = range(0, 5);
    const std::vector<int> again = range(0, 5);
    expected.insert(expected.end(), again.begin(), again.end());
    EXPECT_EQ(expected, records_in(folder.path(), {"m.pcap", "m.pcap1", "m.pcap2"}));
}

TEST(RotationOptions, ComplaintThenUsage)
{
    TemporaryFile input("options.pcap");
    write_capture_file(input.path(), seconds_apart(1));
    const std::string usage =
        "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";
    struct Wrong {
        std::vector<std::string> arguments;
        std::string complaint;
    };
    for (const Wrong &wrong : std::vector<Wrong>{
             {{"--rotate-count=3", "-O", "x.pcap"},
              "sifta: --rotate-count needs --rotate-size or --rotate-seconds\n"},
             {{"--rotate-size=1"}, "sifta: --rotate-size and --rotate-seconds need an -O file\n"},
             {{"--rotate-seconds=10", "-O", "-"},
              "sifta: --rotate-size and --rotate-seconds need an -O file\n"},
             {{"--rotate-size=0", "-O", "x.pcap"},
              "sifta: --rotate-size needs a size above 0: millions of bytes, or k, m, g\n"},
             {{"--rotate-size=5q", "-O", "x.pcap"},
              "sifta: --rotate-size needs a size above 0: millions of bytes, or k, m, g\n"},
         }) {
        std::vector<std::string> arguments = {"-I", input.path()};
        arguments.insert(arguments.end(), wrong.arguments.begin(), wrong.arguments.end());
        arguments.push_back("rec");
        expect_run(run(program_request(arguments)), usage, wrong.complaint, 255);
    }
}

// A tmpfs of its own; needs root, which mounts it.
class SmallFilesystem {
public:
    explicit SmallFilesystem(std::size_t size) : path_(temporary_path("rotation-tmpfs"))
    {
        mkdir(path_.c_str(), 0700);
        const std::string options = "size=" + std::to_string(size);
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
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
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// The disk fills up in the middle of the rotation: one line naming the
// file that failed, status 255, and every file there whole, the records
// in order with none twice.
TEST(RotationFault, FullDiskInTheMiddle)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    SmallFilesystem filesystem(64 * 1024);
    if (!filesystem.mounted()) {
        GTEST_SKIP() << "no tmpfs";
    }
    TemporaryFile input("full-in.pcap");
    write_capture_file(input.path(), seconds_apart(600));
    const RunResult result =
        run(program_request({"-q", "-I", input.path(), "-O", filesystem.path() + "/f.pcap",
                             "--rotate-size=4k", "rec"}));
    EXPECT_EQ(exit_status_text(255), result.status);
    const std::vector<std::string> names = names_in(filesystem.path());
    ASSERT_GT(names.size(), 2u);
    // In the order written: f.pcap, f.pcap1, ..., by their numbers.
    std::vector<std::string> in_order = names;
    std::sort(in_order.begin(), in_order.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // The file that failed: the last one, cut back to its last whole
    // record, or the next, removed when not even its header went in.
    const std::string last = filesystem.path() + "/" + in_order.back();
    const std::string next = filesystem.path() + "/f.pcap" + std::to_string(in_order.size());
    EXPECT_TRUE(result.err == "sifta: " + last + ": No space left on device\n" ||
                result.err == "sifta: " + next + ": No space left on device\n")
        << result.err;
    const std::vector<int> held = records_in(filesystem.path(), in_order);
    EXPECT_EQ(range(0, static_cast<int>(held.size())), held);
}

// -Z: the files after the first are the user's to create. In a folder the
// user may write, the rotation goes on (the first file is the user's, so a
// ring can empty it again); in one the user may not, the run is refused at
// its start, before the first packet, not at its first rotation.
TEST(RotationAsAnotherUser, WorksOrIsRefusedAtTheStart)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "-Z needs root";
    }
    TemporaryFile input("user-in.pcap");
    write_capture_file(input.path(), seconds_apart(14));
    Folder open_folder("rotation-user");
    chmod(open_folder.path().c_str(), 0777);
    const RunResult works = run(program_request({"-q", "-Z", "nobody", "-I", input.path(), "-O",
                                                 open_folder.path() + "/u.pcap", "--rotate-size=1k",
                                                 "--rotate-count=2", "rec"}));
    ASSERT_EQ(exit_status_text(0), works.status) << works.err;
    EXPECT_EQ(range(8, 14), records_in(open_folder.path(), {"u.pcap0", "u.pcap1"}));

    Folder closed_folder("rotation-root");
    chmod(closed_folder.path().c_str(), 0755);
    const RunResult refused =
        run(program_request({"-q", "-Z", "nobody", "-I", input.path(), "-O",
                             closed_folder.path() + "/u.pcap", "--rotate-size=1k", "rec"}));
    EXPECT_EQ(exit_status_text(255), refused.status);
    EXPECT_EQ("", refused.out);
    EXPECT_EQ("sifta: " + closed_folder.path() +
                  ": the rotated -O files cannot be created here after -Z: Permission denied\n",
              refused.err);
}

} // namespace
} // namespace sifta_test
