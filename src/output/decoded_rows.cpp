#include "output/decoded_rows.hpp"

#include <algorithm>
#include <vector>

#include "output/json.hpp"
#include "output/report.hpp"

namespace {

constexpr std::size_t row_width = text_row_width;

void append_key(std::string &out, std::string_view key)
{
    out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
}

struct RowRange {
    std::size_t first = 0;
    std::size_t last = 0;
};

// The rows to show of a body: around each of the first matches, one row of
// context on either side, merged where they meet.
std::vector<RowRange> rows_to_show(const DecodedView &unit)
{
    std::vector<RowRange> ranges;
    if (unit.bytes.empty()) {
        return ranges;
    }
    const std::size_t last_row = (unit.bytes.size() - 1) / row_width;
    const std::size_t shown = std::min(unit.matches.size(), decoded_shown_matches);
    for (std::size_t i = 0; i < shown; ++i) {
        const MatchSpan &match = unit.matches[i];
        const std::size_t start = std::min(match.start, unit.bytes.size() - 1);
        const std::size_t end = std::max(match.end, match.start + 1) - 1;
        RowRange range{start / row_width, std::min(end / row_width, last_row)};
        range.first = range.first > 0 ? range.first - 1 : 0;
        range.last = std::min(range.last + 1, last_row);
        if (!ranges.empty() && range.first <= ranges.back().last + 1) {
            ranges.back().last = std::max(ranges.back().last, range.last);
        } else {
            ranges.push_back(range);
        }
    }
    return ranges;
}

void append_line(std::string &out, const DecodedView &unit, std::size_t start, std::size_t end,
                 const SgrColour *colour, bool erase_line)
{
    out += "  ";
    out += unit.title;
    out += ": ";
    for (std::size_t at = start; at < end; ++at) {
        const bool inside =
            colour != nullptr && colour->length != 0 &&
            std::any_of(unit.matches.begin(), unit.matches.end(), [at](const MatchSpan &match) {
                return at >= match.start && at < match.end;
            });
        const bool opens =
            inside &&
            (at == start ||
             !std::any_of(unit.matches.begin(), unit.matches.end(), [at](const MatchSpan &match) {
                 return at - 1 >= match.start && at - 1 < match.end;
             }));
        if (opens) {
            out += "\x1b[";
            out += colour->view();
            out += 'm';
            if (erase_line) {
                out += "\x1b[K";
            }
        }
        const std::uint8_t c = unit.bytes[at];
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.');
        const bool closes =
            inside &&
            (at + 1 == end ||
             !std::any_of(unit.matches.begin(), unit.matches.end(), [at](const MatchSpan &match) {
                 return at + 1 >= match.start && at + 1 < match.end;
             }));
        if (closes) {
            out += "\x1b[m";
            if (erase_line) {
                out += "\x1b[K";
            }
        }
    }
    out.push_back('\n');
}

} // namespace

void append_grouped_number(std::string &out, std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
}

void append_decoded_rows(std::string &out, const DecodedView &unit, const SgrColour *colour,
                         bool erase_line)
{
    if (unit.lines) {
        std::size_t start = 0;
        while (start < unit.bytes.size()) {
            std::size_t end = start;
            while (end < unit.bytes.size() && unit.bytes[end] != '\n') {
                ++end;
            }
            append_line(out, unit, start, end, colour, erase_line);
            start = end + 1;
        }
        return;
    }
    out += "  ";
    out += unit.title;
    if (!unit.codings.empty()) {
        out += " (";
        out += unit.codings;
        out += ')';
    }
    out += ", ";
    append_grouped_number(out, unit.length);
    out += unit.length == 1 ? " byte" : " bytes";
    if (!unit.failure.empty()) {
        out += " (";
        out += unit.failure;
        out += ')';
    }
    if (!unit.matches.empty()) {
        out += ", match at ";
        append_grouped_number(out, unit.matches.front().start);
        if (unit.matches.size() > 1) {
            out += " and ";
            append_grouped_number(out, unit.matches.size() - 1);
            out += " more";
        }
    }
    out += ":\n";
    const std::vector<RowRange> ranges = rows_to_show(unit);
    char row[coloured_row_capacity];
    for (std::size_t index = 0; index < ranges.size(); ++index) {
        if (index != 0) {
            out += "  ...\n";
        }
        for (std::size_t line = ranges[index].first; line <= ranges[index].last; ++line) {
            const std::size_t offset = line * row_width;
            const auto count =
                static_cast<std::int32_t>(std::min(row_width, unit.bytes.size() - offset));
            const std::size_t length =
                colour != nullptr
                    ? format_coloured_text_row(unit.bytes.data() + offset, count, offset,
                                               unit.matches, *colour, erase_line, row)
                    : format_text_row(unit.bytes.data() + offset, count, row);
            out.append(row, length);
        }
    }
}

void append_decoded_json(std::string &out, const DecodedView &unit)
{
    out += "{\"kind\":";
    append_json_string(out, unit.kind);
    append_key(out, "codings");
    out.push_back('[');
    std::string_view codings = unit.codings;
    bool first = true;
    while (!codings.empty()) {
        const std::size_t comma = codings.find(", ");
        if (!first) {
            out.push_back(',');
        }
        first = false;
        append_json_string(out, codings.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        codings.remove_prefix(comma + 2);
    }
    out.push_back(']');
    append_key(out, "length");
    append_json_number(out, unit.length);
    if (!unit.head.empty()) {
        append_key(out, "head");
        append_json_string(out, unit.head);
    }
    if (unit.bytes.size() <= decoded_json_bytes) {
        append_key(out, "data");
        append_json_bytes(out, unit.bytes);
    } else {
        // The first bytes, then a window around each match past them.
        append_key(out, "windows");
        out.push_back('[');
        std::size_t written_to = 0;
        const auto window = [&](std::size_t start, std::size_t end) {
            if (written_to != 0) {
                out.push_back(',');
            }
            out += "{\"start\":";
            append_json_number(out, static_cast<std::uint64_t>(start));
            append_key(out, "data");
            append_json_bytes(out, unit.bytes.subspan(start, end - start));
            out.push_back('}');
            written_to = end;
        };
        window(0, decoded_json_bytes);
        for (const MatchSpan &match : unit.matches) {
            const std::size_t start = std::max(written_to, match.start > decoded_json_window
                                                               ? match.start - decoded_json_window
                                                               : std::size_t{0});
            const std::size_t end =
                std::min(unit.bytes.size(), std::max(match.end, match.start) + decoded_json_window);
            if (end > start && match.end > written_to) {
                window(start, end);
            }
        }
        out.push_back(']');
    }
    append_key(out, "matches");
    out.push_back('[');
    for (std::size_t i = 0; i < unit.matches.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        out += "{\"start\":";
        append_json_number(out, static_cast<std::uint64_t>(unit.matches[i].start));
        append_key(out, "end");
        append_json_number(out, static_cast<std::uint64_t>(unit.matches[i].end));
        append_key(out, "pattern");
        append_json_number(out, static_cast<std::uint64_t>(unit.matches[i].pattern));
        out.push_back('}');
    }
    out.push_back(']');
    if (!unit.failure.empty()) {
        append_key(out, "failure");
        append_json_string(out, unit.failure);
    }
    out.push_back('}');
}
