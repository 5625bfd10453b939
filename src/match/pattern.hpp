// Preparing the regular expression (case folding, whole-word wrapping),
// compiling it with its fastmap, and searching payloads with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <regex.h>

#include "base/run_state.hpp"
#include "match/fast_match.hpp"
#include "match/gnu_lexer.hpp"
#include "match/matcher.hpp"

// The syntax every pattern is compiled with: RE_CHAR_CLASSES,
// RE_CONTEXT_INDEP_ANCHORS, RE_CONTEXT_INDEP_OPS, RE_HAT_LISTS_NOT_NEWLINE,
// RE_NEWLINE_ALT, RE_NO_BK_PARENS and RE_NO_BK_VBAR.
inline constexpr reg_syntax_t pattern_syntax = 0xA91C;

// The text to compile for the user's pattern, or the reason there is none.
struct PatternText {
    std::string text;
    const char *error = nullptr;
};

// The syntax a run's pattern is read with: -E adds intervals, --bytes
// makes "." and "[^...]" match every byte, a newline plain, and \xHH a byte.
sifta::match::GnuSyntax pattern_syntax_for(const RunSettings &run) noexcept;

// --bytes: the text with every \xHH (outside lists and inside them) made
// the byte HH, written so that it stands for itself; an "\x" without two
// hex digits after it is an error.
PatternText translate_hex_escapes(std::string_view text, const sifta::match::GnuSyntax &syntax);

// Lowers the letters of a pattern for -i, leaving the letter of an escape
// (\W, \B, \S and their lower-case forms, outside bracket lists) as it
// is, since it names a class or an anchor rather than a character.
std::string fold_pattern_case(std::string_view text, const sifta::match::GnuSyntax &syntax = {});

// Turns each run of repetition operators into the one operator it means,
// and with `drop_skipped` drops the operators that the compiler skips
// because they have nothing to repeat (at the start of a branch, after an
// anchor), so that the text can stand inside a group.
std::string normalize_operators(std::string_view text, bool drop_skipped,
                                const sifta::match::GnuSyntax &syntax = {});

// Wraps the text for -w as "(^|\W)(TEXT)(\W|$)", renumbering the text's own
// back-references past the wrapper's two groups.
PatternText wrap_whole_word(std::string_view text, const sifta::match::GnuSyntax &syntax = {});

// Patterns whose groups nest deeper than this are refused before anything
// compiles them: glibc's compiler (and the fast path's) recurse once per
// level, and the stack of the run thread is sized for this depth.
inline constexpr std::size_t group_nesting_limit = 1000;

// How deep the groups of a pattern nest: the most groups open at one place.
std::size_t group_nesting(std::string_view text);

// Patterns whose intervals expand them, to past this size, are refused before
// anything compiles them. glibc's compiler makes a copy of what an interval
// repeats for each count, and the closures of the copies that may match
// nothing take memory and time with the square of their number: measured,
// at this size the worst shapes ("(a?){2730}", "(a|b?){2048}", ".{0,8190}")
// take up to 650 MB and 1.2 s, while "ax{0,20000}b" took 3.1 GB and
// "((a{0,200}){0,200}){0,200}" grew without end.
inline constexpr std::uint64_t interval_expansion_limit = 8192;

// The size of the pattern once its intervals are expanded: every
// character, bracket list, class, anchor, back-reference, operator, "|"
// and group counts one, and an interval {n,m} after an atom multiplies
// the atom's size by m (by n + 1 for {n,}; by 1 when the interval is not
// well formed, which the compiler reports) and adds one. Saturates far
// above the limit.
std::uint64_t interval_expansion(std::string_view text, const sifta::match::GnuSyntax &syntax = {});

// The same size with each interval taken as one copy: the pattern as
// written. The intervals expand a pattern when its expansion is larger.
std::uint64_t interval_expansion_as_written(std::string_view text,
                                            const sifta::match::GnuSyntax &syntax = {});

// The final text for the options: \xHH made bytes under --bytes, folded
// under -i, runs of operators made one, then wrapped under -w. Groups nested
// deeper than the limit and intervals that expand the pattern past its
// limit are errors.
PatternText build_pattern_text(std::string_view text, bool ignore_case, bool word_mode,
                               const sifta::match::GnuSyntax &syntax = {});

// What compiling produced: none of the errors on success.
struct CompileResult {
    const char *error = nullptr; // the library's text for a pattern that does not compile
    bool fastmap_failed = false; // the fastmap could not be built
};

// Compiles `text` into `buffer` with the pattern syntax, a case-folding table
// under `ignore_case`, and a fastmap. Prints nothing and never exits, so
// callers may try any text. The tables come from malloc.
CompileResult compile_pattern(re_pattern_buffer &buffer, std::string_view text, bool ignore_case,
                              const sifta::match::GnuSyntax &syntax = {});

// Releases what compile_pattern attached to `buffer` (also the compiled code).
void free_pattern(re_pattern_buffer &buffer);

// Searches payload[0..length): the offset of the first match, -1 for none,
// -2 when the search failed inside the library.
int search_payload(re_pattern_buffer &buffer, const std::uint8_t *payload, std::int32_t length);

// Asks the compiled pattern the two questions the fast decider leaves to
// the library (see LibraryAnswers).
LibraryAnswers ask_library(re_pattern_buffer &buffer);

// The spans of every match in payload[0..length), as GNU defines them: the
// leftmost-longest match, then the search goes on after it (an empty match
// moves it on by one byte), so the spans do not overlap. The search always
// sees the whole payload, so that anchors and word boundaries after the
// first match look at the bytes before it. None for a negative length.
// `group` chooses the span of a group instead of the whole match (0); the
// search then goes on where that group ends.
void find_match_spans(re_pattern_buffer &buffer, const std::uint8_t *payload, std::int32_t length,
                      std::size_t group, std::vector<MatchSpan> &spans);
// The registers of a search, kept from call to call so that a search
// allocates nothing once they are large enough.
struct SearchRegisters {
    re_registers registers = {};
    bool ready = false;

    SearchRegisters() = default;
    SearchRegisters(const SearchRegisters &) = delete;
    SearchRegisters &operator=(const SearchRegisters &) = delete;
    ~SearchRegisters();
};
// The first match in text[0..length) that starts at `start` or later, with
// the bytes before `start` as context, as find_match_spans finds each of
// its matches: `found.whole` is the match, `found.shown` the span of
// `group` in it. Returns 1 for a match, 0 for none, -2 when the search
// failed inside the library.
int find_next_match(re_pattern_buffer &buffer, SearchRegisters &registers, const std::uint8_t *text,
                    std::int32_t length, std::int32_t start, std::size_t group, StreamMatch &found);
// The first offset from `start` on whose byte the compiled pattern's
// fastmap lets a match begin at; `start` itself when the pattern can match
// the empty string, `length` when there is none.
std::int32_t next_possible_start_in(const re_pattern_buffer &buffer, const std::uint8_t *text,
                                    std::int32_t length, std::int32_t start);
// The most bytes a match of the compiled text can span, or -1 when the
// parser of the fast path gives no bound (or does not read the text).
std::int64_t longest_match_of(std::string_view text, bool ignore_case,
                              const sifta::match::GnuSyntax &syntax = {});
// The options a pattern is prepared with.
struct PatternOptions {
    std::string_view text;
    bool ignore_case = false;
    bool word_mode = false;
    sifta::match::GnuSyntax syntax;
    // The stream search will be asked: find the bound on a match's length.
    bool for_streams = false;
};

struct PreparedPattern;
PreparedPattern prepare_pattern(const PatternOptions &options);

// The GNU pattern behind the Matcher interface: glibc's re_search is the
// authority, the fast decider in front of it answers the payloads it can
// answer with exactly the same meaning. Under -w the spans shown are the
// word, the wrapper's second group.
class PatternMatcher final : public Matcher {
public:
    PatternMatcher() = default;
    PatternMatcher(const PatternMatcher &) = delete;
    PatternMatcher &operator=(const PatternMatcher &) = delete;
    ~PatternMatcher() override;

    SearchResult matches(const std::uint8_t *payload, std::int32_t length) override;
    SearchResult find_spans(const std::uint8_t *payload, std::int32_t length,
                            std::vector<MatchSpan> &spans) override;
    SearchResult next_match(const std::uint8_t *text, std::int32_t length, std::int32_t start,
                            StreamMatch &found) override;
    std::int32_t next_possible_start(const std::uint8_t *text, std::int32_t length,
                                     std::int32_t start) const override;
    std::int64_t longest_match() const override { return longest_match_; }
    bool may_match_empty() const override { return buffer_.can_be_null != 0; }

    // The compiled pattern, for the tests that compare with the library.
    re_pattern_buffer &buffer() noexcept { return buffer_; }

private:
    friend PreparedPattern prepare_pattern(const PatternOptions &options);

    re_pattern_buffer buffer_ = {};
    FastMatcherPtr fast_;
    std::size_t shown_group_ = 0;
    std::int64_t longest_match_ = -1;
    SearchRegisters stream_registers_;
};

// What preparing a pattern gave: the matcher and the text it compiled, or
// why there is none: the text of the error (the library's or ours), or a
// fastmap that could not be built (errno says why).
struct PreparedPattern {
    std::unique_ptr<PatternMatcher> matcher;
    std::string compiled_text;
    const char *error = nullptr;
    bool fastmap_failed = false;
};

// Prepares and compiles the pattern of the options. Prints nothing.
PreparedPattern prepare_pattern(const PatternOptions &options);

// The pattern of a run, when its settings give one.
struct RunPattern {
    std::unique_ptr<Matcher> matcher;
    // The pattern could not be prepared; the reason is on standard error.
    bool failed = false;
};

// Prepares the run's pattern from its settings, says why when it cannot be
// compiled ("regex compile: ..." or "fastmap compile failed: ...") and
// prints its banner; no matcher without a pattern.
RunPattern prepare_run_pattern(const RunSettings &run);
