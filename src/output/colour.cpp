#include "output/colour.hpp"

#include <array>
#include <cstring>

namespace {

void set_colour(SgrColour &colour, std::string_view value) noexcept
{
    if (value.size() > SgrColour::capacity) {
        return;
    }
    for (const char c : value) {
        if ((c < '0' || c > '9') && c != ';') {
            return;
        }
    }
    std::memcpy(colour.text, value.data(), value.size());
    colour.text[value.size()] = '\0';
    colour.length = static_cast<std::uint8_t>(value.size());
}

// The escape sequences around a coloured piece, as grep writes them:
// "ESC [ colour m ESC [ K" before, "ESC [ m ESC [ K" after.
char *put_start(char *out, const SgrColour &colour, bool erase_line) noexcept
{
    *out++ = '\033';
    *out++ = '[';
    std::memcpy(out, colour.text, colour.length);
    out += colour.length;
    *out++ = 'm';
    if (erase_line) {
        std::memcpy(out, "\033[K", 3);
        out += 3;
    }
    return out;
}

char *put_end(char *out, bool erase_line) noexcept
{
    std::memcpy(out, "\033[m", 3);
    out += 3;
    if (erase_line) {
        std::memcpy(out, "\033[K", 3);
        out += 3;
    }
    return out;
}

// Which columns of a row lie inside a span.
template <std::size_t Width>
std::array<bool, Width> matched_columns(std::size_t row_offset, std::int32_t count,
                                        std::span<const MatchSpan> spans) noexcept
{
    std::array<bool, Width> matched = {};
    const std::size_t row_end = row_offset + static_cast<std::size_t>(count);
    for (const MatchSpan &span : spans) {
        if (span.end <= row_offset) {
            continue;
        }
        if (span.start >= row_end) {
            break;
        }
        const std::size_t from = span.start > row_offset ? span.start - row_offset : 0;
        const std::size_t to = (span.end < row_end ? span.end : row_end) - row_offset;
        for (std::size_t column = from; column < to && column < Width; ++column) {
            matched[column] = true;
        }
    }
    return matched;
}

// A piece of the plain row to colour: characters [start, end).
struct Piece {
    std::size_t start;
    std::size_t end;
};

// Copies the plain row with each piece (in order, not overlapping) coloured.
std::size_t copy_with_pieces(const char *plain, std::span<const Piece> pieces,
                             const SgrColour &colour, bool erase_line, char *out) noexcept
{
    char *at = out;
    std::size_t copied = 0;
    for (const Piece &piece : pieces) {
        std::memcpy(at, plain + copied, piece.start - copied);
        at += piece.start - copied;
        at = put_start(at, colour, erase_line);
        std::memcpy(at, plain + piece.start, piece.end - piece.start);
        at += piece.end - piece.start;
        at = put_end(at, erase_line);
        copied = piece.end;
    }
    std::memcpy(at, plain + copied, row_length - copied);
    at += row_length - copied;
    return static_cast<std::size_t>(at - out);
}

// Adds the runs of matched columns [first, last) of a column group whose
// column c begins at character base + c * step and is `width` wide.
void add_runs(std::span<const bool> matched, std::size_t first, std::size_t last, std::size_t base,
              std::size_t step, std::size_t width, std::span<Piece> pieces,
              std::size_t &count) noexcept
{
    std::size_t column = first;
    while (column < last && column < matched.size()) {
        if (!matched[column]) {
            ++column;
            continue;
        }
        std::size_t end = column;
        while (end < last && end < matched.size() && matched[end]) {
            ++end;
        }
        if (count < pieces.size()) {
            pieces[count++] = {base + column * step, base + (end - 1) * step + width};
        }
        column = end;
    }
}

} // namespace

ColourScheme default_colour_scheme() noexcept
{
    ColourScheme scheme;
    set_colour(scheme.selected_match, "01;31");
    set_colour(scheme.context_match, "01;31");
    set_colour(scheme.endpoints, "35");
    set_colour(scheme.separator, "36");
    return scheme;
}

ColourScheme parse_colour_scheme(std::string_view text) noexcept
{
    ColourScheme scheme = default_colour_scheme();
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        const std::string_view item = text.substr(0, colon);
        text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
        const std::size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        if (equals == std::string_view::npos) {
            if (key == "ne") {
                scheme.erase_line = false;
            }
            continue;
        }
        const std::string_view value = item.substr(equals + 1);
        if (key == "ms" || key == "mt") {
            set_colour(scheme.selected_match, value);
        }
        if (key == "mc" || key == "mt") {
            set_colour(scheme.context_match, value);
        }
        if (key == "fn") {
            set_colour(scheme.endpoints, value);
        }
        if (key == "se") {
            set_colour(scheme.separator, value);
        }
    }
    return scheme;
}

bool colour_wanted(ColourWhen when, bool is_terminal, const char *term,
                   const char *no_color) noexcept
{
    switch (when) {
    case ColourWhen::never:
        return false;
    case ColourWhen::always:
        return true;
    case ColourWhen::automatic:
        break;
    }
    return is_terminal && term != nullptr && std::strcmp(term, "dumb") != 0 &&
           (no_color == nullptr || no_color[0] == '\0');
}

std::size_t format_coloured_text_row(const std::uint8_t *bytes, std::int32_t count,
                                     std::size_t row_offset, std::span<const MatchSpan> spans,
                                     const SgrColour &colour, bool erase_line, char *out) noexcept
{
    char plain[row_length];
    format_text_row(bytes, count, plain);
    if (colour.length == 0) {
        std::memcpy(out, plain, row_length);
        return row_length;
    }
    constexpr std::size_t width = text_row_width;
    const std::array<bool, width> matched = matched_columns<width>(row_offset, count, spans);
    std::array<Piece, width> pieces;
    std::size_t used = 0;
    add_runs(matched, 0, static_cast<std::size_t>(count), 2, 1, 1, pieces, used);
    return copy_with_pieces(plain, std::span<const Piece>(pieces.data(), used), colour, erase_line,
                            out);
}

std::size_t format_coloured_hex_row(const std::uint8_t *bytes, std::int32_t count,
                                    std::size_t row_offset, std::span<const MatchSpan> spans,
                                    const SgrColour &colour, bool erase_line, char *out) noexcept
{
    char plain[row_length];
    format_hex_row(bytes, count, plain);
    if (colour.length == 0) {
        std::memcpy(out, plain, row_length);
        return row_length;
    }
    // Two blanks, two halves of eight "hh " columns with three blanks after
    // each half, then the text column at 56.
    constexpr std::size_t width = hex_row_width;
    constexpr std::size_t second_half = 2 + 8 * 3 + 3;
    constexpr std::size_t text_at = 2 + 16 * 3 + 2 * 3;
    const std::array<bool, width> matched = matched_columns<width>(row_offset, count, spans);
    const std::size_t columns = static_cast<std::size_t>(count);
    std::array<Piece, 2 * width> pieces;
    std::size_t used = 0;
    add_runs(matched, 0, columns < 8 ? columns : 8, 2, 3, 2, pieces, used);
    if (columns > 8) {
        add_runs(matched, 8, columns, second_half - 8 * 3, 3, 2, pieces, used);
    }
    add_runs(matched, 0, columns, text_at, 1, 1, pieces, used);
    return copy_with_pieces(plain, std::span<const Piece>(pieces.data(), used), colour, erase_line,
                            out);
}

std::size_t colour_header_line(std::string_view plain, std::size_t letter_at,
                               const ColourScheme &scheme, char *out) noexcept
{
    // "\n[TIME ]L SOURCE -> DESTINATION[ NOTES]\n": the letter, the two
    // endpoints (no blank inside) and the arrow between them.
    constexpr std::string_view arrow = " -> ";
    const std::size_t source_at = letter_at + 2;
    const std::size_t arrow_at = plain.find(arrow, source_at);
    if (arrow_at == std::string_view::npos) {
        std::memcpy(out, plain.data(), plain.size());
        return plain.size();
    }
    const std::size_t destination_at = arrow_at + arrow.size();
    const std::size_t destination_end = plain.find_first_of(" \n", destination_at);
    struct Coloured {
        std::size_t start;
        std::size_t end;
        const SgrColour *colour;
    };
    const std::array<Coloured, 4> pieces = {{
        {letter_at, letter_at + 1, &scheme.endpoints},
        {source_at, arrow_at, &scheme.endpoints},
        {arrow_at + 1, arrow_at + 3, &scheme.separator},
        {destination_at, destination_end, &scheme.endpoints},
    }};
    char *at = out;
    std::size_t copied = 0;
    for (const Coloured &piece : pieces) {
        if (piece.colour->length == 0) {
            continue;
        }
        std::memcpy(at, plain.data() + copied, piece.start - copied);
        at += piece.start - copied;
        at = put_start(at, *piece.colour, scheme.erase_line);
        std::memcpy(at, plain.data() + piece.start, piece.end - piece.start);
        at += piece.end - piece.start;
        at = put_end(at, scheme.erase_line);
        copied = piece.end;
    }
    std::memcpy(at, plain.data() + copied, plain.size() - copied);
    at += plain.size() - copied;
    return static_cast<std::size_t>(at - out);
}

std::size_t colour_name_and_colon(std::string_view plain, const ColourScheme &scheme,
                                  char *out) noexcept
{
    char *at = out;
    const std::size_t name_length = plain.empty() ? 0 : plain.size() - 1;
    const auto put = [&](std::size_t start, std::size_t end, const SgrColour &colour) {
        if (colour.length != 0) {
            at = put_start(at, colour, scheme.erase_line);
        }
        std::memcpy(at, plain.data() + start, end - start);
        at += end - start;
        if (colour.length != 0) {
            at = put_end(at, scheme.erase_line);
        }
    };
    put(0, name_length, scheme.endpoints);
    put(name_length, plain.size(), scheme.separator);
    return static_cast<std::size_t>(at - out);
}
