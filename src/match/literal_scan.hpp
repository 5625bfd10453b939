// Short alternations of fixed-length sequences of byte sets: literals, -i
// literals, "HTTP/1.1", "GET|POST|PUT", "[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]".
// The planner picks two offsets that every alternative reaches and, for
// each, a probe that passes at least the bytes any alternative accepts
// there; the scan tests a vector of start offsets at once against both
// probes (16 with SSE2, 32 with AVX2) and checks a start that passes both
// in full.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "match/byte_set.hpp"
#include "match/expr.hpp"

namespace sifta::match {

constexpr std::size_t longest_sequence = 64;
constexpr std::size_t most_sequences = 8;
constexpr std::size_t widest_lanes = 32;

// A byte b passes when (b | mask) - low, wrapping, is at most width. The
// three values are stored once per lane, ready to load. A single byte has
// mask 0 and width 0; a letter in both cases has the case bit as mask; a
// range has mask 0.
struct ProbeTerm {
    alignas(widest_lanes) std::array<std::uint8_t, widest_lanes> mask{};
    alignas(widest_lanes) std::array<std::uint8_t, widest_lanes> low{};
    alignas(widest_lanes) std::array<std::uint8_t, widest_lanes> width{};

    ProbeTerm() = default;
    ProbeTerm(unsigned or_mask, unsigned first, unsigned last)
    {
        mask.fill(static_cast<std::uint8_t>(or_mask));
        low.fill(static_cast<std::uint8_t>(first));
        width.fill(static_cast<std::uint8_t>(last - first));
    }
    bool passes(unsigned byte) const { return (((byte | mask[0]) - low[0]) & 0xffu) <= width[0]; }
};

// The test at one offset: a byte passes when it passes either term.
struct Probe {
    std::size_t offset = 0;
    int terms = 1;
    std::array<ProbeTerm, 2> term;

    bool passes(unsigned byte) const
    {
        return term[0].passes(byte) || (terms > 1 && term[1].passes(byte));
    }
};

struct Sequence {
    std::size_t length = 0;
    std::array<ByteSet, longest_sequence> sets;
};

// The plan of a scan: the alternatives and the two probes.
struct Sequences {
    std::size_t count = 0;
    std::array<Sequence, most_sequences> items;
    std::size_t shortest = 0;
    std::array<Probe, 2> probes;
    std::size_t furthest_probe = 0; // the larger probe offset
    bool wide = false;              // scan 32 starts at a time (the processor has AVX2)
};

// The plan for a lowered tree that is a set, a sequence of sets or an
// alternation of at most eight of those, each at most 64 long; nothing for
// any other tree.
std::optional<Sequences> plan_sequences(const Expr &expr);

// Some alternative matches somewhere in payload[0..length).
bool find_sequences_narrow(const Sequences &search, const std::uint8_t *payload,
                           std::size_t length) noexcept;
#if defined(__x86_64__)
bool find_sequences_wide(const Sequences &search, const std::uint8_t *payload,
                         std::size_t length) noexcept;
#endif

inline bool find_sequences(const Sequences &search, std::span<const std::uint8_t> payload) noexcept
{
#if defined(__x86_64__)
    if (search.wide) {
        return find_sequences_wide(search, payload.data(), payload.size());
    }
#endif
    return find_sequences_narrow(search, payload.data(), payload.size());
}

} // namespace sifta::match
