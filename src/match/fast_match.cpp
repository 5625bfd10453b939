// The fast decider in front of re_search: the pattern text is parsed the
// way the library's compiler reads it (match/gnu_parser), lowered into the
// payload bytes each part accepts (match/lowering), and then decided by the
// vector scan for fixed-length sequences (match/literal_scan) or by
// Hyperscan (match/hyperscan_engine).
//
// Three outcomes:
// - exact: the lowered tree has the library's meaning, and the scan's or
//   Hyperscan's answer is the verdict.
// - superset: the lowered tree matches more than the library does (some
//   back-references, \< and \>, or the anchors dropped because Hyperscan
//   refuses them). A payload that even the superset does not match cannot
//   match; the others go to re_search.
// - none: make_fast_matcher returns null and re_search decides every payload.
//
// Two answers come from the library itself, asked by the caller: the one for
// an empty payload, and whether an empty match right after a final newline
// counts (Hyperscan's multi-line ^ does not fire there).
#include "match/fast_match.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "match/byte_set.hpp"
#include "match/expr.hpp"
#include "match/gnu_parser.hpp"
#include "match/hyperscan_engine.hpp"
#include "match/literal_scan.hpp"
#include "match/lowering.hpp"

using namespace sifta::match;

class FastMatcher {
public:
    enum class Mode {
        always,    // matches every payload
        never,     // matches none
        sequences, // exact, by the scan for fixed-length sequences
        exact,     // exact, by Hyperscan
        superset,  // Hyperscan rules payloads out; re_search decides the rest
    };

    Mode mode = Mode::never;
    FastVerdict empty_verdict = FastVerdict::confirm;
    // The pattern matches the empty string right after a final newline,
    // where Hyperscan's multi-line ^ does not fire.
    bool matches_after_final_newline = false;
    Sequences sequences;
    std::optional<HyperscanEngine> engine;
};

void FastMatcherDeleter::operator()(FastMatcher *matcher) const noexcept
{
    delete matcher;
}

namespace {

// Hyperscan's \b and \B know the ASCII word bytes only, and the translation
// assumes one byte per character: anything else is left to re_search.
bool locale_fits(const Classes &classes)
{
    if (MB_CUR_MAX != 1) {
        return false;
    }
    ByteSet ascii_word;
    ascii_word.add_range('0', '9');
    ascii_word.add_range('A', 'Z');
    ascii_word.add_range('a', 'z');
    ascii_word.add('_');
    return classes.word == ascii_word;
}

bool build(FastMatcher &matcher, std::string_view text, bool ignore_case,
           const LibraryAnswers &answers, const GnuSyntax &syntax)
{
    const Classes classes = make_classes();
    if (!locale_fits(classes)) {
        return false;
    }
    matcher.empty_verdict = answers.empty_payload ? FastVerdict::match : FastVerdict::no_match;
    matcher.matches_after_final_newline = answers.after_final_newline;

    const std::optional<ParsedPattern> parsed = parse_pattern(text, ignore_case, classes, syntax);
    if (!parsed) {
        return false;
    }
    // The translation as it stands, then, when Hyperscan refuses it, without
    // the anchors (a superset); each also in Hyperscan's prefilter mode,
    // which may widen what it matches but never narrows it.
    for (const bool drop_anchors : {false, true}) {
        const Lowered lowered = lower(*parsed, ignore_case, drop_anchors);
        if (lowered.tree.kind == Expr::Kind::fail) {
            // Nothing matches even the superset, so nothing matches at all.
            matcher.mode = FastMatcher::Mode::never;
            return true;
        }
        if (matches_empty_anywhere(lowered.tree)) {
            if (!lowered.exact) {
                return false; // the superset matches everything: no use
            }
            matcher.mode = FastMatcher::Mode::always;
            return true;
        }
        if (lowered.exact) {
            if (std::optional<Sequences> sequences = plan_sequences(lowered.tree)) {
                matcher.mode = FastMatcher::Mode::sequences;
                matcher.sequences = *sequences;
                return true;
            }
        }
        const std::string expression = hyperscan_expression(lowered.tree);
        HyperscanOptions options;
        options.allow_empty = may_match_empty(lowered.tree);
        if ((matcher.engine = HyperscanEngine::compile(expression, options))) {
            matcher.mode = lowered.exact ? FastMatcher::Mode::exact : FastMatcher::Mode::superset;
            return true;
        }
        options.prefilter = true;
        if ((matcher.engine = HyperscanEngine::compile(expression, options))) {
            matcher.mode = FastMatcher::Mode::superset;
            return true;
        }
    }
    return false;
}

} // namespace

FastMatcherPtr make_fast_matcher(std::string_view text, bool ignore_case,
                                 const LibraryAnswers &answers, const GnuSyntax &syntax)
{
    FastMatcherPtr matcher(new FastMatcher);
    if (!build(*matcher, text, ignore_case, answers, syntax)) {
        return nullptr;
    }
    return matcher;
}

FastVerdict fast_match(const FastMatcher &matcher, const std::uint8_t *payload,
                       std::int32_t length) noexcept
{
    if (length < 0) {
        return FastVerdict::no_match;
    }
    if (length == 0) {
        return matcher.empty_verdict;
    }
    const std::span<const std::uint8_t> bytes(payload, static_cast<std::size_t>(length));
    if (matcher.matches_after_final_newline && bytes.back() == '\n') {
        // A match there needs nothing but the newline before it.
        return FastVerdict::match;
    }
    switch (matcher.mode) {
    case FastMatcher::Mode::always:
        return FastVerdict::match;
    case FastMatcher::Mode::never:
        return FastVerdict::no_match;
    case FastMatcher::Mode::sequences:
        return find_sequences(matcher.sequences, bytes) ? FastVerdict::match
                                                        : FastVerdict::no_match;
    case FastMatcher::Mode::exact:
    case FastMatcher::Mode::superset:
        switch (matcher.engine->scan(bytes)) {
        case HyperscanEngine::Scan::found:
            return matcher.mode == FastMatcher::Mode::superset ? FastVerdict::confirm
                                                               : FastVerdict::match;
        case HyperscanEngine::Scan::not_found:
            return FastVerdict::no_match;
        case HyperscanEngine::Scan::failed:
            return FastVerdict::confirm;
        }
        break;
    }
    return FastVerdict::confirm;
}

const char *fast_match_library_version() noexcept
{
    static const std::string version = std::string("Hyperscan ") + hs_version();
    return version.c_str();
}
