// Names, patterns, filter words and option words that would act on a
// terminal (set its title, clear it, forge a line of output) reach it with
// those bytes as \xHH: the input banner of one file and of a folder read by
// workers, the pattern and filter banners, and every error line that quotes
// a word of the command line.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"

namespace sifta_test {
namespace {

// A file name that sets the terminal's title, clears the screen, starts a
// CSI with the one-byte C1 form, and breaks the line.
const std::string hostile = "cap\x1b]0;owned\a\x1b[2J\x9b"
                            "1m\nx.pcap";
const std::string hostile_shown = "cap\\x1b]0;owned\\x07\\x1b[2J\\x9b1m\\x0ax.pcap";

struct HostileCase {
    std::string name;
    // "{dir}" stands for a folder holding the file named `hostile` and
    // "z.pcap", each with one UDP packet "hit".
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    int status = 0;
};

void PrintTo(const HostileCase &value, std::ostream *os)
{
    *os << value.name;
}

const std::string usage =
    "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";

std::vector<HostileCase> hostile_cases()
{
    const std::string hit = "#" + std::string(udp_line) + row("hit");
    return {
        {"input_banner_of_one_file",
         {"-I", "{dir}/" + hostile, "hit"},
         "input: {dir}/" + hostile_shown + "\nmatch: hit\n" + hit},
        {"input_banners_of_a_folder_read_by_workers",
         {"-j", "2", "-I", "{dir}", "hit"},
         "input: {dir}/" + hostile_shown + "\nmatch: hit\n" + hit + "input: {dir}/z.pcap\n" + hit},
        {"name_in_front_of_each_header_line",
         {"-q", "-H", "-I", "{dir}/" + hostile, "hit"},
         "\n{dir}/" + hostile_shown + ":U 10.0.0.1:514 -> 10.0.0.2:53\n" + row("hit")},
        {"pattern_banner",
         {"-I", "{dir}/z.pcap", "\x1b=2J\nx\xff"},
         "input: {dir}/z.pcap\nmatch: \\x1b=2J\\x0ax\\xff\n#"},
        {"inverted_pattern_banner",
         {"-I", "{dir}/z.pcap", "-v", "\x1b]0;t\a"},
         "input: {dir}/z.pcap\ndon't match: \\x1b]0;t\\x07\n" + hit},
        {"filter_banner",
         {"-I", "{dir}/z.pcap", "hit", "udp\nor\ttcp"},
         "input: {dir}/z.pcap\nfilter: ip and ( udp\\x0aor\\x09tcp )\nmatch: hit\n" + hit},
        {"missing_input",
         {"-I", "{dir}/no" + hostile, "hit"},
         "",
         "sifta: {dir}/no" + hostile_shown + ": No such file or directory\n",
         255},
        {"output_file_onto_the_input",
         {"-I", "{dir}/" + hostile, "-O", "{dir}/" + hostile, "hit"},
         "input: {dir}/" + hostile_shown + "\nmatch: hit\n",
         "sifta: {dir}/" + hostile_shown + ": is the -I file; -O would overwrite it\n",
         255},
        {"output_file_that_cannot_be_made",
         {"-I", "{dir}/z.pcap", "-O", "{dir}/" + hostile + "/out", "hit"},
         "input: {dir}/z.pcap\nmatch: hit\n",
         "pcap dump: {dir}/" + hostile_shown + "/out: Not a directory\n",
         255},
        {"user_of_z",
         {"-Z", "u\x1b[2J\nv", "-I", "{dir}/z.pcap", "hit"},
         "input: {dir}/z.pcap\nmatch: hit\n",
         "-Z u\\x1b[2J\\x0av: no such user\n",
         255},
        {"word_of_an_option",
         {"--time-format=\x1b[2J", "-I", "{dir}/z.pcap", "hit"},
         usage,
         "sifta: --time-format: '\\x1b[2J' is not one of: date, epoch, delta, relative\n",
         255},
        {"unknown_long_option",
         {"--\x1b[2J\n", "hit"},
         usage,
         "sifta: unrecognized option '--\\x1b[2J\\x0a'\n",
         255},
        {"unknown_option_letter",
         {"-\x9b", "hit"},
         usage,
         "sifta: invalid option -- '\\x9b'\n",
         255},
    };
}

std::string with_dir(std::string text, const std::string &dir)
{
    for (std::size_t at = text.find("{dir}"); at != std::string::npos;
         at = text.find("{dir}", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

class HostileNames : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileNames, ReachTheTerminalEscaped)
{
    const HostileCase &test_case = GetParam();
    const std::string dir = temporary_path("hostile");
    std::filesystem::create_directory(dir);
    const CaptureFile file = capture_of({udp("hit")});
    write_capture_file(dir + "/" + hostile, file);
    write_capture_file(dir + "/z.pcap", file);
    std::vector<std::string> arguments;
    for (const std::string &word : test_case.arguments) {
        arguments.push_back(with_dir(word, dir));
    }
    const RunResult result = run(program_request(arguments));
    std::filesystem::remove_all(dir);
    expect_run(result, with_dir(test_case.out, dir), with_dir(test_case.err, dir),
               test_case.status);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileNames, ::testing::ValuesIn(hostile_cases()),
                         [](const auto &param_info) { return param_info.param.name; });

} // namespace
} // namespace sifta_test
