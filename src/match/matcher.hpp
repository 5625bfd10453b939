// The Matcher: what the packet path and the stream search ask of a pattern
// (or of several), prepared once from the pattern options. It answers
// whether a payload matches and, when asked, where: spans that carry the id
// of the pattern they belong to. It never counts, never arms an
// after-context, never prints and never ends the process; a search that
// fails inside a library is a result like the others, for the caller to act
// on. Every piece of mutable search state (registers, scratch space) belongs
// to the matcher object, so that each packet path searches with its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/run_state.hpp"

// What a search answered.
enum class SearchResult : std::uint8_t {
    no_match,
    match,
    // The search failed inside the library (out of memory): no answer.
    failed,
};

// One match found by the stream search: the whole match, and the part that
// is reported (the whole match, or the word under -w); both carry the id
// of the pattern.
struct StreamMatch {
    MatchSpan whole;
    MatchSpan shown;
};

class Matcher {
public:
    virtual ~Matcher() = default;

    // Whether payload[0..length) matches. The length can be 0 or negative:
    // a negative length is a payload whose stated length leaves none.
    virtual SearchResult matches(const std::uint8_t *payload, std::int32_t length) = 0;

    // The spans of the matches in payload[0..length) that are shown,
    // replacing what `spans` held: sorted by start, then by pattern id.
    // For one pattern, the GNU order: the leftmost-longest match, then the
    // search goes on after it (an empty match moves it on by one byte), so
    // the spans do not overlap; anchors and word edges always see the whole
    // payload. None for a negative length. On a failure the spans found
    // before it stay.
    virtual SearchResult find_spans(const std::uint8_t *payload, std::int32_t length,
                                    std::vector<MatchSpan> &spans) = 0;

    // The stream search. The first match in text[0..length) that starts at
    // `start` or later, with the bytes before `start` as context (for
    // anchors and word edges), as find_spans finds each of its matches;
    // among several patterns, the one that starts first, then the lowest
    // id. Fills `found` on a match.
    virtual SearchResult next_match(const std::uint8_t *text, std::int32_t length,
                                    std::int32_t start, StreamMatch &found) = 0;
    // The first offset from `start` on where a match may begin, judged by
    // the byte there alone: `start` itself when any may, `length` when
    // there is none before the end.
    virtual std::int32_t next_possible_start(const std::uint8_t *text, std::int32_t length,
                                             std::int32_t start) const = 0;
    // The most bytes a match can span (of any pattern); negative when
    // there is no bound.
    virtual std::int64_t longest_match() const = 0;
    // A pattern matches the empty string, so a match may begin anywhere.
    virtual bool may_match_empty() const = 0;
    // The patterns (by index, from 0: the id less one) that matched in the
    // payload of the last matches() or find_spans(), in increasing order,
    // when the matcher names them all: a set asked to, for per-pattern
    // counts. Empty for any other matcher, and after a payload that did not
    // match.
    virtual std::span<const std::uint32_t> matched_patterns() const { return {}; }
};
