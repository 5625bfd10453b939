// Settings a user gives once: -C for both contexts, and --version with the
// libraries sifta runs on.
#include <sstream>
#include <string>
#include <vector>

#include <gnu/libc-version.h>
#include <pcap/pcap.h>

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
    EXPECT_EQ(SIFTA_WITH_FAST_MATCH != 0, result.out.find("\nHyperscan ") != std::string::npos);
    const RunResult short_form = run(program_request({"-V"}));
    EXPECT_EQ("sifta: $Revision: 1.37 $\n", short_form.out);
}

} // namespace
} // namespace sifta_test
