// The colour scheme from GREP_COLORS text, when a run colours, and the
// coloured rows: escape sequences around the matched columns only, the
// visible text unchanged.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/colour.hpp"

namespace {

std::string text(const SgrColour &colour)
{
    return std::string(colour.view());
}

TEST(ColourScheme, ReadsGrepColours)
{
    const ColourScheme defaults = default_colour_scheme();
    EXPECT_EQ(text(defaults.selected_match), "01;31");
    EXPECT_EQ(text(defaults.context_match), "01;31");
    EXPECT_EQ(text(defaults.endpoints), "35");
    EXPECT_EQ(text(defaults.separator), "36");
    EXPECT_TRUE(defaults.erase_line);

    const ColourScheme scheme = parse_colour_scheme("mt=01;32:fn=:sl=1:ne:ms=4");
    EXPECT_EQ(text(scheme.selected_match), "4"); // later keys win
    EXPECT_EQ(text(scheme.context_match), "01;32");
    EXPECT_EQ(text(scheme.endpoints), "");
    EXPECT_EQ(text(scheme.separator), "36");
    EXPECT_FALSE(scheme.erase_line);

    // A value that is not an SGR list, or too long, leaves the default.
    const ColourScheme odd = parse_colour_scheme("ms=1m;x:mc=" + std::string(33, '1') + ":se");
    EXPECT_EQ(text(odd.selected_match), "01;31");
    EXPECT_EQ(text(odd.context_match), "01;31");
    EXPECT_EQ(text(odd.separator), "36");
}

TEST(ColourWanted, AutoNeedsATerminalThatTakesColour)
{
    struct Row {
        ColourWhen when;
        bool terminal;
        const char *term;
        const char *no_color;
        bool wanted;
    };
    const std::vector<Row> rows = {
        {ColourWhen::always, false, nullptr, "1", true},
        {ColourWhen::never, true, "xterm", nullptr, false},
        {ColourWhen::automatic, true, "xterm", nullptr, true},
        {ColourWhen::automatic, false, "xterm", nullptr, false},
        {ColourWhen::automatic, true, "dumb", nullptr, false},
        {ColourWhen::automatic, true, nullptr, nullptr, false},
        {ColourWhen::automatic, true, "xterm", "1", false},
        {ColourWhen::automatic, true, "xterm", "", true}, // an empty NO_COLOR is unset
    };
    for (const Row &row : rows) {
        EXPECT_EQ(colour_wanted(row.when, row.terminal, row.term, row.no_color), row.wanted)
            << static_cast<int>(row.when) << " " << row.terminal << " "
            << (row.term ? row.term : "(unset)") << " "
            << (row.no_color ? row.no_color : "(unset)");
    }
}

// The visible characters of a coloured row: the escape sequences left out.
std::string visible(const std::string &row)
{
    std::string out;
    for (std::size_t at = 0; at < row.size(); ++at) {
        if (row[at] == '\033') {
            at = row.find_first_of("mK", at);
            continue;
        }
        out += row[at];
    }
    return out;
}

std::string coloured_text_row(const std::string &bytes, std::size_t row_offset,
                              const std::vector<MatchSpan> &spans)
{
    SgrColour colour = default_colour_scheme().selected_match;
    char out[coloured_row_capacity];
    const std::size_t length = format_coloured_text_row(
        reinterpret_cast<const std::uint8_t *>(bytes.data()),
        static_cast<std::int32_t>(bytes.size()), row_offset, spans, colour, false, out);
    return std::string(out, length);
}

TEST(ColouredRows, ColourOnlyTheColumnsOfTheSpans)
{
    // Spans in payload offsets; the row starts at offset 70.
    const std::string bytes = "abcdefgh";
    EXPECT_EQ(coloured_text_row(bytes, 70, {{60, 71}, {72, 72}, {73, 75}, {77, 200}}),
              "  \033[01;31ma\033[mbc\033[01;31mde\033[mfg\033[01;31mh\033[m" +
                  std::string(62, ' ') + "\n");
    // Spans that touch: one piece.
    EXPECT_EQ(coloured_text_row(bytes, 0, {{0, 2}, {2, 3}}),
              "  \033[01;31mabc\033[mdefgh" + std::string(62, ' ') + "\n");
    EXPECT_EQ(coloured_text_row(bytes, 0, {}), "  abcdefgh" + std::string(62, ' ') + "\n");
}

// Every byte a match of its own, the worst case: the row fits its room and
// keeps its 72 visible characters.
TEST(ColouredRows, EveryByteColouredFitsTheRoom)
{
    SgrColour colour;
    const std::string longest(SgrColour::capacity, '1');
    std::memcpy(colour.text, longest.data(), longest.size());
    colour.length = SgrColour::capacity;
    std::vector<MatchSpan> spans;
    for (std::size_t at = 0; at < 70; at += 2) {
        spans.push_back({at, at + 1});
    }
    const std::string bytes(70, 'x');
    char out[coloured_row_capacity];
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
    std::size_t length = format_coloured_text_row(data, 70, 0, spans, colour, true, out);
    ASSERT_LE(length, coloured_row_capacity);
    EXPECT_EQ(visible(std::string(out, length)), "  " + bytes + "\n");
    length = format_coloured_hex_row(data, 16, 0, spans, colour, true, out);
    ASSERT_LE(length, coloured_row_capacity);
    EXPECT_EQ(visible(std::string(out, length)).size(), 73u);
}

} // namespace
