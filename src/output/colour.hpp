// Colour in the packet report: the scheme (grep's colours unless
// SIFTA_COLORS, read as GREP_COLORS, says otherwise), whether a run colours
// at all, and the rows and header line with the matches coloured. The rows
// keep their 72 visible characters: colour only adds escape sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/run_state.hpp"
#include "output/report.hpp"

// One Select Graphic Rendition parameter list ("01;31"); empty for none.
struct SgrColour {
    static constexpr std::size_t capacity = 32;
    char text[capacity + 1] = {};
    std::uint8_t length = 0;

    std::string_view view() const noexcept { return {text, length}; }
};

struct ColourScheme {
    SgrColour selected_match; // ms: a match in a selected packet
    SgrColour context_match;  // mc: a match in a context packet
    SgrColour endpoints;      // fn: the protocol letter and the endpoints
    SgrColour separator;      // se: the arrow between the endpoints
    bool erase_line = true;   // each colour is followed by "erase to the end of the line"
};

// grep's defaults: bold red matches, magenta names, cyan separators.
ColourScheme default_colour_scheme() noexcept;

// The scheme after a GREP_COLORS text: "key=value" items joined by ":".
// ms, mc, mt (both), fn and se take a value of digits and ";" (at most 32
// characters; an empty value turns that colour off, any other value is
// ignored); ne turns the erase off; other keys are ignored.
ColourScheme parse_colour_scheme(std::string_view text) noexcept;

// Whether the run colours: always, never, or, automatically, when standard
// output is a terminal, TERM is set and not "dumb", and NO_COLOR is unset
// or empty. `term` and `no_color` are the variables' values or null.
bool colour_wanted(ColourWhen when, bool is_terminal, const char *term,
                   const char *no_color) noexcept;

// A coloured row takes at most this much room: every byte its own colour.
inline constexpr std::size_t coloured_row_capacity = 4096;
// And a coloured header line, its time included.
inline constexpr std::size_t coloured_header_capacity = 1024;

// One payload row of bytes[0..count), which start at `row_offset` of the
// payload, with the bytes inside `spans` (payload offsets, in order)
// coloured with `colour`: text rows, or hex rows where both columns are
// coloured. Writes into out (coloured_row_capacity bytes); returns the
// length.
std::size_t format_coloured_text_row(const std::uint8_t *bytes, std::int32_t count,
                                     std::size_t row_offset, std::span<const MatchSpan> spans,
                                     const SgrColour &colour, bool erase_line, char *out) noexcept;
std::size_t format_coloured_hex_row(const std::uint8_t *bytes, std::int32_t count,
                                    std::size_t row_offset, std::span<const MatchSpan> spans,
                                    const SgrColour &colour, bool erase_line, char *out) noexcept;

// The header line `plain` (as format_header_line writes it, after a time
// that ends at `letter_at`) with its protocol letter and endpoints
// coloured. Writes into out (coloured_header_capacity bytes); returns the
// length.
std::size_t colour_header_line(std::string_view plain, std::size_t letter_at,
                               const ColourScheme &scheme, char *out) noexcept;

// "NAME:" (the input's name and its colon, under -H) with the name in the
// names' colour and the colon in the separators', as grep colours a file
// name. Writes into out (plain's size + 2 * coloured_header_capacity bytes
// at most); returns the length.
std::size_t colour_name_and_colon(std::string_view plain, const ColourScheme &scheme,
                                  char *out) noexcept;
