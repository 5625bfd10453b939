// A Matcher for the tests: literal byte strings, each its own pattern id,
// found anywhere in the payload, and a switch that makes every search fail
// as a library failure would. It stands in for the run's pattern wherever a
// test needs to say exactly what matches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "match/matcher.hpp"

namespace sifta_test {

class LiteralMatcher final : public Matcher {
public:
    explicit LiteralMatcher(std::vector<std::string> literals) : literals_(std::move(literals)) {}

    // From now on every search answers `failed`.
    void fail_searches() noexcept { failing_ = true; }
    // How many searches were asked of it.
    std::size_t searches() const noexcept { return searches_; }

    SearchResult matches(const std::uint8_t *payload, std::int32_t length) override
    {
        ++searches_;
        if (failing_) {
            return SearchResult::failed;
        }
        MatchSpan span;
        return first_at(payload, length, 0, span) ? SearchResult::match : SearchResult::no_match;
    }

    SearchResult find_spans(const std::uint8_t *payload, std::int32_t length,
                            std::vector<MatchSpan> &spans) override
    {
        ++searches_;
        spans.clear();
        if (failing_) {
            return SearchResult::failed;
        }
        for (std::int32_t at = 0; at <= length;) {
            MatchSpan span;
            if (!first_at(payload, length, at, span)) {
                break;
            }
            spans.push_back(span);
            at = static_cast<std::int32_t>(span.end > span.start ? span.end : span.end + 1);
        }
        return spans.empty() ? SearchResult::no_match : SearchResult::match;
    }

    SearchResult next_match(const std::uint8_t *text, std::int32_t length, std::int32_t start,
                            StreamMatch &found) override
    {
        ++searches_;
        if (failing_) {
            return SearchResult::failed;
        }
        MatchSpan span;
        if (!first_at(text, length, start, span)) {
            return SearchResult::no_match;
        }
        found.whole = span;
        found.shown = span;
        return SearchResult::match;
    }

    std::int32_t next_possible_start(const std::uint8_t *, std::int32_t,
                                     std::int32_t start) const override
    {
        return start;
    }

    std::int64_t longest_match() const override
    {
        std::size_t longest = 0;
        for (const std::string &literal : literals_) {
            longest = std::max(longest, literal.size());
        }
        return static_cast<std::int64_t>(longest);
    }

    bool may_match_empty() const override
    {
        return std::any_of(literals_.begin(), literals_.end(),
                           [](const std::string &literal) { return literal.empty(); });
    }

private:
    // The leftmost match at `from` or later; among literals that start
    // there, the lowest id.
    bool first_at(const std::uint8_t *text, std::int32_t length, std::int32_t from,
                  MatchSpan &span) const
    {
        if (length < 0 || from < 0) {
            return false;
        }
        for (std::int32_t at = from; at <= length; ++at) {
            for (std::size_t id = 0; id < literals_.size(); ++id) {
                const std::string &literal = literals_[id];
                if (literal.size() <= static_cast<std::size_t>(length - at) &&
                    std::equal(
                        literal.begin(), literal.end(), text + at,
                        [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
                    span.start = static_cast<std::size_t>(at);
                    span.end = span.start + literal.size();
                    span.pattern = static_cast<std::uint32_t>(id);
                    return true;
                }
            }
        }
        return false;
    }

    std::vector<std::string> literals_;
    bool failing_ = false;
    std::size_t searches_ = 0;
};

} // namespace sifta_test
