// The command line: usage and version exits, the option parser's
// conventions (grouped letters, an argument in the same word or the next,
// "--", no reordering), and the conversions of the -n and -A numbers,
// shown through what a capture then prints.
#include "cases.hpp"

namespace sifta_test {

namespace {

const std::string usage =
    "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";
const std::string version = "sifta: $Revision: 1.37 $\n";

std::string shown(std::string_view payload)
{
    return std::string(tcp_line) + row(payload);
}

} // namespace

std::vector<Case> command_line_cases()
{
    const std::vector<Frame> a_b = {tcp("a"), tcp("b")};
    const std::vector<Frame> a_b_c = {tcp("a"), tcp("b"), tcp("c")};
    const std::string both_shown = "{banner}#" + shown("a") + "#" + shown("b") + "{end}";
    const std::string first_shown = "{banner}#" + shown("a") + "#exit\n";
    return {
        {.name = "help", .arguments = {"-h"}, .out = usage},
        {.name = "version", .arguments = {"-V"}, .out = version},
        // --version names the libraries too; -V keeps its one line.
        {.name = "long_version", .arguments = {"--version"}, .out = library_versions()},
        // The first of -h and -V ends the process; nothing after it counts.
        {.name = "version_before_help", .arguments = {"-V", "-h"}, .out = version},
        {.name = "help_before_version", .arguments = {"-h", "-V"}, .out = usage},
        {.name = "help_in_a_group", .arguments = {"-qxh"}, .out = usage},
        {.name = "unknown_letter_before_version",
         .arguments = {"-x", "-k", "-V"},
         .out = usage,
         .err = "sifta: invalid option -- 'k'\n",
         .status = 255},
        {.name = "limit_without_its_number",
         .arguments = {"-n"},
         .out = usage,
         .err = "sifta: option requires an argument -- 'n'\n",
         .status = 255},
        {.name = "after_count_without_its_number",
         .arguments = {"-q", "-A"},
         .out = usage,
         .err = "sifta: option requires an argument -- 'A'\n",
         .status = 255},
        {.name = "version_letter_is_case_sensitive",
         .arguments = {"-v", "-q", "x"},
         .frames = {tcp("x"), tcp("y")},
         .out = shown("y") + "{end}"},

        // -n: the run ends at the match that passes the limit, after its
        // mark and before its report.
        {.name = "limit_in_the_next_word",
         .arguments = {"-n", "1"},
         .frames = a_b,
         .out = first_shown},
        {.name = "limit_in_the_same_word", .arguments = {"-n1"}, .frames = a_b, .out = first_shown},
        {.name = "limit_in_a_group",
         .arguments = {"-qn1", "foo"},
         .frames = {tcp("foo1"), tcp("bar"), tcp("foo2")},
         .out = shown("foo1") + "exit\n"},
        {.name = "limit_two",
         .arguments = {"-n", "2"},
         .frames = {tcp("a"), tcp("b"), tcp("c"), tcp("d")},
         .out = "{banner}#" + shown("a") + "#" + shown("b") + "#exit\n"},
        {.name = "limit_zero_is_none", .arguments = {"-n", "0"}, .frames = a_b, .out = both_shown},
        {.name = "limit_not_a_number_is_none",
         .arguments = {"-n", "abc"},
         .frames = a_b,
         .out = both_shown},
        {.name = "limit_empty_is_none", .arguments = {"-n", ""}, .frames = a_b, .out = both_shown},
        {.name = "limit_with_blanks_and_a_tail",
         .arguments = {"-n", " 2x"},
         .frames = a_b_c,
         .out = "{banner}#" + shown("a") + "#" + shown("b") + "#exit\n"},
        // An argument is the next word whatever it begins with.
        {.name = "limit_negative_ends_at_the_first_match",
         .arguments = {"-n", "-1"},
         .frames = a_b,
         .out = "{banner}#exit\n"},
        {.name = "later_limit_replaces_earlier",
         .arguments = {"-n", "5", "-n", "1"},
         .frames = a_b,
         .out = first_shown},
        {.name = "limit_beyond_32_bits_is_clamped",
         .arguments = {"-n", "99999999999"},
         .frames = a_b,
         .out = both_shown},

        // Words after the options: the pattern, then the filter words.
        {.name = "double_dash_ends_the_options",
         .arguments = {"--", "-i"},
         .frames = {tcp("x -i y"), tcp("x")},
         .out = "{banner}match: -i\n#" + shown("x -i y") + "#{end}"},
        // Scanning stops at the pattern: "-i" after it is a filter word,
        // which does not compile, alone or behind the pattern word.
        {.name = "option_after_the_pattern_is_a_filter_word",
         .arguments = {"foo", "-i"},
         .out = "{banner}",
         .err = "pcap compile: can't parse filter expression: syntax error (filter: -i)\n",
         .status = 255},
        {.name = "empty_pattern_matches_every_payload",
         .arguments = {""},
         .frames = {tcp("a"), tcp(""), tcp("b")},
         .out = "{banner}#" + shown("a") + "##" + shown("b") + "{end}"},
        {.name = "repeated_invert_is_invert",
         .arguments = {"-v", "-v", "a"},
         .frames = a_b,
         .out = "{banner}don't match: a\n##" + shown("b") + "{end}"},

        // -A: the number plus one packets from a match on, in 32-bit
        // arithmetic; 0 and below -1 say more than they seem to.
        {.name = "after_one_in_the_same_word",
         .arguments = {"-A1", "a"},
         .frames = {tcp("a"), tcp("b"), tcp("c")},
         .out = "{banner}match: a\n#" + shown("a") + "#" + shown("b") + "#{end}"},
        {.name = "after_zero_shows_the_match_alone",
         .arguments = {"-A", "0", "a"},
         .frames = a_b_c,
         .out = "{banner}match: a\n#" + shown("a") + "##{end}"},
        {.name = "after_minus_one_is_no_after_context",
         .arguments = {"-A", "-1", "a"},
         .frames = a_b_c,
         .out = "{banner}match: a\n#" + shown("a") + "##{end}"},
        // -A -3: the after-count is -2, so the countdown never reaches 0.
        {.name = "after_minus_three_shows_everything_after_a_match",
         .arguments = {"-A", "-3", "b"},
         .frames = {tcp("a"), tcp("b"), tcp("c"), tcp("d")},
         .out =
             "{banner}match: b\n##" + shown("b") + "#" + shown("c") + "#" + shown("d") + "{end}"},
        // Clamped to 2147483647, plus one wraps to -2147483648.
        {.name = "after_beyond_32_bits_wraps",
         .arguments = {"-A", "99999999999", "b"},
         .frames = {tcp("a"), tcp("b"), tcp("c"), tcp("d")},
         .out =
             "{banner}match: b\n##" + shown("b") + "#" + shown("c") + "#" + shown("d") + "{end}"},
    };
}

} // namespace sifta_test
