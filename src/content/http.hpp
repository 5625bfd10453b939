// HTTP/1.0 and HTTP/1.1 messages of a TCP connection (RFC 9112), both
// directions, found by their start line whatever the port: pipelined and
// keep-alive messages, the body framed by Content-Length, by the chunked
// transfer coding (extensions and trailers) or by the end of the
// connection, and then freed of its content codings (RFC 9110, 8.4).
//
// Each message becomes one unit: its start line and headers as they stand,
// the decoded body up to the message bound, the codings removed and a map
// from decoded offsets back to stream offsets. A direction whose first
// bytes are no start line is not HTTP and is left alone from there on;
// bytes lost in a body with a known length are stepped over (the message
// is marked), anywhere else they end the direction's decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "content/budget.hpp"
#include "content/codings.hpp"
#include "content/unit.hpp"

// Makes the map of a body decoded in one call (its `whole` bytes), as
// decoding it piece by piece would have made it, and lets the bytes go; a
// unit with its map already is left as it is.
void complete_body_map(DecodedUnit &unit);

class HttpConnection {
public:
    // With a budget, what the connection holds is taken from it: a unit
    // that cannot get what it needs ends there (memory_budget).
    // `inflater` decodes the bodies kept whole (DecodeLimits::whole_bodies)
    // of every connection that has it; without one the connection makes
    // its own.
    explicit HttpConnection(const DecodeLimits &limits, DecodeBudget *budget = nullptr,
                            WholeInflater *inflater = nullptr);
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    // The next bytes of a direction (0 or 1), `offset` the stream offset of
    // the first; bytes after a hole start a gap there.
    void data(unsigned direction, std::uint64_t offset, std::span<const std::uint8_t> bytes,
              UnitSink &sink);
    // The bytes of a direction from the last ones handed in up to `offset`
    // are lost.
    void gap(unsigned direction, std::uint64_t offset, UnitSink &sink);
    // The connection ended: a body that runs to the end is whole, any other
    // message under way is cut.
    void end(UnitSink &sink);
    // One direction ended (its FIN): the same for its message under way.
    void end(unsigned direction, UnitSink &sink);

    // Whether a direction may still carry HTTP: false once its first bytes
    // were no start line, after a tunnel or upgrade, or once its decoding
    // ended for good.
    bool active(unsigned direction) const noexcept;
    // The first stream offset of a direction whose bytes a unit not yet
    // handed on may still claim (the start of the body being decoded);
    // none when no body is.
    std::optional<std::uint64_t> open_from(unsigned direction) const noexcept;
    // The budget has no room for what a unit under way claims: its body is
    // searched as far as it was decoded (memory_budget), and it claims no
    // more.
    void give_up(unsigned direction) noexcept;
    // Decoded body bytes of all the connection's messages so far.
    std::uint64_t decoded_bytes() const noexcept { return decoded_; }

    struct Direction;

private:
    void lose(Direction &way, DecodeFailure reason, std::uint64_t end, UnitSink &sink);
    bool head_done(Direction &way, UnitSink &sink);
    void body_bytes(Direction &way, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void message_end(Direction &way, std::uint64_t end, UnitSink &sink);
    static void settle(Direction &way) noexcept;

    void keep_whole(Direction &way, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void decode_kept(Direction &way);
    bool decode_at_once(Direction &way);

    DecodeLimits limits_;
    DecodeBudget *budget_;
    // The one-call decoder of gzip and deflate bodies.
    WholeInflater *inflater_;
    std::unique_ptr<WholeInflater> own_inflater_;
    BudgetShare inflater_share_;
    std::unique_ptr<Direction> ways_[2];
    // What the requests seen so far need to know of their responses, oldest
    // first: whether it was HEAD or CONNECT.
    enum class Asked : std::uint8_t { other, head, connect };
    std::deque<Asked> asked_;
    std::uint64_t decoded_ = 0;
};
