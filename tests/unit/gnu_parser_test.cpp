// The GNU parser: pattern to tree, as describe() prints it, with the
// library's own sets (after the -i table), and the texts it leaves to
// re_search.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/gnu_parser.hpp"

namespace {

using namespace sifta::match;
using namespace std::string_view_literals;

constexpr std::string_view rejected = "rejected";

std::string parsed(std::string_view text, bool ignore_case = false, const GnuSyntax &syntax = {})
{
    static const Classes classes = make_classes();
    const std::optional<ParsedPattern> result = parse_pattern(text, ignore_case, classes, syntax);
    return result ? describe(result->tree) : std::string(rejected);
}

struct Row {
    std::string_view pattern;
    std::string_view tree;
};

void check(const std::vector<Row> &rows, bool ignore_case = false, const GnuSyntax &syntax = {})
{
    for (const Row &row : rows) {
        EXPECT_EQ(parsed(row.pattern, ignore_case, syntax), row.tree)
            << (ignore_case ? "-i " : "") << '"' << row.pattern << '"';
    }
}

TEST(GnuParser, Operators)
{
    check({
        {"abc"sv, "cat(a b c)"sv},
        {""sv, "empty"sv},
        {"a|b\nc"sv, "alt(a b c)"sv}, // newline is alternation
        {"a|"sv, "alt(a empty)"sv},
        {"a*+"sv, "star(a)"sv}, // a run of operators is one
        {"a+?"sv, "star(a)"sv},
        {"a?"sv, "opt(a)"sv},
        {"a++"sv, "plus(a)"sv},
        {"*a"sv, "a"sv}, // nothing to repeat: skipped
        {"x|+y"sv, "alt(x y)"sv},
        {"^*a"sv, "cat(^ a)"sv},   // an anchor takes no repetition
        {"a$b"sv, "cat(a $ b)"sv}, // anchors anywhere
        {"(ab)*"sv, "star(group1(cat(a b)))"sv},
        {"()"sv, "group1(empty)"sv},
        {"(a)((b)\\3)\\1"sv, "cat(group1(a) group2(cat(group3(b) \\3)) \\1)"sv},
        {"\\(a\\)"sv, "cat(\\x28 a \\x29)"sv},
        {"a{2}"sv, "cat(a { 2 })"sv}, // braces are plain
        {"\\<a\\>\\b\\B\\`\\'"sv, "cat(\\< a \\> \\b \\B \\` \\')"sv},
        {"."sv, "[^\\x0a]"sv},
        {"\\w\\W"sv, "cat([0-9A-Z_a-z] [^0-9A-Z_a-z])"sv},
        {"\\s"sv, "[\\x09-\\x0d\\x20]"sv},
        {"a\\\nb"sv, "cat(a \\x0a b)"sv},
    });
}

TEST(GnuParser, BracketLists)
{
    check({
        {"[abc]"sv, "[a-c]"sv},
        {"[]a]"sv, "[\\x5da]"sv},        // "]" first is plain
        {"[^]a]"sv, "[^\\x0a\\x5da]"sv}, // and never a newline in [^...]
        {"[\\]"sv, "\\x5c"sv},           // a backslash is plain
        {"[a-]"sv, "[\\x2da]"sv},        // "-" last is plain
        {"[z-a]"sv, "fail"sv},           // an empty range matches nothing
        {"[[:digit:]x]"sv, "[0-9x]"sv},
        {"[[.-.]x]"sv, "[\\x2dx]"sv},
        {"[[.-\0.]x]"sv, "[\\x2dx]"sv}, // the name is a C string
        {"[[=a=]]"sv, "a"sv},
        {"[[.a.]-c]"sv, "[a-c]"sv}, // a one-byte collating symbol ends a range
        {"[a-\xc4]"sv, "[a-\\xc4]"sv},
        {"[[]"sv, "\\x5b"sv},
    });
}

TEST(GnuParser, IgnoreCaseReadsThroughTheTable)
{
    check(
        {
            {"Ab"sv, "cat(a b)"sv},
            {"\\A"sv, "A"sv}, // the byte after "\" is not translated
            {"[A-C]"sv, "[a-c]"sv},
            {"[@-_]"sv, "[@-_]"sv},       // the range's ends are not letters
            {"[[:upper:]]"sv, "[a-z]"sv}, // a class is built through the table
            {"[[:UPPER:]]"sv, rejected},  // but its name is not read through it
            {"[[.A.]]"sv, "a"sv},
            {"\\W"sv, "[^0-9_a-z]"sv},
            {"\xc4"sv, "\\xc4"sv},
        },
        true);
}

TEST(GnuParser, LeavesToTheLibraryWhatItDoesNotRead)
{
    const std::string deep = std::string(201, '(') + "a" + std::string(201, ')');
    const std::string long_name = "[[:" + std::string(32, 'a') + ":]]";
    check({
        {"a)"sv, rejected},
        {"(a"sv, rejected},
        {"[a"sv, rejected},
        {"[[:alpha:]"sv, rejected},
        {"[[:alpha"sv, rejected},
        {"[[:nope:]]"sv, rejected},
        {"[[.ab.]]"sv, rejected},
        {"[[:alpha:]-z]"sv, rejected},
        {"[a-[:alpha:]]"sv, rejected},
        {"a\\"sv, rejected},
        {deep, rejected},
        {long_name, rejected},
    });
    EXPECT_EQ(parsed(std::string(200, '(') + "a" + std::string(200, ')')).substr(0, 7), "group1(");
}

TEST(GnuParser, SyntaxOptions)
{
    GnuSyntax bytes;
    bytes.dot_newline = true;
    bytes.hat_lists_not_newline = false;
    check({{"."sv, "[^]"sv}, {"[^a]"sv, "[^a]"sv}}, false, bytes);
    // --bytes: a newline is a plain byte; the \xHH escapes are rewritten
    // before the parser sees the text.
    check({{"a\nb"sv, "cat(a \\x0a b)"sv}, {"[^a]"sv, "[^a]"sv}}, false, byte_syntax(false));
    EXPECT_EQ(parsed("\\x41"), "cat(x 4 1)");
}

// Intervals become copies: n of them, then m - n optional ones, or a star
// without m; a "{" with nothing to repeat is skipped like "*".
TEST(GnuParser, Intervals)
{
    GnuSyntax extended;
    extended.intervals = true;
    check(
        {
            {"a{2}"sv, "cat(a a)"sv},
            {"a{2,}"sv, "cat(a a star(a))"sv},
            {"a{,2}"sv, "cat(opt(a) opt(a))"sv},
            {"a{1,3}"sv, "cat(a opt(a) opt(a))"sv},
            {"a{,}"sv, "star(a)"sv},
            {"a{1}"sv, "a"sv},
            {"xa{0}y"sv, "cat(x empty y)"sv},
            {"a{1\\,2}"sv, "cat(a opt(a))"sv}, // an escaped comma counts, as in the library
            {"(ab){2}"sv, "cat(group1(cat(a b)) group1(cat(a b)))"sv},
            {"a{2}{2}"sv, "cat(cat(a a) cat(a a))"sv},
            {"a{2}*"sv, "star(cat(a a))"sv},
            {"a*{2}"sv, "cat(star(a) star(a))"sv},
            {"{2}a"sv, "cat(2 } a)"sv},
            {"^{2}"sv, "cat(^ 2 })"sv},
            {"a\\{2}"sv, "cat(a { 2 })"sv},
            {"a}"sv, "cat(a })"sv},
            {"a{300}"sv, rejected},             // larger than the parser expands
            {"(a{9}){9}{9}{9}{9}"sv, rejected}, // so is a tree that grows too large
            {"a{2,1}"sv, rejected},
            {"a{x}"sv, rejected},
            {"a{1"sv, rejected},
            {"a{}"sv, rejected},
        },
        false, extended);
}

TEST(GnuParser, CountsGroups)
{
    static const Classes classes = make_classes();
    EXPECT_EQ(parse_pattern("(a)(b(c))|()", false, classes)->groups, 4);
    EXPECT_EQ(parse_pattern("a", false, classes)->groups, 0);
}

} // namespace
