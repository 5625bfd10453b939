// A faster decider for the common pattern forms. The GNU regex interface
// stays the authority: the fast path either decides a payload with exactly
// the same meaning, or rules it out and leaves the rest to re_search.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "match/gnu_lexer.hpp"

class FastMatcher;

struct FastMatcherDeleter {
    void operator()(FastMatcher *matcher) const noexcept;
};
using FastMatcherPtr = std::unique_ptr<FastMatcher, FastMatcherDeleter>;

enum class FastVerdict {
    no_match, // re_search would not match
    match,    // re_search would match
    confirm,  // undecided: ask re_search
};

// What re_search answers for two cases that the fast path cannot tell by
// itself, asked by the caller once the pattern is compiled.
struct LibraryAnswers {
    bool empty_payload = false;       // it matches a payload of no bytes
    bool after_final_newline = false; // an empty match right after a final "\n" counts
};

// Builds the fast decider for the text that is compiled (after case folding
// and whole-word wrapping) under the same options. Returns null when the
// pattern is left to re_search alone, and always in a build without the
// fast path.
FastMatcherPtr make_fast_matcher(std::string_view text, bool ignore_case,
                                 const LibraryAnswers &answers,
                                 const sifta::match::GnuSyntax &syntax = {});

// Decides payload[0..length) for the pattern; length may be 0 or negative.
FastVerdict fast_match(const FastMatcher &matcher, const std::uint8_t *payload,
                       std::int32_t length) noexcept;

// The name and version of the library behind the fast path ("Hyperscan
// 5.4.0 2023-02-09"), or null in a build without it.
const char *fast_match_library_version() noexcept;
