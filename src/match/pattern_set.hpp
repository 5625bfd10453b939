// A set of patterns decided together: every pattern is prepared and checked
// as a lone pattern would be (case folding, whole-word wrapping, the
// library's compiler), lowered as the fast decider lowers it, and the
// lowered patterns go into one multi-pattern Hyperscan database with the
// pattern's index as its id (single-match, no start of match).
//
// Each pattern then takes one of these routes:
// - exact: Hyperscan takes the lowered pattern with the library's meaning,
//   and its report is the verdict;
// - confirm: Hyperscan takes it only as a superset (anchors dropped, or
//   prefilter mode), and re_search confirms the payloads where it fired;
// - library: Hyperscan cannot take it, and re_search searches every payload
//   (these cost a search of their own per payload);
// - always and never: the lowered pattern matches every payload of a byte
//   or more, or none.
// Two answers of the library are asked once per pattern and kept with it:
// whether it matches an empty payload and whether an empty match right after
// a final newline counts, which Hyperscan does not see.
//
// The set itself is immutable once built and may be shared; each user makes
// its own PatternSetMatcher, which holds every mutable thing a search needs
// (Hyperscan scratch, the compiled patterns of re_search, registers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <regex.h>

#include "match/gnu_lexer.hpp"
#include "match/matcher.hpp"
#include "match/pattern.hpp"

namespace sifta::match {

struct PatternSetOptions {
    bool ignore_case = false; // -i, for every pattern
    bool word_mode = false;   // -w, for every pattern
    GnuSyntax syntax;         // -E, --bytes
};

// How a pattern of the set is decided (see the top of this file).
enum class PatternRoute : std::uint8_t { never, always, exact, confirm, library };

// One match of one pattern: the bytes [start, end) and the pattern's index
// in the set (from 0).
struct PatternSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint32_t pattern = 0;

    friend bool operator==(const PatternSpan &, const PatternSpan &) = default;
};

// What became of the compiled-database cache for a build.
enum class CacheOutcome : std::uint8_t {
    off,        // no cache folder was given, or the build has no Hyperscan
    hit,        // the database came from the cache
    written,    // there was no usable file: the database was built and written
    rejected,   // a file was there but stale, foreign or damaged: rebuilt and replaced
    unwritable, // the database was built, but the file could not be written
};

// Where a pattern of a set came from: a line of a -f file (from 1), or the
// n-th --regexp (an empty file name; `line` is n). The name is the list's
// own (see PatternList::names).
struct PatternOrigin {
    std::string_view file;
    std::size_t line = 0;
};

// The patterns of -f and --regexp in the order they were given: pattern i
// has id i + 1.
struct PatternList {
    PatternList() = default;
    // The origins view `names`: a copy would view the original's.
    PatternList(const PatternList &) = delete;
    PatternList &operator=(const PatternList &) = delete;
    PatternList(PatternList &&) = default;
    PatternList &operator=(PatternList &&) = default;

    std::vector<std::string> texts;
    std::vector<PatternOrigin> origins;
    // The -f files in order, each once, and whether any --regexp was given.
    std::vector<std::string> files;
    std::size_t regexps = 0;
    // The file names the origins view, one per -f file; a deque, whose
    // elements stay where they are as it grows, so that a list of a hundred
    // thousand lines holds its file's name once.
    std::deque<std::string> names;
};

// The name standard input goes by in messages and in the banner.
inline constexpr std::string_view standard_input_name = "(standard input)";

// Adds every line of the file at `path` ("-": standard input) to the list:
// the lines end at newlines, a last line without one counts when it is not
// empty, and every other byte (a carriage return, a zero byte) belongs to
// the pattern; an empty line is an empty pattern. False, with the system's
// reason, when the file cannot be read.
bool add_pattern_file(PatternList &list, const char *path, std::string &reason);
// Adds one --regexp.
void add_pattern(PatternList &list, std::string_view text);

class PatternSet {
public:
    // A pattern that did not prepare or compile: its index and the reason
    // (the library's text, or the preparation's).
    struct Error {
        std::size_t index = 0;
        std::string reason;
    };

    // Builds the set of `texts` under `options`. With a non-empty
    // `cache_folder` the database is read from there when a file for exactly
    // these patterns, options, Hyperscan version and processor is there and
    // passes every check, and written there otherwise. Returns null and fills
    // `error` when a pattern fails; the first failing pattern is reported.
    static std::shared_ptr<const PatternSet> build(std::span<const std::string> texts,
                                                   const PatternSetOptions &options,
                                                   std::string_view cache_folder, Error &error);

    ~PatternSet();
    PatternSet(const PatternSet &) = delete;
    PatternSet &operator=(const PatternSet &) = delete;

    std::size_t size() const noexcept { return patterns_.size(); }
    PatternRoute route(std::size_t index) const noexcept { return patterns_[index].route; }
    // The text that is compiled for a pattern (folded, wrapped).
    const std::string &compiled_text(std::size_t index) const noexcept
    {
        return patterns_[index].text;
    }
    const PatternSetOptions &options() const noexcept { return options_; }
    CacheOutcome cache_outcome() const noexcept { return cache_outcome_; }
    // The most bytes a match of any pattern can span; -1 when some pattern
    // has no bound.
    std::int64_t longest_match() const noexcept { return longest_match_; }
    // Some pattern can match the empty string.
    bool may_match_empty() const noexcept { return may_match_empty_; }

    // What the set keeps of a pattern.
    struct Pattern {
        std::string text;
        PatternRoute route = PatternRoute::library;
        bool matches_empty_payload = false;
        bool matches_after_final_newline = false;
        bool can_match_empty = false; // the library's can_be_null
    };

private:
    friend class PatternSetMatcher;
    struct Database;

    PatternSet() = default;

    std::vector<Pattern> patterns_;
    PatternSetOptions options_;
    // The indices by route, for the parts of a search that visit them.
    std::vector<std::uint32_t> library_patterns_;
    std::vector<std::uint32_t> always_patterns_;
    std::vector<std::uint32_t> empty_payload_patterns_;
    std::vector<std::uint32_t> final_newline_patterns_;
    std::unique_ptr<Database> database_;
    CacheOutcome cache_outcome_ = CacheOutcome::off;
    std::int64_t longest_match_ = -1;
    bool may_match_empty_ = false;
    // Every pattern is exact in the database (or never matches): the scan
    // alone decides a payload of a byte or more.
    bool scan_decides_ = false;
};

// The searches of one user of a set. Not to be shared between threads; make
// one per thread or process.
class PatternSetMatcher {
public:
    explicit PatternSetMatcher(std::shared_ptr<const PatternSet> set);
    ~PatternSetMatcher();
    PatternSetMatcher(const PatternSetMatcher &) = delete;
    PatternSetMatcher &operator=(const PatternSetMatcher &) = delete;

    enum class Result { no_match, match, failed };

    // Decides payload[0..length); length may be 0 or negative. With
    // `matched`, every pattern that matches is found and its index put there
    // in increasing order; without, the search stops at the first. `failed`
    // when re_search failed inside the library.
    Result decide(const std::uint8_t *payload, std::int32_t length,
                  std::vector<std::uint32_t> *matched);

    // The spans of the patterns in `matched` (indices as decide gives them),
    // each pattern's own leftmost-longest spans as a lone pattern's, merged
    // in order of start and then of index. False when the library failed.
    bool spans(const std::uint8_t *payload, std::int32_t length,
               std::span<const std::uint32_t> matched, std::vector<PatternSpan> &spans);

    // The first match of pattern `index` in text[0..length) that starts at
    // `start` or later, with the bytes before it as context, as spans()
    // finds each of its matches: `whole` is the match, `shown` the word
    // under -w. Returns 1, 0 for none, -2 when the library failed.
    int next_match(std::uint32_t index, const std::uint8_t *text, std::int32_t length,
                   std::int32_t start, PatternSpan &whole, PatternSpan &shown);

    // The patterns that may match in text[from..length) read as a text of
    // its own (which only adds matches: a match in the longer text with its
    // context is also one of this text, or of the same text with a start
    // of its own). Every index of the set when the database cannot tell.
    // False when the library failed.
    bool candidates(const std::uint8_t *text, std::int32_t length, std::int32_t from,
                    std::vector<std::uint32_t> &candidates);

    const PatternSet &set() const noexcept { return *set_; }

private:
    re_pattern_buffer &compiled(std::uint32_t index);
    // Scans with the database, putting the fired patterns in fired_; with
    // `stop_at_exact`, stops at the first exact one.
    enum class Scan { stopped, complete, failed };
    Scan scan(const std::uint8_t *payload, std::size_t length, bool stop_at_exact);

    std::shared_ptr<const PatternSet> set_;
    struct Scratch;
    std::unique_ptr<Scratch> scratch_;
    // The compiled pattern of each index, made when first needed.
    std::vector<std::unique_ptr<re_pattern_buffer>> compiled_;
    std::vector<std::uint32_t> fired_;
};

// The set behind the Matcher interface. The spans carry pattern ids from 1
// (the index plus one). With `name_every_pattern`, matches() finds every
// pattern of a payload, for matched_patterns(), rather than stopping at the
// first.
class PatternSetSearch final : public Matcher {
public:
    PatternSetSearch(std::shared_ptr<const PatternSet> set, bool name_every_pattern);

    SearchResult matches(const std::uint8_t *payload, std::int32_t length) override;
    SearchResult find_spans(const std::uint8_t *payload, std::int32_t length,
                            std::vector<MatchSpan> &spans) override;
    SearchResult next_match(const std::uint8_t *text, std::int32_t length, std::int32_t start,
                            StreamMatch &found) override;
    std::int32_t next_possible_start(const std::uint8_t *text, std::int32_t length,
                                     std::int32_t start) const override;
    std::int64_t longest_match() const override;
    bool may_match_empty() const override;
    std::span<const std::uint32_t> matched_patterns() const override { return named_; }

    const PatternSet &set() const noexcept { return matcher_.set(); }

private:
    PatternSetMatcher matcher_;
    bool name_every_pattern_;
    std::vector<std::uint32_t> named_;
    std::vector<std::uint32_t> candidates_;
    std::vector<PatternSpan> spans_;
};

} // namespace sifta::match

// The run's pattern set from the -f files and --regexp patterns of its
// settings (in the order given), with the banner printed: the one pattern
// as compiled, or the number of patterns and their sources. A file that
// cannot be read ("sifta: FILE: REASON") or a pattern that does not compile
// ("sifta: FILE:LINE: regex compile: REASON", "sifta: --regexp N: ...") is
// said on standard error and fails. Under --stats and --json, `tallies` is
// made one count per pattern, all 0, and the matcher names every pattern of
// a payload (the packet path counts them).
RunPattern prepare_run_pattern_set(const RunSettings &run, std::vector<std::uint64_t> *tallies);
