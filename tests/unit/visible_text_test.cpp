// visible_text: what reaches a terminal of a name, pattern or filter word.
// Every byte that would act on the terminal comes out as \xHH; printable
// ASCII and well-formed UTF-8 outside the C1 range stay as they are.
#include <string_view>

#include <gtest/gtest.h>

#include "output/visible_text.hpp"

namespace {

using namespace std::string_view_literals;

struct VisibleRow {
    std::string_view text;
    std::string_view shown;
};

const VisibleRow visible_rows[] = {
    {""sv, ""sv},
    {"plain name.pcap"sv, "plain name.pcap"sv},
    // A backslash stays one: a pattern's escapes read as typed.
    {"a\\x1b\\2"sv, "a\\x1b\\2"sv},
    // C0 controls, NUL and DEL.
    {"\x1b]0;owned\a\x1b[2J"sv, "\\x1b]0;owned\\x07\\x1b[2J"sv},
    {"two\nlines\r\tend"sv, "two\\x0alines\\x0d\\x09end"sv},
    {"nul\0in"sv, "nul\\x00in"sv},
    {"\x7f"sv, "\\x7f"sv},
    // A lone C1 byte (CSI) is invalid UTF-8; the C1 controls in UTF-8 form
    // act on some terminals too.
    {"\x9b"
     "1m"sv,
     "\\x9b1m"sv},
    {"\xc2\x9b\xc2\x80\xc2\x9f"sv, "\\xc2\\x9b\\xc2\\x80\\xc2\\x9f"sv},
    // U+00A0 and everything above the C1 range shows as itself.
    {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x8d"sv,
     "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x8d"sv},
    // Invalid UTF-8: Latin-1, an overlong form, a surrogate, past U+10FFFF,
    // a cut sequence; each byte that belongs to no sequence on its own.
    {"\xc4z"sv, "\\xc4z"sv},
    {"\xc0\xaf"sv, "\\xc0\\xaf"sv},
    {"\xed\xa0\x80"sv, "\\xed\\xa0\\x80"sv},
    {"\xf4\x90\x80\x80"sv, "\\xf4\\x90\\x80\\x80"sv},
    {"cut\xe2\x82"sv, "cut\\xe2\\x82"sv},
    {"\xe2\x82\xe2\x82\xac"sv, "\\xe2\\x82\xe2\x82\xac"sv},
};

TEST(VisibleText, EscapesWhatWouldActOnATerminal)
{
    for (const VisibleRow &row : visible_rows) {
        EXPECT_EQ(visible_text(row.text), row.shown) << row.shown;
    }
}

} // namespace
