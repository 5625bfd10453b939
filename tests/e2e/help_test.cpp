// --help and the man page: the long help begins with the usage line and
// names every option; the man page documents every option the help lists.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "file.hpp"
#include "support/run.hpp"

namespace sifta_test {
namespace {

const std::string usage =
    "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";

RunResult help()
{
    return run(program_request({"--help"}));
}

TEST(LongHelp, StartsWithTheUsageLineAndEndsWithStatus0)
{
    const RunResult result = help();
    EXPECT_EQ(exit_status_text(0), result.status);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(usage, result.out.substr(0, usage.size()));
}

// The options of the usage line: each letter of a group ("<-hV...>"), and
// the letter of each option shown with its argument ("<-n num>").
std::set<std::string> usage_options()
{
    std::set<std::string> options;
    for (std::size_t at = usage.find("<-"); at != std::string::npos; at = usage.find("<-", at)) {
        const std::size_t end = usage.find_first_of("> ", at);
        const std::string letters = usage.substr(at + 2, end - at - 2);
        for (char letter : usage[end] == ' ' ? letters.substr(0, 1) : letters) {
            options.insert(std::string("-") + letter);
        }
        at = end;
    }
    return options;
}

// Every option of the usage line, and those it leaves out: the other
// letters and the long names.
TEST(LongHelp, ListsEveryOption)
{
    std::set<std::string> wanted = usage_options();
    ASSERT_EQ(12u, wanted.size());
    wanted.insert({"-I",
                   "-O",
                   "-Z",
                   "-B",
                   "-E",
                   "-t",
                   "-a",
                   "-c",
                   "-U",
                   "-j",
                   "--help",
                   "--version",
                   "--ignore-case",
                   "--word-regexp",
                   "--invert-match",
                   "--after-context",
                   "--before-context",
                   "--max-count",
                   "--line-buffered",
                   "--quiet",
                   "--hex",
                   "--empty",
                   "--interface",
                   "--read-file",
                   "--write-file",
                   "--relinquish-privileges",
                   "--extended",
                   "--bytes",
                   "--time-format",
                   "--color",
                   "--all-traffic",
                   "--count",
                   "--json",
                   "--grep-status",
                   "--stats",
                   "--packet-buffered",
                   "--stream",
                   "--stream-max",
                   "--stream-out-of-order",
                   "--stream-idle",
                   "--stream-window",
                   "--buffer-size",
                   "-C",
                   "--context",
                   "-D",
                   "--list-interfaces",
                   "--no-config",
                   "--shell-completion",
                   "--jobs"});
    const std::string text = help().out;
    const std::set<std::string> listed = listed_options(text);
    for (const std::string &option : wanted) {
        EXPECT_TRUE(listed.count(option) == 1) << option << " is not listed in:\n" << text;
    }
}

// The arguments of a roff request line: words, or text in double quotes.
std::vector<std::string> request_arguments(const std::string &line)
{
    std::vector<std::string> arguments;
    std::size_t at = line.find_first_of(" \t");
    while (at != std::string::npos && at < line.size()) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) {
            break;
        }
        std::size_t end;
        if (line[at] == '"') {
            end = line.find('"', at + 1);
            arguments.push_back(line.substr(at + 1, end == std::string::npos ? end : end - at - 1));
            at = end == std::string::npos ? end : end + 1;
        } else {
            end = line.find_first_of(" \t", at);
            arguments.push_back(line.substr(at, end == std::string::npos ? end : end - at));
            at = end;
        }
    }
    return arguments;
}

// What the man page sets in bold, as a whole argument, in the tag of an
// item (the line after .TP): every argument of .B, the first, third, ...
// of .BR and .BI (they alternate with roman and italic), with roff's
// escaped dashes as plain ones. An option named in passing or inside an
// example does not count: each one needs an item of its own.
std::set<std::string> man_page_item_tags()
{
    std::ifstream page(SIFTA_MAN_PAGE);
    std::set<std::string> words;
    bool after_item = false;
    for (std::string line; std::getline(page, line);) {
        const bool tag = after_item;
        after_item = line == ".TP";
        const bool all_bold = line.rfind(".B ", 0) == 0;
        if (!tag || (!all_bold && line.rfind(".BR ", 0) != 0 && line.rfind(".BI ", 0) != 0)) {
            continue;
        }
        const std::vector<std::string> arguments = request_arguments(line);
        for (std::size_t at = 0; at < arguments.size(); at += all_bold ? 1 : 2) {
            std::string plain = arguments[at];
            for (std::size_t dash = plain.find("\\-"); dash != std::string::npos;
                 dash = plain.find("\\-", dash)) {
                plain.erase(dash, 1);
            }
            words.insert(plain);
        }
    }
    return words;
}

TEST(ManPage, DocumentsEveryOptionTheHelpLists)
{
    const std::set<std::string> listed = listed_options(help().out);
    ASSERT_FALSE(listed.empty());
    const std::set<std::string> documented = man_page_item_tags();
    ASSERT_FALSE(documented.empty()) << "cannot read " << SIFTA_MAN_PAGE;
    for (const std::string &option : listed) {
        EXPECT_TRUE(documented.count(option) == 1)
            << option << " is listed by --help but has no item in " << SIFTA_MAN_PAGE;
    }
}

// The defaults --help gives (from the option table's targets, "(N)" at the
// end of a line) are the ones the man page gives in the option's item.
TEST(ManPage, GivesTheDefaultsTheHelpGives)
{
    std::ifstream page_file(SIFTA_MAN_PAGE);
    std::stringstream page_text;
    page_text << page_file.rdbuf();
    const std::string page = page_text.str();
    ASSERT_FALSE(page.empty()) << "cannot read " << SIFTA_MAN_PAGE;
    std::istringstream lines(help().out);
    std::size_t defaults = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t open = line.rfind(" (");
        if (line.empty() || line.back() != ')' || open == std::string::npos) {
            continue;
        }
        const std::string value = line.substr(open + 2, line.size() - open - 3);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::size_t name_at = line.find("--");
        ASSERT_NE(name_at, std::string::npos) << line;
        const std::size_t name_end = line.find_first_of("=[ ", name_at);
        std::string name = line.substr(name_at, name_end - name_at);
        // In the page: the item's tag, with roff's escaped dashes.
        std::string tag;
        for (char c : name) {
            tag += c == '-' ? std::string("\\-") : std::string(1, c);
        }
        const std::size_t item = page.find(".TP\n.BI " + tag + " ");
        ASSERT_NE(item, std::string::npos) << name << " has no item in the man page";
        const std::size_t next = page.find(".TP", item + 3);
        const std::string text = page.substr(item, next - item);
        EXPECT_NE(text.find(value), std::string::npos)
            << "the man page's " << name << " does not give the default " << value;
        ++defaults;
    }
    EXPECT_GE(defaults, 5u);
}

// The page formats without a warning, through groff's strictest checks and
// through man as a reader's man runs it.
TEST(ManPage, FormatsWithoutAWarning)
{
    const std::vector<std::vector<std::string>> formatters = {
        {"/usr/bin/groff", "-ww", "-man", "-z", SIFTA_MAN_PAGE},
        {"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", SIFTA_MAN_PAGE},
    };
    for (const std::vector<std::string> &command : formatters) {
        if (access(command[0].c_str(), X_OK) != 0) {
            GTEST_SKIP() << command[0] << " is not installed";
        }
        RunRequest request;
        request.program = command[0];
        request.argv0 = command[0];
        request.arguments.assign(command.begin() + 1, command.end());
        request.environment = {"MANWIDTH=80", "MAN_KEEP_FORMATTING=0"};
        const RunResult result = run(request);
        EXPECT_EQ(exit_status_text(0), result.status) << command[0];
        EXPECT_EQ("", result.err) << command[0];
    }
}

// The sections a reader of grep(1) and tcpdump(8) looks for, in their
// order; the page's own sections (patterns, output, signals) stand between
// the options and the exit status.
TEST(ManPage, SectionsComeInTheOrderReadersExpect)
{
    const std::vector<std::string> standard = {
        "NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
        "ENVIRONMENT", "FILES",    "EXAMPLES",    "BUGS",    "SEE ALSO"};
    std::ifstream page(SIFTA_MAN_PAGE);
    std::vector<std::string> sections;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            std::string name = line.substr(4);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            sections.push_back(name);
        }
    }
    std::vector<std::string> found;
    std::size_t options_at = sections.size();
    std::size_t exit_status_at = sections.size();
    for (std::size_t at = 0; at < sections.size(); ++at) {
        if (std::find(standard.begin(), standard.end(), sections[at]) != standard.end()) {
            found.push_back(sections[at]);
            options_at = sections[at] == "OPTIONS" ? at : options_at;
            exit_status_at = sections[at] == "EXIT STATUS" ? at : exit_status_at;
        }
    }
    EXPECT_EQ(standard, found);
    for (std::size_t at = 0; at < sections.size(); ++at) {
        if (std::find(standard.begin(), standard.end(), sections[at]) == standard.end()) {
            EXPECT_TRUE(at > options_at && at < exit_status_at)
                << sections[at] << " stands outside OPTIONS .. EXIT STATUS";
        }
    }
}

// The help parser on a text with a known answer, so that a test that
// finds every option is not one that found nothing to check.
TEST(LongHelp, ParserFindsTheOptionNames)
{
    EXPECT_EQ((std::set<std::string>{"-V", "--version", "-n", "--max-count", "-q", "--color"}),
              listed_options("usage: sifta <-h>\n\n  -V, --version   print\n"
                             "  -n, --max-count=num  end\n  -q              quiet\n"
                             "      --color[=when]  colour\nExit status: 0 -- see\n"));
}

} // namespace
} // namespace sifta_test
