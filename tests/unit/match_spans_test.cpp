// The spans of every match in a shown payload, through the run's own pattern
// set-up: GNU's leftmost-longest matches, found one after another with the
// search going on after each, anchors and word boundaries judged on the
// whole payload.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/run_state.hpp"
#include "match/pattern.hpp"

namespace {

using namespace std::string_view_literals;

struct SpanRow {
    const char *options;
    std::string_view pattern;
    std::string_view payload;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

const std::vector<SpanRow> span_rows = {
    {"", "ab", "abxab", {{0, 2}, {3, 5}}},
    {"", "ab", "xyz", {}},
    // The longest of the alternatives that start leftmost, not the first.
    {"", "a|ab|abc", "abcab", {{0, 3}, {3, 5}}},
    {"", "x*", "axxb", {{0, 0}, {1, 3}, {3, 3}, {4, 4}}},
    {"", "", "ab", {{0, 0}, {1, 1}, {2, 2}}},
    {"", "", "", {{0, 0}}},
    // ^ and \b see the bytes before the place where the search goes on.
    {"", "^b", "bb\nb", {{0, 1}, {3, 4}}},
    {"", "\\bfoo", "foofoo foo", {{0, 3}, {7, 10}}},
    {"", "o$", "foo\nbo", {{2, 3}, {5, 6}}},
    {"", "(a)\\1", "aaaaa", {{0, 2}, {2, 4}}},
    {"", "\\.", "a.b.", {{1, 2}, {3, 4}}},
    {"i", "FOO", "foo FOO fOo", {{0, 3}, {4, 7}, {8, 11}}},
    // Under -w the span is the word, not the bytes around it, and a word
    // right after another is found too.
    {"w", "foo", "foo foo xfoo foo", {{0, 3}, {4, 7}, {13, 16}}},
    {"w", "a|b", "a b ab", {{0, 1}, {2, 3}}},
    {"iw", "GET", "get /GET\r\n", {{0, 3}, {5, 8}}},
    {"", "\x80+", "a\x80\x80z\x80", {{1, 3}, {4, 5}}},
};

std::vector<std::pair<std::size_t, std::size_t>> spans_of(const SpanRow &row, std::int32_t length)
{
    RunSettings run;
    std::string pattern(row.pattern);
    run.pattern_text = pattern.data();
    run.ignore_case = std::string_view(row.options).find('i') != std::string_view::npos;
    run.word_mode = std::string_view(row.options).find('w') != std::string_view::npos;
    run.quiet = true;
    settings.quiet = true;
    RunPattern prepared = prepare_run_pattern(run);
    settings = RunSettings{};
    std::vector<MatchSpan> spans = {{99, 99, 7}};
    EXPECT_NE(prepared.matcher, nullptr);
    if (prepared.matcher == nullptr) {
        return {};
    }
    const SearchResult result = prepared.matcher->find_spans(
        reinterpret_cast<const std::uint8_t *>(row.payload.data()), length, spans);
    EXPECT_EQ(result, spans.empty() ? SearchResult::no_match : SearchResult::match);
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const MatchSpan &span : spans) {
        // One pattern: every span is of pattern 0.
        EXPECT_EQ(span.pattern, 0u);
        found.emplace_back(span.start, span.end);
    }
    return found;
}

TEST(MatchSpans, EveryMatchOfThePayloadInOrder)
{
    for (const SpanRow &row : span_rows) {
        SCOPED_TRACE(std::string("-") + row.options + " '" + std::string(row.pattern) + "' on '" +
                     std::string(row.payload) + "'");
        EXPECT_EQ(spans_of(row, static_cast<std::int32_t>(row.payload.size())), row.spans);
    }
}

TEST(MatchSpans, OnlyTheBytesOfTheLengthAreSearched)
{
    const SpanRow row = {"", "ab|a$", "abab", {}};
    EXPECT_EQ(spans_of(row, 3), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}}));
    EXPECT_EQ(spans_of(row, -1), (std::vector<std::pair<std::size_t, std::size_t>>{}));
}

TEST(MatchSpans, NoPatternHasNoMatcher)
{
    EXPECT_EQ(prepare_run_pattern(RunSettings{}).matcher, nullptr);
}

} // namespace
