// The map from plaintext offsets back to the records (and their stream
// offsets) they came from: ranges across records, records of no plaintext,
// empty ranges at a boundary, and what forget_before lets go.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tls/record_map.hpp"

namespace {

struct Query {
    std::uint64_t start;
    std::uint64_t end;
    // The sequence numbers of the records found.
    std::vector<std::uint64_t> sequences;
};

TEST(TlsRecordMap, RangesLeadToTheirRecords)
{
    tls::RecordMap map;
    // Plaintext lengths 10, 0, 15, 15; each record has 29 bytes of
    // overhead on the wire.
    const std::uint64_t lengths[] = {10, 0, 15, 15};
    std::uint64_t plaintext = 0;
    std::uint64_t wire = 100;
    const std::vector<std::uint8_t> bytes(15);
    for (std::uint64_t sequence = 0; sequence < 4; ++sequence) {
        tls::DecryptedRecord record;
        record.sequence = sequence;
        record.plaintext_offset = plaintext;
        record.plaintext = {bytes.data(), lengths[sequence]};
        record.record_begin = wire;
        record.record_end = wire + 29 + lengths[sequence];
        record.content_type = tls::application_data;
        map.add(record);
        plaintext += lengths[sequence];
        wire = record.record_end;
    }
    const Query queries[] = {
        {0, 1, {0}}, {9, 11, {0, 2}}, {10, 25, {2}}, {24, 26, {2, 3}}, {0, 40, {0, 2, 3}},
        {5, 5, {0}}, {10, 10, {0}},   {39, 40, {3}}, {40, 41, {}},     {40, 40, {3}},
    };
    for (const Query &query : queries) {
        SCOPED_TRACE(std::to_string(query.start) + "-" + std::to_string(query.end));
        std::vector<std::uint64_t> sequences;
        for (const tls::MappedRecord &record : map.records_of(query.start, query.end)) {
            sequences.push_back(record.sequence);
        }
        EXPECT_EQ(sequences, query.sequences);
    }
    const auto third = map.records_of(12, 13);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].record_begin, 100u + 39 + 29);
    EXPECT_EQ(third[0].record_end, 100u + 39 + 29 + 44);

    map.forget_before(9);
    EXPECT_EQ(map.size(), 4u);
    map.forget_before(25);
    EXPECT_EQ(map.size(), 1u);
    ASSERT_EQ(map.records_of(25, 26).size(), 1u);
    EXPECT_TRUE(map.records_of(0, 10).empty());
}

} // namespace
