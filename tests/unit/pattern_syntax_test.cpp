// The pattern preparation under -E and --bytes: the text that is compiled
// for what the user wrote, and what the library then matches with it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/pattern.hpp"

namespace {

using namespace std::string_view_literals;
using sifta::match::byte_syntax;
using sifta::match::GnuSyntax;

GnuSyntax extended_syntax()
{
    GnuSyntax syntax;
    syntax.intervals = true;
    return syntax;
}

// --bytes: each \xHH becomes a byte that stands for itself, outside lists
// with a backslash where the byte is an operator, inside lists as a
// collating symbol where it could close the list, make a range, negate it
// or open a name. Everything else stays as written.
TEST(HexEscapes, BecomeBytesThatStandForThemselves)
{
    struct Row {
        std::string_view pattern;
        std::string_view compiled;
    };
    const std::vector<Row> rows = {
        {"\\x03www\\x07example"sv, "\x03www\x07"
                                   "example"sv},
        {"a\\x00b"sv, "a\0b"sv},
        {"\\x0a\\xff\\xFF"sv, "\n\xff\xff"sv},
        {"\\x2a\\x2e\\x5c\\x5b\\x28\\x7c\\x5e\\x24"sv, "\\*\\.\\\\\\[\\(\\|\\^\\$"sv},
        {"\\x7b\\x31\\x41"sv, "{1A"sv}, // no backslash before a brace, digit or letter
        {"[\\x01-\\x03]"sv, "[\x01-\x03]"sv},
        {"[\\x5d\\x2d\\x5e\\x5b]"sv, "[[.].][.-.][.^.][.[.]]"sv},
        {"[^\\x00\\x0a]"sv, "[^\0\n]"sv},
        {"[]\\x41]"sv, "[]A]"sv},                 // "]" first stays plain
        {"[[:digit:]\\x41]"sv, "[[:digit:]A]"sv}, // names as written
        {"\\\\x41"sv, "\\\\x41"sv},               // an escaped backslash, then "x41"
        {"\\(a\\)\\1"sv, "\\(a\\)\\1"sv},
    };
    for (const Row &row : rows) {
        const PatternText result = translate_hex_escapes(row.pattern, byte_syntax(false));
        EXPECT_EQ(result.error, nullptr) << row.pattern;
        EXPECT_EQ(result.text, row.compiled) << row.pattern;
    }
    // Under -E a brace is an operator too.
    EXPECT_EQ(translate_hex_escapes("\\x7b", byte_syntax(true)).text, "\\{");
}

TEST(HexEscapes, NeedTwoHexDigits)
{
    for (const std::string_view pattern :
         {"\\x"sv, "\\x4"sv, "a\\xg0"sv, "[\\x4]"sv, "[\\xz1]"sv}) {
        const PatternText result = translate_hex_escapes(pattern, byte_syntax(false));
        ASSERT_NE(result.error, nullptr) << pattern;
        EXPECT_STREQ(result.error, "Invalid \\xHH escape");
    }
}

// Intervals keep their meaning through the preparation: runs of "*", "+"
// and "?" on either side are runs of their own, and a "{" with nothing to
// repeat (which the compiler skips) goes under -w like a "*" there, where
// it would stand right before the wrapper's ")".
TEST(Intervals, KeepTheirMeaningThroughThePreparation)
{
    struct Row {
        std::string_view pattern;
        bool word_mode;
        std::string_view compiled;
    };
    const std::vector<Row> rows = {
        {"a{2}"sv, false, "a{2}"sv},
        {"a+*{2}?+"sv, false, "a*{2}*"sv},
        {"a{2,3}{1}"sv, false, "a{2,3}{1}"sv},
        {"{2}a"sv, false, "{2}a"sv},
        {"x|{2}"sv, true, "(^|\\W)(x|2})(\\W|$)"sv},
        {"x|*{"sv, true, "(^|\\W)(x|)(\\W|$)"sv},
        {"^{1}a"sv, true, "(^|\\W)(^1}a)(\\W|$)"sv},
        {"[0-9]{3}"sv, true, "(^|\\W)([0-9]{3})(\\W|$)"sv},
        {"(a)\\1{2}"sv, true, "(^|\\W)((a)\\3{2})(\\W|$)"sv},
    };
    for (const Row &row : rows) {
        const PatternText result =
            build_pattern_text(row.pattern, false, row.word_mode, extended_syntax());
        EXPECT_EQ(result.error, nullptr) << row.pattern;
        EXPECT_EQ(result.text, row.compiled) << row.pattern;
    }
}

// What the library matches with the prepared text.
struct SearchRow {
    bool ignore_case;
    bool word_mode;
    GnuSyntax syntax;
    std::string_view pattern;
    std::string_view payload;
    bool matches;
};

TEST(PreparedSyntax, MatchesWhatTheUserMeant)
{
    const GnuSyntax plain;
    const GnuSyntax extended = extended_syntax();
    const GnuSyntax bytes = byte_syntax(false);
    const GnuSyntax bytes_extended = byte_syntax(true);
    const std::vector<SearchRow> rows = {
        {false, false, plain, "a{2}"sv, "aa"sv, false}, // without -E a brace is plain
        {false, false, extended, "a{2}"sv, "aa"sv, true},
        {false, false, extended, "^a{2}$"sv, "aaa"sv, false},
        {false, false, extended, "(ab){1,2}c\\1"sv, "ababcab"sv, true},
        {false, true, extended, "[0-9]{3}"sv, "id 1234"sv, false},
        {false, true, extended, "[0-9]{3}"sv, "id 123."sv, true},
        {true, false, extended, "A{2}"sv, "xaAx"sv, true},
        {false, false, bytes, "www.example"sv, "www\nexample"sv, true},
        {false, false, plain, "www.example"sv, "www\nexample"sv, false},
        {false, false, bytes, "a[^b]c"sv, "a\nc"sv, true},
        {false, false, bytes, "a\nc"sv, "c"sv, false}, // not an alternation
        {false, false, bytes, "\\x00\\x00"sv, "x\0\0y"sv, true},
        {false, false, bytes, "[\\x00-\\x08]x"sv, "\x05x"sv, true},
        {false, false, bytes, "[\\x5d]"sv, "]"sv, true},
        {false, false, bytes, "[\\x2d-\\x2f]"sv, "."sv, true},
        {true, false, bytes, "\\x47\\x45T"sv, "get"sv, true},
        {false, true, bytes, "ab"sv, "\0ab\xff"sv, true},
        {false, true, bytes, "ab"sv, "\0abc"sv, false},
        {false, false, bytes_extended, "\\x16\\x03[\\x00-\\x03].{2}\\x01"sv,
         "\x16\x03\x01\x02\x00\x01"sv, true},
    };
    for (const SearchRow &row : rows) {
        SCOPED_TRACE(std::string(row.pattern));
        const PatternText prepared =
            build_pattern_text(row.pattern, row.ignore_case, row.word_mode, row.syntax);
        ASSERT_EQ(prepared.error, nullptr);
        re_pattern_buffer buffer = {};
        const CompileResult compiled =
            compile_pattern(buffer, prepared.text, row.ignore_case, row.syntax);
        ASSERT_EQ(compiled.error, nullptr);
        const auto *bytes_of = reinterpret_cast<const std::uint8_t *>(row.payload.data());
        EXPECT_EQ(search_payload(buffer, bytes_of, static_cast<std::int32_t>(row.payload.size())) >=
                      0,
                  row.matches);
        free_pattern(buffer);
    }
}

} // namespace
