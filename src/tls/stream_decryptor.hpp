// The TLS decryption of one TCP connection as a stage between the
// reassembly and what searches or decodes the bytes: it takes each
// direction's ordered bytes and gaps (the shape of the content decoders:
// data, gap, end, active), finds out from the first bytes of the
// connection whether it carries TLS (tls::detect, on any port), and if so
// hands on the records it opens, each with its plaintext, sequence number
// and stream offsets, while its RecordMap per direction leads plaintext
// offsets back to the records. A connection whose first bytes are no TLS
// is left alone from there on (active() is false).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tls/connection.hpp"
#include "tls/keylog.hpp"
#include "tls/record_map.hpp"

namespace tls {

class StreamDecryptor {
public:
    // `out` gets every record opened; the map of each direction is kept
    // here (the caller forgets what it no longer needs).
    StreamDecryptor(const KeyLog &keys, PlaintextSink &out, const ConnectionLimits &limits = {});
    ~StreamDecryptor();
    StreamDecryptor(const StreamDecryptor &) = delete;
    StreamDecryptor &operator=(const StreamDecryptor &) = delete;

    void data(unsigned direction, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void gap(unsigned direction, std::uint64_t offset);
    // The connection ended: what waits for keys is given up on, the keys
    // are cleared, and the key log forgets the connection's secrets when
    // `forget` is set.
    void end(KeyLog *forget = nullptr);
    // The key log grew.
    void keys_changed();

    // Not yet known (no byte seen, or too few), TLS, or not TLS.
    enum class Found : std::uint8_t { not_yet, tls, not_tls };
    Found found() const noexcept { return found_; }
    // Whether the direction's bytes are still wanted.
    bool active(unsigned direction) const noexcept;
    // The connection, once found to be TLS.
    const Connection *connection() const noexcept { return connection_.get(); }
    Connection *connection() noexcept { return connection_.get(); }
    RecordMap &map(unsigned direction) noexcept { return maps_[direction & 1]; }
    // The stream offset of a direction before which no byte is needed
    // again (all of them once the connection is no TLS).
    std::uint64_t settled_offset(unsigned direction) const noexcept;

private:
    class Forward : public PlaintextSink {
    public:
        explicit Forward(StreamDecryptor &owner) : owner_(owner) {}
        void record(const DecryptedRecord &record) override;

    private:
        StreamDecryptor &owner_;
    };

    const KeyLog &keys_;
    PlaintextSink &out_;
    ConnectionLimits limits_;
    Forward forward_{*this};
    Found found_ = Found::not_yet;
    // The first bytes of the first direction that brought any, until they
    // decide.
    unsigned first_direction_ = 0;
    std::uint64_t first_offset_ = 0;
    std::vector<std::uint8_t> first_bytes_;
    std::unique_ptr<Connection> connection_;
    std::array<RecordMap, 2> maps_;
};

} // namespace tls
