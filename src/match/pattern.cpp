#include "match/pattern.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/run_state.hpp"
#include "match/expr.hpp"
#include "match/fast_match.hpp"
#include "match/gnu_lexer.hpp"
#include "match/gnu_parser.hpp"
#include "match/matcher.hpp"
#include "output/output.hpp"

static_assert(sifta::match::syntax_bits({}) == pattern_syntax);

namespace {

// Walks a pattern the way the compiler reads it, telling for each byte
// whether it stands inside a bracket list and whether it follows an
// escaping backslash. Inside a list a backslash is a plain character, "]"
// first in the list (after an optional "^") is plain, and "[:", "[." and
// "[=" open a name that runs to the matching ":]", ".]" or "=]".
class PatternScanner {
public:
    explicit PatternScanner(std::string_view text, const sifta::match::GnuSyntax &syntax = {})
        : text_(text), syntax_(syntax)
    {
    }

    // Calls visit(index, in_list, escaped) for every byte, in order.
    template <typename Visit> void scan(Visit visit) const
    {
        using sifta::match::BTok;
        using sifta::match::Tok;
        const sifta::match::GnuLexer lexer(text_, false, syntax_);
        std::size_t at = 0;
        while (at < lexer.size()) {
            const sifta::match::Token token = lexer.token(at);
            visit(at, false, false);
            if (token.length == 2) {
                visit(at + 1, false, true);
            }
            if (token.type != Tok::bracket) {
                at += token.length;
                continue;
            }
            // The list, up to and with its closing "]".
            const std::size_t start = lexer.list_start(at);
            for (at = at + 1; at < lexer.size();) {
                const sifta::match::BracketToken inside = lexer.bracket_token(at);
                visit(at, true, false);
                if (inside.type == BTok::close && at != start) {
                    ++at;
                    break;
                }
                if (inside.length != 2) {
                    ++at;
                    continue;
                }
                const std::optional<std::size_t> end = lexer.name_end(at + 2, inside.c);
                if (!end) {
                    // Unclosed name: the compiler reports the open list.
                    for (std::size_t rest = at + 1; rest < lexer.size(); ++rest) {
                        visit(rest, true, false);
                    }
                    return;
                }
                for (std::size_t name = at + 1; name <= *end + 1; ++name) {
                    visit(name, true, false);
                }
                at = *end + 2;
            }
        }
    }

private:
    std::string_view text_;
    sifta::match::GnuSyntax syntax_;
};

const char *const invalid_back_reference = "Invalid back reference";
const char *const nested_too_deeply = "Groups nested more than 1000 deep";
static_assert(group_nesting_limit == 1000, "the text above names the limit");
const char *const invalid_hex_escape = "Invalid \\xHH escape";
// glibc's own words for REG_ESIZE.
const char *const expands_too_far = "Regular expression too big";

} // namespace

sifta::match::GnuSyntax pattern_syntax_for(const RunSettings &run) noexcept
{
    if (run.byte_pattern) {
        return sifta::match::byte_syntax(run.extended);
    }
    sifta::match::GnuSyntax syntax;
    syntax.intervals = run.extended;
    return syntax;
}

namespace {

std::optional<unsigned char> hex_value(std::string_view text, std::size_t at)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    if (at + 2 > text.size()) {
        return std::nullopt;
    }
    const int high = digit(text[at]);
    const int low = digit(text[at + 1]);
    if (high < 0 || low < 0) {
        return std::nullopt;
    }
    return static_cast<unsigned char>(high * 16 + low);
}

// A byte that must stand for itself outside a list: the operators take a
// backslash, which makes each of them plain (no letter or digit is here,
// since an escaped one may mean a class, an anchor or a back-reference).
void append_plain_byte(std::string &out, unsigned char byte, const sifta::match::GnuSyntax &syntax)
{
    constexpr std::string_view operators = "\\[.*+?()|^$";
    if (operators.find(static_cast<char>(byte)) != std::string_view::npos ||
        (byte == '{' && syntax.intervals) || (byte == '\n' && syntax.newline_alt)) {
        out += '\\';
    }
    out += static_cast<char>(byte);
}

// A byte that must stand for itself inside a list: the four that could
// close it, make a range, negate it or open a name are written as
// collating symbols of one byte ("[.].]"), which the compiler takes as
// that byte, also as the end of a range.
void append_list_byte(std::string &out, unsigned char byte)
{
    constexpr std::string_view awkward = "]-^[";
    if (awkward.find(static_cast<char>(byte)) != std::string_view::npos) {
        out += "[.";
        out += static_cast<char>(byte);
        out += ".]";
        return;
    }
    out += static_cast<char>(byte);
}

} // namespace

PatternText translate_hex_escapes(std::string_view text, const sifta::match::GnuSyntax &syntax)
{
    using sifta::match::BTok;
    using sifta::match::Tok;
    const sifta::match::GnuLexer lexer(text, false, syntax);
    PatternText result;
    result.text.reserve(text.size());
    auto bad_escape = [&]() {
        result.error = invalid_hex_escape;
        return result;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const sifta::match::Token token = lexer.token(at);
        if (token.length == 2 && token.c == 'x') {
            const std::optional<unsigned char> byte = hex_value(text, at + 2);
            if (!byte) {
                return bad_escape();
            }
            append_plain_byte(result.text, *byte, syntax);
            at += 4;
            continue;
        }
        if (token.type != Tok::bracket) {
            result.text.append(text.substr(at, token.length));
            at += token.length;
            continue;
        }
        // A list: its elements up to the "]" that closes it. A backslash is
        // plain there, except before "x".
        const std::size_t start = lexer.list_start(at);
        result.text.append(text.substr(at, start - at));
        at = start;
        while (at < text.size()) {
            const sifta::match::BracketToken inside = lexer.bracket_token(at);
            if (inside.type == BTok::close && at != start) {
                result.text += ']';
                ++at;
                break;
            }
            if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'x') {
                const std::optional<unsigned char> byte = hex_value(text, at + 2);
                if (!byte) {
                    return bad_escape();
                }
                append_list_byte(result.text, *byte);
                at += 4;
                continue;
            }
            if (inside.length == 2) {
                // A class, collating or equivalence name, as written.
                const std::optional<std::size_t> end = lexer.name_end(at + 2, inside.c);
                const std::size_t stop = end ? *end + 2 : text.size();
                result.text.append(text.substr(at, stop - at));
                at = stop;
                continue;
            }
            result.text += text[at];
            ++at;
        }
    }
    return result;
}

std::string fold_pattern_case(std::string_view text, const sifta::match::GnuSyntax &syntax)
{
    // The letters that name an escape: \w \W \s \S \b \B. Any other
    // escaped letter is that letter, and is lowered like the rest, since the
    // compiler reads the byte after a backslash unfolded: an escaped "A" left
    // as it is would match neither "A" nor "a".
    constexpr std::string_view escape_letters = "wWsSbB";
    std::string folded(text);
    PatternScanner(text, syntax).scan([&](std::size_t at, bool in_list, bool escaped) {
        if (in_list || !escaped || escape_letters.find(folded[at]) == std::string_view::npos) {
            folded[at] = sifta::fold_ascii(folded[at]);
        }
    });
    return folded;
}

std::string normalize_operators(std::string_view text, bool drop_skipped,
                                const sifta::match::GnuSyntax &syntax)
{
    // A run of "*", "+" and "?" after something to repeat acts as one
    // operator: it allows zero repetitions if any of them is "*" or "?",
    // and many if any is "*" or "+". The compiler nests one loop per
    // operator instead, which grows exponentially ("a*+++++" takes
    // seconds, every further "+" doubles it), so a run becomes the one
    // operator it means.
    //
    // Operators with nothing to repeat (at the start of a branch: the
    // start, "(", "|", a newline; and right after an anchor, which takes
    // no repetition) are skipped by the compiler. At the top level that is
    // harmless, but inside the whole-word wrapper's group such an operator
    // right before ")" is an error, so `drop_skipped` removes them.
    //
    // With intervals (-E) the "{" of one with nothing to repeat is skipped
    // the same way (its count is then plain text); an interval after an atom
    // is copied as it stands, and what follows it repeats the interval, so
    // a run after it is a run of its own.
    std::vector<bool> in_list(text.size());
    std::vector<bool> escaped(text.size());
    PatternScanner(text, syntax).scan([&](std::size_t at, bool list, bool escape) {
        in_list[at] = list;
        escaped[at] = escape;
    });
    // Outside lists the bytes are read as the compiler reads them.
    using sifta::match::Tok;
    const sifta::match::GnuLexer lexer(text, false, syntax);
    auto is_operator = [&](std::size_t at) {
        if (in_list[at] || escaped[at]) {
            return false;
        }
        const Tok type = lexer.token(at).type;
        return type == Tok::star || type == Tok::plus || type == Tok::question;
    };
    enum class Before { branch_start, anchor, atom };
    Before before = Before::branch_start;
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_list[at]) {
            kept += c;
            before = Before::atom;
            continue;
        }
        const sifta::match::Token token = lexer.token(at);
        if (token.length == 2) {
            // A backslash and the byte it escapes; \` \' \b \B \< \> are anchors.
            kept += c;
            kept += text[at + 1];
            ++at;
            before = token.type == Tok::anchor ? Before::anchor : Before::atom;
            continue;
        }
        if (token.type == Tok::open_interval) {
            if (before != Before::atom) {
                if (!drop_skipped) {
                    kept += c;
                }
                continue;
            }
            // The interval up to its "}" (or to the end: the compiler then
            // reports it), as written.
            const std::size_t close = text.find('}', at);
            const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
            kept.append(text.substr(at, end - at));
            at = end - 1;
            continue;
        }
        if (is_operator(at)) {
            if (before != Before::atom) {
                if (!drop_skipped) {
                    kept += c;
                }
                continue;
            }
            bool zero = false;
            bool many = false;
            std::size_t end = at;
            for (; end < text.size() && is_operator(end); ++end) {
                zero = zero || text[end] != '+';
                many = many || text[end] != '?';
            }
            kept += zero && many ? '*' : zero ? '?' : '+';
            at = end - 1;
            continue;
        }
        switch (token.type) {
        case Tok::open:
        case Tok::alt: // "|", and newline unless --bytes
            before = Before::branch_start;
            break;
        case Tok::anchor: // "^" and "$"
            before = Before::anchor;
            break;
        default:
            before = Before::atom;
            break;
        }
        kept += c;
    }
    return kept;
}

PatternText wrap_whole_word(std::string_view text, const sifta::match::GnuSyntax &syntax)
{
    constexpr std::string_view before = "(^|\\W)(";
    constexpr std::string_view after = ")(\\W|$)";
    constexpr int wrapper_groups = 2;
    PatternText result;
    result.text.reserve(before.size() + text.size() + after.size());
    result.text.append(before);
    const std::size_t start = result.text.size();
    result.text.append(text);
    PatternScanner(text, syntax).scan([&](std::size_t at, bool in_list, bool escaped) {
        const char c = text[at];
        if (!escaped || in_list || c < '1' || c > '9') {
            return;
        }
        if (c > '9' - wrapper_groups) {
            result.error = invalid_back_reference;
            return;
        }
        result.text[start + at] = static_cast<char>(c + wrapper_groups);
    });
    result.text.append(after);
    return result;
}

std::size_t group_nesting(std::string_view text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    PatternScanner(text).scan([&](std::size_t at, bool in_list, bool escaped) {
        if (in_list || escaped) {
            return;
        }
        if (text[at] == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (text[at] == ')' && depth > 0) {
            --depth;
        }
    });
    return deepest;
}

namespace {

constexpr std::uint64_t expansion_cap = std::uint64_t{1} << 40;

std::uint64_t capped_add(std::uint64_t a, std::uint64_t b) noexcept
{
    return a + b > expansion_cap ? expansion_cap : a + b;
}

std::uint64_t capped_multiply(std::uint64_t a, std::uint64_t b) noexcept
{
    return b != 0 && a > expansion_cap / b ? expansion_cap : a * b;
}

// The copies an interval "{n}", "{n,}", "{,m}" or "{n,m}" at `open` makes,
// and where it ends; nothing when it is not well formed.
std::optional<std::pair<std::uint64_t, std::size_t>> interval_copies(std::string_view text,
                                                                     std::size_t open)
{
    auto number = [&](std::size_t &at) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const std::size_t start = at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            value =
                capped_add(capped_multiply(value, 10), static_cast<std::uint64_t>(text[at] - '0'));
        }
        return at == start ? std::nullopt : std::optional<std::uint64_t>(value);
    };
    std::size_t at = open + 1;
    const std::optional<std::uint64_t> low = number(at);
    std::optional<std::uint64_t> high = low;
    bool open_ended = false;
    if (at < text.size() && text[at] == ',') {
        ++at;
        high = number(at);
        open_ended = !high;
    }
    if (at >= text.size() || text[at] != '}' || (!low && !high)) {
        return std::nullopt;
    }
    const std::uint64_t copies = open_ended ? capped_add(*low, 1) : low && *low > *high ? 1 : *high;
    return std::pair{copies == 0 ? 1 : copies, at};
}

} // namespace

namespace {

std::uint64_t expanded_size(std::string_view text, const sifta::match::GnuSyntax &syntax,
                            bool copies)
{
    std::vector<bool> in_list(text.size());
    PatternScanner(text, syntax).scan([&](std::size_t at, bool list, bool) { in_list[at] = list; });
    using sifta::match::Tok;
    const sifta::match::GnuLexer lexer(text, false, syntax);
    // One frame per open group: the closed branches (with their "|"), the
    // branch being read and the size of its last atom.
    struct Frame {
        std::uint64_t closed = 0;
        std::uint64_t branch = 0;
        std::uint64_t last = 0;
    };
    std::vector<Frame> frames(1);
    auto atom = [&](std::uint64_t size) {
        frames.back().branch = capped_add(frames.back().branch, size);
        frames.back().last = size;
    };
    for (std::size_t at = 0; at < text.size();) {
        if (in_list[at]) {
            ++at;
            continue;
        }
        const sifta::match::Token token = lexer.token(at);
        Frame &frame = frames.back();
        std::size_t next = at + (token.length == 0 ? 1 : token.length);
        switch (token.type) {
        case Tok::open:
            frames.emplace_back();
            break;
        case Tok::close:
            if (frames.size() > 1) {
                const Frame inner = frames.back();
                frames.pop_back();
                atom(capped_add(capped_add(inner.closed, inner.branch), 1));
            } else {
                atom(1);
            }
            break;
        case Tok::alt:
            frame.closed = capped_add(capped_add(frame.closed, frame.branch), 1);
            frame.branch = 0;
            frame.last = 0;
            break;
        case Tok::star:
        case Tok::plus:
        case Tok::question:
            frame.branch = capped_add(frame.branch, 1);
            frame.last = capped_add(frame.last, 1);
            break;
        case Tok::open_interval:
            if (const auto interval = interval_copies(text, at); interval && frame.last != 0) {
                const std::uint64_t grown =
                    capped_add(capped_multiply(frame.last, copies ? interval->first : 1), 1);
                frame.branch = capped_add(frame.branch - frame.last, grown);
                frame.last = grown;
                next = interval->second + 1;
            } else {
                atom(1);
            }
            break;
        default:
            atom(1);
            break;
        }
        at = next;
    }
    std::uint64_t size = 0;
    for (const Frame &frame : frames) {
        size = capped_add(size, capped_add(frame.closed, frame.branch));
    }
    return size;
}

} // namespace

std::uint64_t interval_expansion(std::string_view text, const sifta::match::GnuSyntax &syntax)
{
    return expanded_size(text, syntax, true);
}

std::uint64_t interval_expansion_as_written(std::string_view text,
                                            const sifta::match::GnuSyntax &syntax)
{
    return expanded_size(text, syntax, false);
}

PatternText build_pattern_text(std::string_view text, bool ignore_case, bool word_mode,
                               const sifta::match::GnuSyntax &syntax)
{
    PatternText result;
    if (group_nesting(text) > group_nesting_limit) {
        result.error = nested_too_deeply;
        return result;
    }
    std::string bytes;
    if (syntax.hex_escapes) {
        PatternText translated = translate_hex_escapes(text, syntax);
        if (translated.error != nullptr) {
            return translated;
        }
        bytes = std::move(translated.text);
        text = bytes;
    }
    if (syntax.intervals) {
        const std::uint64_t expanded = interval_expansion(text, syntax);
        if (expanded > interval_expansion_limit &&
            expanded > interval_expansion_as_written(text, syntax)) {
            result.error = expands_too_far;
            return result;
        }
    }
    result.text = normalize_operators(
        ignore_case ? fold_pattern_case(text, syntax) : std::string(text), false, syntax);
    if (word_mode) {
        // The text must stand on its own: a stray ")" or "(" would otherwise
        // pair with the wrapper's own groups and change what is matched.
        re_pattern_buffer alone = {};
        CompileResult check = compile_pattern(alone, result.text, ignore_case, syntax);
        free_pattern(alone);
        if (check.error != nullptr) {
            result.error = check.error;
            return result;
        }
        result = wrap_whole_word(normalize_operators(result.text, true, syntax), syntax);
    }
    return result;
}

CompileResult compile_pattern(re_pattern_buffer &buffer, std::string_view text, bool ignore_case,
                              const sifta::match::GnuSyntax &syntax)
{
    CompileResult result;
    re_syntax_options = sifta::match::syntax_bits(syntax);
    if (ignore_case) {
        auto *table = static_cast<unsigned char *>(std::malloc(256));
        if (table == nullptr) {
            result.fastmap_failed = true;
            return result;
        }
        for (int byte = 0; byte < 256; ++byte) {
            table[byte] = sifta::fold_ascii(static_cast<unsigned char>(byte));
        }
        buffer.translate = table;
    }
    result.error = re_compile_pattern(text.data(), text.size(), &buffer);
    if (result.error != nullptr) {
        return result;
    }
    buffer.fastmap = static_cast<char *>(std::malloc(256));
    if (buffer.fastmap == nullptr || re_compile_fastmap(&buffer) != 0) {
        result.fastmap_failed = true;
    }
    return result;
}

void free_pattern(re_pattern_buffer &buffer)
{
    // regfree releases the compiled code and both tables.
    regfree(&buffer);
}

int search_payload(re_pattern_buffer &buffer, const std::uint8_t *payload, std::int32_t length)
{
    if (length < 0) {
        return -1;
    }
    return re_search(&buffer, reinterpret_cast<const char *>(payload), length, 0, length, nullptr);
}

LibraryAnswers ask_library(re_pattern_buffer &buffer)
{
    static const char newline[] = "\n";
    static const std::uint8_t nothing[1] = {};
    LibraryAnswers answers;
    answers.empty_payload = search_payload(buffer, nothing, 0) >= 0;
    // Matches that start at offset 1 of "\n": empty ones after the newline.
    answers.after_final_newline = re_search(&buffer, newline, 1, 1, 0, nullptr) >= 0;
    return answers;
}

PreparedPattern prepare_pattern(const PatternOptions &options)
{
    PreparedPattern prepared;
    PatternText text =
        build_pattern_text(options.text, options.ignore_case, options.word_mode, options.syntax);
    if (text.error != nullptr) {
        prepared.error = text.error;
        return prepared;
    }
    auto matcher = std::make_unique<PatternMatcher>();
    CompileResult compiled =
        compile_pattern(matcher->buffer_, text.text, options.ignore_case, options.syntax);
    if (compiled.fastmap_failed) {
        prepared.fastmap_failed = true;
        return prepared;
    }
    if (compiled.error != nullptr) {
        prepared.error = compiled.error;
        return prepared;
    }
    matcher->fast_ = make_fast_matcher(text.text, options.ignore_case,
                                       ask_library(matcher->buffer_), options.syntax);
    // Under -w the match includes the bytes around the word; the word is
    // the wrapper's second group.
    matcher->shown_group_ = options.word_mode ? 2 : 0;
    if (options.for_streams) {
        matcher->longest_match_ = longest_match_of(text.text, options.ignore_case, options.syntax);
    }
    prepared.matcher = std::move(matcher);
    prepared.compiled_text = std::move(text.text);
    return prepared;
}

RunPattern prepare_run_pattern(const RunSettings &run)
{
    RunPattern result;
    if (run.pattern_text == nullptr) {
        return result;
    }
    PatternOptions options;
    options.text = run.pattern_text;
    options.ignore_case = run.ignore_case;
    options.word_mode = run.word_mode;
    options.syntax = pattern_syntax_for(run);
    options.for_streams = run.stream;
    PreparedPattern prepared = prepare_pattern(options);
    if (prepared.fastmap_failed) {
        std::perror("fastmap compile failed");
        result.failed = true;
        return result;
    }
    if (prepared.error != nullptr) {
        std::fprintf(stderr, "regex compile: %s\n", prepared.error);
        result.failed = true;
        return result;
    }
    // The compiled text of --bytes holds raw bytes: the banner shows the
    // pattern as the user wrote it.
    run_printer().pattern_banner(options.syntax.hex_escapes
                                     ? std::string_view(run.pattern_text)
                                     : std::string_view(prepared.compiled_text),
                                 run.invert);
    result.matcher = std::move(prepared.matcher);
    return result;
}

PatternMatcher::~PatternMatcher()
{
    free_pattern(buffer_);
}

SearchResult PatternMatcher::matches(const std::uint8_t *payload, std::int32_t length)
{
    int result = -1;
    switch (fast_ ? fast_match(*fast_, payload, length) : FastVerdict::confirm) {
    case FastVerdict::no_match:
        result = -1;
        break;
    case FastVerdict::match:
        result = 0;
        break;
    case FastVerdict::confirm:
        result = search_payload(buffer_, payload, length);
        break;
    }
    if (result == -2) {
        return SearchResult::failed;
    }
    return result == -1 ? SearchResult::no_match : SearchResult::match;
}

SearchResult PatternMatcher::find_spans(const std::uint8_t *payload, std::int32_t length,
                                        std::vector<MatchSpan> &spans)
{
    find_match_spans(buffer_, payload, length, shown_group_, spans);
    return spans.empty() ? SearchResult::no_match : SearchResult::match;
}

SearchResult PatternMatcher::next_match(const std::uint8_t *text, std::int32_t length,
                                        std::int32_t start, StreamMatch &found)
{
    if (fast_ && start >= 0 && start <= length) {
        // A match from `start` on, with its context, is also a match of
        // the text from the byte before `start`, read as a text of its own
        // (whose start and end only add matches): when that text has none,
        // there is none.
        const std::int32_t from = start > 0 ? start - 1 : 0;
        if (fast_match(*fast_, text + from, length - from) == FastVerdict::no_match) {
            return SearchResult::no_match;
        }
    }
    switch (find_next_match(buffer_, stream_registers_, text, length, start, shown_group_, found)) {
    case 1:
        return SearchResult::match;
    case -2:
        return SearchResult::failed;
    default:
        return SearchResult::no_match;
    }
}

std::int32_t PatternMatcher::next_possible_start(const std::uint8_t *text, std::int32_t length,
                                                 std::int32_t start) const
{
    return next_possible_start_in(buffer_, text, length, start);
}

void find_match_spans(re_pattern_buffer &buffer, const std::uint8_t *payload, std::int32_t length,
                      std::size_t group, std::vector<MatchSpan> &spans)
{
    spans.clear();
    if (length < 0) {
        return;
    }
    const char *text = reinterpret_cast<const char *>(payload);
    re_registers registers = {};
    // The registers are the caller's: the buffer must not keep them.
    buffer.regs_allocated = REGS_UNALLOCATED;
    for (std::int32_t start = 0; start <= length;) {
        const int found = re_search(&buffer, text, length, start, length - start, &registers);
        buffer.regs_allocated = REGS_REALLOCATE;
        if (found < 0 || group >= registers.num_regs || registers.start[group] < 0) {
            break;
        }
        const regoff_t span_start = registers.start[group];
        const regoff_t span_end = registers.end[group];
        spans.push_back({static_cast<std::size_t>(span_start), static_cast<std::size_t>(span_end)});
        // The search goes on where the span ends; an empty span moves it on
        // by one byte, so that it ends.
        start = span_end > span_start ? span_end : span_end + 1;
    }
    std::free(registers.start);
    std::free(registers.end);
    buffer.regs_allocated = REGS_UNALLOCATED;
}

SearchRegisters::~SearchRegisters()
{
    std::free(registers.start);
    std::free(registers.end);
}

int find_next_match(re_pattern_buffer &buffer, SearchRegisters &registers, const std::uint8_t *text,
                    std::int32_t length, std::int32_t start, std::size_t group, StreamMatch &found)
{
    re_registers &stream_registers = registers.registers;
    if (start < 0 || length < 0 || start > length) {
        return 0;
    }
    buffer.regs_allocated = registers.ready ? REGS_REALLOCATE : REGS_UNALLOCATED;
    const int result = re_search(&buffer, reinterpret_cast<const char *>(text), length, start,
                                 length - start, &stream_registers);
    if (buffer.regs_allocated == REGS_REALLOCATE) {
        registers.ready = true;
    }
    // The registers are ours: the buffer must not keep them.
    buffer.regs_allocated = REGS_UNALLOCATED;
    if (result == -2) {
        return -2;
    }
    if (result < 0 || group >= stream_registers.num_regs || stream_registers.start[group] < 0) {
        return 0;
    }
    found.whole = {static_cast<std::size_t>(stream_registers.start[0]),
                   static_cast<std::size_t>(stream_registers.end[0])};
    found.shown = {static_cast<std::size_t>(stream_registers.start[group]),
                   static_cast<std::size_t>(stream_registers.end[group])};
    return 1;
}

std::int32_t next_possible_start_in(const re_pattern_buffer &buffer, const std::uint8_t *text,
                                    std::int32_t length, std::int32_t start)
{
    if (buffer.can_be_null != 0 || buffer.fastmap == nullptr || buffer.fastmap_accurate == 0 ||
        start < 0) {
        return start;
    }
    // The library reads its fastmap through the case-folding table, too.
    const auto *fold = reinterpret_cast<const unsigned char *>(buffer.translate);
    for (std::int32_t at = start; at < length; ++at) {
        unsigned byte = text[at];
        if (fold != nullptr) {
            byte = fold[byte];
        }
        if (buffer.fastmap[byte] != 0) {
            return at;
        }
    }
    return start > length ? start : length;
}

std::int64_t longest_match_of(std::string_view text, bool ignore_case,
                              const sifta::match::GnuSyntax &syntax)
{
    // In a multibyte locale one character of the tree may take several
    // bytes.
    if (MB_CUR_MAX != 1) {
        return -1;
    }
    const std::optional<sifta::match::ParsedPattern> parsed =
        sifta::match::parse_pattern(text, ignore_case, sifta::match::make_classes(), syntax);
    if (!parsed) {
        return -1;
    }
    const std::optional<std::size_t> width = sifta::match::longest_match(parsed->tree);
    return width ? static_cast<std::int64_t>(*width) : -1;
}
