// What the content decoders hand on: a decoded unit (an HTTP message, a DNS
// message, a TLS ClientHello), its text and decoded bytes, how far its
// decoding got, and where its bytes came from in the encoded stream. The
// decoders take bytes and give units; they print nothing, keep nothing
// outside their own objects, and hold at most what their bounds allow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/decoded_kinds.hpp"
#include "content/budget.hpp"

// A run of decoded bytes and the encoded bytes of the stream it came from:
// decoded [decoded, decoded + length) from stream offsets [encoded,
// encoded + encoded_length). For bytes that no coding changed the two
// lengths are equal and the run is byte for byte; for a compressed body it
// is the encoded piece whose decompression gave out those bytes.
struct OffsetRun {
    std::uint64_t decoded = 0;
    std::uint64_t length = 0;
    std::uint64_t encoded = 0;
    std::uint64_t encoded_length = 0;
};

// The encoded bytes of a body that was decoded in one call, as the HTTP
// decoder keeps them for its map (complete_body_map).
struct WholeBody;

// A range of stream offsets [start, end).
struct StreamRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct DecodedUnit {
    UnitKind kind = UnitKind::http_request;
    // The stream direction it came in (0 or 1, as the reassembly numbers
    // them); 0 for a datagram.
    unsigned direction = 0;
    // HTTP: the start line and header lines as they stand, with the
    // trailer lines of a chunked body after them. DNS: one line per
    // question and record. TLS and QUIC: the `sni ... alpn ...` line.
    std::string text;
    // Where `text` starts in the stream (HTTP: it is a copy of the bytes
    // there, up to the trailers).
    std::uint64_t text_offset = 0;
    // The stream bytes the unit came from, first to last (for a datagram,
    // its payload: 0 to its length).
    StreamRange source;
    // HTTP: the body with the transfer coding and the content codings
    // removed, up to the message bound.
    std::vector<std::uint8_t> body;
    // The codings removed, in the order the sender applied them (the
    // content codings, then the transfer codings: "gzip", "chunked"); a
    // coding not decoded is not listed.
    std::vector<std::string> codings;
    // Where the body's bytes came from, in decoded order; runs neither
    // overlap nor leave holes in the decoded bytes.
    std::vector<OffsetRun> body_map;
    // Every coding removed maps bytes one to one (no content coding).
    bool exact_map = true;
    // The unit ended early, and why.
    DecodeFailure failure = DecodeFailure::none;
    // A body decoded in one call has no map yet: its encoded bytes are
    // kept here until a match asks for one (complete_body_map), or the
    // unit goes.
    std::shared_ptr<WholeBody> whole;
    // What its bytes hold of the decoders' budget, given back with them.
    BudgetShare memory;
};

// The stream ranges that the decoded bytes [start, end) of a unit's body
// came from, in order and merged where they touch.
std::vector<StreamRange> body_sources(const DecodedUnit &unit, std::uint64_t start,
                                      std::uint64_t end);

// Where decoded units go.
class UnitSink {
public:
    virtual ~UnitSink() = default;
    virtual void unit(DecodedUnit &&unit) = 0;
    // A failure that ended no unit handed on (a direction given up before
    // any message began, for example).
    virtual void failure(DecodeFailure reason) { (void)reason; }
};

// The bounds of the decoders.
struct DecodeLimits {
    // Decoded body bytes kept and searched per HTTP message.
    std::uint64_t message_bytes = 8 * 1024 * 1024;
    // Decoded body bytes per TCP connection, all its messages together.
    std::uint64_t connection_bytes = 64 * 1024 * 1024;
    // Decoded bytes per encoded byte of a compressed body, checked once a
    // body has given out more than `ratio_after` bytes.
    std::uint64_t ratio = 1000;
    std::uint64_t ratio_after = 1024 * 1024;
    // Bytes of an HTTP start line and headers, and of a chunked body's
    // trailers.
    std::size_t header_bytes = 65536;
    // Memory a decompressor may allocate (brotli's window is the large
    // part; zlib takes about 44 KiB).
    std::size_t coding_memory = 8 * 1024 * 1024;
    // Bytes of a TLS ClientHello message.
    std::size_t hello_bytes = 65536;
    // Keep the encoded bytes of a gzip or deflate body (up to 64 KiB of
    // them, and no more than `ratio_after`) until the body ends, and decode it then in one call:
    // faster than piece by piece, with the same bytes and failures. Its map is made only when asked
    // (complete_body_map).
    bool whole_bodies = false;
    // The memory the decoders of all TCP connections hold together (a
    // DecodeBudget of this size).
    std::uint64_t memory_bytes = 256 * 1024 * 1024;
    // Keep the body of an HTTP message that has neither a content coding
    // nor the chunked coding. Its bytes are the stream's as they stand, so
    // that a search of the stream covers them already; without it the unit
    // is handed on with an empty body.
    bool keep_plain_bodies = true;
};
