// The Hyperscan layer: lowered patterns to the expression it compiles, and
// the compiled engine on payloads, including what it refuses.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/hyperscan_engine.hpp"
#include "match/lowering.hpp"

namespace {

using namespace sifta::match;
using namespace std::string_view_literals;

// Runs a pattern through the parser and the lowering and keeps the tree, which is what the
// translation reads. The parse result is dereferenced unchecked, so the pattern must be one that
// parse_pattern accepts. The classes are built once and shared by all calls.
Expr lowered(std::string_view text, bool ignore_case = false)
{
    static const Classes classes = make_classes();
    return lower(*parse_pattern(text, ignore_case, classes), ignore_case, false).tree;
}

// Views the characters as bytes without copying them, so the span is valid while the text's
// storage lives.
std::span<const std::uint8_t> bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

TEST(HyperscanTranslation, EmittedExpressions)
{
    struct Row {
        std::string_view pattern;
        bool ignore_case;
        std::string_view expression;
    };
    // Literal bytes come out as \xHH, so none can be taken for an operator. A group is written
    // where precedence needs it: "ab*" repeats just the b and has none, while "(ab)?" becomes
    // (?:...)?. A back-reference to a group with one possible text becomes a second copy of it,
    // and next to a word byte such as "a" both "\<" and "\>" can be written as \b.
    const std::vector<Row> rows = {
        {"ab"sv, false, "\\x61\\x62"sv},
        {"a"sv, true, "[\\x41\\x61]"sv},
        {"[a-c]"sv, false, "[\\x61-\\x63]"sv},
        {"[ab]"sv, false, "[\\x61\\x62]"sv}, // two neighbours need no "-"
        {"."sv, false, "[\\x00-\\x09\\x0b-\\xff]"sv},
        {"a|bc"sv, false, "\\x61|\\x62\\x63"sv},
        {"(a|bc)d"sv, false, "(?:\\x61|\\x62\\x63)\\x64"sv},
        {"x(ab|cd)*y"sv, false, "\\x78(?:\\x61\\x62|\\x63\\x64)*\\x79"sv},
        {"ab*"sv, false, "\\x61\\x62*"sv},
        {"(ab)?"sv, false, "(?:\\x61\\x62)?"sv},
        {"a+"sv, false, "\\x61+"sv},
        {"^a$"sv, false, "^\\x61$"sv},
        {"\\`a\\'"sv, false, "\\A\\x61\\z"sv},
        {"\\ba\\Bb"sv, false, "\\b\\x61\\B\\x62"sv},
        {"\\<a\\>"sv, false, "\\b\\x61\\b"sv},
        {"(ab)\\1"sv, false, "\\x61\\x62\\x61\\x62"sv},
        {"[\\]"sv, false, "\\x5c"sv},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(hyperscan_expression(lowered(row.pattern, row.ignore_case)), row.expression)
            << (row.ignore_case ? "-i " : "") << row.pattern;
    }
}

TEST(HyperscanTranslation, EngineScansWithMultilineAnchors)
{
    struct Row {
        std::string_view pattern;
        std::string_view payload;
        HyperscanEngine::Scan scan;
    };
    using Scan = HyperscanEngine::Scan;
    // The pairs separate line anchors from text anchors: "^" matches after the newline in "GET
    // /\nHost: x", but "\`" does not match the "a" in "b\na", which is at offset 2. In "_a" there
    // is no boundary before the "a", because "_" is a word byte.
    const std::vector<Row> rows = {
        {"x(ab|cd)*y"sv, "..xabcdy"sv, Scan::found},
        {"x(ab|cd)*y"sv, "..xacy"sv, Scan::not_found},
        {"^Host"sv, "GET /\nHost: x"sv, Scan::found}, // ^ after any newline
        {"^Host"sv, "GET / Host: x"sv, Scan::not_found},
        {"a$"sv, "a\nb"sv, Scan::found},
        {"\\`a"sv, "b\na"sv, Scan::not_found},
        {"\\ba\\b"sv, "_a"sv, Scan::not_found},
        {"\\ba\\b"sv, "-a-"sv, Scan::found},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " on " + std::string(row.payload));
        const Expr tree = lowered(row.pattern);
        HyperscanOptions options;
        // Taken from the tree itself, because a pattern that can match the empty string fails to
        // compile without this option, as the next test shows.
        options.allow_empty = may_match_empty(tree);
        const std::optional<HyperscanEngine> engine =
            HyperscanEngine::compile(hyperscan_expression(tree), options);
        // Stops the test here if the expression was refused; the next line would otherwise
        // dereference an empty optional.
        ASSERT_TRUE(engine.has_value());
        EXPECT_EQ(engine->scan(bytes(row.payload)), row.scan);
    }
}

TEST(HyperscanTranslation, RefusedAndWidenedExpressions)
{
    // Hyperscan refuses a syntax error and, without HS_FLAG_ALLOWEMPTY, an
    // expression that matches the empty string.
    EXPECT_FALSE(HyperscanEngine::compile("(", {}).has_value());
    EXPECT_FALSE(HyperscanEngine::compile("\\x61*", {}).has_value());
    HyperscanOptions empty_ok;
    empty_ok.allow_empty = true;
    const std::optional<HyperscanEngine> star = HyperscanEngine::compile("\\x61*", empty_ok);
    ASSERT_TRUE(star.has_value());
    // The payload has no "a", but zero copies of it match at the start, so the scan reports a
    // match.
    EXPECT_EQ(star->scan(bytes("b")), HyperscanEngine::Scan::found);
    // A moved engine keeps its database and scratch.
    std::optional<HyperscanEngine> moved = HyperscanEngine::compile("\\x61\\x62", {});
    ASSERT_TRUE(moved.has_value());
    // Moves the engine out of the optional, which still has a value afterwards but holds a
    // moved-from engine. The scans below therefore go through the new object.
    const HyperscanEngine engine = std::move(*moved);
    EXPECT_EQ(engine.scan(bytes("xab")), HyperscanEngine::Scan::found);
    EXPECT_EQ(engine.scan(bytes("")), HyperscanEngine::Scan::not_found);
    // Prefilter mode may widen what it matches; here it still finds the match.
    HyperscanOptions prefilter;
    // In this mode a hit is a candidate that may need confirming, whereas a miss can be relied on.
    // The payload "xaab" is a true match, with two a's before the b, so it has to be found however
    // far the expression is widened.
    prefilter.prefilter = true;
    const std::optional<HyperscanEngine> wide =
        HyperscanEngine::compile("\\x61{2,300}\\x62", prefilter);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->scan(bytes("xaab")), HyperscanEngine::Scan::found);
}

} // namespace
