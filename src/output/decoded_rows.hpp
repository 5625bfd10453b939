// --decode in the report: a decoded unit (an HTTP body, a DNS message's
// lines, a ClientHello's server name) shown after the rows of the packet it
// belongs to, and as the `decoded` member of a JSON packet object.
//
// Text rows, for a body: a title, then the rows around each match (the row
// before, the rows of the match, the row after), as the payload rows are
// written, with the matches coloured:
//
//   http response body (gzip, chunked), 18,342 bytes, match at 9,210:
//   <rows>
//
// and for a unit of lines, one row per line, its kind first:
//
//   dns: A? www.example.com.
//   dns: www.example.com. CNAME cdn.example.net.
//   tls client hello: sni www.example.com alpn h2,http/1.1
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/run_state.hpp"
#include "output/colour.hpp"

// A decoded unit as the printers see it.
struct DecodedView {
    // The kind as JSON names it ("http-response"), and as the rows do
    // ("http response body", "dns").
    std::string_view kind;
    std::string_view title;
    // The codings removed, joined by ", "; empty when none.
    std::string_view codings;
    // Why the unit ended early; empty when it is whole.
    std::string_view failure;
    // What was searched: an HTTP body, or the unit's lines.
    std::span<const std::uint8_t> bytes;
    // The decoded length (the bytes searched are all of it, up to the
    // decoder's bound).
    std::uint64_t length = 0;
    // The unit is lines (one row each) rather than a body.
    bool lines = false;
    // The matches in `bytes`, in order.
    std::span<const MatchSpan> matches;
    // An HTTP message's start line and headers, for JSON; empty otherwise.
    std::string_view head;
};

// Bytes of a unit written in whole into its JSON object; past it, a window
// around each match.
inline constexpr std::size_t decoded_json_bytes = 65536;
// Bytes before and after a match in a JSON window.
inline constexpr std::size_t decoded_json_window = 256;
// Matches shown with their rows; more are counted in the title.
inline constexpr std::size_t decoded_shown_matches = 8;

// A number with commas between its thousands: 18,342.
void append_grouped_number(std::string &out, std::uint64_t value);

// The text rows of a unit, coloured with `colour` when it is not null.
void append_decoded_rows(std::string &out, const DecodedView &unit, const SgrColour *colour,
                         bool erase_line);

// The JSON object of a unit: {"kind", "codings", "length", "head", "data" or
// "windows", "matches", "failure"}.
void append_decoded_json(std::string &out, const DecodedView &unit);
