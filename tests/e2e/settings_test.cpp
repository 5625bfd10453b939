// Settings a user gives once: -C for both contexts, and --version with the
// libraries sifta runs on.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gnu/libc-version.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file.hpp"
#include "live.hpp"
#include "support/run.hpp"

namespace sifta_test {
namespace {

// -C NUM is -A NUM -B NUM, and an -A or -B of its own wins whatever the
// order, as in grep.
struct Context {
    std::string name;
    std::vector<std::string> context;
    std::vector<std::string> same_as;
};

void PrintTo(const Context &context, std::ostream *os)
{
    *os << context.name;
}

class ContextOption : public ::testing::TestWithParam<Context> {};

const std::vector<Frame> around_a_match = {tcp("a"), tcp("b"), tcp("c"), tcp("HIT"),
                                           tcp("d"), tcp("e"), tcp("f")};

TEST_P(ContextOption, IsBothContexts)
{
    TemporaryFile input("context.pcap");
    write_capture_file(input.path(), capture_of(around_a_match));
    std::vector<std::string> context = GetParam().context;
    std::vector<std::string> same_as = GetParam().same_as;
    context.push_back("HIT");
    same_as.push_back("HIT");
    const RunResult with_context = run_on_file(input.path(), context);
    const RunResult with_both = run_on_file(input.path(), same_as);
    EXPECT_EQ(exit_status_text(0), with_context.status);
    EXPECT_EQ("", with_context.err);
    EXPECT_EQ(with_both.out, with_context.out);
}

INSTANTIATE_TEST_SUITE_P(
    Order, ContextOption,
    ::testing::Values(
        Context{"letter", {"-C", "1"}, {"-A", "1", "-B", "1"}},
        Context{"long_name", {"--context=2"}, {"-B", "2", "-A", "2"}},
        Context{"after_of_its_own_before", {"-A", "0", "-C", "2"}, {"-A", "0", "-B", "2"}},
        Context{"before_of_its_own_after", {"-C", "2", "-B", "1"}, {"-A", "2", "-B", "1"}},
        Context{"later_context_wins", {"-C", "3", "-C", "1"}, {"-A", "1", "-B", "1"}},
        Context{"zero", {"-C", "0"}, {"-A", "0", "-B", "0"}}),
    [](const ::testing::TestParamInfo<Context> &context) { return context.param.name; });

TEST(ContextOption, ShowsThePacketsOnBothSides)
{
    TemporaryFile input("context.pcap");
    write_capture_file(input.path(), capture_of(around_a_match));
    expect_run(run_on_file(input.path(), {"-q", "-C", "1", "HIT"}),
               std::string(tcp_line) + row("c") + std::string(tcp_line) + row("HIT") +
                   std::string(tcp_line) + row("d"),
               "", 0);
}

// --version: sifta's version, then one line per library, each as the
// library itself says it; -V keeps its one line.
TEST(Version, NamesTheLibraries)
{
    const RunResult result = run(program_request({"--version"}));
    expect_run(result, library_versions(), "", 0);
    EXPECT_EQ(std::string("sifta ") + SIFTA_VERSION + "\n" + pcap_lib_version() + "\n",
              result.out.substr(0, result.out.find('\n', result.out.find('\n') + 1) + 1));
    EXPECT_NE(std::string::npos, result.out.find(std::string("\nglibc ") + gnu_get_libc_version()));
    for (const char *library :
         {"\nzlib ", "\nzstd ", "\nlz4 ", "\nliblzma ", "\nbzip2 ", "\nOpenSSL "}) {
        EXPECT_NE(std::string::npos, result.out.find(library)) << library;
    }
    EXPECT_EQ(SIFTA_WITH_FAST_MATCH != 0, result.out.find("\nHyperscan ") != std::string::npos);
    const RunResult short_form = run(program_request({"-V"}));
    EXPECT_EQ("sifta: $Revision: 1.37 $\n", short_form.out);
}

// SIFTA_CONFIG_PATH: default options, one a line, before the command
// line's own words.
struct ConfigCase {
    std::string name;
    std::string file; // the config file's text
    std::vector<std::string> arguments;
    std::string out;    // after the input banner, unless -q
    std::string banner; // "yes" when the input banner opens the output
};

void PrintTo(const ConfigCase &config, std::ostream *os)
{
    *os << config.name;
}

class ConfigFile : public ::testing::TestWithParam<ConfigCase> {};

const std::vector<Frame> requests = {tcp("GET /a"), tcp("get /b"), tcp("POST /c")};

TEST_P(ConfigFile, GivesDefaultOptions)
{
    const ConfigCase &config = GetParam();
    TemporaryFile input("config.pcap");
    write_capture_file(input.path(), capture_of(requests));
    TemporaryFile options("siftarc");
    std::ofstream(options.path()) << config.file;
    const RunResult result =
        run_on_file(input.path(), config.arguments, {"SIFTA_CONFIG_PATH=" + options.path()});
    expect_run(result, (config.banner.empty() ? "" : input_banner(input.path())) + config.out, "",
               0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigFile,
    ::testing::Values(
        ConfigCase{"options_comments_and_blank_lines",
                   "# grep's habits\n\n  -q  \n\t-i\r\n# -v\n--count\n",
                   {"get"},
                   "2\n"},
        ConfigCase{"grouped_letters_and_values_in_the_same_word", "-qc\n-n1\n", {"/"}, "1\n"},
        ConfigCase{"the_command_line_comes_after", "-q\n-c\n-n1\n", {"-n", "2", "/"}, "2\n"},
        ConfigCase{"a_long_option_with_its_value", "--max-count=1\n-q\n", {"-c", "/"}, "1\n"},
        ConfigCase{"an_empty_file", "", {"-q", "-c", "GET"}, "1\n"},
        ConfigCase{"no_config_on_the_command_line",
                   "-c\n-i\n",
                   {"--no-config", "-q", "GET"},
                   std::string(tcp_line) + row("GET /a")},
        ConfigCase{"no_config_after_other_options",
                   "-c\n",
                   {"-q", "--no-config", "GET"},
                   std::string(tcp_line) + row("GET /a")},
        // Without -q the banners come as usual.
        ConfigCase{"banners_stay",
                   "-i\n",
                   {"-n", "1", "get"},
                   "match: get\n#" + std::string(tcp_line) + row("GET /a") + "#exit\n",
                   "yes"}),
    [](const ::testing::TestParamInfo<ConfigCase> &config) { return config.param.name; });

TEST(ConfigFile, NoFileWhenTheVariableIsEmpty)
{
    TemporaryFile input("config.pcap");
    write_capture_file(input.path(), capture_of(requests));
    expect_run(run_on_file(input.path(), {"-q", "-c", "GET"}, {"SIFTA_CONFIG_PATH="}), "1\n", "",
               0);
}

// A file that cannot be read, or a line that is no option: one line naming
// the file and the line, status 255, before anything else.
struct ConfigFault {
    std::string name;
    std::string file; // the text, or "" for no file at all
    std::string err;  // with {path} for the file's path
};

void PrintTo(const ConfigFault &fault, std::ostream *os)
{
    *os << fault.name;
}

class ConfigFileFault : public ::testing::TestWithParam<ConfigFault> {};

TEST_P(ConfigFileFault, IsOneLineNamingTheFileAndLine)
{
    const ConfigFault &fault = GetParam();
    TemporaryFile options("siftarc");
    if (!fault.file.empty()) {
        std::ofstream(options.path()) << fault.file;
    }
    std::string err = fault.err;
    err.replace(err.find("{path}"), 6, options.path());
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-I", "-", "GET"},
          std::vector<std::string>{"--grep-status", "x"}}) {
        RunRequest request = program_request(arguments);
        request.environment = {"SIFTA_CONFIG_PATH=" + options.path()};
        expect_run(run(request), "", err, 255);
        // --no-config reads no file, so none of it matters.
        request.arguments.insert(request.arguments.begin(), "--no-config");
        request.arguments.insert(request.arguments.begin(), "-V");
        expect_run(run(request), "sifta: $Revision: 1.37 $\n", "", 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ConfigFileFault,
    ::testing::Values(
        ConfigFault{"no_such_file", "", "sifta: config file {path}: No such file or directory\n"},
        ConfigFault{"a_word_that_is_no_option", "-q\n# the pattern\nGET\n",
                    "sifta: config file {path}, line 3: 'GET' is not an option (one option a "
                    "line, its value in the same line)\n"},
        ConfigFault{"an_unknown_long_option", "--colour=always\n",
                    "sifta: config file {path}, line 1: '--colour=always' is not an option of "
                    "sifta\n"},
        ConfigFault{"an_unknown_letter", "\n-qk\n",
                    "sifta: config file {path}, line 2: '-qk' is not an option of sifta\n"},
        ConfigFault{"a_value_on_the_next_line", "-n\n5\n",
                    "sifta: config file {path}, line 1: '-n' lacks its value (write it in the "
                    "same line: -n5, --max-count=5)\n"},
        ConfigFault{"a_long_value_on_the_next_line", "--max-count\n",
                    "sifta: config file {path}, line 1: '--max-count' lacks its value (write it "
                    "in the same line: -n5, --max-count=5)\n"},
        ConfigFault{"the_end_of_the_options", "--\n",
                    "sifta: config file {path}, line 1: '--' is not an option (one option a "
                    "line, its value in the same line)\n"},
        ConfigFault{"a_control_byte_is_shown_escaped", "--\x1b[31m\n",
                    "sifta: config file {path}, line 1: '--\\x1b[31m' is not an option of "
                    "sifta\n"}),
    [](const ::testing::TestParamInfo<ConfigFault> &fault) { return fault.param.name; });

TEST(ConfigFile, AFolderCannotBeRead)
{
    const std::string folder = temporary_path("siftarc.d");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    RunRequest request = program_request({"-I", "-", "GET"});
    request.environment = {"SIFTA_CONFIG_PATH=" + folder};
    expect_run(run(request), "", "sifta: config file " + folder + ": Is a directory\n", 255);
    rmdir(folder.c_str());
}

} // namespace
} // namespace sifta_test
