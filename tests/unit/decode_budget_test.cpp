// The memory budget of the content decoders: its accounting (shares taken,
// given back, handed over with a unit, refused past the bound), and the HTTP
// decoder under it: everything it takes comes back once its units are gone,
// whatever the codings and however the stream is cut, and a budget too
// small ends a unit where the memory ran out, searched up to there.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/budget.hpp"
#include "content/dns.hpp"
#include "content/http.hpp"
#include "content/tls.hpp"
#include "encode.hpp"

namespace {

TEST(DecodeBudget, SharesTakeAndGiveBack)
{
    DecodeBudget budget(1000);
    {
        BudgetShare a(&budget);
        BudgetShare b(&budget);
        EXPECT_TRUE(a.hold(600));
        EXPECT_FALSE(b.hold(401)); // past the bound: nothing taken
        EXPECT_EQ(b.held(), 0u);
        EXPECT_TRUE(b.hold(400));
        EXPECT_EQ(budget.used(), 1000u);
        EXPECT_TRUE(a.hold(100)); // less: the rest goes back
        EXPECT_EQ(budget.used(), 500u);
        EXPECT_FALSE(a.hold(700)); // 100 held, 600 more do not fit
        EXPECT_EQ(a.held(), 100u);

        // Handed over with a unit: the budget sees no change.
        BudgetShare unit;
        unit.take_over(b, 300);
        EXPECT_EQ(unit.held(), 300u);
        EXPECT_EQ(b.held(), 100u);
        EXPECT_EQ(budget.used(), 500u);
        BudgetShare moved(std::move(unit));
        EXPECT_EQ(moved.held(), 300u);
        EXPECT_EQ(unit.held(), 0u);
        moved = BudgetShare(&budget); // the old share gives back
        EXPECT_EQ(budget.used(), 200u);
        EXPECT_EQ(budget.peak(), 1000u);
        EXPECT_EQ(budget.refusals(), 2u);
    }
    EXPECT_EQ(budget.used(), 0u);

    // Without a budget a share holds whatever it is asked.
    BudgetShare free_share;
    EXPECT_TRUE(free_share.hold(std::uint64_t{1} << 40));
}

TEST(DecodeBudget, MakeRoomChargesTheGrowthFirst)
{
    DecodeBudget budget(10000);
    BudgetShare share(&budget);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(make_room(bytes, 100, share, 100000));
    EXPECT_GE(bytes.capacity(), 100u);
    EXPECT_EQ(share.held(), bytes.capacity());
    bytes.resize(100);
    // Doubling, bounded by `most`, and at least what is asked.
    ASSERT_TRUE(make_room(bytes, 200, share, 1000));
    EXPECT_EQ(bytes.capacity(), 512u);
    EXPECT_EQ(share.held(), 512u);
    bytes.resize(500);
    ASSERT_TRUE(make_room(bytes, 600, share, 1000));
    EXPECT_EQ(bytes.capacity(), 1100u);
    // Past the budget: nothing changes.
    bytes.resize(1100);
    EXPECT_FALSE(make_room(bytes, 9000, share, 100000));
    EXPECT_EQ(bytes.capacity(), 1100u);
    EXPECT_EQ(share.held(), 1100u);
    // Doubling does not fit, what is asked does.
    ASSERT_TRUE(make_room(bytes, 8000, share, 100000));
    EXPECT_EQ(bytes.capacity(), 9100u);
    EXPECT_EQ(budget.used(), 9100u);

    // A string is charged what it really holds.
    BudgetShare text_share(&budget);
    std::string text;
    ASSERT_TRUE(make_room(text, 40, text_share, 65536));
    EXPECT_EQ(text_share.held(), text.capacity() + 1); // and its NUL
}

struct Collector : UnitSink {
    std::vector<DecodedUnit> units;
    std::vector<DecodeFailure> failures;
    void unit(DecodedUnit &&decoded) override { units.push_back(std::move(decoded)); }
    void failure(DecodeFailure reason) override { failures.push_back(reason); }
};

std::span<const std::uint8_t> as_bytes(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

std::string body_text(std::size_t words)
{
    std::string body;
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < words; ++i) {
        state = state * 1103515245u + 12345u;
        body += std::to_string(state >> 16) + ' ';
    }
    return body + "THE-END";
}

std::string response(const std::string &codings, const std::string &body, bool chunked)
{
    const std::string encoded = test_encode::apply(body, codings);
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!codings.empty()) {
        head += "Content-Encoding: " + codings + "\r\n";
    }
    if (!chunked) {
        return head + "Content-Length: " + std::to_string(encoded.size()) + "\r\n\r\n" + encoded;
    }
    std::string out = head + "Transfer-Encoding: chunked\r\nTrailer: x\r\n\r\n";
    for (std::size_t at = 0; at < encoded.size(); at += 3000) {
        const std::string part = encoded.substr(at, 3000);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", part.size());
        out += line + part + "\r\n";
    }
    return out + "0\r\nx: trailer\r\n\r\n";
}

struct Fed {
    Collector collector;
    std::uint64_t used_at_end = 0;
};

// Feeds `streams` (direction 0, then 1) in parts of `cut` bytes, both
// directions in turn, to a connection under `budget`, and ends it.
void feed(const std::string (&streams)[2], std::size_t cut, DecodeBudget &budget, Fed &fed,
          const DecodeLimits &limits = {})
{
    HttpConnection connection(limits, &budget);
    std::size_t at[2] = {0, 0};
    while (at[0] < streams[0].size() || at[1] < streams[1].size()) {
        for (unsigned way = 0; way < 2; ++way) {
            if (at[way] < streams[way].size()) {
                const std::string part = streams[way].substr(at[way], cut);
                connection.data(way, at[way], as_bytes(part), fed.collector);
                at[way] += part.size();
            }
        }
    }
    connection.end(fed.collector);
    fed.used_at_end = budget.used();
}

// Everything an HTTP connection takes comes back: what its units still hold
// while they live, nothing once they are gone.
TEST(DecodeBudget, AnHttpConnectionGivesBackAllItTook)
{
    const std::string body = body_text(4000);
    const std::vector<std::string> codings = {"", "gzip", "deflate", "br", "gzip, br"};
    for (const std::string &coding : codings) {
        for (const bool chunked : {false, true}) {
            std::string streams[2];
            streams[0] = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
            streams[1] = response(coding, body, chunked) + response(coding, body, chunked);
            for (const std::size_t cut : {std::size_t{1448}, std::size_t{7}, streams[1].size()}) {
                SCOPED_TRACE(coding + (chunked ? ", chunked" : "") + ", pieces of " +
                             std::to_string(cut));
                DecodeBudget budget(64 * 1024 * 1024);
                Fed fed;
                feed(streams, cut, budget, fed);
                ASSERT_EQ(fed.collector.units.size(), 4u);
                std::uint64_t held = 0;
                for (const DecodedUnit &unit : fed.collector.units) {
                    EXPECT_EQ(unit.failure, DecodeFailure::none);
                    held += unit.memory.held();
                }
                EXPECT_EQ(std::string(fed.collector.units[3].body.begin(),
                                      fed.collector.units[3].body.end()),
                          body);
                // The connection is gone; its units hold what is left.
                EXPECT_EQ(fed.used_at_end, held);
                EXPECT_GE(held, 2 * body.size());
                if (!coding.empty()) {
                    // The decompressors' memory came and went.
                    EXPECT_GT(budget.peak(), held + 30000);
                }
                fed.collector.units.clear();
                EXPECT_EQ(budget.used(), 0u);
            }
        }
    }
}

// A budget that cannot hold a body ends it there: the unit is handed on
// with the bytes decoded so far, a beginning of the body, and counted as
// memory_budget; the next messages of the connection are still read.
TEST(DecodeBudget, ABodyPastTheBudgetEndsThere)
{
    const std::string body = body_text(20000);
    struct Row {
        std::string coding;
        std::uint64_t budget;
    };
    const std::vector<Row> rows = {
        {"", 40000}, {"gzip", 60000}, {"gzip", 90000}, {"br", 200000}, {"deflate", 70000}};
    for (const Row &row : rows) {
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(row.coding + (chunked ? ", chunked" : "") + ", budget " +
                         std::to_string(row.budget));
            std::string streams[2];
            streams[1] = response(row.coding, body, chunked) + "HTTP/1.1 204 No Content\r\n\r\n";
            DecodeBudget budget(row.budget);
            Fed fed;
            feed(streams, 1448, budget, fed);
            ASSERT_EQ(fed.collector.units.size(), 2u);
            const DecodedUnit &cut = fed.collector.units[0];
            EXPECT_EQ(cut.failure, DecodeFailure::memory_budget);
            const std::string got(cut.body.begin(), cut.body.end());
            EXPECT_LT(got.size(), body.size());
            EXPECT_EQ(body.substr(0, got.size()), got);
            EXPECT_EQ(fed.collector.units[1].failure, DecodeFailure::none);
            EXPECT_LE(budget.peak(), row.budget);
            fed.collector.units.clear();
            EXPECT_EQ(budget.used(), 0u);
        }
    }
}

// A head the budget has no room for ends the direction, counted; a
// direction that is no HTTP is left alone silently.
TEST(DecodeBudget, AHeadPastTheBudget)
{
    std::string streams[2];
    streams[1] = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(3000, 'h') + "\r\n\r\n";
    DecodeBudget budget(1024);
    Fed fed;
    feed(streams, 100, budget, fed);
    EXPECT_TRUE(fed.collector.units.empty());
    EXPECT_EQ(fed.collector.failures, std::vector<DecodeFailure>{DecodeFailure::memory_budget});
    EXPECT_EQ(budget.used(), 0u);

    DecodeBudget none(0);
    Fed other;
    std::string binary[2];
    binary[1] = std::string("\x16\x03\x01\x00\x10", 5) + std::string(16, '\0');
    feed(binary, 100, none, other);
    EXPECT_TRUE(other.collector.failures.empty());
}

// The ClientHello and DNS-over-TCP buffers take from the budget too, and
// give it back.
TEST(DecodeBudget, HandshakeAndDnsBuffers)
{
    DecodeBudget budget(100);
    Collector collector;
    {
        TlsClientStream tls(DecodeLimits{}, &budget);
        const std::string record =
            std::string("\x16\x03\x01\x01\x04\x01\x00\x01\x00", 9) + std::string(200, 'r');
        tls.data(0, 0, as_bytes(record), collector);
        EXPECT_EQ(collector.failures, std::vector<DecodeFailure>{DecodeFailure::memory_budget});
        EXPECT_EQ(budget.used(), 0u);
    }
    collector.failures.clear();
    {
        DnsTcpStream dns(&budget);
        const std::string message = std::string("\x01\x00", 2) + std::string(200, '\0');
        dns.data(0, 0, as_bytes(message), collector);
        EXPECT_EQ(collector.failures, std::vector<DecodeFailure>{DecodeFailure::memory_budget});
        EXPECT_EQ(budget.used(), 0u);
    }
    DecodeBudget roomy(1 << 20);
    {
        DnsTcpStream dns(&roomy);
        const std::string message = std::string("\x01\x00", 2) + std::string(40, '\0');
        dns.data(0, 0, as_bytes(message), collector);
        EXPECT_GT(roomy.used(), 0u);
    }
    EXPECT_EQ(roomy.used(), 0u);
}

} // namespace

namespace {

// A body kept whole whose one-call decoding needs a second, larger buffer
// the budget cannot give goes piece by piece from nothing: the whole body,
// its map covering it.
TEST(DecodeBudget, ABodyKeptWholeWhoseSecondBufferDoesNotFit)
{
    const std::string body(30000, 'a');
    for (const char *coding : {"deflate", "gzip"}) {
        SCOPED_TRACE(coding);
        std::string streams[2];
        streams[1] = response(coding, body, false);
        DecodeLimits limits;
        limits.whole_bodies = true;
        DecodeBudget budget(300000);
        Fed fed;
        feed(streams, 1448, budget, fed, limits);
        ASSERT_EQ(fed.collector.units.size(), 1u);
        DecodedUnit &unit = fed.collector.units[0];
        EXPECT_EQ(unit.failure, DecodeFailure::none);
        EXPECT_EQ(std::string(unit.body.begin(), unit.body.end()), body);
        complete_body_map(unit);
        std::uint64_t covered = 0;
        for (const OffsetRun &run : unit.body_map) {
            EXPECT_EQ(run.decoded, covered);
            covered += run.length;
        }
        EXPECT_EQ(covered, body.size());
    }
}

} // namespace
