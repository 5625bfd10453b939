#include "output/decrypted_rows.hpp"

#include <algorithm>
#include <vector>

#include "output/decoded_rows.hpp"
#include "output/json.hpp"
#include "output/report.hpp"

namespace {

void append_key(std::string &out, std::string_view key)
{
    out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
}

void append_title(std::string &out, const PlaintextView &piece)
{
    out += "  tls ";
    out += piece.version;
    out += ' ';
    out += piece.content;
    out += ", decrypted: ";
    out += piece.direction;
    out += " record ";
    out += std::to_string(piece.sequence);
    if (piece.record_offset == 0 && piece.bytes.size() == piece.record_length) {
        out += ", ";
        append_grouped_number(out, piece.record_length);
        out += piece.record_length == 1 ? " byte" : " bytes";
    } else {
        out += ", bytes ";
        append_grouped_number(out, piece.record_offset);
        out += " to ";
        append_grouped_number(out, piece.record_offset + piece.bytes.size() - 1);
        out += " of ";
        append_grouped_number(out, piece.record_length);
    }
    out += '\n';
}

// The rows of bytes [start, end) of the piece; match offsets stay the
// piece's, the rows' offsets are counted from `start`.
void append_rows(std::string &out, const PlaintextView &piece, std::size_t start, std::size_t end,
                 std::span<const MatchSpan> matches, bool hex, const SgrColour *colour,
                 bool erase_line)
{
    const std::size_t width = hex ? hex_row_width : text_row_width;
    char row[coloured_row_capacity];
    for (std::size_t offset = start; offset < end; offset += width) {
        const auto count = static_cast<std::int32_t>(std::min(width, end - offset));
        const std::uint8_t *bytes = piece.bytes.data() + offset;
        std::size_t length = 0;
        if (colour != nullptr) {
            length = hex ? format_coloured_hex_row(bytes, count, offset - start, matches, *colour,
                                                   erase_line, row)
                         : format_coloured_text_row(bytes, count, offset - start, matches, *colour,
                                                    erase_line, row);
        } else {
            length = hex ? format_hex_row(bytes, count, row) : format_text_row(bytes, count, row);
        }
        out.append(row, length);
    }
}

} // namespace

void append_plaintext_rows(std::string &out, const PlaintextView &piece, bool hex,
                           bool only_matching, const SgrColour *colour, bool erase_line)
{
    if (only_matching && piece.matches.empty()) {
        // -o: only the records that hold a part of a match.
        return;
    }
    append_title(out, piece);
    if (!only_matching) {
        append_rows(out, piece, 0, piece.bytes.size(), piece.matches, hex, colour, erase_line);
        return;
    }
    for (const MatchSpan &match : piece.matches) {
        if (match.end <= match.start || match.end > piece.bytes.size()) {
            continue;
        }
        const MatchSpan whole[] = {{0, match.end - match.start, match.pattern}};
        append_rows(out, piece, match.start, match.end, whole, hex, colour, erase_line);
    }
}

void append_plaintext_json(std::string &out, std::span<const PlaintextView> pieces)
{
    if (pieces.empty()) {
        out += "null";
        return;
    }
    const PlaintextView &first = pieces.front();
    out += "{\"version\":";
    append_json_string(out, first.version);
    append_key(out, "suite");
    append_json_string(out, first.suite);
    append_key(out, "direction");
    append_json_string(out, first.direction);
    append_key(out, "offset");
    append_json_number(out, first.offset);
    append_key(out, "records");
    out.push_back('[');
    std::vector<std::uint8_t> data;
    std::vector<MatchSpan> matches;
    for (std::size_t at = 0; at < pieces.size(); ++at) {
        const PlaintextView &piece = pieces[at];
        if (at != 0) {
            out.push_back(',');
        }
        std::string content(piece.content);
        std::replace(content.begin(), content.end(), ' ', '_');
        out += "{\"type\":";
        append_json_string(out, content);
        append_key(out, "epoch");
        append_json_number(out, static_cast<std::uint64_t>(piece.epoch));
        append_key(out, "sequence");
        append_json_number(out, piece.sequence);
        append_key(out, "start");
        append_json_number(out, static_cast<std::uint64_t>(data.size()));
        append_key(out, "length");
        append_json_number(out, static_cast<std::uint64_t>(piece.bytes.size()));
        append_key(out, "record_offset");
        append_json_number(out, piece.record_offset);
        append_key(out, "record_length");
        append_json_number(out, piece.record_length);
        out.push_back('}');
        for (const MatchSpan &match : piece.matches) {
            MatchSpan moved = match;
            moved.start += data.size();
            moved.end += data.size();
            // A match that runs on from the piece before is one match.
            if (!matches.empty() && matches.back().end == moved.start && match.start == 0 &&
                matches.back().pattern == moved.pattern && moved.start != moved.end) {
                matches.back().end = moved.end;
            } else {
                matches.push_back(moved);
            }
        }
        data.insert(data.end(), piece.bytes.begin(), piece.bytes.end());
    }
    out.push_back(']');
    append_key(out, "data");
    append_json_bytes(out, data);
    append_key(out, "matches");
    out.push_back('[');
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        out += "{\"start\":";
        append_json_number(out, static_cast<std::uint64_t>(matches[i].start));
        append_key(out, "end");
        append_json_number(out, static_cast<std::uint64_t>(matches[i].end));
        append_key(out, "pattern");
        append_json_number(out, static_cast<std::uint64_t>(matches[i].pattern));
        out.push_back('}');
    }
    out += "]}";
}
