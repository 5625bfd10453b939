// The decoded rows of the report and the JSON object of a unit: the title,
// the rows around each match (merged where they meet, "..." between
// them), lines with their kind, grouped numbers, and the JSON windows of a
// unit past its whole-data bound.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/decoded_rows.hpp"

namespace {

std::string row(std::string_view text)
{
    return "  " + std::string(text) + std::string(70 - text.size(), ' ') + "\n";
}

TEST(DecodedRows, GroupedNumbers)
{
    for (const auto &[value, text] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0"}, {999, "999"}, {1000, "1,000"}, {18342, "18,342"}, {1234567, "1,234,567"}}) {
        std::string out;
        append_grouped_number(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(DecodedRows, ABodyShowsTheRowsAroundEachMatch)
{
    std::string body;
    for (int i = 0; i < 20; ++i) {
        body += std::string(70, static_cast<char>('a' + i));
    }
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(body.data()), body.size());
    // Matches in rows 1, 2 and 15: rows 0-3 and 14-16 are shown.
    const std::vector<MatchSpan> matches = {{75, 80, 0}, {140, 141, 0}, {1060, 1062, 0}};
    DecodedView unit;
    unit.title = "http response body";
    unit.codings = "gzip, chunked";
    unit.bytes = bytes;
    unit.length = body.size();
    unit.matches = matches;
    std::string out;
    append_decoded_rows(out, unit, nullptr, false);
    std::string expected =
        "  http response body (gzip, chunked), 1,400 bytes, match at 75 and 2 more:\n";
    for (int line : {0, 1, 2, 3}) {
        expected += row(body.substr(line * 70, 70));
    }
    expected += "  ...\n";
    for (int line : {14, 15, 16}) {
        expected += row(body.substr(line * 70, 70));
    }
    EXPECT_EQ(out, expected);

    unit.failure = "bomb bound";
    unit.matches = {};
    unit.codings = "";
    out.clear();
    append_decoded_rows(out, unit, nullptr, false);
    EXPECT_EQ(out, "  http response body, 1,400 bytes (bomb bound):\n");
}

TEST(DecodedRows, LinesWithTheirKindAndColouredMatches)
{
    const std::string text = "A? www.example.com.\nwww.example.com. CNAME cdn.example.net.\n";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    const std::vector<MatchSpan> matches = {{37, 42, 0}};
    DecodedView unit;
    unit.title = "dns";
    unit.lines = true;
    unit.bytes = bytes;
    unit.matches = matches;
    SgrColour colour;
    colour.text[0] = '3';
    colour.text[1] = '1';
    colour.length = 2;
    std::string out;
    append_decoded_rows(out, unit, &colour, true);
    EXPECT_EQ(out, "  dns: A? www.example.com.\n"
                   "  dns: www.example.com. \x1b[31m\x1b[KCNAME\x1b[m\x1b[K cdn.example.net.\n");
}

TEST(DecodedRows, JsonWindowsPastTheBound)
{
    std::string body(decoded_json_bytes + 10000, 'x');
    body.replace(decoded_json_bytes + 5000, 6, "MARKER");
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(body.data()), body.size());
    const std::vector<MatchSpan> matches = {
        {100, 101, 1}, {decoded_json_bytes + 5000, decoded_json_bytes + 5006, 0}};
    DecodedView unit;
    unit.kind = "http-response";
    unit.codings = "br";
    unit.bytes = bytes;
    unit.length = body.size();
    unit.matches = matches;
    unit.head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string out;
    append_decoded_json(out, unit);
    const std::string start = "{\"kind\":\"http-response\",\"codings\":[\"br\"],\"length\":75536,"
                              "\"head\":\"HTTP/1.1 200 OK\\r\\n\\r\\n\",\"windows\":[{\"start\":0,";
    EXPECT_EQ(out.substr(0, start.size()), start);
    const std::string window = ",{\"start\":70280,\"data\":{\"text\":\"" + std::string(256, 'x') +
                               "MARKER" + std::string(256, 'x') + "\"}}]";
    EXPECT_NE(out.find(window), std::string::npos);
    EXPECT_NE(out.find(",\"matches\":[{\"start\":100,\"end\":101,\"pattern\":1},{\"start\":70536,"
                       "\"end\":70542,\"pattern\":0}]}"),
              std::string::npos);
}

} // namespace
