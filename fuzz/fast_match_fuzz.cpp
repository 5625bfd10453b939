// Fuzz target: the fast decider against re_search. Whatever fast_match
// answers without the library (match or no match) must be the library's own
// answer for the same text, options and payload.
//
// Input layout:
//   byte 0  bit 0  -i
//           bit 1  -w
//           bit 2  how the pattern is split off: clear, it runs up to the
//                  first NUL byte (a pattern without NUL); set, byte 1 gives
//                  its length (modulo 65), so it may hold any byte
//           bit 3  -E (intervals)
//           bit 4  --bytes (\xHH, "." and "[^...]" match every byte, a
//                  newline is plain)
//           bit 5  a set: the pattern text is split at its newlines into
//                  the lines of a pattern list, and the set built of them
//                  is checked against each line alone (the payloads it
//                  matches, the lines it names, their spans)
//   then    the pattern text (at most 64 bytes), then the payload (at most
//           256 bytes; the rest is ignored)
//
// Each input is checked on the payload, on the payload less its first and
// less its last byte, on an empty payload and on a negative length.
//
// As in the pattern target, patterns with more than four "+" are skipped:
// glibc compiles "X+" as "XX*", so each "+" doubles the compiled pattern and
// a handful of them take seconds, which is the library's cost, not ours. So
// are runs of more than three repetition operators: the library nests one
// repetition in the other for each, and its closure computation over a run
// such as "{**********+***^***" takes longer than the fuzzer's time-out.
// Under -E an interval counts as such an operator, and counts above 99 are
// skipped, since the library expands them into copies. A text the library
// rejects is skipped; make_fast_matcher is never asked about one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "match/fast_match.hpp"
#include "match/pattern.hpp"
#include "match/pattern_set.hpp"

namespace {

constexpr std::size_t longest_pattern = 64;
constexpr std::size_t longest_payload = 256;
constexpr std::size_t most_pluses = 4;
constexpr std::size_t longest_operator_run = 3;

bool has_long_operator_run(std::string_view pattern, bool intervals)
{
    std::size_t run = 0;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        const char c = pattern[at];
        if (intervals && c == '{') {
            // An interval: its digits, and whether it is a large count.
            std::size_t digits = 0;
            for (++at; at < pattern.size() && pattern[at] != '}'; ++at) {
                digits = pattern[at] >= '0' && pattern[at] <= '9' ? digits + 1 : 0;
                if (digits > 2) {
                    return true;
                }
            }
            ++run;
        } else {
            run = (c == '*' || c == '+' || c == '?') ? run + 1 : 0;
        }
        if (run > longest_operator_run) {
            return true;
        }
    }
    return false;
}

void print_escaped(const char *label, std::string_view bytes)
{
    std::fprintf(stderr, "%s \"", label);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\' || byte == '"') {
            std::fprintf(stderr, "\\%c", c);
        } else if (byte >= 0x20 && byte <= 0x7e) {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", byte);
        }
    }
    std::fprintf(stderr, "\"\n");
}

const char *verdict_name(FastVerdict verdict)
{
    switch (verdict) {
    case FastVerdict::no_match:
        return "no_match";
    case FastVerdict::match:
        return "match";
    case FastVerdict::confirm:
        return "confirm";
    }
    return "?";
}

struct Case {
    std::string_view pattern;
    std::string_view text; // as compiled: folded and wrapped
    bool ignore_case;
    bool word_mode;
    bool extended;
    bool bytes;
};

void check(const Case &input, re_pattern_buffer &buffer, const FastMatcher &fast,
           std::string_view payload, std::int32_t length)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(payload.data());
    const int found = search_payload(buffer, bytes, length);
    if (found == -2) {
        return; // the library gave up; nothing to compare
    }
    const FastVerdict verdict = fast_match(fast, bytes, length);
    const bool library = found >= 0;
    if ((verdict == FastVerdict::match && !library) ||
        (verdict == FastVerdict::no_match && library)) {
        std::fprintf(stderr, "fast_match_fuzz: fast %s, re_search %s%s%s%s%s\n",
                     verdict_name(verdict), library ? "match" : "no match",
                     input.ignore_case ? " -i" : "", input.word_mode ? " -w" : "",
                     input.extended ? " -E" : "", input.bytes ? " --bytes" : "");
        print_escaped("pattern", input.pattern);
        print_escaped("compiled", input.text);
        print_escaped("payload", payload);
        std::fprintf(stderr, "length %d\n", static_cast<int>(length));
        std::abort();
    }
}

using sifta::match::PatternSet;
using sifta::match::PatternSetMatcher;
using sifta::match::PatternSpan;

[[noreturn]] void set_failure(const char *what, const std::vector<std::string> &lines,
                              std::string_view payload, std::int32_t length)
{
    std::fprintf(stderr, "fast_match_fuzz: set: %s\n", what);
    for (const std::string &line : lines) {
        print_escaped("line", line);
    }
    print_escaped("payload", payload);
    std::fprintf(stderr, "length %d\n", static_cast<int>(length));
    std::abort();
}

// The lines of `text` as a set against each line alone.
void check_set(std::string_view text, const sifta::match::PatternSetOptions &options,
               std::string_view payload)
{
    std::vector<std::string> lines;
    for (std::size_t from = 0;;) {
        const std::size_t end = text.find('\n', from);
        lines.emplace_back(text.substr(from, end == std::string_view::npos ? end : end - from));
        if (end == std::string_view::npos) {
            break;
        }
        from = end + 1;
    }
    std::vector<re_pattern_buffer> alone(lines.size());
    std::size_t first_failing = lines.size();
    for (std::size_t index = 0; index < lines.size(); ++index) {
        alone[index] = {};
        const PatternText prepared = build_pattern_text(lines[index], options.ignore_case,
                                                        options.word_mode, options.syntax);
        if (prepared.error != nullptr) {
            first_failing = std::min(first_failing, index);
            continue;
        }
        const CompileResult compiled =
            compile_pattern(alone[index], prepared.text, options.ignore_case, options.syntax);
        if (compiled.error != nullptr || compiled.fastmap_failed) {
            first_failing = std::min(first_failing, index);
        }
    }
    PatternSet::Error error;
    const auto set = PatternSet::build(lines, options, {}, error);
    if (first_failing < lines.size() || !set) {
        if (set || error.index != first_failing) {
            set_failure("the set and its lines disagree on the first line that fails", lines,
                        payload, 0);
        }
    } else {
        PatternSetMatcher matcher(set);
        std::vector<std::uint32_t> named;
        std::vector<PatternSpan> spans;
        std::vector<MatchSpan> one;
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(payload.data());
        const auto full = static_cast<std::int32_t>(payload.size());
        for (const std::int32_t length : {full, full > 0 ? full - 1 : 0, 0, -1}) {
            std::vector<std::uint32_t> expected;
            std::vector<PatternSpan> expected_spans;
            bool gave_up = false;
            for (std::uint32_t index = 0; index < lines.size(); ++index) {
                const int found = search_payload(alone[index], bytes, length);
                gave_up = gave_up || found == -2;
                if (found >= 0) {
                    expected.push_back(index);
                    find_match_spans(alone[index], bytes, length, options.word_mode ? 2 : 0, one);
                    for (const MatchSpan &span : one) {
                        expected_spans.push_back({span.start, span.end, index});
                    }
                }
            }
            if (gave_up) {
                continue; // the library gave up; nothing to compare
            }
            std::stable_sort(
                expected_spans.begin(), expected_spans.end(),
                [](const PatternSpan &a, const PatternSpan &b) { return a.start < b.start; });
            const auto any = matcher.decide(bytes, length, nullptr);
            const auto all = matcher.decide(bytes, length, &named);
            const bool expected_any = !expected.empty();
            if ((any == PatternSetMatcher::Result::match) != expected_any ||
                (all == PatternSetMatcher::Result::match) != expected_any) {
                set_failure("the set matches where no line alone does, or the other way", lines,
                            payload, length);
            }
            if (named != expected) {
                set_failure("the set names other lines than match alone", lines, payload, length);
            }
            matcher.spans(bytes, length, named, spans);
            if (length >= 0 && spans != expected_spans) {
                set_failure("the set's spans are not its lines' own", lines, payload, length);
            }
        }
    }
    for (re_pattern_buffer &buffer : alone) {
        free_pattern(buffer);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::uint8_t options = data[0];
    const bool ignore_case = (options & 0x01) != 0;
    const bool word_mode = (options & 0x02) != 0;
    const bool extended = (options & 0x08) != 0;
    const bool bytes = (options & 0x10) != 0;
    sifta::match::GnuSyntax syntax;
    syntax.intervals = extended;
    if (bytes) {
        syntax = sifta::match::byte_syntax(extended);
    }
    const char *rest = reinterpret_cast<const char *>(data + 1);
    std::size_t rest_size = size - 1;

    std::string_view pattern;
    if ((options & 0x04) != 0) {
        if (rest_size < 1) {
            return 0;
        }
        const std::size_t length =
            std::min<std::size_t>(data[1] % (longest_pattern + 1), rest_size - 1);
        pattern = std::string_view(rest + 1, length);
        rest += 1 + length;
        rest_size -= 1 + length;
    } else {
        const auto *end = static_cast<const char *>(std::memchr(rest, 0, rest_size));
        if (end == nullptr) {
            return 0;
        }
        pattern = std::string_view(rest, static_cast<std::size_t>(end - rest));
        if (pattern.size() > longest_pattern) {
            return 0;
        }
        rest_size -= pattern.size() + 1;
        rest = end + 1;
    }
    if (static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '+')) > most_pluses ||
        has_long_operator_run(pattern, extended)) {
        return 0;
    }
    const std::string_view payload(rest, std::min(rest_size, longest_payload));
    if ((options & 0x20) != 0) {
        sifta::match::PatternSetOptions set_options;
        set_options.ignore_case = ignore_case;
        set_options.word_mode = word_mode;
        set_options.syntax = syntax;
        check_set(pattern, set_options, payload);
        return 0;
    }

    const PatternText prepared = build_pattern_text(pattern, ignore_case, word_mode, syntax);
    if (prepared.error != nullptr) {
        return 0;
    }
    re_pattern_buffer buffer = {};
    const CompileResult compiled = compile_pattern(buffer, prepared.text, ignore_case, syntax);
    if (compiled.error == nullptr && !compiled.fastmap_failed) {
        const FastMatcherPtr fast =
            make_fast_matcher(prepared.text, ignore_case, ask_library(buffer), syntax);
        if (fast) {
            const Case input{pattern, prepared.text, ignore_case, word_mode, extended, bytes};
            const auto length = static_cast<std::int32_t>(payload.size());
            check(input, buffer, *fast, payload, length);
            if (!payload.empty()) {
                check(input, buffer, *fast, payload.substr(1), length - 1);
                check(input, buffer, *fast, payload.substr(0, payload.size() - 1), length - 1);
            }
            check(input, buffer, *fast, std::string_view(), 0);
            check(input, buffer, *fast, payload, -1);
        }
    }
    free_pattern(buffer);
    return 0;
}
