// Where the plaintext of a direction came from: for each record opened, the
// range of plaintext offsets it gave and the stream offsets of its bytes on
// the wire, so that a match found in the plaintext leads back to the
// records that hold it, and through their stream offsets to the packets
// that carried them. The map keeps the records from the oldest not yet
// forgotten (forget_before) to the newest; a caller that searches a window
// of plaintext forgets what lies before the window, which bounds the map
// by the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "tls/connection.hpp"

namespace tls {

struct MappedRecord {
    // Plaintext [plaintext_offset, plaintext_offset + length).
    std::uint64_t plaintext_offset = 0;
    std::uint64_t length = 0;
    // Stream offsets [record_begin, record_end) of the record.
    std::uint64_t record_begin = 0;
    std::uint64_t record_end = 0;
    std::uint64_t sequence = 0;
    std::uint32_t epoch = 0;
    std::uint8_t content_type = 0;
};

class RecordMap {
public:
    // A record opened; records come in plaintext order.
    void add(const DecryptedRecord &record);
    // The records whose plaintext overlaps [start, end), in order. An
    // empty range gives the record that holds `start` (or ends there).
    std::vector<MappedRecord> records_of(std::uint64_t start, std::uint64_t end) const;
    // Records wholly before plaintext offset `offset` are not needed again.
    void forget_before(std::uint64_t offset);
    std::size_t size() const noexcept { return records_.size(); }

private:
    std::deque<MappedRecord> records_;
};

} // namespace tls
