// Fuzz target: the HTTP message decoder over both directions of a
// connection.
//
// Input layout:
//   byte 0  bit 0     small bounds (message 4096, connection 8192, ratio 20
//                     after 1024, header 256, decompressor memory 1 MiB)
//           bit 1     a memory budget of (byte 0 >> 2) KiB for the runs
//                     fed as the records come
//   then    records of [control][length][bytes...]: control bit 0 is the
//           direction; with bit 1 set, (control >> 2) bytes are lost before
//           the record's bytes.
//
// Always: a unit's body is within the message bound, its map covers the
// body in order and lies inside the unit's bytes, an exact map gives the
// stream's bytes back, and the text starts where the unit says. The same
// records fed one byte at a time give the same units (unless a bound on
// the ratio cut one, which depends on where the pieces end; before bad
// compressed data one body is a beginning of the other). The same records
// with gzip and deflate bodies kept whole and decoded in one call give the
// same units, and the same maps once they are made (where libdeflate reads
// a deflate stream that zlib refuses, the body goes on past zlib's). Under a budget, no run
// takes more than it, and all of it comes back once the units are gone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "content/http.hpp"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "http_fuzz: %s\n", what);
    std::abort();
}

struct Collector : UnitSink {
    std::vector<DecodedUnit> units;
    std::vector<DecodeFailure> failures;
    void unit(DecodedUnit &&decoded) override { units.push_back(std::move(decoded)); }
    void failure(DecodeFailure reason) override { failures.push_back(reason); }
};

struct Record {
    unsigned direction = 0;
    std::size_t lost = 0;
    std::span<const std::uint8_t> bytes;
};

void run(const std::vector<Record> &records, const DecodeLimits &limits, bool bytewise,
         Collector &collector, std::vector<std::uint8_t> (&streams)[2],
         DecodeBudget *budget = nullptr)
{
    HttpConnection connection(limits, budget);
    for (const Record &record : records) {
        auto &stream = streams[record.direction];
        if (record.lost > 0) {
            stream.insert(stream.end(), record.lost, 0);
            connection.gap(record.direction, stream.size(), collector);
        }
        const std::size_t step = bytewise ? 1 : record.bytes.size();
        for (std::size_t at = 0; at < record.bytes.size(); at += step) {
            const auto part = record.bytes.subspan(at, std::min(step, record.bytes.size() - at));
            connection.data(record.direction, stream.size(), part, collector);
            stream.insert(stream.end(), part.begin(), part.end());
        }
    }
    connection.end(collector);
}

std::size_t head_length(const std::string &text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        if (end == at || (end == at + 1 && text[at] == '\r')) {
            return end + 1;
        }
        at = end + 1;
    }
    return text.size();
}

void check(const Collector &collector, const std::vector<std::uint8_t> (&streams)[2],
           const DecodeLimits &limits)
{
    for (const DecodedUnit &unit : collector.units) {
        if (unit.body.size() > limits.message_bytes) {
            fail("a body past the message bound");
        }
        if (unit.text.size() > 2 * limits.header_bytes) {
            fail("a head past the header bound");
        }
        const auto &stream = streams[unit.direction];
        if (unit.source.start > unit.source.end || unit.source.end > stream.size()) {
            fail("a unit's bytes outside the stream");
        }
        // The head (the text up to its empty line; trailers follow it in
        // the text, not in the stream) is the stream's bytes.
        const std::size_t head = head_length(unit.text);
        if (unit.text_offset > stream.size() || stream.size() - unit.text_offset < head ||
            std::memcmp(unit.text.data(), stream.data() + unit.text_offset, head) != 0) {
            fail("a head that is not the stream's bytes");
        }
        std::uint64_t decoded = 0;
        for (const OffsetRun &run : unit.body_map) {
            if (run.decoded != decoded) {
                fail("a map with a hole or an overlap");
            }
            decoded += run.length;
            if (run.encoded < unit.source.start ||
                run.encoded + run.encoded_length > unit.source.end) {
                fail("a map run outside the unit's bytes");
            }
            if (unit.exact_map &&
                (run.length != run.encoded_length ||
                 !std::equal(unit.body.begin() + static_cast<std::ptrdiff_t>(run.decoded),
                             unit.body.begin() +
                                 static_cast<std::ptrdiff_t>(run.decoded + run.length),
                             stream.begin() + static_cast<std::ptrdiff_t>(run.encoded)))) {
                fail("an exact map that does not give the stream's bytes");
            }
        }
        if (decoded != unit.body.size()) {
            fail("a map that does not cover the body");
        }
    }
}

bool ratio_cut(const Collector &collector)
{
    for (const DecodedUnit &unit : collector.units) {
        if (unit.failure == DecodeFailure::bomb_bound) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    DecodeLimits limits;
    if (data[0] & 1) {
        limits.message_bytes = 4096;
        limits.connection_bytes = 8192;
        limits.ratio = 20;
        limits.ratio_after = 1024;
        limits.header_bytes = 256;
        limits.coding_memory = 1024 * 1024;
    }
    std::vector<Record> records;
    for (std::size_t at = 1; at + 2 <= size;) {
        Record record;
        record.direction = data[at] & 1;
        record.lost = data[at] & 2 ? data[at] >> 2 : 0;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        record.bytes = std::span(data + at + 2, length);
        records.push_back(record);
        at += 2 + length;
    }
    const bool budgeted = (data[0] & 2) != 0;
    DecodeBudget budget(static_cast<std::uint64_t>(data[0] >> 2) * 1024);
    Collector whole;
    std::vector<std::uint8_t> streams[2];
    run(records, limits, false, whole, streams, budgeted ? &budget : nullptr);
    check(whole, streams, limits);

    DecodeLimits at_once_limits = limits;
    at_once_limits.whole_bodies = true;
    Collector at_once;
    std::vector<std::uint8_t> same[2];
    run(records, at_once_limits, false, at_once, same, budgeted ? &budget : nullptr);
    for (DecodedUnit &unit : at_once.units) {
        complete_body_map(unit);
    }
    check(at_once, same, limits);
    if (budgeted) {
        // Where a budget ends a unit depends on what each way holds: only
        // the accounting is checked.
        if (budget.peak() > budget.bound()) {
            fail("a budget passed");
        }
        at_once = Collector();
        whole = Collector();
        if (budget.used() != 0) {
            fail("memory not given back to the budget");
        }
    } else {
        if (at_once.units.size() != whole.units.size() || at_once.failures != whole.failures) {
            fail("bodies decoded whole give other units");
        }
        for (std::size_t i = 0; i < whole.units.size(); ++i) {
            const DecodedUnit &a = at_once.units[i];
            const DecodedUnit &b = whole.units[i];
            const auto same_run = [](const OffsetRun &x, const OffsetRun &y) {
                return x.decoded == y.decoded && x.length == y.length && x.encoded == y.encoded &&
                       x.encoded_length == y.encoded_length;
            };
            // libdeflate reads a few deflate streams that zlib refuses
            // (a code length repeated with none before it, for one): the
            // body decoded whole then goes on where zlib's stopped.
            const bool lenient =
                (b.failure == DecodeFailure::bad_deflate || b.failure == DecodeFailure::bad_gzip) &&
                (a.failure == DecodeFailure::none || a.failure == DecodeFailure::unknown_coding) &&
                a.body.size() >= b.body.size() &&
                std::equal(b.body.begin(), b.body.end(), a.body.begin());
            if (lenient) {
                continue;
            }
            if (a.kind != b.kind || a.text != b.text || a.body != b.body ||
                a.codings != b.codings || a.failure != b.failure ||
                a.source.start != b.source.start || a.source.end != b.source.end ||
                a.body_map.size() != b.body_map.size() ||
                !std::equal(a.body_map.begin(), a.body_map.end(), b.body_map.begin(), same_run)) {
                fail("a body decoded whole gives another unit");
            }
        }
    }
    if (budgeted) {
        return 0;
    }

    Collector bytewise;
    std::vector<std::uint8_t> again[2];
    run(records, limits, true, bytewise, again);
    check(bytewise, again, limits);
    if (ratio_cut(whole) || ratio_cut(bytewise)) {
        return 0;
    }
    if (whole.units.size() != bytewise.units.size() || whole.failures != bytewise.failures) {
        fail("pieces of one byte give other units");
    }
    for (std::size_t i = 0; i < whole.units.size(); ++i) {
        const DecodedUnit &a = whole.units[i];
        const DecodedUnit &b = bytewise.units[i];
        // Before bad compressed data a decompressor gives out what it had
        // when it met it, which depends on how far the pieces let it read:
        // one body is then a beginning of the other.
        const bool bad_data = a.failure == DecodeFailure::bad_gzip ||
                              a.failure == DecodeFailure::bad_deflate ||
                              a.failure == DecodeFailure::bad_brotli;
        const auto &shorter = a.body.size() < b.body.size() ? a.body : b.body;
        const auto &longer = a.body.size() < b.body.size() ? b.body : a.body;
        const bool bodies_agree = bad_data
                                      ? std::equal(shorter.begin(), shorter.end(), longer.begin())
                                      : a.body == b.body;
        if (a.kind != b.kind || a.text != b.text || !bodies_agree || a.codings != b.codings ||
            a.failure != b.failure || a.source.start != b.source.start ||
            a.source.end != b.source.end) {
            fail("pieces of one byte give another unit");
        }
    }
    return 0;
}
