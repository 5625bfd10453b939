// Fuzz target: arbitrary pattern text under -i and -w through pattern
// preparation, compiling and one search of a small payload.
//
// Input layout:
//   byte 0  bit 0  -i
//           bit 1  -w
//           bit 2  how the pattern is split off: clear, it runs up to the
//                  first NUL byte (a pattern without NUL); set, byte 1 gives
//                  its length (modulo 65), so it may hold any byte
//   then    the pattern text (at most 64 bytes), then the payload (at most
//           256 bytes; the rest is ignored)
//
// Both lengths are bounded, and so are the repetition operators: glibc's
// compile time explodes on some texts, and under -w sooner, since the
// wrapper puts the text in a group behind another group. glibc compiles "X+"
// as "XX*", copying X, and closes over nested loops of the empty string
// ("a***" is three loops), which together grow very fast. Times of sifta
// itself (release build) under -w, where each text alone compiles at once:
// "a*+++++" 27 s, "a**********++" 24 s, "a***+++" 5 s,
// "?/??????????????????????????????++" 12.6 s, "((a**+)**+)**+" 1.6 s,
// "a******++" 0.5 s; without -w, "o" and 20 "+" take 1.4 s and 700 MB.
// That is the library's behaviour, not sifta's, so inputs with more than
// two "+", more than eight repetition operators in all, or more than three
// in a row are skipped. ("{" is a plain character in this syntax, so
// intervals multiply nothing.)
//
// A pattern that does not compile must come back as the library's error
// text, never end the process. Besides the sanitizers, the target checks:
// - a search answers -2, -1 or an offset inside the payload;
// - a negative length never matches, and a length of 0 matches only at 0;
// - under -i, the payload and its ASCII-lowered copy give the same answer;
// - under -w, the text as the wrapper holds it (back-references renumbered)
//   compiles and matches exactly like the text alone, when it is made the
//   second group behind an empty first one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "match/pattern.hpp"

namespace {

constexpr std::size_t pattern_limit = 64;
constexpr std::size_t payload_limit = 256;
constexpr std::size_t plus_limit = 2;
constexpr std::size_t repetition_limit = 8;
constexpr std::size_t repetition_run_limit = 3;

// The whole-word wrapper as the pattern unit writes it around the text.
constexpr std::string_view wrapper_before = "(^|\\W)(";
constexpr std::string_view wrapper_after = ")(\\W|$)";

struct Case {
    std::string_view pattern;
    bool ignore_case;
    bool word_mode;
};

[[noreturn]] void fail(const char *what, const Case &input)
{
    std::fprintf(stderr, "pattern_fuzz: %s (pattern of %zu bytes \"", what, input.pattern.size());
    for (char c : input.pattern) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\') {
            std::fputc(byte, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", byte);
        }
    }
    std::fprintf(stderr, "\"%s%s)\n", input.ignore_case ? " -i" : "", input.word_mode ? " -w" : "");
    std::abort();
}

void note_once(bool &noted, const char *what)
{
    if (!noted) {
        noted = true;
        std::fprintf(stderr, "pattern_fuzz: noted once: %s\n", what);
    }
}

bool too_slow_for_glibc(std::string_view pattern)
{
    std::size_t pluses = 0;
    std::size_t repetitions = 0;
    std::size_t run = 0;
    for (char c : pattern) {
        if (c == '+' || c == '*' || c == '?') {
            pluses += c == '+' ? 1 : 0;
            ++repetitions;
            ++run;
            if (pluses > plus_limit || repetitions > repetition_limit ||
                run > repetition_run_limit) {
                return true;
            }
        } else {
            run = 0;
        }
    }
    return false;
}

// A copy in a buffer of exactly `length` bytes, so that a read past the end
// is a sanitizer report.
std::unique_ptr<std::uint8_t[]> exact_copy(const std::uint8_t *bytes, std::size_t length)
{
    auto copy = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
    if (length != 0) {
        std::memcpy(copy.get(), bytes, length);
    }
    return copy;
}

// A compiled pattern that is released however the check leaves.
struct Compiled {
    re_pattern_buffer buffer = {};
    CompileResult result;

    Compiled(std::string_view text, bool ignore_case)
    {
        result = compile_pattern(buffer, text, ignore_case);
    }
    ~Compiled() { free_pattern(buffer); }
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    bool ok() const { return result.error == nullptr && !result.fastmap_failed; }
    int search(const std::uint8_t *payload, std::int32_t length)
    {
        return search_payload(buffer, payload, length);
    }
};

// Checks the whole-word rewrite of a text that compiles alone. The wrapper
// opens two groups before the text, so the text's back-references are
// renumbered by two; "()(TEXT)" opens the same two groups before it, and must
// therefore compile and match exactly as the text alone does. A rewrite that
// touches the wrong bytes (a digit inside a bracket list, a digit after an
// escaped backslash) or misses a back-reference changes what matches.
//
// A repetition operator that nothing precedes is skipped at the top of a
// pattern, so "*", "+" and "a|*" compile alone, while inside a group the ")"
// after the skipped operator would be "Unmatched ) or \)"; the preparation
// drops such operators before wrapping (fuzz/regress/ keeps the inputs that
// found it), so the grouped text must compile whenever the text does.
void check_word_rewrite(const Case &input, const std::string &wrapped, const std::uint8_t *payload,
                        std::int32_t length)
{
    const std::string_view text(wrapped);
    if (text.size() < wrapper_before.size() + wrapper_after.size() ||
        !text.starts_with(wrapper_before) || !text.ends_with(wrapper_after)) {
        fail("the whole-word wrapper is not the one this target knows", input);
    }
    const PatternText alone_text = build_pattern_text(input.pattern, input.ignore_case, false);
    std::string grouped = "()(";
    grouped.append(text.substr(wrapper_before.size(),
                               text.size() - wrapper_before.size() - wrapper_after.size()));
    grouped.append(")");

    Compiled alone(alone_text.text, input.ignore_case);
    Compiled inner(grouped, input.ignore_case);
    Compiled whole(wrapped, input.ignore_case);
    if (!alone.ok()) {
        fail("preparation under -w passed a text that does not compile alone", input);
    }
    if (!inner.ok()) {
        fail("the renumbered text does not compile as a group", input);
    }
    if (!whole.ok()) {
        fail("the wrapped text does not compile although the text does as a group", input);
    }
    const int by_alone = alone.search(payload, length);
    const int by_inner = inner.search(payload, length);
    if (by_alone != -2 && by_inner != -2 && by_alone != by_inner) {
        fail("the renumbered text matches differently from the text alone", input);
    }
    const int by_whole = whole.search(payload, length);
    if (by_whole < -2 || by_whole > length) {
        fail("search under -w answered outside the payload", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::uint8_t options = data[0];
    const std::uint8_t *rest = data + 1;
    std::size_t rest_size = size - 1;

    std::size_t pattern_size = 0;
    std::size_t skip = 0;
    if ((options & 0x04) != 0) {
        if (rest_size == 0) {
            return 0;
        }
        pattern_size = std::min<std::size_t>(rest[0] % (pattern_limit + 1), rest_size - 1);
        ++rest;
        --rest_size;
    } else {
        const auto *nul = static_cast<const std::uint8_t *>(std::memchr(rest, 0, rest_size));
        pattern_size = nul != nullptr ? static_cast<std::size_t>(nul - rest) : rest_size;
        skip = nul != nullptr ? 1 : 0;
        if (pattern_size > pattern_limit) {
            return 0;
        }
    }
    const auto pattern_bytes = exact_copy(rest, pattern_size);
    const Case input = {
        std::string_view(reinterpret_cast<const char *>(pattern_bytes.get()), pattern_size),
        (options & 0x01) != 0,
        (options & 0x02) != 0,
    };
    if (too_slow_for_glibc(input.pattern)) {
        return 0;
    }
    const std::size_t payload_size = std::min(rest_size - pattern_size - skip, payload_limit);
    const auto payload = exact_copy(rest + pattern_size + skip, payload_size);
    const auto length = static_cast<std::int32_t>(payload_size);

    const PatternText prepared =
        build_pattern_text(input.pattern, input.ignore_case, input.word_mode);
    if (prepared.error != nullptr) {
        // Observed, as a run would print it, and the process goes on.
        if (std::strlen(prepared.error) == 0) {
            fail("empty error text from preparation", input);
        }
        return 0;
    }
    if (input.word_mode) {
        check_word_rewrite(input, prepared.text, payload.get(), length);
    }

    Compiled compiled(prepared.text, input.ignore_case);
    if (compiled.result.error != nullptr) {
        if (std::strlen(compiled.result.error) == 0) {
            fail("empty error text from compiling", input);
        }
        return 0;
    }
    if (compiled.result.fastmap_failed) {
        fail("the fastmap could not be built", input);
    }

    const int found = compiled.search(payload.get(), length);
    if (found == -2) {
        static bool noted = false;
        note_once(noted, "re_search gave up (-2)");
    } else if (found < -1 || found > length) {
        fail("search answered outside the payload", input);
    }
    if (compiled.search(payload.get(), -1) != -1) {
        fail("a negative length matched", input);
    }
    const int empty = compiled.search(payload.get(), 0);
    if (empty != -1 && empty != 0 && empty != -2) {
        fail("an empty payload matched past its start", input);
    }

    if (input.ignore_case && found != -2) {
        const auto lowered = exact_copy(payload.get(), payload_size);
        for (std::size_t at = 0; at < payload_size; ++at) {
            if (lowered[at] >= 'A' && lowered[at] <= 'Z') {
                lowered[at] = static_cast<std::uint8_t>(lowered[at] + 0x20);
            }
        }
        const int found_lowered = compiled.search(lowered.get(), length);
        if (found_lowered != -2 && found_lowered != found) {
            fail("-i answers differ for a payload and its lowered copy", input);
        }
    }
    return 0;
}
