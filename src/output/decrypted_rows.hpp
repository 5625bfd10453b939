// --tls-keylog in the report: the plaintext a shown packet's ciphertext
// carried, in place of its payload's rows, and the `tls` member of its JSON
// object.
//
// Text rows: a title for each record the packet carries bytes of, then the
// plaintext of those bytes in the layout of payload rows (-x: hex), the
// matches coloured:
//
//   tls 1.3 application data, decrypted: server record 1, 54 bytes
//   HTTP/1.0 200 ok..Content-type: text/html....response-body-marker: t
//
// A record that several packets carried shows in each the part it carried:
//
//   tls 1.3 application data, decrypted: server record 3, bytes 1,448 to 2,895 of 16,384
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/run_state.hpp"
#include "output/colour.hpp"

// The plaintext of one record that a packet carried, as the printers see it.
struct PlaintextView {
    // "1.2" or "1.3"; the suite's name; "client" or "server"; the content
    // type in words ("application data", "handshake", "alert").
    std::string_view version;
    std::string_view suite;
    std::string_view direction;
    std::string_view content;
    std::uint32_t epoch = 0;
    std::uint64_t sequence = 0;
    // Where `bytes` stand in the direction's plaintext (every record's
    // plaintext in order), and in the record's own plaintext, and that
    // plaintext's length.
    std::uint64_t offset = 0;
    std::uint64_t record_offset = 0;
    std::uint64_t record_length = 0;
    std::span<const std::uint8_t> bytes;
    // The parts of matches in `bytes`, offsets into them.
    std::span<const MatchSpan> matches;
};

// The rows of one piece: its title and its bytes, as text rows or, with
// `hex`, hex rows; coloured with `colour` when it is not null; with
// `only_matching` the matched parts alone, each on rows of its own, and
// nothing for a piece without a match.
void append_plaintext_rows(std::string &out, const PlaintextView &piece, bool hex,
                           bool only_matching, const SgrColour *colour, bool erase_line);

// The JSON `tls` object of a packet's pieces (all of one direction of one
// connection, in plaintext order): {"version", "suite", "direction",
// "offset", "records", "data", "matches"}.
void append_plaintext_json(std::string &out, std::span<const PlaintextView> pieces);
