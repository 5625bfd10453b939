// Lowering: the parsed tree into payload bytes, without groups and
// back-references, and whether the result is exact or a superset; then the
// empty-match predicates the decision reads.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/lowering.hpp"

namespace {

using namespace sifta::match;
using namespace std::string_view_literals;

struct Result {
    std::string tree;
    bool exact = false;
};

Result lowered(std::string_view text, bool ignore_case, bool drop_anchors = false)
{
    static const Classes classes = make_classes();
    const std::optional<ParsedPattern> parsed = parse_pattern(text, ignore_case, classes);
    if (!parsed) {
        return {"rejected", false};
    }
    const Lowered result = lower(*parsed, ignore_case, drop_anchors);
    return {describe(result.tree), result.exact};
}

struct Row {
    std::string_view pattern;
    bool ignore_case;
    std::string_view tree;
    bool exact;
};

constexpr bool icase = true;
constexpr bool exact = true;
constexpr bool superset = false;

TEST(Lowering, TreesAndExactness)
{
    const std::vector<Row> rows = {
        {"ab"sv, false, "cat(a b)"sv, exact},
        // -i: each set holds the payload bytes whose folded value is in the
        // library's set. [@-_] holds the capitals, yet a payload capital is
        // looked up as its small letter, which is not in it.
        {"aB"sv, icase, "cat([Aa] [Bb])"sv, exact},
        {"[@-_]"sv, icase, "[@\\x5b-_]"sv, exact},
        {"[[:upper:]]"sv, icase, "[A-Za-z]"sv, exact},
        {"\\A"sv, icase, "fail"sv, exact}, // the unfolded "A" is no folded payload byte
        {"\xc4"sv, icase, "\\xc4"sv, exact},
        // Groups go; a reference to a group every match passes, which matches
        // one string (up to case), is that string again.
        {"(ab)\\1"sv, false, "cat(a b a b)"sv, exact},
        {"(ab)\\1"sv, icase, "cat([Aa] [Bb] [Aa] [Bb])"sv, exact},
        {"(^)b\\1"sv, false, "cat(^ b)"sv, exact},
        {"(\\bx)\\1"sv, false, "cat(\\b x x)"sv, exact},
        {"((a)b)+\\2"sv, false, "cat(plus(cat(a b)) a)"sv, exact},
        // Other references are a copy of the group's sub-pattern: a superset.
        {"(a|b)\\1"sv, false, "cat([ab] [ab])"sv, superset},
        {"(a)*b\\1"sv, false, "cat(star(a) b a)"sv, superset},
        {"(a)|b\\1"sv, false, "alt(a cat(b a))"sv, superset},
        {"(a\\1)"sv, false, "cat(a star([^]))"sv, superset}, // the group is not closed yet
        // \< and \> hold where \b holds.
        {"\\<a\\>"sv, false, "cat(\\b a \\b)"sv, superset},
        // Simplification on the way.
        {"a^b"sv, false, "fail"sv, exact},
        {"a[\n]^b"sv, false, "cat(a \\x0a b)"sv, exact},
        {"[z-a]|q"sv, false, "q"sv, exact},
        {"(a|b|cd)"sv, false, "alt([ab] cat(c d))"sv, exact},
        {"x*+?"sv, false, "star(x)"sv, exact},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((row.ignore_case ? "-i \"" : "\"") + std::string(row.pattern) + "\"");
        const Result result = lowered(row.pattern, row.ignore_case);
        EXPECT_EQ(result.tree, row.tree);
        EXPECT_EQ(result.exact, row.exact);
    }
}

TEST(Lowering, DroppingAnchorsGivesASuperset)
{
    const Result dropped = lowered("^a\\bb$", false, true);
    EXPECT_EQ(dropped.tree, "cat(a b)");
    EXPECT_FALSE(dropped.exact);
    const Result none = lowered("ab", false, true);
    EXPECT_EQ(none.tree, "cat(a b)");
    EXPECT_TRUE(none.exact); // nothing was dropped
}

TEST(Lowering, LargeExpansionsStopAtAnyString)
{
    // Each reference copies the whole group: the copies stop growing once
    // they pass 4000 nodes, and the rest match any string.
    std::string text = "(" + std::string(300, 'a') + ")";
    for (int i = 0; i < 20; ++i) {
        text += "\\1";
    }
    static const Classes classes = make_classes();
    const Lowered result = lower(*parse_pattern(text, false, classes), false, false);
    EXPECT_FALSE(result.exact);
    EXPECT_LT(size_of(result.tree), 5000u);
    EXPECT_EQ(describe(result.tree).substr(describe(result.tree).size() - 10), "star([^]))");
}

TEST(Lowering, EmptyMatchPredicates)
{
    struct Case {
        std::string_view pattern;
        bool anywhere;  // matches_empty_anywhere
        bool somewhere; // may_match_empty
    };
    const std::vector<Case> cases = {
        {"a*"sv, true, true},  {"a|"sv, true, true},     {"(a?b?)"sv, true, true},
        {"^"sv, false, true},  {"a*\\b"sv, false, true}, {"^|a"sv, false, true},
        {"a"sv, false, false}, {"a*b"sv, false, false},  {"a+"sv, false, false},
    };
    static const Classes classes = make_classes();
    for (const Case &c : cases) {
        const Expr tree = lower(*parse_pattern(c.pattern, false, classes), false, false).tree;
        EXPECT_EQ(matches_empty_anywhere(tree), c.anywhere) << c.pattern;
        EXPECT_EQ(may_match_empty(tree), c.somewhere) << c.pattern;
    }
}

TEST(Lowering, AcceptedBytes)
{
    ByteSet library;
    library.add('a');
    library.add('B');
    library.add('1');
    const ByteSet folded = accepted_bytes(library, true);
    EXPECT_TRUE(folded.has('a') && folded.has('A') && folded.has('1'));
    EXPECT_FALSE(folded.has('B') || folded.has('b')); // no payload byte folds to 'B'
    EXPECT_EQ(accepted_bytes(library, false), library);
}

} // namespace
