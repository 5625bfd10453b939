// ByteSet: the set operations the tree and the scan are built on, at the
// edges of its 64-bit words and of the byte range.
#include <vector>

#include <gtest/gtest.h>

#include "match/byte_set.hpp"

namespace {

using sifta::match::ByteSet;

// The values go to add() unchanged, so callers keep them within 0 to 255.
ByteSet of(std::initializer_list<unsigned> bytes)
{
    ByteSet set;
    for (unsigned byte : bytes) {
        set.add(byte);
    }
    return set;
}

// Reads the set back through has() alone, so the result doesn't lean on count(). Bytes come out in
// ascending order, and expected lists must be written that way.
std::vector<unsigned> members(const ByteSet &set)
{
    std::vector<unsigned> out;
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (set.has(byte)) {
            out.push_back(byte);
        }
    }
    return out;
}

TEST(ByteSet, MembersAtWordEdgesStayApart)
{
    // These are the first and last bit of each 64-bit word: 63 ends the first word and 64 starts
    // the second.
    const ByteSet set = of({0, 63, 64, 127, 128, 191, 192, 255});
    EXPECT_EQ(members(set), (std::vector<unsigned>{0, 63, 64, 127, 128, 191, 192, 255}));
    EXPECT_EQ(set.count(), 8);
    EXPECT_FALSE(set.has(1) || set.has(62) || set.has(65) || set.has(254));
}

TEST(ByteSet, RangesCountsAndComplements)
{
    struct Row {
        unsigned low, high;
        int count;
    };
    // Both ends are included. 60 to 70 crosses a word edge: four bytes from 60 to 63 and seven
    // from 64 to 70, 11 in all.
    for (const Row row : std::vector<Row>{{0, 255, 256}, {250, 255, 6}, {60, 70, 11}, {7, 7, 1}}) {
        SCOPED_TRACE(std::to_string(row.low) + "-" + std::to_string(row.high));
        ByteSet set;
        set.add_range(row.low, row.high);
        EXPECT_EQ(set.count(), row.count);
        EXPECT_TRUE(set.has(row.low) && set.has(row.high));
        EXPECT_EQ(set.full(), row.count == 256);
        const ByteSet rest = set.complement();
        EXPECT_EQ(rest.count(), 256 - row.count);
        EXPECT_TRUE(rest.intersect(set).empty());
        EXPECT_EQ(rest.complement(), set);
    }
}

TEST(ByteSet, IntersectionAndEquality)
{
    EXPECT_EQ(of({'a', 'b', 200}).intersect(of({'b', 200, 'z'})), of({'b', 200}));
    EXPECT_TRUE(ByteSet().empty());
    EXPECT_TRUE(ByteSet::every().full());
    EXPECT_EQ(ByteSet::only('\n'), of({'\n'}));
    // 'a' is 97, bit 33 of the second word, and 161 is bit 33 of the third, so equality must tell
    // words apart.
    EXPECT_NE(of({'a'}), of({'a' + 64}));
}

} // namespace
