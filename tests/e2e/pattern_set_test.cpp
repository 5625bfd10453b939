// Pattern sets where the case tables cannot reach: patterns from standard
// input, the file and line of each pattern in the JSON begin object, the
// compiled-database cache (written, read back, and a stale, damaged,
// foreign or other version's file rebuilt), and many files whose workers'
// per-pattern counts add up.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"

namespace sifta_test {
namespace {

void write_text(const std::string &path, std::string_view text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string shown(std::string_view payload)
{
    return std::string(tcp_line) + row(payload);
}

TEST(PatternSetInput, PatternsFromStandardInput)
{
    TemporaryFile input("set.pcap");
    write_capture_file(input.path(), capture_of({tcp("GET /"), tcp("PUT /"), tcp("HEAD /")}));
    RunRequest request = program_request({"-I", input.path(), "-f", "-", "--regexp=HEAD"});
    request.standard_input = "GET\nPUT\n";
    expect_run(run(request),
               input_banner(input.path()) + "match: 3 patterns ((standard input), --regexp)\n#" +
                   shown("GET /") + "#" + shown("PUT /") + "#" + shown("HEAD /"),
               "", 0);
}

TEST(PatternSetInput, StandardInputCannotHoldBoth)
{
    RunRequest request = program_request({"-I", "-", "-f", "-"});
    request.standard_input = "";
    const RunResult result = run(request);
    EXPECT_EQ(result.status, "exit 255");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
              "sifta: -f - and -I - cannot be combined: both read standard input");
}

TEST(PatternSetInput, BeginObjectNamesFilesAndLines)
{
    TemporaryFile input("set.pcap");
    TemporaryFile patterns("patterns.txt");
    write_capture_file(input.path(), capture_of({tcp("x")}));
    write_text(patterns.path(), "a\nb\"c\n");
    const RunResult result = run(program_request(
        {"--json", "-I", input.path(), "--regexp=r", "-f", patterns.path(), "-i", "--regexp=Q"}));
    EXPECT_EQ(result.status, "exit 0");
    const std::string begin = result.out.substr(0, result.out.find('\n'));
    const std::string file = "\"file\":\"" + patterns.path() + "\"";
    EXPECT_NE(begin.find(R"("pattern":null,"patterns":[{"id":1,"text":{"text":"r"},"regexp":1},)"
                         R"({"id":2,"text":{"text":"a"},)" +
                         file + R"(,"line":1},{"id":3,"text":{"text":"b\"c"},)" + file +
                         R"(,"line":2},{"id":4,"text":{"text":"q"},"regexp":2}],"invert":false})"),
              std::string::npos)
        << begin;
}

class PatternCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = temporary_path("cache");
        std::filesystem::create_directories(folder_);
        write_text(patterns_.path(), "GET\nPOST\n(a|b)\\1\nHost: [a-z]+\n");
        write_capture_file(input_.path(),
                           capture_of({tcp("GET /"), tcp("abba"), tcp("x"), tcp("Host: q")}));
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    RunResult run_with_cache(std::vector<std::string> more = {})
    {
        std::vector<std::string> arguments = {
            "-q", "-I", input_.path(), "-f", patterns_.path(), "--pattern-cache=" + folder_};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return run(program_request(arguments));
    }
    std::vector<std::filesystem::path> files() const
    {
        std::vector<std::filesystem::path> found;
        for (const auto &entry : std::filesystem::directory_iterator(folder_)) {
            found.push_back(entry.path());
        }
        return found;
    }
    static std::string expected() { return shown("GET /") + shown("abba") + shown("Host: q"); }

    std::string folder_;
    TemporaryFile patterns_{"patterns.txt"};
    TemporaryFile input_{"cache.pcap"};
};

TEST_F(PatternCache, MissThenHitAnswerAlike)
{
    expect_run(run_with_cache(), expected(), "", 0);
    ASSERT_EQ(files().size(), 1u);
    const auto written = std::filesystem::last_write_time(files().front());
    const auto inode = [](const std::filesystem::path &path) {
        struct stat status = {};
        stat(path.c_str(), &status);
        return status.st_ino;
    };
    const auto first_inode = inode(files().front());
    expect_run(run_with_cache(), expected(), "", 0);
    // A hit reads the file and leaves it as it is.
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(std::filesystem::last_write_time(files().front()), written);
    EXPECT_EQ(inode(files().front()), first_inode);
    // Other options are another file.
    expect_run(run_with_cache({"-i"}), expected(), "", 0);
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(PatternCache, StaleDamagedAndForeignFilesAreRebuilt)
{
    expect_run(run_with_cache(), expected(), "", 0);
    ASSERT_EQ(files().size(), 1u);
    const std::filesystem::path file = files().front();
    const auto size = std::filesystem::file_size(file);
    // Damage: a byte of the database flipped, then the file cut short.
    {
        std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekp(static_cast<std::streamoff>(size / 2));
        stream.put('\x55');
    }
    expect_run(run_with_cache(), expected(), "", 0);
    std::filesystem::resize_file(file, size / 3);
    expect_run(run_with_cache(), expected(), "", 0);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    // Another version's or another set's file under this name: its key
    // differs. Here the file of the same patterns under -w.
    expect_run(run_with_cache({"-w"}), shown("GET /") + shown("Host: q"), "", 0);
    ASSERT_EQ(files().size(), 2u);
    const std::filesystem::path other = files().front() == file ? files().back() : files().front();
    std::filesystem::copy_file(other, file, std::filesystem::copy_options::overwrite_existing);
    expect_run(run_with_cache(), expected(), "", 0);
    // Writable by others: rebuilt, and written back for this user alone.
    chmod(file.c_str(), 0666);
    expect_run(run_with_cache(), expected(), "", 0);
    struct stat status = {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Garbage of any length.
    write_text(file, "not a cache");
    expect_run(run_with_cache(), expected(), "", 0);
    EXPECT_EQ(std::filesystem::file_size(file), size);
}

TEST_F(PatternCache, AFolderThatCannotBeWrittenOnlyCostsTime)
{
    std::filesystem::remove_all(folder_);
    write_text(folder_, "a file where the folder should be");
    expect_run(run_with_cache(), expected(), "", 0);
    std::filesystem::remove(folder_);
    std::filesystem::create_directories(folder_);
}

TEST(PatternSetManyFiles, CountsOfEveryFileAddUp)
{
    TemporaryFile first("first.pcap");
    TemporaryFile second("second.pcap");
    write_capture_file(first.path(), capture_of({tcp("ab"), tcp("a")}));
    write_capture_file(second.path(), capture_of({tcp("b"), tcp("ab"), tcp("c")}));
    for (const std::string workers : {"1", "2"}) {
        const RunResult result =
            run(program_request({"-q", "-c", "--stats", "-j", workers, "-I", first.path(), "-I",
                                 second.path(), "--regexp=a", "--regexp=b", "--regexp=c"}));
        EXPECT_EQ(result.status, "exit 0");
        EXPECT_EQ(result.out, first.path() + ":2\n" + second.path() + ":3\n");
        const std::string tail = result.err.substr(result.err.find("patterns matched"));
        EXPECT_EQ(tail, "patterns matched: 3 of 3\npattern 1: 3\npattern 2: 3\npattern 3: 1\n")
            << workers;
    }
}

} // namespace
} // namespace sifta_test
