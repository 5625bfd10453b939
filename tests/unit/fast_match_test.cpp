// The fast decider against re_search: whatever it answers without asking the
// library must be what the library answers. Generated patterns and payloads
// cover the syntax broadly; a table pins the cases that are easy to get
// wrong and checks that the common forms are decided, not passed on.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "match/fast_match.hpp"
#include "match/pattern.hpp"

namespace {

using namespace std::string_view_literals;

struct Options {
    bool ignore_case = false;
    bool word_mode = false;
    bool extended = false; // -E
    bool bytes = false;    // --bytes

    sifta::match::GnuSyntax syntax() const
    {
        if (bytes) {
            return sifta::match::byte_syntax(extended);
        }
        sifta::match::GnuSyntax result;
        result.intervals = extended;
        return result;
    }
};
constexpr Options plain{};
constexpr Options icase{true, false};
constexpr Options word{false, true};
constexpr Options icase_word{true, true};
constexpr Options extended{false, false, true, false};
constexpr Options extended_word{false, true, true, false};
constexpr Options byte_mode{false, false, false, true};
constexpr Options bytes_icase{true, false, false, true};
constexpr Options bytes_word{false, true, false, true};
constexpr Options bytes_extended{false, false, true, true};

// Bytes as C would write them: printable ASCII as it is, the rest escaped.
std::string escaped(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '"') {
            out += "\\\"";
        } else if (byte < 0x20 || byte > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string describe(Options options, std::string_view pattern)
{
    std::string text;
    text += options.ignore_case ? "-i " : "";
    text += options.word_mode ? "-w " : "";
    text += options.extended ? "-E " : "";
    text += options.bytes ? "--bytes " : "";
    return text + "\"" + escaped(pattern) + "\"";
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

// A user's pattern prepared and compiled as the program does it, with the
// fast decider built for the same text.
class Prepared {
public:
    Prepared(std::string_view pattern, Options options)
    {
        const sifta::match::GnuSyntax syntax = options.syntax();
        PatternText text =
            build_pattern_text(pattern, options.ignore_case, options.word_mode, syntax);
        if (text.error != nullptr) {
            return;
        }
        const CompileResult compiled =
            compile_pattern(buffer_, text.text, options.ignore_case, syntax);
        if (compiled.error != nullptr || compiled.fastmap_failed) {
            return;
        }
        compiled_ = true;
        fast_ = make_fast_matcher(text.text, options.ignore_case, ask_library(buffer_), syntax);
    }
    ~Prepared() { free_pattern(buffer_); }
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;

    bool compiled() const { return compiled_; }
    bool has_fast() const { return fast_ != nullptr; }

    bool library_matches(std::string_view payload, std::int32_t length)
    {
        return search_payload(buffer_, bytes(payload), length) >= 0;
    }
    FastVerdict fast(std::string_view payload, std::int32_t length) const
    {
        return fast_ ? fast_match(*fast_, bytes(payload), length) : FastVerdict::confirm;
    }

private:
    static const std::uint8_t *bytes(std::string_view payload)
    {
        return reinterpret_cast<const std::uint8_t *>(payload.data());
    }

    re_pattern_buffer buffer_ = {};
    bool compiled_ = false;
    FastMatcherPtr fast_;
};

bool contradicts(FastVerdict verdict, bool library_matches)
{
    return (verdict == FastVerdict::match && !library_matches) ||
           (verdict == FastVerdict::no_match && library_matches);
}

// ---------------------------------------------------------------------------
// Hand-picked rows.

enum class Decided { yes, may_confirm };

struct Row {
    Options options;
    std::string_view pattern;
    std::string_view payload;
    bool matches;
    Decided decided;
};

constexpr Decided yes = Decided::yes;
constexpr Decided may_confirm = Decided::may_confirm;

const std::vector<Row> rows = {
    // The forms the fast path is for must be decided without re_search.
    {plain, "XMARKER-7f3a"sv, "..XMARKER-7f3a.."sv, true, yes},
    {plain, "XMARKER-7f3a"sv, "XMARKER-7f3b"sv, false, yes},
    {plain, "HTTP/1.1"sv, "GET / HTTP/1x1\r\n"sv, true, yes},
    {plain, "HTTP/1\\.1"sv, "GET / HTTP/1x1\r\n"sv, false, yes},
    {plain, "GET|POST|PUT"sv, "xPUTx"sv, true, yes},
    {plain, "GET|POST|PUT"sv, "PU T"sv, false, yes},
    {plain, "[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]"sv, "tel 555-0134"sv, true, yes},
    {plain, "[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]"sv, "tel 555-013"sv, false, yes},
    {icase, "host:"sv, "\r\nHOST: x"sv, true, yes},
    {icase, "Host:"sv, "\r\nhost; x"sv, false, yes},
    {word, "foo"sv, "a foo\r\n"sv, true, yes},
    {word, "foo"sv, "foobar foo_"sv, false, yes},
    {word, "foo"sv, "foo"sv, true, yes},
    {icase_word, "GET|POST"sv, "a post /"sv, true, yes},
    {icase_word, "GET|POST"sv, "xPOST"sv, false, yes},
    {plain, "^Host"sv, "GET /\r\nHost: x"sv, true, yes},
    {plain, "abc$"sv, "abc\r\n"sv, false, yes},
    // A back-reference to a group that always matches one string is that
    // string again, case-folded under -i as the library compares it.
    {plain, "(ab)\\1"sv, "xabab"sv, true, yes},
    {plain, "(ab)\\1"sv, "abAB"sv, false, yes},
    {icase, "(ab)\\1"sv, "abAB"sv, true, yes},
    {word, "(ab)\\1"sv, " abab "sv, true, yes},
    // Other back-references and \< \> are only ruled out.
    {plain, "(a|b)\\1"sv, "abba"sv, true, may_confirm},
    {plain, "(a|b)\\1"sv, "ab"sv, false, may_confirm},
    {plain, "(a)*b\\1"sv, "b"sv, false, may_confirm},
    {plain, "((a)|b)*\\2"sv, "aba"sv, true, may_confirm},
    {plain, "\\<a"sv, " a"sv, true, may_confirm},
    {plain, "\\<a"sv, "ba"sv, false, may_confirm},
    {plain, "a\\>"sv, "a_"sv, false, may_confirm},
    // A reference repeats the group's string; the group's anchors held where
    // the group stood, not where the reference stands.
    {plain, "(^)b\\1"sv, "\nb"sv, true, yes},
    {icase,
     "(^|\x9b=$\x9b"
     "a)b\\1\n^^**\x03"sv,
     "x\nBy"sv, true, may_confirm},
    {plain, "(\\bx)\\1"sv, " xx"sv, true, yes},
    {plain, "(\\bx)\\1"sv, "axx"sv, false, yes},
    // -i folds A-Z only, and a list is folded through the table: [@-_]
    // holds the capitals, but a payload 'A' is looked up as 'a'.
    {icase, "[@-_]"sv, "A"sv, false, yes},
    {icase, "[@-_]"sv, "a"sv, false, yes},
    {icase, "[@-_]"sv, "_"sv, true, yes},
    {icase, "[[:upper:]]"sv, "a"sv, true, yes},
    {plain, "[[:upper:]]"sv, "a"sv, false, yes},
    {icase, "\\W"sv, "A"sv, false, yes},
    {icase, "\xc4"sv, "\xe4"sv, false, yes},
    {icase, "\xe4"sv, "\xc4"sv, false, yes},
    {icase, "[\xc4]"sv, "\xc4"sv, true, yes},
    {plain, "[a-\xc4]"sv, "\x90"sv, true, yes},
    // An escaped letter that names no escape is folded like any other.
    {icase, "\\A"sv, "A"sv, true, yes},
    {icase, "\\A"sv, "a"sv, true, yes},
    {plain, "\\A"sv, "A"sv, true, yes},
    // A run of repetition operators is one operator: +? allows zero.
    {plain, "a+?b"sv, "b"sv, true, yes},
    {plain, "xa?+b"sv, "xaab"sv, true, yes},
    {plain, "xa++b"sv, "xb"sv, false, yes},
    // Leading operators apply to nothing, also after an anchor.
    {plain, "*abc"sv, "abc"sv, true, yes},
    {plain, "x|*y"sv, "y"sv, true, yes},
    {plain, "^*a"sv, "b\na"sv, true, yes},
    {plain, "^*a"sv, "ba"sv, false, yes},
    {plain, "$*"sv, ""sv, true, yes},
    {plain, "$*"sv, "x"sv, true, yes},
    // Anchors: ^ after a byte needs a newline there, $ before one too.
    {plain, "a^b"sv, "ab"sv, false, yes},
    {plain, "a^b"sv, "a\nb"sv, false, yes},
    {plain, "a[\n]^b"sv, "a\nb"sv, true, yes},
    {plain, "a$[^x]b"sv, "a\nb"sv, false, yes},
    {plain, "a$[\n]b"sv, "a\nb"sv, true, yes},
    {plain, "a\\`"sv, "a"sv, false, yes},
    {plain, "\\`a"sv, "b\na"sv, false, yes},
    {plain, "a\\'"sv, "ab"sv, false, yes},
    {plain, "a\\'"sv, "ba"sv, true, yes},
    // ^ holds right after a final newline, where the empty line ends.
    {plain, "^$"sv, "ab\n"sv, true, yes},
    {plain, "^$"sv, "ab"sv, false, yes},
    {plain, "^\\B"sv, "a\n"sv, true, yes},
    // Word boundaries treat the payload's edges as non-word bytes.
    {plain, "\\B"sv, "a"sv, false, yes},
    {plain, "\\B"sv, "a\n"sv, true, yes},
    {plain, "\\ba"sv, "_a"sv, false, yes},
    {plain, "a\\b"sv, "a"sv, true, yes},
    // Empty forms.
    {plain, "()"sv, ""sv, true, yes},
    {plain, "()"sv, "x"sv, true, yes},
    {plain, "a|"sv, "b"sv, true, yes},
    {plain, "x*"sv, ""sv, true, yes},
    {plain, "a"sv, ""sv, false, yes},
    {plain, ""sv, ""sv, true, yes},
    {word, ""sv, "a  b"sv, true, yes},
    {word, ""sv, "ab"sv, false, yes},
    // Braces are plain, with or without a backslash.
    {plain, "a{2}"sv, "aa"sv, false, yes},
    {plain, "a\\{2\\}"sv, "a{2}"sv, true, yes},
    // Newlines: alternation in the pattern, never matched by . or [^...],
    // matched by a list that holds one and by an escaped newline.
    {plain, "ab\ncd"sv, "xcd"sv, true, yes},
    {plain, "a.b"sv, "a\nb"sv, false, yes},
    {plain, "a.b"sv, "a\0b"sv, true, yes},
    {plain, "[^x]"sv, "\n"sv, false, yes},
    {plain, "[[:space:]]"sv, "\n"sv, true, yes},
    {plain, "a\\\nb"sv, "a\nb"sv, true, yes},
    {plain, "\\s"sv, "\t"sv, true, yes},
    {plain, "\\S"sv, "\n"sv, false, yes},
    // Lists: backslash plain, "]" first plain, empty ranges.
    {plain, "[\\]"sv, "\\"sv, true, yes},
    {plain, "[]a]"sv, "]"sv, true, yes},
    {plain, "[^]a]"sv, "]"sv, false, yes},
    {plain, "[z-a]|q"sv, "m"sv, false, yes},
    {plain, "[a-]"sv, "-"sv, true, yes},
    {plain, "[[.-.]x]"sv, "-"sv, true, yes},
    {plain, "[[=a=]]"sv, "a"sv, true, yes},
    // The library keeps the name of [. .] as a C string: a zero byte ends it.
    {plain, "[[.-\0.]x]"sv, "-"sv, true, yes},
    // -E: intervals in every form, repeating what stands before them.
    {extended, "[0-9]{3}"sv, "tel 555"sv, true, yes},
    {extended, "[0-9]{3}"sv, "tel 55x"sv, false, yes},
    {extended, "ab{2}c"sv, "abbc"sv, true, yes},
    {extended, "ab{2}c"sv, "abbbc"sv, false, yes},
    {extended, "xa{2,}y"sv, "xaaaay"sv, true, yes},
    {extended, "xa{2,}y"sv, "xay"sv, false, yes},
    {extended, "xa{,2}y"sv, "xy"sv, true, yes},
    {extended, "xa{,2}y"sv, "xaaay"sv, false, yes},
    {extended, "xa{1,3}y"sv, "xaaay"sv, true, yes},
    {extended, "xa{1,3}y"sv, "xaaaay"sv, false, yes},
    {extended, "x(ab){2}y"sv, "xababy"sv, true, yes},
    {extended, "x(a{2}b){2}y"sv, "xaabaaby"sv, true, yes},
    {extended, "x(a{2}b){2}y"sv, "xaababy"sv, false, yes},
    {extended, "xa{0}y"sv, "xy"sv, true, yes},
    {extended, "xa{2}{3}y"sv, "xaaaaaay"sv, true, yes},
    {extended, "xa{2}*y"sv, "xaaay"sv, false, yes},
    {extended, "a\\{2}"sv, "a{2}"sv, true, yes},
    {extended, "(ab){2}\\1"sv, "ababab"sv, true, yes},
    {extended, "(a|b){2}\\1"sv, "abb"sv, true, may_confirm},
    {extended, "(a|b){2}\\1"sv, "aba"sv, false, may_confirm},
    {extended_word, "[0-9]{2}"sv, "a 12 b"sv, true, yes},
    {extended_word, "[0-9]{2}"sv, "a 123 b"sv, false, yes},
    // A "{" with nothing to repeat is skipped, and its count is plain.
    {extended, "{2}a"sv, "2}a"sv, true, yes},
    {extended, "^{2}"sv, "x\n2}"sv, true, yes},
    {extended_word, "x|{2}"sv, " 2} "sv, true, yes},
    // Counts above what the parser expands go to re_search.
    {extended, "a{300}"sv, std::string_view("aaa"), false, may_confirm},
    // --bytes: \xHH is the byte, also NUL, a newline and 0xFF, and in lists.
    {byte_mode, "\\x03www\\x07example\\x03com\\x00"sv,
     "\x03www\x07"
     "example\x03"
     "com\0\x00\x01"sv,
     true, yes},
    {byte_mode, "\\x03www\\x07example\\x03com\\x00"sv,
     "\x03www\x07"
     "example\x03"
     "com"sv,
     false, yes},
    {byte_mode, "\\x16\\x03[\\x01-\\x03]"sv, "\x16\x03\x02"sv, true, yes},
    {byte_mode, "\\x16\\x03[\\x01-\\x03]"sv, "\x16\x03\x04"sv, false, yes},
    {byte_mode, "\\x1f\\x8b\\x08"sv, "..\x1f\x8b\x08"sv, true, yes},
    {byte_mode, "a\\xffb"sv,
     "a\xff"
     "b"sv,
     true, yes},
    {byte_mode, "a\\x0ab"sv, "a\nb"sv, true, yes},
    {byte_mode, "a\nb"sv, "a\nb"sv, true, yes}, // a newline is a byte, not "|"
    {byte_mode, "a\nb"sv, "b"sv, false, yes},
    {byte_mode, "www.example"sv, "www\nexample"sv, true, yes},
    {byte_mode, "a[^x]b"sv, "a\nb"sv, true, yes},
    {byte_mode, "\\x2a\\x2e\\x5c"sv, "*.\\"sv, true, yes}, // operator bytes stand for themselves
    {byte_mode, "\\x2a"sv, "a"sv, false, yes},
    {byte_mode, "[\\x5d\\x2d]"sv, "-"sv, true, yes}, // "]" and "-" inside a list
    {byte_mode, "[\\x5d\\x2d]"sv, "]"sv, true, yes},
    {byte_mode, "[\\x5d\\x2d]"sv, "\\"sv, false, yes},
    {byte_mode, "[^\\x00-\\x7f]"sv, "abc\x80"sv, true, yes},
    {byte_mode, "[^\\x00-\\x7f]"sv, "abc"sv, false, yes},
    {byte_mode, "[\\x5e]"sv, "^"sv, true, yes},
    {byte_mode, "x\\x31"sv, "x1"sv, true, yes}, // a digit, not a back-reference
    {byte_mode, "(a)\\1"sv, "aa"sv, true, yes},
    {bytes_icase, "\\x41b"sv, "aB"sv, true, yes},
    {bytes_icase, "\\xc4"sv, "\xe4"sv, false, yes},
    {bytes_word, "\\x00ab"sv,
     "\x00"
     "ab\n"sv,
     true, yes},
    {bytes_word, "ab"sv, "\nab\x00"sv, true, yes},
    {bytes_word, "ab"sv, "xab"sv, false, yes},
    {bytes_extended, "\\x00{2}[\\x0a\\xff]{2,}"sv, "\0\0\n\xff"sv, true, yes},
    {bytes_extended, "\\x00{2}[\\x0a\\xff]{2,}"sv, "\0\0\n"sv, false, yes},
};

TEST(FastMatch, HandPickedRowsAgreeWithTheLibrary)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(describe(row.options, row.pattern) + " on \"" + escaped(row.payload) + "\"");
        Prepared prepared(row.pattern, row.options);
        ASSERT_TRUE(prepared.compiled());
        const auto length = static_cast<std::int32_t>(row.payload.size());
        EXPECT_EQ(prepared.library_matches(row.payload, length), row.matches);
        const FastVerdict verdict = prepared.fast(row.payload, length);
        EXPECT_FALSE(contradicts(verdict, row.matches)) << verdict_name(verdict);
#if SIFTA_FAST_MATCH
        if (row.decided == yes) {
            EXPECT_NE(verdict, FastVerdict::confirm);
        }
#endif
    }
}

TEST(FastMatch, NegativeLengthNeverMatches)
{
    for (std::string_view pattern : {""sv, "x*"sv, "a"sv, "(a)\\1"sv, "^"sv}) {
        Prepared prepared(pattern, plain);
        ASSERT_TRUE(prepared.compiled());
        const FastVerdict verdict = prepared.fast("aaaa", -1);
        EXPECT_FALSE(prepared.library_matches("aaaa", -1));
        EXPECT_FALSE(contradicts(verdict, false)) << pattern;
#if SIFTA_FAST_MATCH
        EXPECT_EQ(verdict, FastVerdict::no_match) << pattern;
#endif
    }
}

// Literals and short alternations are scanned a block of start offsets at a
// time, with one last block flush with the payload's end and single starts
// for what is shorter than a block. Every placement of a match in payloads
// of every length up to a few blocks must be found, and a near miss at any
// place must not be taken for one.
TEST(FastMatch, ScanFindsAMatchAtEveryPlaceAndLength)
{
    struct Case {
        Options options;
        std::string_view pattern;
        std::string_view needle;    // a text the pattern matches
        std::string_view near_miss; // a text it does not
    };
    const std::vector<Case> cases = {
        {plain, "XMARKER-7f3a"sv, "XMARKER-7f3a"sv, "XMARKER-7f3b"sv},
        {plain, "x"sv, "x"sv, "y"sv},
        {icase, "host:"sv, "HoSt:"sv, "host;"sv},
        {plain, "[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]"sv, "555-0134"sv, "555-013x"sv},
        {plain, "GET|POST|PUT"sv, "PUT"sv, "PUX"sv},
        {plain, "a|bcdefghijklmnopqrstuvwxyz0123456789ABCDEF"sv,
         "bcdefghijklmnopqrstuvwxyz0123456789ABCDEF"sv,
         "bcdefghijklmnopqrstuvwxyz0123456789ABCDEx"sv},
        {plain, "XMARKER-7f3a|zq"sv, "zq"sv, "zx"sv},
    };
    constexpr std::size_t longest = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.options, c.pattern));
        Prepared prepared(c.pattern, c.options);
        ASSERT_TRUE(prepared.compiled());
        for (std::size_t length = 0; length <= longest; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                for (const std::string_view planted : {c.needle, c.near_miss}) {
                    if (at + planted.size() > length) {
                        continue;
                    }
                    std::string payload(length, '.');
                    payload.replace(at, planted.size(), planted);
                    const auto size = static_cast<std::int32_t>(payload.size());
                    const bool library = prepared.library_matches(payload, size);
                    ASSERT_EQ(library, planted == c.needle) << escaped(payload);
                    const FastVerdict verdict = prepared.fast(payload, size);
                    ASSERT_FALSE(contradicts(verdict, library))
                        << escaped(payload) << ": " << verdict_name(verdict);
#if SIFTA_FAST_MATCH
                    ASSERT_NE(verdict, FastVerdict::confirm) << escaped(payload);
#endif
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Generated patterns and payloads.

// A small deterministic generator (splitmix64), the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
    bool percent(unsigned chance) { return below(100) < chance; }
    char pick(std::string_view from) { return from[below(from.size())]; }

private:
    std::uint64_t state_;
};

// The bytes patterns and payloads are made of: both cases, a digit, word
// and non-word punctuation, blank, newline, braces, backslash, a zero byte
// and the Latin-1 capital and small A with diaeresis.
constexpr std::string_view alphabet = "aAbB0_- \n{}\\\0\xc4\xe4"sv;

class PatternMaker {
public:
    explicit PatternMaker(Random &random) : random_(random) {}

    std::string make()
    {
        closed_groups_ = 0;
        return alternation(0);
    }

private:
    std::string alternation(int depth)
    {
        std::string out = branch(depth);
        while (random_.percent(20)) {
            out += random_.percent(75) ? '|' : '\n';
            out += branch(depth);
        }
        return out;
    }

    std::string branch(int depth)
    {
        std::string out;
        if (random_.percent(6)) {
            out += repetition();
        }
        const std::size_t atoms = random_.below(5);
        for (std::size_t i = 0; i < atoms; ++i) {
            out += atom(depth);
            if (random_.percent(22)) {
                out += repetition();
            }
        }
        return out;
    }

    // "*", "+" and "?" in runs, and now and then an interval, which is an
    // operator under -E and plain text without it.
    std::string repetition()
    {
        static const std::vector<std::string_view> intervals = {
            "{2}"sv, "{0}"sv, "{1,}"sv, "{,2}"sv, "{0,1}"sv, "{2,3}"sv, "{,}"sv, "{1\\,2}"sv,
        };
        std::string out;
        do {
            if (random_.percent(25)) {
                out += intervals[random_.below(intervals.size())];
            } else {
                out += random_.pick("*+?");
            }
        } while (random_.percent(25));
        return out;
    }

    // \xHH: under --bytes the byte, else "x" and two characters. The bytes
    // are those that are awkward in a pattern or a list.
    std::string hex_escape()
    {
        static const std::vector<std::string_view> escapes = {
            "\\x00"sv, "\\x0a"sv, "\\xff"sv, "\\x5d"sv, "\\x2d"sv, "\\x41"sv, "\\x61"sv,
            "\\x2a"sv, "\\x5c"sv, "\\x5e"sv, "\\x7b"sv, "\\xc4"sv, "\\x5b"sv, "\\x31"sv,
        };
        return std::string(escapes[random_.below(escapes.size())]);
    }

    std::string atom(int depth)
    {
        switch (random_.below(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5: {
            const char c = random_.pick(alphabet);
            return c == '\\' ? "\\\\" : std::string(1, c);
        }
        case 6:
            return std::string("\\") + random_.pick("{}()|+?*.[]^$\\aA\n");
        case 7:
            return ".";
        case 8:
        case 9:
            return list();
        case 10:
        case 11: {
            if (depth >= 3) {
                return "a";
            }
            std::string out = "(" + alternation(depth + 1) + ")";
            ++closed_groups_;
            return out;
        }
        case 12:
            return std::string(1, random_.pick("^$"));
        case 13: {
            static const std::vector<std::string_view> anchors = {
                "\\b"sv, "\\B"sv, "\\`"sv, "\\'"sv, "\\<"sv, "\\>"sv,
            };
            return std::string(anchors[random_.below(anchors.size())]);
        }
        case 14:
            return std::string("\\") + random_.pick("wWsS");
        case 15:
            if (closed_groups_ > 0) {
                return "\\" +
                       std::to_string(1 + random_.below(static_cast<std::size_t>(closed_groups_)));
            }
            return "()";
        case 16:
            return random_.percent(50) ? "()" : hex_escape();
        case 17:
            return hex_escape();
        default: {
            std::string out;
            const std::size_t count = 1 + random_.below(4);
            for (std::size_t i = 0; i < count; ++i) {
                out += random_.pick("abAB0_ ");
            }
            return out;
        }
        }
    }

    std::string list_byte() { return std::string(1, random_.pick("aAbBz0_- \n{}\\^\0\xc4\xe4"sv)); }

    std::string list()
    {
        static const std::vector<std::string_view> classes = {
            "[:alpha:]"sv, "[:upper:]"sv, "[:lower:]"sv, "[:digit:]"sv,
            "[:space:]"sv, "[:punct:]"sv, "[:alnum:]"sv, "[:cntrl:]"sv,
            "[:print:]"sv, "[:graph:]"sv, "[:blank:]"sv, "[:xdigit:]"sv,
            "[:UPPER:]"sv, "[.a.]"sv,     "[=b=]"sv,     "[.-.]"sv,
        };
        std::string out = "[";
        if (random_.percent(30)) {
            out += '^';
        }
        if (random_.percent(15)) {
            out += ']';
        }
        const std::size_t items = 1 + random_.below(3);
        for (std::size_t i = 0; i < items; ++i) {
            switch (random_.below(5)) {
            case 0:
                out += list_byte() + "-" + list_byte();
                break;
            case 1:
                out += classes[random_.below(classes.size())];
                break;
            case 2:
                out += hex_escape();
                if (random_.percent(30)) {
                    out += "-" + (random_.percent(50) ? hex_escape() : list_byte());
                }
                break;
            default:
                out += list_byte();
                break;
            }
        }
        if (random_.percent(10)) {
            out += '-';
        }
        return out + "]";
    }

    Random &random_;
    int closed_groups_ = 0;
};

// Random bytes of the alphabet, with now and then a piece of the pattern's
// own text so that the longer patterns find something to match.
std::string make_payload(Random &random, std::string_view pattern)
{
    const std::size_t length = random.percent(10) ? 0 : random.below(41);
    std::string payload;
    while (payload.size() < length) {
        if (!pattern.empty() && random.percent(20)) {
            const std::size_t from = random.below(pattern.size());
            payload += pattern.substr(from, 1 + random.below(6));
        } else {
            payload += random.pick("aAbB0_- \n\r{}\\x\0\xc4\xe4\xff]*2"sv);
        }
    }
    payload.resize(length);
    return payload;
}

TEST(FastMatch, GeneratedPatternsNeverContradictTheLibrary)
{
    constexpr int patterns = 3000;
    constexpr int payloads_each = 30;
    Random random(20240611);
    PatternMaker maker(random);
    int compiled = 0;
    int with_fast = 0;
    long decided = 0;
    long asked = 0;
    int failures = 0;
    for (int i = 0; i < patterns && failures < 20; ++i) {
        const std::string pattern = maker.make();
        const Options options{random.percent(30), random.percent(20), random.percent(30),
                              random.percent(30)};
        Prepared prepared(pattern, options);
        if (!prepared.compiled()) {
            continue;
        }
        ++compiled;
        with_fast += prepared.has_fast() ? 1 : 0;
        for (int j = 0; j <= payloads_each; ++j) {
            const std::string payload = make_payload(random, pattern);
            // The last round hands over a negative length.
            const auto length = j == payloads_each ? -1 : static_cast<std::int32_t>(payload.size());
            const bool library = prepared.library_matches(payload, length);
            const FastVerdict verdict = prepared.fast(payload, length);
            ++asked;
            decided += verdict != FastVerdict::confirm ? 1 : 0;
            if (contradicts(verdict, library)) {
                ++failures;
                ADD_FAILURE() << describe(options, pattern) << " on \"" << escaped(payload)
                              << "\" (length " << length << "): fast " << verdict_name(verdict)
                              << ", re_search " << (library ? "match" : "no match");
            }
        }
    }
    std::printf("%d of %d patterns compiled, %d with a fast decider; %ld of %ld payloads "
                "decided without re_search\n",
                compiled, patterns, with_fast, decided, asked);
    EXPECT_GT(compiled, patterns / 2);
#if SIFTA_FAST_MATCH
    // Most generated patterns are of forms the fast path decides itself.
    EXPECT_GT(decided * 2, asked);
#endif
}

} // namespace
