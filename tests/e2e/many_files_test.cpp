// Runs over several capture files: the output is that of the files read
// one after another (each file's output opens with its "input:" banner, the
// filter and pattern banners come once, -n counts over all files in order,
// -A stays inside its file, an error ends the run in its place), however
// many workers read them; a folder gives its regular files in name order;
// a signal ends the run between two packets.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

// One input of a case: frames in a capture file, cut short by some bytes,
// of another link type, or no file at all.
struct Input {
    // Becomes one record each, in this order, through capture_of. The cases fill this struct by
    // position, as in {{}, 0, 1, true}, so the order of the fields matters.
    std::vector<Frame> frames;
    // Taken off the end of the finished capture file; 0 leaves it whole. A few bytes cut only into
    // the last record, so the records before it can still be read and reported.
    std::size_t cut_bytes = 0;
    // The default is the value of DLT_EN10MB, Ethernet.
    int link_type = 1;
    // The path is still given to -I and still takes its index in the expected text, but nothing is
    // written there.
    bool missing = false;
};

// Filled by position, so out, err and status may be left off at the end: a case without them
// expects nothing on standard error and status 0. The name becomes part of the test's name and has
// to be unique and made of letters, digits and underscores.
struct ManyCase {
    std::string name;
    std::vector<Input> inputs;
    std::vector<std::string> arguments;
    // "{0}", "{1}", ... stand for the inputs' paths.
    std::string out;
    // Takes the same path marks as out.
    std::string err;
    int status = 0;
};

// GoogleTest finds this overload through the type's namespace and prints the case name in a
// failure instead of the bytes of the struct.
void PrintTo(const ManyCase &value, std::ostream *os)
{
    *os << value.name;
}

// The banner with a mark in place of the path, since the paths exist only once the test runs:
// in(1) is "input: {1}\n", which with_paths completes.
std::string in(int index)
{
    return "input: {" + std::to_string(index) + "}\n";
}

// Fills in every mark that has a path. Text with a brace expression of its own, such as "{1}" in a
// pattern, would be replaced too if there is an input of that index.
std::string with_paths(std::string text, const std::vector<std::string> &paths)
{
    for (std::size_t index = 0; index < paths.size(); ++index) {
        // The closing brace is part of the mark, so "{1}" is not found inside "{10}".
        const std::string mark = "{" + std::to_string(index) + "}";
        // The search goes on behind the inserted path, so a path that contains the mark cannot
        // make the loop endless. In "input: {0}\n" the mark is at 7; with a path of 6 characters
        // the next search starts at 13.
        for (std::size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + paths[index].size())) {
            text.replace(at, mark.size(), paths[index]);
        }
    }
    return text;
}

// A file that cannot be opened gives no bytes rather than an error.
Bytes file_bytes(const std::string &path)
{
    std::ifstream stream(path, std::ios::binary);
    // Stream buffer iterators take every byte as it is; formatted reading would skip those that
    // look like white space.
    return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::vector<ManyCase> many_cases()
{
    const std::string hit_a = std::string(tcp_line) + row("a hit");
    const std::string hit_b = std::string(tcp_line) + row("b hit");
    return {
        {"banners_once_then_input_per_file",
         {{{tcp("a hit")}}, {{udp("b miss"), tcp("b hit")}}},
         {"hit"},
         in(0) + "match: hit\n#" + hit_a + in(1) + "##" + hit_b},
        {"quiet_leaves_out_every_banner",
         {{{tcp("a hit")}}, {{udp("b miss"), tcp("b hit")}}},
         {"-q", "hit"},
         hit_a + hit_b},
        {"filter_compiled_on_every_file",
         {{{tcp("t1"), udp("u1")}}, {{udp("u2"), tcp("t2")}}, {{tcp("t3")}}},
         {"u", "udp"},
         in(0) + "filter: ip and ( udp )\nmatch: u\n#" + std::string(udp_line) + row("u1") + in(1) +
             "#" + std::string(udp_line) + row("u2") + in(2)},
        {"match_limit_counts_over_the_files_in_order",
         {{{tcp("hit 1"), tcp("hit 2")}}, {{tcp("miss"), tcp("hit 3")}}, {{tcp("hit 4")}}},
         {"-q", "-n", "3", "hit"},
         std::string(tcp_line) + row("hit 1") + std::string(tcp_line) + row("hit 2") +
             std::string(tcp_line) + row("hit 3") + "exit\n"},
        {"match_limit_passed_in_a_later_file_after_its_marks",
         {{{tcp("hit 1")}}, {{udp("x"), tcp("hit 2"), tcp("hit 3")}}},
         {"-n", "1", "hit"},
         in(0) + "match: hit\n#" + std::string(tcp_line) + row("hit 1") + in(1) + "##exit\n"},
        {"after_context_stays_in_its_file",
         {{{tcp("miss"), tcp("hit")}}, {{tcp("next file"), tcp("hit"), tcp("after")}}},
         {"-q", "-A", "1", "hit"},
         std::string(tcp_line) + row("hit") + std::string(tcp_line) + row("hit") +
             std::string(tcp_line) + row("after")},
        {"read_error_ends_the_run_in_its_place",
         {{{udp("one")}}, {{udp("two"), udp("three")}, 5}, {{udp("four")}}},
         {},
         in(0) + "#" + std::string(udp_line) + row("one") + in(1) + "#" + std::string(udp_line) +
             row("two"),
         "sifta: {1}: cut inside a record after 1 packet\n",
         255},
        {"missing_file_ends_the_run_in_its_place",
         {{{udp("one")}}, {{}, 0, 1, true}, {{udp("three")}}},
         {"-q"},
         std::string(udp_line) + row("one"),
         "sifta: {1}: No such file or directory\n",
         255},
        // The banner of a file starts its own line, also after the marks of
        // a file that showed nothing.
        {"banner_on_its_own_line_after_marks",
         {{{tcp("a hit")}}, {{udp("b miss"), udp("b miss")}}, {{tcp("b hit")}}},
         {"hit"},
         in(0) + "match: hit\n#" + hit_a + in(1) + "##\n" + in(2) + "#" + hit_b},
        {"banner_on_its_own_line_after_a_file_without_packets",
         {{{udp("a miss")}}, {{}}, {{udp("c miss")}}},
         {"hit"},
         in(0) + "match: hit\n#\n" + in(1) + in(2) + "#"},
        // -c counts each file, in file order, as grep -c does; one input
        // gives one number.
        {"count_per_file",
         {{{tcp("hit 1"), tcp("miss")}}, {{tcp("hit 2")}}, {{tcp("miss")}}},
         {"-c", "hit"},
         "{0}:1\n{1}:1\n{2}:0\n"},
        {"count_of_one_input", {{{tcp("hit 1"), tcp("hit 2")}}}, {"-c", "hit"}, "2\n"},
        // The match limit ends the run inside the second file: its count
        // holds the packets shown before the end.
        {"count_per_file_with_match_limit",
         {{{tcp("hit 1"), tcp("miss")}}, {{tcp("hit 2"), tcp("hit 3")}}, {{tcp("hit 4")}}},
         {"-c", "-n", "2", "hit"},
         "{0}:1\n{1}:1\n"},
        {"count_per_file_until_an_error",
         {{{tcp("hit 1")}}, {{}, 0, 1, true}, {{tcp("hit 2")}}},
         {"-c", "hit"},
         "{0}:1\n",
         "sifta: {1}: No such file or directory\n",
         255},
        {"stats_count_the_file_the_match_limit_ends_in",
         {{{tcp("hit 1"), tcp("miss")}}, {{tcp("hit 2"), tcp("hit 3")}}},
         {"--stats", "-q", "-n", "2", "hit"},
         std::string(tcp_line) + row("hit 1") + std::string(tcp_line) + row("hit 2") + "exit\n",
         "frames received: 4\nIPv4 packets: 4\nIPv6 packets: 0\nskipped, not IP: 0\n"
         "skipped, IPv6 without -a: 0\nskipped, VLAN without -a: 0\n"
         "skipped, header past the captured bytes: 0\nskipped, another protocol: 0\n"
         "skipped, too many VLAN tags or IPv6 extension headers: 0\nsearched: 4\nmatched: 2\n"
         "shown: 2\nwritten to -O: 0\n"},
        // -H: every header line names its input, as grep -H does, with or
        // without banners, over one file or many.
        {"with_filename_quiet",
         {{{tcp("a hit")}}, {{udp("b miss"), tcp("b hit")}}},
         {"-q", "-H", "hit"},
         "\n{0}:" + hit_a.substr(1) + "\n{1}:" + hit_b.substr(1)},
        {"with_filename_and_banners",
         {{{tcp("a hit")}}, {{tcp("b hit")}}},
         {"--with-filename", "hit"},
         in(0) + "match: hit\n#\n{0}:" + hit_a.substr(1) + in(1) + "#\n{1}:" + hit_b.substr(1)},
        {"with_filename_and_time",
         {{{tcp("a hit")}}},
         {"-qH", "--time-format=epoch", "hit"},
         "\n{0}:1700000000.000000 " + hit_a.substr(1)},
        {"stats_over_all_files",
         {{{tcp("hit 1"), tcp("miss")}}, {{udp("hit 2")}}},
         {"--stats", "-q", "hit"},
         std::string(tcp_line) + row("hit 1") + std::string(udp_line) + row("hit 2"),
         "frames received: 3\nIPv4 packets: 3\nIPv6 packets: 0\nskipped, not IP: 0\n"
         "skipped, IPv6 without -a: 0\nskipped, VLAN without -a: 0\n"
         "skipped, header past the captured bytes: 0\nskipped, another protocol: 0\n"
         "skipped, too many VLAN tags or IPv6 extension headers: 0\nsearched: 3\nmatched: 2\n"
         "shown: 2\nwritten to -O: 0\n"},
        {"grep_status_when_no_file_shows_a_packet",
         {{{tcp("miss")}}, {{tcp("miss")}}},
         {"-q", "--grep-status", "hit"},
         "",
         "",
         1},
        {"grep_status_of_an_error_in_a_later_file",
         {{{udp("hit")}}, {{}, 0, 1, true}},
         {"-q", "--grep-status", "hit"},
         std::string(udp_line) + row("hit"),
         "sifta: {1}: No such file or directory\n",
         2},
        {"unsupported_link_type_ends_the_run_in_its_place",
         {{{udp("one")}}, {{udp("two")}, 0, 2}, {{udp("three")}}},
         {"o"},
         in(0) + "match: o\n#" + std::string(udp_line) + row("one") + in(1),
         "fatal: unsupported interface type 2\n",
         255},
    };
}

// The same cases with several -I words, and with 1 and 3 workers.
class ManyFiles : public ::testing::TestWithParam<std::tuple<ManyCase, std::string>> {};

TEST_P(ManyFiles, OutputAsIfReadOneAfterAnother)
{
    const auto &[test_case, workers] = GetParam();
    // Owns the inputs until the test returns, so they outlast the run that reads them.
    std::vector<std::unique_ptr<TemporaryFile>> files;
    std::vector<std::string> paths;
    std::vector<std::string> arguments;
    // An empty word means no -j at all, which tests the program's own choice of workers.
    if (!workers.empty()) {
        arguments = {"-j", workers};
    }
    // The order here fixes both the order of the -I words and the index of each path mark.
    for (const Input &input : test_case.inputs) {
        files.push_back(std::make_unique<TemporaryFile>("many.pcap"));
        const std::string &path = files.back()->path();
        paths.push_back(path);
        arguments.insert(arguments.end(), {"-I", path});
        // Skipped only after the path has been added to both lists, so later inputs keep their
        // indexes.
        if (input.missing) {
            continue;
        }
        CaptureFile file = capture_of(input.frames);
        file.link_type = input.link_type;
        write_capture_file(path, file);
        // Cutting needs the complete file, so it comes after the write. cut_bytes must be smaller
        // than the file, or the unsigned subtraction wraps round.
        if (input.cut_bytes > 0) {
            const Bytes bytes = file_bytes(path);
            truncate(path.c_str(), static_cast<off_t>(bytes.size() - input.cut_bytes));
        }
    }
    // The case's own words come last because they may hold the pattern, and words after the
    // pattern are filter words, not options.
    arguments.insert(arguments.end(), test_case.arguments.begin(), test_case.arguments.end());
    expect_run(run(program_request(arguments)), with_paths(test_case.out, paths),
               with_paths(test_case.err, paths), test_case.status);
}

// Each of the 13 cases runs with no -j, with one worker and with three, against the same expected
// text, so output that depends on the number of workers fails.
INSTANTIATE_TEST_SUITE_P(Run, ManyFiles,
                         ::testing::Combine(::testing::ValuesIn(many_cases()),
                                            ::testing::Values("", "1", "3")),
                         [](const auto &param_info) {
                             const std::string &workers = std::get<1>(param_info.param);
                             // Keeps the three runs of a case apart: count_over_all_files, then
                             // the same name with _workers_1 and _workers_3.
                             return std::get<0>(param_info.param).name +
                                    (workers.empty() ? "" : "_workers_" + workers);
                         });

// --json over several files: one begin object, the packets of every file
// with their numbers in their own file, one end object with every file's
// counts.
TEST(ManyFilesJson, OneBeginAndOneEnd)
{
    TemporaryFile first("first.pcap");
    TemporaryFile second("second.pcap");
    write_capture_file(first.path(), capture_of({tcp("miss"), tcp("hit 1")}));
    write_capture_file(second.path(), capture_of({tcp("hit 2")}));
    const RunResult result =
        run(program_request({"--json", "-j", "2", "-I", first.path(), "-I", second.path(), "hit"}));
    EXPECT_EQ("exit 0", result.status);
    EXPECT_EQ("", result.err);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < result.out.size();) {
        const std::size_t end = result.out.find('\n', at);
        lines.push_back(result.out.substr(at, end - at));
        at = end == std::string::npos ? result.out.size() : end + 1;
    }
    ASSERT_EQ(6u, lines.size()) << result.out;
    EXPECT_EQ(0u, lines[0].find(R"({"type":"begin")")) << lines[0];
    // Each file's packets follow its input object and name it.
    const std::string first_name = "\"" + first.path() + "\"";
    const std::string second_name = "\"" + second.path() + "\"";
    EXPECT_EQ(R"({"type":"input","file":)" + first_name +
                  R"(,"link_type":1,"link_type_name":"EN10MB","time_precision":"microsecond"})",
              lines[1]);
    EXPECT_EQ(0u, lines[2].find(R"({"type":"packet","input":)" + first_name + R"(,"frame":2,)"))
        << lines[2];
    EXPECT_EQ(R"({"type":"input","file":)" + second_name +
                  R"(,"link_type":1,"link_type_name":"EN10MB","time_precision":"microsecond"})",
              lines[3]);
    EXPECT_EQ(0u, lines[4].find(R"({"type":"packet","input":)" + second_name + R"(,"frame":1,)"))
        << lines[4];
    EXPECT_EQ(0u, lines[5].find(R"({"type":"end","reason":"end_of_input","frames":3,)"))
        << lines[5];
    EXPECT_NE(std::string::npos, lines[5].find(R"("shown":2)")) << lines[5];
}

// -O naming a later input is refused like one naming the first, before
// anything is opened for writing.
TEST(ManyFilesOutput, NeverOntoALaterInput)
{
    TemporaryFile first("first.pcap");
    TemporaryFile second("second.pcap");
    write_capture_file(first.path(), capture_of({tcp("hit 1")}));
    write_capture_file(second.path(), capture_of({tcp("hit 2")}));
    // Taken before the run, so the comparison at the end shows that the refused output file was
    // neither emptied nor changed.
    const Bytes before = file_bytes(second.path());
    expect_run(run(program_request(
                   {"-q", "-O", second.path(), "-I", first.path(), "-I", second.path(), "hit"})),
               "", "sifta: " + second.path() + ": is the -I file; -O would overwrite it\n", 255);
    EXPECT_EQ(before, file_bytes(second.path()));
}

// A folder of the test's own.
class Folder {
public:
    Folder() : path_(temporary_path("folder")) { std::filesystem::create_directory(path_); }
    // Removes whatever the test put inside as well; a symbolic link goes without the file it
    // points to.
    ~Folder() { std::filesystem::remove_all(path_); }
    // A copy would delete the folder while the original still uses it.
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // Returns the path spelled as the program is expected to print it in the "input:" banner:
    // folder, one slash, name.
    std::string add(const std::string &name, const std::vector<Frame> &frames) const
    {
        const std::string file = path_ + "/" + name;
        write_capture_file(file, capture_of(frames));
        return file;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Regular files in name order (byte order: "B" before "a"), a link to one
// counted as one; a folder inside and a named pipe left out.
TEST(ManyFilesFolder, GivesItsRegularFilesInNameOrder)
{
    Folder folder;
    // Created in the order b, a, B, so neither creation order nor an order that ignores case gives
    // the expected B, a, b.
    const std::string b = folder.add("b.pcap", {udp("in b")});
    const std::string a = folder.add("a.pcap", {udp("in a")});
    const std::string upper = folder.add("B.pcap", {udp("in B")});
    // Has the same ending as the captures, so the folder entry must be left out for its type and
    // not its name.
    std::filesystem::create_directory(folder.path() + "/c.pcap");
    // Nobody writes to this pipe, so a run that opened it for reading in the usual way would hang.
    ASSERT_EQ(0, mkfifo((folder.path() + "/d.pcap").c_str(), 0600));
    // Leads to a.pcap, so "in a" is expected twice, the second time under the link's own name.
    std::filesystem::create_symlink(a, folder.path() + "/e.pcap");
    const std::string e = folder.path() + "/e.pcap";
    const std::string udp_text = std::string(udp_line);
    expect_run(run(program_request({"-j", "2", "-I", folder.path(), "in"})),
               "input: " + upper + "\nmatch: in\n#" + udp_text + row("in B") + "input: " + a +
                   "\n#" + udp_text + row("in a") + "input: " + b + "\n#" + udp_text + row("in b") +
                   "input: " + e + "\n#" + udp_text + row("in a"),
               "", 0);
    // Between other -I words, without -j; a trailing slash is no second one.
    expect_run(run(program_request({"-q", "-I", b, "-I", folder.path() + "/", "-I", a})),
               udp_text + row("in b") + udp_text + row("in B") + udp_text + row("in a") + udp_text +
                   row("in b") + udp_text + row("in a") + udp_text + row("in a"),
               "", 0);
}

// Without an input there is no banner either, not even "match:", and the run still ends with
// status 0.
TEST(ManyFilesFolder, ThatIsEmptyReadsNothing)
{
    Folder folder;
    expect_run(run(program_request({"-j", "4", "-I", folder.path(), "x"})), "", "", 0);
}

struct OptionError {
    std::string name;
    std::vector<std::string> arguments;
    std::string err;
};

void PrintTo(const OptionError &value, std::ostream *os)
{
    *os << value.name;
}

class ManyFilesOptions : public ::testing::TestWithParam<OptionError> {};

// The usage goes to standard output and the complaint to standard error. The test creates none of
// the files named, yet the complaint expected is about the option.
TEST_P(ManyFilesOptions, ComplaintThenUsage)
{
    expect_run(run(program_request(GetParam().arguments)),
               "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n",
               GetParam().err, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Option, ManyFilesOptions,
    ::testing::Values(OptionError{"no_workers",
                                  {"-j", "0", "-I", "a", "-I", "b"},
                                  "sifta: -j needs a number of workers above 0\n"},
                      OptionError{"workers_not_a_number",
                                  {"-j", "many", "-I", "a"},
                                  "sifta: -j needs a number of workers above 0\n"},
                      OptionError{"buffer_size_zero",
                                  {"--buffer-size", "0", "-d", "lo"},
                                  "sifta: --buffer-size needs a size in KiB above 0\n"}),
    [](const auto &param_info) { return param_info.param.name; });

// -O: one file with the shown packets of every input in order, none after
// the match limit; a later input of another link type or a larger snap
// length does not fit it and ends the run in its place.
TEST(ManyFilesOutput, HoldsTheShownPacketsInFileOrder)
{
    TemporaryFile first("first.pcap");
    TemporaryFile second("second.pcap");
    TemporaryFile out("out.pcap");
    write_capture_file(first.path(), capture_of({tcp("hit 1"), tcp("miss"), tcp("hit 2")}));
    write_capture_file(second.path(), capture_of({tcp("hit 3"), tcp("hit 4")}));
    // The fourth hit passes the limit of 3, so it is neither reported nor written.
    expect_run(run(program_request({"-q", "-j", "2", "-n", "3", "-O", out.path(), "-I",
                                    first.path(), "-I", second.path(), "hit"})),
               std::string(tcp_line) + row("hit 1") + std::string(tcp_line) + row("hit 2") +
                   std::string(tcp_line) + row("hit 3") + "exit\n",
               "", 0);
    const CaptureFile written = read_capture_file(out.path());
    EXPECT_EQ(DLT_EN10MB, written.link_type);
    ASSERT_EQ(3u, written.records.size());
    EXPECT_EQ(tcp("hit 1").bytes, written.records[0].bytes);
    EXPECT_EQ(tcp("hit 2").bytes, written.records[1].bytes);
    EXPECT_EQ(tcp("hit 3").bytes, written.records[2].bytes);
    // capture_of stamps the packets of each file one second apart from 1700000000. "hit 2" was the
    // third packet of its file, hence + 2; "hit 3" opened the second file and starts at the base
    // again. The output keeps these times even where they run backwards.
    EXPECT_EQ(1700000000 + 2, written.records[1].seconds);
    EXPECT_EQ(1700000000, written.records[2].seconds);

    // Replaces the second input with one whose link type differs from the first, which decides
    // what the -O file can hold.
    CaptureFile raw;
    raw.link_type = DLT_RAW;
    raw.records = records_of({frame(udp_packet("raw"))});
    write_capture_file(second.path(), raw);
    // No pattern is given, so "miss" is shown and written too.
    expect_run(
        run(program_request({"-q", "-O", out.path(), "-I", first.path(), "-I", second.path()})),
        std::string(tcp_line) + row("hit 1") + std::string(tcp_line) + row("miss") +
            std::string(tcp_line) + row("hit 2"),
        second.path() + ": the -O file takes only the link type and snap length of " +
            first.path() + "\n",
        255);
    // The three packets of the first file, written before the second was refused, are still
    // readable afterwards.
    EXPECT_EQ(3u, read_capture_file(out.path()).records.size());
}

// A signal ends the run between two packets of the file being written:
// every report whole, then "exit". The second file is a pipe that sends
// one record and stays open, so the run waits there.
TEST(ManyFilesSignal, EndsTheRunAfterWholeReports)
{
    TemporaryFile first("first.pcap");
    write_capture_file(first.path(), capture_of({udp("one"), udp("two")}));
    // Never given to the program: it only supplies the bytes of a valid capture, file header
    // included, for the pipe.
    TemporaryFile whole("whole.pcap");
    write_capture_file(whole.path(), capture_of({tcp("from the pipe")}));
    TemporaryFile last("last.pcap");
    write_capture_file(last.path(), capture_of({udp("never")}));
    // Made by mkfifo and not owned by a TemporaryFile, so the test removes it itself at the end.
    const std::string fifo = temporary_path("pipe.pcap");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));

    // With three workers the last file may be read while the pipe is still waiting; none of its
    // output may appear.
    Process process(
        program_request({"-j", "3", "-I", first.path(), "-I", fifo, "-I", last.path()}));
    // Opening a pipe for writing blocks until a reader has it open, so from here on the program is
    // at the second file.
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const Bytes bytes = file_bytes(whole.path());
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(writer, bytes.data(), bytes.size()));
    const std::string expected = "input: " + first.path() + "\n#" + std::string(udp_line) +
                                 row("one") + "#" + std::string(udp_line) + row("two") +
                                 "input: " + fifo + "\n#" + std::string(tcp_line) +
                                 row("from the pipe");
    // Polls, since the moment of output is not known; after 5 seconds the check below fails with
    // what has arrived.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (process.output_so_far() != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(expected, process.output_so_far());
    // Sent only once the pipe's packet has been waited for, so the signal meets a run that has
    // nothing more to read from it.
    process.send_signal(SIGTERM);
    expect_run(process.wait(), expected + "exit\n", "", 0);
    // Closed only after the run has ended. Closing it earlier would end the second file, and the
    // run could go on to the third.
    close(writer);
    std::remove(fifo.c_str());
}

// A signal while a later file is read: the counts of the end (--stats, the
// -O file, --grep-status, the end object) hold the packets of that file
// shown so far too, and the run ends at the boundary after the last one
// shown, with its report and record.
TEST(ManyFilesSignal, CountsWhatWasShownInTheFileBeingRead)
{
    TemporaryFile first("first.pcap");
    write_capture_file(first.path(), capture_of({tcp("hit 1"), udp("miss"), tcp("hit 2")}));
    TemporaryFile piped("piped.pcap");
    write_capture_file(piped.path(), capture_of({tcp("hit 3")}));
    const Bytes bytes = file_bytes(piped.path());
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "--stats");
        TemporaryFile out("out.pcap");
        const std::string fifo = temporary_path("pipe.pcap");
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        std::vector<std::string> words = {"-q",       "-l", "--grep-status", "-j", "2",  "-O",
                                          out.path(), "-I", first.path(),    "-I", fifo, "hit"};
        words.insert(words.begin(), json ? "--json" : "--stats");
        Process process(program_request(words));
        const int writer = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(writer, bytes.data(), bytes.size()));
        const std::string third = json ? R"("payload":{"text":"hit 3"})" : "hit 3";
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (process.output_so_far().find(third) == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        process.send_signal(SIGINT);
        const RunResult result = process.wait();
        EXPECT_EQ("exit 0", result.status);
        if (json) {
            EXPECT_NE(std::string::npos,
                      result.out.find(R"("searched":4,"matched":3,"shown":3,"written":3)"))
                << result.out;
        } else {
            const std::string hit = std::string(tcp_line);
            EXPECT_EQ(hit + row("hit 1") + hit + row("hit 2") + hit + row("hit 3") + "exit\n",
                      result.out);
            EXPECT_NE(std::string::npos,
                      result.err.find("searched: 4\nmatched: 3\nshown: 3\nwritten to -O: 3\n"))
                << result.err;
        }
        EXPECT_EQ(3u, read_capture_file(out.path()).records.size());
        close(writer);
        std::remove(fifo.c_str());
    }
}

// Many files of many matches, -O and a signal at some moment: the run ends
// by itself at a packet boundary (the watchdog's end would cut between a
// report and its record), with as many reports, records and counts.
TEST(ManyFilesSignal, EndsWithEveryShownPacketWrittenAndCounted)
{
    Folder folder;
    std::vector<Frame> hits;
    for (int at = 0; at < 5000; ++at) {
        hits.push_back(tcp("GET /x" + std::to_string(at)));
    }
    for (char name = 'a'; name < 'a' + 12; ++name) {
        folder.add(std::string(1, name) + ".pcap", hits);
    }
    TemporaryFile out("out.pcap");
    Process process(program_request(
        {"-q", "--stats", "-j", "4", "-O", out.path(), "-I", folder.path(), "GET /x"}));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (process.output_so_far().size() < 200000 && !process.ended() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    process.send_signal(SIGINT);
    const RunResult result = process.wait();
    EXPECT_EQ("exit 0", result.status);
    std::size_t reports = 0;
    for (std::size_t at = result.out.find("\nT "); at != std::string::npos;
         at = result.out.find("\nT ", at + 1)) {
        ++reports;
    }
    // Ended before the end of the files.
    EXPECT_LT(reports, 12u * 5000u);
    const std::size_t records = read_capture_file(out.path()).records.size();
    EXPECT_EQ(reports, records);
    const std::string shown =
        "shown: " + std::to_string(reports) + "\nwritten to -O: " + std::to_string(records) + "\n";
    EXPECT_NE(std::string::npos, result.err.find(shown)) << result.err;
}

// Many files of large reports, which the worker of the file being written
// writes itself, and a signal at some moment: the output ends at a packet
// boundary, as a prefix of what the whole run writes, with "exit" after it
// and as many packets counted as shown.
TEST(ManyFilesSignal, EndsAtABoundaryOfWhatTheWorkerWroteItself)
{
    Folder folder;
    std::vector<Frame> hits;
    for (int at = 0; at < 3000; ++at) {
        hits.push_back(tcp("GET /x" + std::to_string(at) + std::string(200, 'y')));
    }
    for (char name = 'a'; name < 'a' + 12; ++name) {
        folder.add(std::string(1, name) + ".pcap", hits);
    }
    const std::vector<std::string> words = {"-q", "-x", "--stats",     "-j",
                                            "4",  "-I", folder.path(), "GET /x"};
    RunRequest whole_request = program_request(words);
    whole_request.deadline = std::chrono::milliseconds(60000);
    const RunResult whole = run(whole_request);
    ASSERT_EQ("exit 0", whole.status);
    RunRequest request = program_request(words);
    request.deadline = std::chrono::milliseconds(60000);
    Process process(request);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (process.output_so_far().size() < 2000000 && !process.ended() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    process.send_signal(SIGINT);
    const RunResult result = process.wait();
    EXPECT_EQ("exit 0", result.status);
    ASSERT_GE(result.out.size(), 5u);
    ASSERT_EQ("exit\n", result.out.substr(result.out.size() - 5));
    const std::string shown = result.out.substr(0, result.out.size() - 5);
    EXPECT_LT(shown.size(), whole.out.size());
    EXPECT_EQ(whole.out.substr(0, shown.size()), shown);
    // The next report, or the end, follows where it stopped.
    EXPECT_EQ(0u, whole.out.compare(shown.size(), 3, "\nT "));
    std::size_t reports = 0;
    for (std::size_t at = shown.find("\nT "); at != std::string::npos;
         at = shown.find("\nT ", at + 1)) {
        ++reports;
    }
    EXPECT_NE(std::string::npos, result.err.find("shown: " + std::to_string(reports) + "\n"))
        << result.err;
}

// The processes a process has started (from any of its threads), from
// /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;) {
            children.push_back(child);
        }
    }
    std::sort(children.begin(), children.end());
    return children;
}

// A signal while a worker is deep inside its file but has sent the run
// nothing yet (-q: its few reports wait for a full frame): the run asks it
// for its next boundary, and the reports and counts of the packets it has
// read are written, as one run over the file writes them. (The run used to
// end with neither: "exit" alone, and nothing of that file counted.)
TEST(ManyFilesSignal, ShowsAndCountsWhatTheWorkerHasNotSentYet)
{
    // Each packet after the first takes the search a while: the pattern's
    // back-references try every way to cut the text in three.
    std::vector<Frame> frames = {tcp("hit")};
    for (int at = 0; at < 2000; ++at) {
        frames.push_back(tcp("x" + std::string(20, 'a')));
    }
    TemporaryFile slow("slow.pcap");
    write_capture_file(slow.path(), capture_of(frames));
    TemporaryFile later("later.pcap");
    write_capture_file(later.path(), capture_of({tcp("hit later")}));
    // Into a pipe, and into /dev/null, where the workers hand over no
    // reports at all, only the counts.
    for (const bool discarded : {false, true}) {
        SCOPED_TRACE(discarded ? "/dev/null" : "a pipe");
        RunRequest request = program_request({"-q", "--stats", "-j", "2", "-I", slow.path(), "-I",
                                              later.path(), R"(hit|(.*)(.*)(.*)\3\2\1x)"});
        request.deadline = std::chrono::milliseconds(120000);
        if (discarded) {
            request.output_path = "/dev/null";
        }
        Process process(request);
        // Until the first file's worker has spent some time in the slow
        // packets.
        const auto until = std::chrono::steady_clock::now() + 30s;
        bool busy = false;
        while (!busy && !process.ended() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            for (const pid_t worker : children_of(process.pid())) {
                busy = busy || processor_time(worker) >= 200ms;
            }
        }
        ASSERT_TRUE(busy);
        process.send_signal(SIGINT);
        const RunResult result = process.wait();
        EXPECT_EQ("exit 0", result.status);
        std::size_t reports = 0;
        if (discarded) {
            EXPECT_EQ("", result.out);
            // As many as the counts say, the first and at least one more.
            const std::size_t at = result.err.find("\nshown: ");
            ASSERT_NE(std::string::npos, at) << result.err;
            reports = std::stoul(result.err.substr(at + 8));
        } else {
            const std::string hit = std::string(tcp_line) + row("hit");
            ASSERT_EQ(0u, result.out.find(hit)) << result.out;
            ASSERT_GE(result.out.size(), 5u);
            EXPECT_EQ("exit\n", result.out.substr(result.out.size() - 5));
            for (std::size_t at = result.out.find("\nT "); at != std::string::npos;
                 at = result.out.find("\nT ", at + 1)) {
                ++reports;
            }
            EXPECT_EQ(std::string::npos, result.out.find("hit later"));
        }
        EXPECT_GE(reports, 2u);
        const std::string counts = "searched: " + std::to_string(reports) +
                                   "\nmatched: " + std::to_string(reports) +
                                   "\nshown: " + std::to_string(reports) + "\n";
        EXPECT_NE(std::string::npos, result.err.find(counts)) << result.err;
    }
}

// --grep-status with -n: the run ends right after the limit's match (and
// its -A packets) and ends its workers, though a later input (a FIFO that
// no one writes) would keep it waiting.
TEST(ManyFilesLimit, WithGrepStatusEndsTheRunAndItsWorkers)
{
    TemporaryFile first("first.pcap");
    write_capture_file(first.path(), capture_of({tcp("hit"), tcp("after"), tcp("hit 2")}));
    const std::string fifo = temporary_path("never.pcap");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string hit = std::string(tcp_line);
    expect_run(run(program_request(
                   {"-q", "-n", "1", "--grep-status", "-I", first.path(), "-I", fifo, "hit"})),
               hit + row("hit") + "exit\n", "", 0);
    expect_run(run(program_request({"-q", "-n", "1", "-A", "1", "--grep-status", "-I", first.path(),
                                    "-I", fifo, "hit"})),
               hit + row("hit") + hit + row("after") + "exit\n", "", 0);
    expect_run(run(program_request(
                   {"-c", "-n", "1", "--grep-status", "-I", first.path(), "-I", fifo, "hit"})),
               first.path() + ":1\n", "", 0);
    std::remove(fifo.c_str());
}

// -Z: every input of a many-file run is opened as the user it names,
// whatever its place; a file that user may not read ends the run in its
// place, first or not.
TEST(ManyFilesUser, OpensEveryInputAsTheUser)
{
    if (geteuid() != 0 || getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    Folder folder;
    const std::string secret = folder.add("secret.pcap", {tcp("hit")});
    const std::string open_to_all = folder.add("z.pcap", {tcp("hit")});
    chmod(folder.path().c_str(), 0755);
    chmod(secret.c_str(), 0600);
    chmod(open_to_all.c_str(), 0644);
    const std::string hit = std::string(tcp_line) + row("hit");
    expect_run(run(program_request(
                   {"-q", "-Z", "nobody", "-j", "2", "-I", secret, "-I", open_to_all, "hit"})),
               "", "sifta: " + secret + ": Permission denied\n", 255);
    expect_run(run(program_request(
                   {"-q", "-Z", "nobody", "-j", "2", "-I", open_to_all, "-I", secret, "hit"})),
               hit, "sifta: " + secret + ": Permission denied\n", 255);
}

// Files whose reports run to megabytes: the workers hand most of their
// output over in memory rather than through their pipes, and a worker
// further ahead than its share of --max-memory waits. Whatever standard
// output is (a pipe, a slow pipe, a file, /dev/null), the run writes what
// one sifta over all the frames in one file writes (under -q nothing names
// a file), with the same counts and status.
struct LargeOutputCase {
    std::string name;
    std::vector<std::string> arguments;
    // Frames in each of three files, and payload bytes of each frame.
    int frames = 0;
    std::size_t payload = 0;
    enum class Sink { pipe, slow_pipe, file, appended_file, null, reader_leaves } sink = Sink::pipe;
    std::string workers = "3";
};

void PrintTo(const LargeOutputCase &value, std::ostream *os)
{
    *os << value.name;
}

class ManyFilesLargeOutput : public ::testing::TestWithParam<LargeOutputCase> {};

TEST_P(ManyFilesLargeOutput, AsOneSiftaOverAllTheFrames)
{
    const LargeOutputCase &test_case = GetParam();
    using Sink = LargeOutputCase::Sink;
    Folder folder;
    std::vector<Frame> all;
    for (int file = 0; file < 3; ++file) {
        std::vector<Frame> frames;
        for (int at = 0; at < test_case.frames; ++at) {
            // Text that differs from packet to packet, so that a piece out
            // of place shows.
            std::string payload = "GET /" + std::to_string(file) + "/" + std::to_string(at) + " ";
            for (std::size_t fill = 0; payload.size() < test_case.payload; ++fill) {
                payload += static_cast<char>('a' + (fill * 7 + static_cast<std::size_t>(at)) % 26);
            }
            frames.push_back(at % 5 == 4 ? udp(payload) : tcp(payload));
        }
        folder.add("part-" + std::to_string(file) + ".pcap", frames);
        all.insert(all.end(), frames.begin(), frames.end());
    }
    TemporaryFile together("together.pcap");
    write_capture_file(together.path(), capture_of(all));

    // A reader that leaves takes this much.
    constexpr std::size_t taken = 200000;
    std::vector<std::string> one = test_case.arguments;
    one.insert(one.end(), {"-I", together.path(), "GET"});
    RunRequest one_request = program_request(one);
    if (test_case.sink == Sink::reader_leaves) {
        one_request.output_limit = taken;
    }
    const RunResult expected = run(one_request);
    ASSERT_EQ("exit 0", expected.status) << expected.err;
    ASSERT_GT(expected.out.size(),
              test_case.sink == Sink::reader_leaves ? taken - 1 : 3u * 64 * 1024);

    std::vector<std::string> many = {"-j", test_case.workers};
    many.insert(many.end(), test_case.arguments.begin(), test_case.arguments.end());
    many.insert(many.end(), {"-I", folder.path(), "GET"});
    RunRequest request = program_request(many);
    request.deadline = std::chrono::milliseconds(60000);
    TemporaryFile out("out.txt");
    request.slow_reader = test_case.sink == Sink::slow_pipe;
    std::string before;
    if (test_case.sink == Sink::file) {
        request.output_path = out.path();
    } else if (test_case.sink == Sink::null) {
        request.output_path = "/dev/null";
    } else if (test_case.sink == Sink::reader_leaves) {
        request.output_limit = taken;
    } else if (test_case.sink == Sink::appended_file) {
        // Standard output opened for appending (>>), after what the file
        // held.
        before = "before\n";
        std::ofstream(out.path()) << before;
        many.insert(many.begin(), {"-c", "exec \"$0\" \"$@\" >> " + out.path(), SIFTA_BINARY});
        request.program = "/bin/sh";
        request.argv0 = "sh";
        request.arguments = many;
    }
    const RunResult result = run(request);
    EXPECT_EQ(expected.status, result.status);
    // Where a reader that leaves stops the counts depends on how far ahead
    // of it the output was.
    if (test_case.sink != Sink::reader_leaves) {
        EXPECT_EQ(expected.err, result.err);
    }
    std::string written = result.out;
    std::string wanted = expected.out;
    if (test_case.sink == Sink::file || test_case.sink == Sink::appended_file) {
        const Bytes bytes = file_bytes(out.path());
        written.assign(bytes.begin(), bytes.end());
        wanted = before + wanted;
    }
    if (test_case.sink == Sink::reader_leaves) {
        ASSERT_GE(written.size(), taken);
        written.resize(taken);
        wanted.resize(taken);
    }
    if (test_case.sink == Sink::null) {
        EXPECT_EQ("", written);
    } else {
        // Compared by size and place of the first difference, not printed
        // whole.
        EXPECT_EQ(wanted.size(), written.size());
        const auto difference =
            std::mismatch(wanted.begin(), wanted.end(), written.begin(), written.end());
        EXPECT_TRUE(difference.first == wanted.end())
            << "first difference at byte " << (difference.first - wanted.begin());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sink, ManyFilesLargeOutput,
    ::testing::Values(
        LargeOutputCase{"hex_rows_into_a_pipe", {"-q", "-x", "--stats"}, 1500, 300},
        LargeOutputCase{
            "hex_rows_into_a_slow_pipe", {"-q", "-x"}, 300, 300, LargeOutputCase::Sink::slow_pipe},
        LargeOutputCase{"hex_rows_into_a_file",
                        {"-q", "-x", "--stats"},
                        1500,
                        300,
                        LargeOutputCase::Sink::file},
        LargeOutputCase{"hex_rows_appended_to_a_file",
                        {"-q", "-x"},
                        1500,
                        300,
                        LargeOutputCase::Sink::appended_file},
        LargeOutputCase{"reader_that_leaves",
                        {"-q", "-x", "--stats"},
                        1500,
                        300,
                        LargeOutputCase::Sink::reader_leaves},
        LargeOutputCase{"stats_alone_into_dev_null",
                        {"-q", "-x", "--stats"},
                        1500,
                        300,
                        LargeOutputCase::Sink::null},
        LargeOutputCase{
            "limit_in_the_second_file", {"-q", "-x", "-n", "2345", "--stats"}, 1500, 300},
        LargeOutputCase{"limit_in_the_second_file_into_a_file",
                        {"-q", "-n", "2345", "--stats"},
                        1500,
                        300,
                        LargeOutputCase::Sink::file},
        // Each file's reports (about 20 MB) are more than a worker's share
        // of the memory ceiling (256 MiB over 16 workers): the workers ahead
        // wait for the run to write what they hold.
        LargeOutputCase{"more_than_a_share_of_the_memory",
                        {"--max-memory=256M", "-q", "-x"},
                        3300,
                        1400,
                        LargeOutputCase::Sink::pipe,
                        "16"}),
    [](const auto &param_info) { return param_info.param.name; });

// No pipe for another worker (a limit on open files): the run goes on with
// the workers it has, one here, and its output is the same; with no worker
// at all it ends with one line and 255.
TEST(ManyFilesWorkers, ThatCannotStartLeaveTheRunToTheOthers)
{
    TemporaryFile first("first.pcap");
    write_capture_file(first.path(), capture_of({tcp("hit 1"), tcp("hit 2")}));
    auto limited = [&](const std::string &files) {
        RunRequest request;
        request.program = "/usr/bin/prlimit";
        request.argv0 = "prlimit";
        request.arguments = {"--nofile=" + files, "--", SIFTA_BINARY, "-q", "-c", "-j", "4"};
        for (int copy = 0; copy < 4; ++copy) {
            request.arguments.insert(request.arguments.end(), {"-I", first.path()});
        }
        request.arguments.push_back("hit");
        return run(request);
    };
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "needs prlimit";
    }
#if SIFTA_SANITIZED
    // The sanitizers' runtime opens pipes of its own (to check memory it
    // reads), and fails in its own way without them.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    // The smallest limit that leaves room for one pipe: the one just above
    // the highest that leaves room for none (what the run holds open before
    // it depends on what it inherits).
    RunResult result;
    std::string before;
    for (int files = 4; files < 64; ++files) {
        result = limited(std::to_string(files));
        if (result.status == "exit 0") {
            break;
        }
        before = result.err;
    }
    EXPECT_EQ("pipe: Too many open files\n", before);
    const std::string counts = first.path() + ":2\n";
    expect_run(result, counts + counts + counts + counts, "", 0);
}

} // namespace
} // namespace sifta_test
