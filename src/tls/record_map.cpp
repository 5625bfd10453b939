#include "tls/record_map.hpp"

#include <algorithm>

namespace tls {

void RecordMap::add(const DecryptedRecord &record)
{
    records_.push_back({record.plaintext_offset, record.plaintext.size(), record.record_begin,
                        record.record_end, record.sequence, record.epoch, record.content_type});
}

std::vector<MappedRecord> RecordMap::records_of(std::uint64_t start, std::uint64_t end) const
{
    std::vector<MappedRecord> found;
    // The first record that ends after `start` (or at it, for an empty
    // range).
    auto at =
        std::partition_point(records_.begin(), records_.end(), [&](const MappedRecord &record) {
            const std::uint64_t record_end = record.plaintext_offset + record.length;
            return start == end ? record_end < start : record_end <= start;
        });
    for (; at != records_.end(); ++at) {
        if (start == end) {
            if (at->plaintext_offset <= start) {
                found.push_back(*at);
            }
            break;
        }
        if (at->plaintext_offset >= end) {
            break;
        }
        if (at->length != 0) {
            found.push_back(*at);
        }
    }
    return found;
}

void RecordMap::forget_before(std::uint64_t offset)
{
    while (!records_.empty() &&
           records_.front().plaintext_offset + records_.front().length <= offset) {
        records_.pop_front();
    }
}

} // namespace tls
