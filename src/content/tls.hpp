// The server name (RFC 6066, 3) and the application protocols (RFC 7301)
// of a TLS ClientHello (TLS 1.0 to 1.3: RFC 8446, 4.1.2), as one line:
//
//   sni www.example.com alpn h2,http/1.1
//
// The handshake message is put together across TCP segments and TLS
// records. Every length is checked against what holds it; one that does
// not fit ends the unit. Bytes of a name that are not printable ASCII are
// written as \xHH.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "content/unit.hpp"

// The line of a ClientHello's body (the handshake message after its type
// and length): a unit of kind tls_client_hello. Its text is empty when the
// hello names neither a server nor a protocol.
DecodedUnit decode_client_hello(std::span<const std::uint8_t> body);

// The ClientHellos of a TCP connection, in either direction: a direction
// whose first bytes are no TLS handshake record is left alone, and so is
// the rest of a direction after its first record that is neither a
// handshake nor a change of cipher spec, or after a handshake message
// that is no ClientHello.
class TlsClientStream {
public:
    // With a budget, the messages under way take their bytes from it.
    explicit TlsClientStream(const DecodeLimits &limits, DecodeBudget *budget = nullptr)
        : most_hello_(limits.hello_bytes)
    {
        ways_[0].share = BudgetShare(budget);
        ways_[1].share = BudgetShare(budget);
    }

    void data(unsigned direction, std::uint64_t offset, std::span<const std::uint8_t> bytes,
              UnitSink &sink);
    void gap(unsigned direction, std::uint64_t offset, UnitSink &sink);
    void end(UnitSink &sink);
    void end(unsigned direction, UnitSink &sink);
    bool active(unsigned direction) const noexcept { return !ways_[direction & 1].off; }
    // The first stream offset of a ClientHello under way (its first
    // record's header); none when none is.
    std::optional<std::uint64_t> open_from(unsigned direction) const noexcept
    {
        const Direction &way = ways_[direction & 1];
        if (way.off || (way.message.empty() && way.header_count == 0 && way.record_left == 0)) {
            return std::nullopt;
        }
        return way.message_offset;
    }

    // The budget has no room for what the ClientHello under way claims: it
    // is given up (memory_budget).
    void give_up(unsigned direction, UnitSink &sink)
    {
        Direction &way = ways_[direction & 1];
        if (open_from(direction)) {
            sink.failure(DecodeFailure::memory_budget);
            way.off = true;
            drop(way);
        }
    }

private:
    struct Direction {
        bool started = false;
        bool off = false;
        bool seen_record = false;
        std::uint64_t next_offset = 0;
        // The record header under way, and the record's bytes still to come.
        std::uint8_t header[5] = {};
        std::size_t header_count = 0;
        std::size_t record_left = 0;
        bool record_is_handshake = false;
        // The handshake message under way (type and length first), and
        // where its first record began.
        std::vector<std::uint8_t> message;
        std::uint64_t message_offset = 0;
        BudgetShare share;
    };
    // Takes room for `more` bytes of the message under way; false, with
    // the direction ended and the failure counted, when the budget has
    // none.
    static bool message_room(Direction &way, std::size_t more, std::size_t most, UnitSink &sink);
    static void drop(Direction &way) noexcept;
    void handshake_bytes(Direction &way, unsigned direction, std::uint64_t offset,
                         std::span<const std::uint8_t> bytes, UnitSink &sink);

    std::size_t most_hello_;
    Direction ways_[2];
};
