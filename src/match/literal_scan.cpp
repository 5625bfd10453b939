#include "match/literal_scan.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sifta::match {

namespace {

// How often a byte turns up in payloads, roughly (higher: more often).
int byte_commonness(unsigned byte)
{
    if (byte == ' ' || byte == 'e' || byte == 't' || byte == 'a' || byte == 'o' || byte == 'i' ||
        byte == 'n' || byte == 's' || byte == 'r' || byte == 0) {
        return 9;
    }
    if (byte >= 'a' && byte <= 'z') {
        return 7;
    }
    if (byte == '/' || byte == '.' || byte == '\r' || byte == '\n' || byte == 0xff) {
        return 6;
    }
    if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
        return 5;
    }
    if (byte >= 0x80) {
        return 3;
    }
    return 2;
}

// How often a probe passes, in the same rough measure.
int probe_cost(const Probe &probe)
{
    int cost = 0;
    for (unsigned byte = 0; byte < 256; ++byte) {
        cost += probe.passes(byte) ? byte_commonness(byte) : 0;
    }
    return cost;
}

// The cheapest probe that passes every byte of the set: one term that fits
// the set exactly (a byte, a letter in both cases, a range), or the span of
// its bytes, or two spans.
Probe cover(const ByteSet &set, std::size_t offset)
{
    std::vector<unsigned> members;
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (set.has(byte)) {
            members.push_back(byte);
        }
    }
    std::vector<Probe> choices;
    for (const unsigned mask : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
        ByteSet masked;
        for (unsigned byte : members) {
            masked.add(byte | mask);
        }
        unsigned first = 0;
        while (!masked.has(first)) {
            ++first;
        }
        unsigned last = first;
        while (last + 1 < 256 && masked.has(last + 1)) {
            ++last;
        }
        if (static_cast<int>(last - first + 1) == masked.count()) {
            Probe exact;
            exact.term[0] = ProbeTerm(mask, first, last);
            choices.push_back(exact);
        }
    }
    Probe span;
    span.term[0] = ProbeTerm(0, members.front(), members.back());
    choices.push_back(span);
    for (std::size_t split = 0; split + 1 < members.size(); ++split) {
        Probe two;
        two.terms = 2;
        two.term[0] = ProbeTerm(0, members.front(), members[split]);
        two.term[1] = ProbeTerm(0, members[split + 1], members.back());
        choices.push_back(two);
    }
    Probe best = choices.front();
    int best_cost = probe_cost(best);
    for (const Probe &choice : choices) {
        const int cost = probe_cost(choice);
        if (cost < best_cost || (cost == best_cost && choice.terms < best.terms)) {
            best = choice;
            best_cost = cost;
        }
    }
    best.offset = offset;
    return best;
}

std::optional<Sequence> make_sequence(const Expr &expr)
{
    std::vector<const ByteSet *> sets;
    if (expr.kind == Expr::Kind::set) {
        sets.push_back(&expr.set);
    } else if (expr.kind == Expr::Kind::concat) {
        for (const Expr &kid : expr.kids) {
            if (kid.kind != Expr::Kind::set) {
                return std::nullopt;
            }
            sets.push_back(&kid.set);
        }
    } else {
        return std::nullopt;
    }
    if (sets.empty() || sets.size() > longest_sequence) {
        return std::nullopt;
    }
    Sequence sequence;
    sequence.length = sets.size();
    for (std::size_t i = 0; i < sets.size(); ++i) {
        sequence.sets[i] = *sets[i];
    }
    return sequence;
}

std::optional<Sequences> plan_sequences_of(const Expr &expr)
{
    std::vector<const Expr *> alternatives;
    if (expr.kind == Expr::Kind::alt) {
        for (const Expr &kid : expr.kids) {
            alternatives.push_back(&kid);
        }
    } else {
        alternatives.push_back(&expr);
    }
    if (alternatives.size() > most_sequences) {
        return std::nullopt;
    }
    Sequences sequences;
    for (const Expr *alternative : alternatives) {
        std::optional<Sequence> sequence = make_sequence(*alternative);
        if (!sequence) {
            return std::nullopt;
        }
        sequences.items[sequences.count++] = *sequence;
        if (sequences.count == 1 || sequence->length < sequences.shortest) {
            sequences.shortest = sequence->length;
        }
    }
    // The probes go to the offsets where they pass the fewest bytes; of
    // equals, the second goes as far from the first as it can.
    std::vector<Probe> probes;
    std::vector<int> cost;
    for (std::size_t offset = 0; offset < sequences.shortest; ++offset) {
        ByteSet any;
        for (std::size_t s = 0; s < sequences.count; ++s) {
            const ByteSet &set = sequences.items[s].sets[offset];
            for (unsigned byte = 0; byte < 256; ++byte) {
                if (set.has(byte)) {
                    any.add(byte);
                }
            }
        }
        probes.push_back(cover(any, offset));
        cost.push_back(probe_cost(probes.back()));
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < probes.size(); ++i) {
        if (cost[i] < cost[best]) {
            best = i;
        }
    }
    auto distance = [&](std::size_t i) { return i > best ? i - best : best - i; };
    std::size_t second = best;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i != best && (second == best || cost[i] < cost[second] ||
                          (cost[i] == cost[second] && distance(i) > distance(second)))) {
            second = i;
        }
    }
    sequences.probes = {probes[best], probes[second]};
    sequences.furthest_probe = std::max(best, second);
    return sequences;
}

bool sequence_at(const Sequence &sequence, const std::uint8_t *at) noexcept
{
    for (std::size_t i = 0; i < sequence.length; ++i) {
        if (!sequence.sets[i].has(at[i])) {
            return false;
        }
    }
    return true;
}

// Some alternative matches at `start`, which leaves `length - start` bytes.
bool sequences_at(const Sequences &search, const std::uint8_t *payload, std::size_t length,
                  std::size_t start) noexcept
{
    for (std::size_t s = 0; s < search.count; ++s) {
        const Sequence &sequence = search.items[s];
        if (start + sequence.length <= length && sequence_at(sequence, payload + start)) {
            return true;
        }
    }
    return false;
}

// One bit per start offset of a block: the starts whose bytes at the probe's
// offset pass it.
#if defined(__x86_64__)
struct Sse2Lanes {
    static constexpr std::size_t count = 16;
    static __m128i load(const std::array<std::uint8_t, widest_lanes> &values)
    {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(values.data()));
    }
    static __m128i term_passes(const ProbeTerm &term, __m128i bytes) noexcept
    {
        bytes = _mm_sub_epi8(_mm_or_si128(bytes, load(term.mask)), load(term.low));
        return _mm_cmpeq_epi8(_mm_min_epu8(bytes, load(term.width)), bytes);
    }
    template <int Terms>
    static unsigned passes(const Probe &probe, const std::uint8_t *start) noexcept
    {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(start + probe.offset));
        __m128i hits = term_passes(probe.term[0], bytes);
        if constexpr (Terms > 1) {
            hits = _mm_or_si128(hits, term_passes(probe.term[1], bytes));
        }
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
    }
};

struct Avx2Lanes {
    static constexpr std::size_t count = 32;
    [[gnu::target("avx2")]] static __m256i
    load(const std::array<std::uint8_t, widest_lanes> &values)
    {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(values.data()));
    }
    [[gnu::target("avx2")]] static __m256i term_passes(const ProbeTerm &term,
                                                       __m256i bytes) noexcept
    {
        bytes = _mm256_sub_epi8(_mm256_or_si256(bytes, load(term.mask)), load(term.low));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, load(term.width)), bytes);
    }
    template <int Terms>
    [[gnu::target("avx2")]] static unsigned passes(const Probe &probe,
                                                   const std::uint8_t *start) noexcept
    {
        const __m256i bytes =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(start + probe.offset));
        __m256i hits = term_passes(probe.term[0], bytes);
        if constexpr (Terms > 1) {
            hits = _mm256_or_si256(hits, term_passes(probe.term[1], bytes));
        }
        return static_cast<unsigned>(_mm256_movemask_epi8(hits));
    }
};
#endif

// The starts of a block that pass both probes, which have First and Second
// terms.
template <typename Lanes, int First, int Second>
inline unsigned block_passes(const Sequences &search, const std::uint8_t *start) noexcept
{
    return Lanes::template passes<First>(search.probes[0], start) &
           Lanes::template passes<Second>(search.probes[1], start);
}

// Tries the starts start + skip .. start + Lanes::count - 1; the caller
// makes sure that every probe's load stays inside the payload.
template <typename Lanes, int First, int Second>
inline bool scan_block(const Sequences &search, const std::uint8_t *payload, std::size_t length,
                       std::size_t start, std::size_t skip) noexcept
{
    unsigned hits =
        block_passes<Lanes, First, Second>(search, payload + start) & ~((1u << skip) - 1u);
    while (hits != 0) {
        const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(hits));
        hits &= hits - 1;
        if (sequences_at(search, payload, length, at)) {
            return true;
        }
    }
    return false;
}

// Whole blocks of starts first, two at a time, then one block flush with the
// end of the payload for the starts left over, then what the blocks cannot
// reach (all of a payload shorter than a block) one start at a time.
template <typename Lanes, int First, int Second>
inline bool scan_sequences(const Sequences &search, const std::uint8_t *payload,
                           std::size_t length) noexcept
{
    constexpr std::size_t lanes = Lanes::count;
    const std::size_t reach = search.furthest_probe + lanes;
    std::size_t start = 0;
    if (length >= reach) {
        const std::size_t last = length - reach;
        for (; start + lanes <= last; start += 2 * lanes) {
            const std::uint8_t *at = payload + start;
            const unsigned near = block_passes<Lanes, First, Second>(search, at);
            const unsigned far = block_passes<Lanes, First, Second>(search, at + lanes);
            if ((near | far) != 0 &&
                (scan_block<Lanes, First, Second>(search, payload, length, start, 0) ||
                 scan_block<Lanes, First, Second>(search, payload, length, start + lanes, 0))) {
                return true;
            }
        }
        for (; start <= last; start += lanes) {
            if (scan_block<Lanes, First, Second>(search, payload, length, start, 0)) {
                return true;
            }
        }
        if (start - last < lanes &&
            scan_block<Lanes, First, Second>(search, payload, length, last, start - last)) {
            return true;
        }
        start = last + lanes;
    }
    for (; start + search.shortest <= length; ++start) {
        if (sequences_at(search, payload, length, start)) {
            return true;
        }
    }
    return false;
}

// The scan for the probes' numbers of terms, so that the loop tests no
// more than it needs.
template <typename Lanes>
inline bool scan_for_terms(const Sequences &search, const std::uint8_t *payload,
                           std::size_t length) noexcept
{
    const bool first_two = search.probes[0].terms > 1;
    const bool second_two = search.probes[1].terms > 1;
    if (first_two) {
        return second_two ? scan_sequences<Lanes, 2, 2>(search, payload, length)
                          : scan_sequences<Lanes, 2, 1>(search, payload, length);
    }
    return second_two ? scan_sequences<Lanes, 1, 2>(search, payload, length)
                      : scan_sequences<Lanes, 1, 1>(search, payload, length);
}

} // namespace

// Everything the scan calls is inlined into it: the lane tests, and for the
// wide scan the AVX2 ones, which only a function built for AVX2 can inline.
[[gnu::flatten]] bool find_sequences_narrow(const Sequences &search, const std::uint8_t *payload,
                                            std::size_t length) noexcept
{
#if defined(__x86_64__)
    return scan_for_terms<Sse2Lanes>(search, payload, length);
#else
    for (std::size_t start = 0; start + search.shortest <= length; ++start) {
        if (sequences_at(search, payload, length, start)) {
            return true;
        }
    }
    return false;
#endif
}

#if defined(__x86_64__)
// The same with 32 starts at a time, on processors that have AVX2; a payload
// too short for that takes 16 at a time.
[[gnu::target("avx2"), gnu::flatten]] bool find_sequences_wide(const Sequences &search,
                                                               const std::uint8_t *payload,
                                                               std::size_t length) noexcept
{
    if (length >= search.furthest_probe + Avx2Lanes::count) {
        return scan_for_terms<Avx2Lanes>(search, payload, length);
    }
    return scan_for_terms<Sse2Lanes>(search, payload, length);
}
#endif

std::optional<Sequences> plan_sequences(const Expr &expr)
{
    std::optional<Sequences> sequences = plan_sequences_of(expr);
#if defined(__x86_64__)
    if (sequences) {
        sequences->wide = __builtin_cpu_supports("avx2") != 0;
    }
#endif
    return sequences;
}

} // namespace sifta::match
