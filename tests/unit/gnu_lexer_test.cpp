// The GNU lexer: what a byte means outside and inside a bracket list, read
// through the -i table where the compiler reads it so, and the syntax bits
// a GnuSyntax stands for.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/gnu_lexer.hpp"

namespace {

using namespace sifta::match;
using namespace std::string_view_literals;

// Each row lexes one token at position 0 of its own text under the default syntax, since no
// GnuSyntax is passed. The rows pair cases that differ in a single respect: "A" under -i gives 'a'
// with length 1, while "\A" gives 'A' with length 2.
TEST(GnuLexer, TokensOutsideLists)
{
    struct Row {
        std::string_view text;
        bool ignore_case;
        Tok type;
        unsigned char c;
        // Bytes of text the token covers: 2 for a backslash pair, 1 for a single byte, and 0 at
        // the end of the text, where c is 0 as well. A lone backslash has nothing to pair with, so
        // it keeps length 1 and gets its own type.
        std::size_t length;
    };
    const std::vector<Row> rows = {
        {"a"sv, false, Tok::character, 'a', 1},
        {"A"sv, true, Tok::character, 'a', 1},   // read through the table
        {"\\A"sv, true, Tok::character, 'A', 2}, // the byte after "\" is not
        {"\\W"sv, true, Tok::not_word, 'W', 2},
        {"\\("sv, false, Tok::character, '(', 2}, // "\(" is a plain "("
        {"("sv, false, Tok::open, '(', 1},
        {"\n"sv, false, Tok::alt, '\n', 1},
        {"|"sv, false, Tok::alt, '|', 1},
        {"\\|"sv, false, Tok::character, '|', 2},
        {"{"sv, false, Tok::character, '{', 1}, // no intervals in this syntax
        {"\\{"sv, false, Tok::character, '{', 2},
        {"\\7"sv, false, Tok::backref, '7', 2},
        {"\\0"sv, false, Tok::character, '0', 2},
        {"\\"sv, false, Tok::trailing_backslash, '\\', 1},
        {"\\\n"sv, false, Tok::character, '\n', 2}, // an escaped newline is a newline
        {"["sv, false, Tok::bracket, '[', 1},
        {""sv, false, Tok::end, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.text));
        const Token token = GnuLexer(row.text, row.ignore_case).token(0);
        EXPECT_EQ(token.type, row.type);
        EXPECT_EQ(token.c, row.c);
        EXPECT_EQ(token.length, row.length);
    }
    // The number and the anchor are not columns of the table, so they are checked here on tokens
    // that carry them: "\7" yields the integer 7, not the digit's byte value.
    EXPECT_EQ(GnuLexer("\\7").token(0).number, 7);
    EXPECT_EQ(GnuLexer("$").token(0).anchor, Anchor::line_end);
    EXPECT_EQ(GnuLexer("\\<").token(0).anchor, Anchor::word_start);
    EXPECT_EQ(GnuLexer("\\'").token(0).anchor, Anchor::text_end);
    // With intervals on, the two spellings of the brace part ways: the bare "{" opens an interval
    // and "\{" is the plain byte. Under the default syntax both are plain, as the rows above show.
    GnuSyntax extended;
    extended.intervals = true;
    EXPECT_EQ(GnuLexer("{", false, extended).token(0).type, Tok::open_interval);
    EXPECT_EQ(GnuLexer("\\{", false, extended).token(0).type, Tok::character);
    EXPECT_EQ(GnuLexer("\n").token(0).type, Tok::alt);
    // The same newline is alternation by default and an ordinary byte under byte_syntax, so a
    // caller has to hand the lexer the syntax it means.
    EXPECT_EQ(GnuLexer("\n", false, byte_syntax(false)).token(0).type, Tok::character);
}

TEST(GnuLexer, TokensInsideLists)
{
    struct Row {
        std::string_view text;
        BTok type;
        unsigned char c;
        std::size_t length;
    };
    const std::vector<Row> rows = {
        {"[:"sv, BTok::open_class, ':', 2},
        {"[."sv, BTok::open_collating, '.', 2},
        {"[="sv, BTok::open_equivalence, '=', 2},
        {"[a"sv, BTok::character, '[', 1},
        {"["sv, BTok::character, '[', 1},
        {"\\"sv, BTok::character, '\\', 1}, // no escapes inside a list
        {"-"sv, BTok::range, '-', 1},
        {"]"sv, BTok::close, ']', 1},
        {"^"sv, BTok::caret, '^', 1},
        {""sv, BTok::end, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.text));
        // The text begins inside the list, with no opening "[" before it. That is why "]" at
        // position 0 reads as close here: the token does not know that it is the first member, and
        // whoever reads the list must treat a leading "]" as plain.
        const BracketToken token = GnuLexer(row.text).bracket_token(0);
        EXPECT_EQ(token.type, row.type);
        EXPECT_EQ(token.c, row.c);
        EXPECT_EQ(token.length, row.length);
    }
    // Bytes inside a list go through the -i table too, so 'Q' comes back as 'q'.
    EXPECT_EQ(GnuLexer("Q", true).bracket_token(0).c, 'q');
}

TEST(GnuLexer, ListStartAndNameEnd)
{
    // list_start takes the index of the "[" and returns the index of the first member, past a "^"
    // if there is one. In "[^]a]" that is 2, the place of the "]".
    EXPECT_EQ(GnuLexer("[a]").list_start(0), 1u);
    EXPECT_EQ(GnuLexer("[^]a]").list_start(0), 2u);
    EXPECT_EQ(GnuLexer("x[").list_start(1), 2u);
    struct Row {
        std::string_view text; // a name starting at 0
        unsigned char delimiter;
        // Index of the delimiter in the closing pair, which is also the name's length because the
        // name starts at 0; nullopt when the pair does not occur. In "a.]:]" the ".]" at 1 is
        // passed over and the ":]" at 3 ends the name.
        std::optional<std::size_t> end;
    };
    const std::vector<Row> rows = {
        {"alpha:]"sv, ':', 5},
        {":]"sv, ':', 0},
        {"]:]"sv, ':', 1},
        {"a.]:]"sv, ':', 3}, // another delimiter does not close it
        {"alpha:"sv, ':', std::nullopt},
        {"alpha"sv, ':', std::nullopt},
        {""sv, '.', std::nullopt},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(GnuLexer(row.text).name_end(0, row.delimiter), row.end) << row.text;
    }
}

TEST(GnuLexer, SyntaxBits)
{
    // The default is compared with a literal value, so a change in any default of GnuSyntax that
    // reaches the bits shows up here. The later expectations are written as differences from this
    // value.
    EXPECT_EQ(syntax_bits(GnuSyntax{}), reg_syntax_t{0xA91C});
    GnuSyntax extended;
    extended.intervals = true;
    // One field moves two bits: intervals turns on RE_INTERVALS and also RE_NO_BK_BRACES, which
    // makes the bare brace the operator.
    EXPECT_EQ(syntax_bits(extended), reg_syntax_t{0xA91C} | RE_INTERVALS | RE_NO_BK_BRACES);
    GnuSyntax bytes;
    bytes.dot_newline = true;
    bytes.hat_lists_not_newline = false;
    EXPECT_EQ(syntax_bits(bytes),
              (reg_syntax_t{0xA91C} & ~RE_HAT_LISTS_NOT_NEWLINE) | RE_DOT_NEWLINE);
    // byte_syntax(true) combines both changes above and also drops RE_NEWLINE_ALT.
    EXPECT_EQ(syntax_bits(byte_syntax(true)),
              (reg_syntax_t{0xA91C} & ~(RE_HAT_LISTS_NOT_NEWLINE | RE_NEWLINE_ALT)) |
                  RE_DOT_NEWLINE | RE_INTERVALS | RE_NO_BK_BRACES);
}

} // namespace
