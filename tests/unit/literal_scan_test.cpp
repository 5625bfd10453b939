// The literal planner and the vector scan: which trees get a plan, that the
// probes let every accepted byte through, and that the 16- and 32-lane scans
// find a match at every place in payloads of every length around the block
// sizes, without reading past the payload (each payload is a heap block of
// its exact size, which the sanitizer build guards).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/literal_scan.hpp"
#include "match/lowering.hpp"

namespace {

using namespace sifta::match;
using namespace std::string_view_literals;

// Takes a pattern through parsing and lowering to the planner, and returns nullopt if the planner
// turns the tree down. The pattern itself must parse, since that result is dereferenced unchecked.
std::optional<Sequences> planned(std::string_view text, bool ignore_case = false)
{
    static const Classes classes = make_classes();
    const Lowered lowered = lower(*parse_pattern(text, ignore_case, classes), ignore_case, false);
    return plan_sequences(lowered.tree);
}

// The widths this processor can scan with.
std::vector<bool> widths()
{
#if defined(__x86_64__)
    // Asked at run time, because a binary can be run on a processor without AVX2, where the
    // 32-lane scan would hit an illegal instruction. There, and on other architectures, the tests
    // cover the 16-lane scan alone.
    if (__builtin_cpu_supports("avx2")) {
        return {false, true};
    }
#endif
    return {false};
}

// What the scan must answer, one start at a time.
bool naive(const Sequences &plan, const std::vector<std::uint8_t> &payload)
{
    // Tries each start with each sequence and uses neither probes nor blocks, so it can serve as
    // the reference for the vector scan.
    for (std::size_t start = 0; start < payload.size(); ++start) {
        for (std::size_t s = 0; s < plan.count; ++s) {
            const Sequence &sequence = plan.items[s];
            // The length is checked before any byte is read, and a false value keeps the inner
            // loop from running. With a payload of 5 and a sequence of 3, start 2 fits exactly and
            // start 3 is ruled out.
            bool all = start + sequence.length <= payload.size();
            for (std::size_t i = 0; all && i < sequence.length; ++i) {
                all = sequence.sets[i].has(payload[start + i]);
            }
            if (all) {
                return true;
            }
        }
    }
    return false;
}

TEST(LiteralScan, PlansFixedLengthAlternationsOnly)
{
    struct Row {
        std::string_view pattern;
        bool planned;
        // The count and the shortest length are compared just for rows that get a plan; the zeros
        // in the other rows are not read.
        std::size_t count;
        std::size_t shortest;
    };
    const std::string longest(64, 'x');
    const std::string too_long(65, 'x');
    // The rows mark the limits from both sides: eight sequences are planned and nine are not, 64
    // bytes are planned and 65 are not. Repetition, anchors and an alternation inside a
    // concatenation, as in "(ab|cd)e", get no plan. The shortest of GET, POST and PUT is 3, and
    // the digit pattern is 3 + 1 + 4 = 8 long.
    const std::vector<Row> rows = {
        {"XMARKER-7f3a"sv, true, 1, 12},
        {"GET|POST|PUT"sv, true, 3, 3},
        {"[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]"sv, true, 1, 8},
        {"a|b|c"sv, true, 1, 1}, // one-byte alternatives are one set
        {"ab|cd|ef|gh|ij|kl|mn|op"sv, true, 8, 2},
        {"ab|cd|ef|gh|ij|kl|mn|op|qr"sv, false, 0, 0},
        {longest, true, 1, 64},
        {too_long, false, 0, 0},
        {"ab*"sv, false, 0, 0},
        {"^ab"sv, false, 0, 0},
        {"a\\bb"sv, false, 0, 0},
        {"(ab|cd)e"sv, false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.pattern));
        const std::optional<Sequences> plan = planned(row.pattern);
        ASSERT_EQ(plan.has_value(), row.planned);
        if (plan) {
            EXPECT_EQ(plan->count, row.count);
            EXPECT_EQ(plan->shortest, row.shortest);
        }
    }
}

TEST(LiteralScan, ProbesPassEveryAcceptedByte)
{
    for (const std::string_view pattern :
         {"XMARKER-7f3a"sv, "GET|POST|PUT"sv, "[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]"sv, "host:"sv,
          "[a-c][x-z\x80-\xff]|[\x01\xfe]q"sv, "[aeiou]x"sv}) {
        for (const bool ignore_case : {false, true}) {
            SCOPED_TRACE((ignore_case ? "-i " : "") + std::string(pattern));
            const std::optional<Sequences> plan = planned(pattern, ignore_case);
            ASSERT_TRUE(plan.has_value());
            // A probe has to lie inside the shortest sequence. Otherwise its offset would point
            // past that sequence's last set, and a short match at the end of a payload could not
            // be probed.
            EXPECT_LT(plan->furthest_probe, plan->shortest);
            for (const Probe &probe : plan->probes) {
                ASSERT_LT(probe.offset, plan->shortest);
                for (std::size_t s = 0; s < plan->count; ++s) {
                    // The counter is wider than a byte so that the loop can end: an 8-bit one
                    // would wrap from 255 to 0.
                    for (unsigned byte = 0; byte < 256; ++byte) {
                        // The check runs one way. A probe may pass bytes that no sequence accepts,
                        // which costs a closer look, but one that stopped an accepted byte would
                        // lose a match.
                        if (plan->items[s].sets[probe.offset].has(byte)) {
                            EXPECT_TRUE(probe.passes(byte))
                                << "offset " << probe.offset << " byte " << byte;
                        }
                    }
                }
            }
        }
    }
}

TEST(LiteralScan, FindsAMatchAtEveryPlaceAndLength)
{
    struct Case {
        std::string_view pattern;
        bool ignore_case;
        std::string_view needle;
        // The needle with its last byte made wrong, apart from case in the -i row, so a scan that
        // skips the end of the comparison reports a false match.
        std::string_view near_miss;
    };
    // The last case mixes a one-byte sequence with one of 41 bytes. A start that leaves room for
    // the shortest may not leave room for the other, so the scan must check each length against
    // what remains.
    const std::vector<Case> cases = {
        {"XMARKER-7f3a"sv, false, "XMARKER-7f3a"sv, "XMARKER-7f3b"sv},
        {"q"sv, false, "q"sv, "r"sv},
        {"host:"sv, true, "HoSt:"sv, "host;"sv},
        {"GET|POST|PUT"sv, false, "PUT"sv, "PUX"sv},
        {"[0-9][0-9]-[0-9]"sv, false, "12-3"sv, "12-x"sv},
        {"XMARKER-7f3a|zq"sv, false, "zq"sv, "zx"sv},
        {"a|bcdefghijklmnopqrstuvwxyz0123456789ABCDEF"sv, false,
         "bcdefghijklmnopqrstuvwxyz0123456789ABCDEF"sv,
         "bcdefghijklmnopqrstuvwxyz0123456789ABCDEx"sv},
    };
    constexpr std::size_t longest = 100; // past three 32-byte blocks
    for (const Case &c : cases) {
        std::optional<Sequences> plan = planned(c.pattern, c.ignore_case);
        ASSERT_TRUE(plan.has_value()) << c.pattern;
        for (const bool wide : widths()) {
            // The plan is made once and just its width is switched, so both scans work from the
            // same sequences and probes.
            plan->wide = wide;
            SCOPED_TRACE(std::string(c.pattern) + (wide ? " (32 lanes)" : " (16 lanes)"));
            for (std::size_t length = 0; length <= longest; ++length) {
                for (std::size_t at = 0; at <= length; ++at) {
                    for (const std::string_view planted : {c.needle, c.near_miss}) {
                        if (at + planted.size() > length) {
                            continue;
                        }
                        // The filler byte is in none of the patterns, so a match can come from the
                        // planted text alone.
                        std::vector<std::uint8_t> payload(length, '.');
                        std::copy(planted.begin(), planted.end(),
                                  payload.begin() + static_cast<std::ptrdiff_t>(at));
                        // The expected answer is true for the needle and false for the near miss.
                        ASSERT_EQ(find_sequences(*plan, payload), planted == c.needle)
                            << "length " << length << ", at " << at;
                    }
                }
            }
        }
    }
}

TEST(LiteralScan, AgreesWithAStartByStartCheckOnRandomPayloads)
{
    // A fixed seed gives the same payloads on each run, so a failure can be reproduced. The
    // multiplication wraps modulo 2^64, and the shift keeps the top 31 bits because the low bits
    // of such a generator repeat after short periods.
    std::uint64_t state = 42;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(state >> 33);
    };
    for (const std::string_view pattern : {"ab|ba"sv, "[ab][ab]a|b"sv, "aab"sv, "[a-b]a[b-c]b"sv}) {
        std::optional<Sequences> plan = planned(pattern, true);
        ASSERT_TRUE(plan.has_value());
        for (const bool wide : widths()) {
            plan->wide = wide;
            for (int round = 0; round < 3000; ++round) {
                // Lengths run from 0 to 89, which includes the empty payload and both sides of 16,
                // 32 and 64.
                std::vector<std::uint8_t> payload(next() % 90);
                for (std::uint8_t &byte : payload) {
                    // Six letters make matches and near matches frequent. The plan ignores case,
                    // so "A" and "B" count as letters of the patterns, and "." matches none of
                    // them.
                    byte = "abcAB."[next() % 6];
                }
                ASSERT_EQ(find_sequences(*plan, payload), naive(*plan, payload))
                    << pattern << (wide ? " (32 lanes)" : " (16 lanes)") << " on "
                    << std::string(payload.begin(), payload.end());
            }
        }
    }
}

} // namespace
