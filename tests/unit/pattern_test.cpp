// Pattern preparation and search, through the real GNU regex interface:
// rows of options, pattern, the text that is compiled (and shown in the
// banner), payload and verdict.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/run_state.hpp"
#include "match/pattern.hpp"
#include "output/visible_text.hpp"

namespace {

using namespace std::string_view_literals;

struct Options {
    bool ignore_case = false;
    bool word_mode = false;
};
constexpr Options plain{};
constexpr Options icase{true, false};
constexpr Options word{false, true};
constexpr Options icase_word{true, true};

std::string describe(Options options)
{
    std::string text;
    text += options.ignore_case ? "-i " : "";
    text += options.word_mode ? "-w " : "";
    return text;
}

// A compiled pattern that releases itself.
class Compiled {
public:
    // Prepares the text, then compiles it. Either step can fail, and both report through
    // prepared_.error, so error() is null only when the pattern is ready to search. text() holds
    // what the preparation made even when compiling failed.
    Compiled(std::string_view pattern, Options options)
    {
        prepared_ = build_pattern_text(pattern, options.ignore_case, options.word_mode);
        // Text that was turned down is not compiled; buffer_ then stays zeroed, and the destructor
        // hands it to free_pattern like any other.
        if (prepared_.error == nullptr) {
            CompileResult result = compile_pattern(buffer_, prepared_.text, options.ignore_case);
            EXPECT_FALSE(result.fastmap_failed);
            prepared_.error = result.error;
        }
    }
    ~Compiled() { free_pattern(buffer_); }
    // A copy would hold the same compiled program and free it a second time.
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    const std::string &text() const { return prepared_.text; }
    const char *error() const { return prepared_.error; }
    LibraryAnswers answers() { return ask_library(buffer_); }
    // Returns what search_payload answers: 0 or more for a match, negative for none. Without a
    // length the whole payload is searched; a given one replaces its size, even when it is 0 or
    // negative.
    int search(std::string_view payload, std::optional<std::int32_t> length = std::nullopt)
    {
        return search_payload(buffer_, reinterpret_cast<const std::uint8_t *>(payload.data()),
                              length.value_or(static_cast<std::int32_t>(payload.size())));
    }

private:
    PatternText prepared_;
    re_pattern_buffer buffer_ = {};
};

// The strings are views of sv literals, which keep their length, so a zero byte inside a payload
// does not end it.
struct SearchRow {
    Options options;
    std::string_view pattern;
    std::string_view compiled_text;
    std::string_view payload;
    bool matches;
};

// Both row tests below walk this table. In whole-word mode (^|\W) is group 1 and the group around
// the text is group 2, so the text's own numbers move up by 2: \2\1 becomes \4\3. A run of
// operators becomes the one that accepts the same counts: + then ? allows none, one or many, hence
// *, while ++ stays +. Folding leaves bytes above ASCII alone, so \xc4 does not match \xe4.
const std::vector<SearchRow> search_rows = {
    // Whole-word mode wraps the text in one group of its own.
    {word, ""sv, "(^|\\W)()(\\W|$)"sv, "a  b"sv, true},
    {word, ""sv, "(^|\\W)()(\\W|$)"sv, "ab"sv, false},
    {icase_word, "Foo"sv, "(^|\\W)(foo)(\\W|$)"sv, "FOO "sv, true},
    {word, "foo"sv, "(^|\\W)(foo)(\\W|$)"sv, "foo"sv, true},
    {word, "foo"sv, "(^|\\W)(foo)(\\W|$)"sv, "foo\r\n"sv, true},
    {word, "foo"sv, "(^|\\W)(foo)(\\W|$)"sv, "xfoo bar"sv, false},
    {word, "foo"sv, "(^|\\W)(foo)(\\W|$)"sv, "ab\nfoo"sv, true},
    {word, "foo"sv, "(^|\\W)(foo)(\\W|$)"sv, "foo_bar"sv, false},
    // An alternation stays inside the text's group.
    {word, "GET|POST"sv, "(^|\\W)(GET|POST)(\\W|$)"sv, "xPOST "sv, false},
    {word, "GET|POST"sv, "(^|\\W)(GET|POST)(\\W|$)"sv, "GETx"sv, false},
    {word, "GET|POST"sv, "(^|\\W)(GET|POST)(\\W|$)"sv, "a POST /"sv, true},
    // Operators with nothing to repeat are skipped, also inside the group.
    {word, "*"sv, "(^|\\W)()(\\W|$)"sv, " "sv, true},
    {word, "a|+?b"sv, "(^|\\W)(a|b)(\\W|$)"sv, "b"sv, true},
    {word, "a*+++++"sv, "(^|\\W)(a*)(\\W|$)"sv, "aa"sv, true},
    {icase_word, "()\\1++"sv, "(^|\\W)(()\\3+)(\\W|$)"sv, " "sv, true},
    {word, "^*a*"sv, "(^|\\W)(^a*)(\\W|$)"sv, "x\naa"sv, true},
    {word, "(*a)\\1"sv, "(^|\\W)((a)\\3)(\\W|$)"sv, "aa"sv, true},
    {word, "[*]+"sv, "(^|\\W)([*]+)(\\W|$)"sv, "**"sv, true},
    {word, "\\b*x"sv, "(^|\\W)(\\bx)(\\W|$)"sv, "x"sv, true},
    // Back-references keep naming the text's own groups.
    {word, "(a)\\1"sv, "(^|\\W)((a)\\3)(\\W|$)"sv, " aa "sv, true},
    {word, "(a)\\1"sv, "(^|\\W)((a)\\3)(\\W|$)"sv, " ab "sv, false},
    {word, "(a)(b)\\2\\1"sv, "(^|\\W)((a)(b)\\4\\3)(\\W|$)"sv, "abba"sv, true},
    {word, "a\\\\1"sv, "(^|\\W)(a\\\\1)(\\W|$)"sv, "a\\1"sv, true},
    {word, "[\\1]"sv, "(^|\\W)([\\1])(\\W|$)"sv, "\\"sv, true},
    // Case folding keeps escapes, lowers letters elsewhere and in lists.
    {icase, "Foo"sv, "foo"sv, "xFOOx"sv, true},
    {icase, "A\\WB"sv, "a\\Wb"sv, "a-b"sv, true},
    {icase, "A\\WB"sv, "a\\Wb"sv, "a_b"sv, false},
    {icase, "\\BO"sv, "\\Bo"sv, "fOo"sv, true},
    {icase, "\\BO"sv, "\\Bo"sv, "O"sv, false},
    {icase, "A\\\\W"sv, "a\\\\w"sv, "A\\W"sv, true},
    // An escaped letter that names no escape is the letter, folded too.
    {icase, "\\A\\Z"sv, "\\a\\z"sv, "xaZ"sv, true},
    {icase, "\\Q"sv, "\\q"sv, "q"sv, true},
    {icase, "[A-Z]X"sv, "[a-z]x"sv, "Qx"sv, true},
    {icase, "[\\W]"sv, "[\\w]"sv, "W"sv, true},
    {icase, "[[:alpha:]]Q"sv, "[[:alpha:]]q"sv, "zq"sv, true},
    {icase, "\xc4"sv, "\xc4"sv, "\xe4"sv, false},
    {icase, "\xc4"sv, "\xc4"sv, "\xc4"sv, true},
    // The rest of the syntax as the user meets it.
    {plain, "^Host"sv, "^Host"sv, "GET /\r\nHost: x"sv, true},
    {plain, "abc$"sv, "abc$"sv, "abc\r\n"sv, false},
    {plain, "abc$"sv, "abc$"sv, "abc\nx"sv, true},
    {plain, "a{2}"sv, "a{2}"sv, "a{2}"sv, true},
    {plain, "a{2}"sv, "a{2}"sv, "aa"sv, false},
    {plain, "*abc"sv, "*abc"sv, "abc"sv, true},
    // A run of operators is the one operator it means.
    {plain, "a+?b"sv, "a*b"sv, "b"sv, true},
    {plain, "a++b"sv, "a+b"sv, "b"sv, false},
    {plain, "a??b"sv, "a?b"sv, "aab"sv, true},
    {plain, "a*+++++++++++++++++++++++++b"sv, "a*b"sv, "b"sv, true},
    {plain, "o+++++++++++++++++++++"sv, "o+"sv, "xoo"sv, true},
    {plain, "((a**+)**+)**+"sv, "((a*)*)*"sv, ""sv, true},
    {plain, "a\\++"sv, "a\\++"sv, "a+"sv, true},
    {plain, "[+*]+?x"sv, "[+*]*x"sv, "x"sv, true},
    {plain, "foo\nbar"sv, "foo\nbar"sv, "xbar"sv, true},
    {plain, "a.b"sv, "a.b"sv, "a\nb"sv, false},
    {plain, "a.b"sv, "a.b"sv, "a\0b"sv, true},
    {plain, "[^x]"sv, "[^x]"sv, "\n"sv, false},
    {plain, "[[:space:]]"sv, "[[:space:]]"sv, "\n"sv, true},
    {plain, "[\\]"sv, "[\\]"sv, "\\"sv, true},
    {plain, "[]a]"sv, "[]a]"sv, "]"sv, true},
    {plain, "[z-a]|q"sv, "[z-a]|q"sv, "m"sv, false},
    {plain, "\\(x\\)"sv, "\\(x\\)"sv, "(x)"sv, true},
    {plain, "a\\|b"sv, "a\\|b"sv, "a|b"sv, true},
    {plain, "\\W"sv, "\\W"sv, "\xff"sv, true},
    {plain, "\\`a"sv, "\\`a"sv, "b\na"sv, false},
    {plain, "^b"sv, "^b"sv, "a\nb"sv, true},
    {plain, ""sv, ""sv, "anything"sv, true},
};

TEST(PatternSearch, RowsOfOptionsPatternPayloadAndVerdict)
{
    for (const SearchRow &row : search_rows) {
        SCOPED_TRACE(describe(row.options) + "'" + std::string(row.pattern) + "' on '" +
                     std::string(row.payload) + "'");
        Compiled compiled(row.pattern, row.options);
        ASSERT_EQ(compiled.error(), nullptr) << compiled.error();
        EXPECT_EQ(compiled.text(), row.compiled_text);
        EXPECT_EQ(compiled.search(row.payload) >= 0, row.matches);
    }
}

// Standard output of `action`, captured through a temporary file.
template <typename Action> std::string captured_stdout(Action action)
{
    // Text already buffered has to reach the real output first, or it would end up in the capture.
    std::fflush(stdout);
    std::FILE *capture = std::tmpfile();
    // Keeps a second descriptor for the real output, because the next line closes the original and
    // points it at the file.
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    action();
    // What the action printed may still sit in the buffer, and must be written before the
    // descriptor is switched back.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // The redirected descriptor shares its file position with the capture, so without this,
    // reading would start behind the text.
    std::rewind(capture);
    // An int, so that a byte of 0xff stays different from EOF.
    for (int c; (c = std::fgetc(capture)) != EOF;) {
        text += static_cast<char>(c);
    }
    std::fclose(capture);
    return text;
}

// The same rows through the run's own entry points: the banner that
// prepare_run_pattern prints (its control bytes and invalid UTF-8 escaped)
// and the verdict of the run's Matcher (which neither counts nor arms the
// after-context: the packet path does, see packet_path_test.cpp).
TEST(PreparePattern, BannerAndVerdictOfEachRow)
{
    for (const SearchRow &row : search_rows) {
        for (bool invert : {false, true}) {
            SCOPED_TRACE(describe(row.options) + (invert ? "-v " : "") + "'" +
                         std::string(row.pattern) + "' on '" + std::string(row.payload) + "'");
            RunSettings run;
            state = RunState{};
            std::string pattern(row.pattern);
            run.pattern_text = pattern.data();
            run.ignore_case = row.options.ignore_case;
            run.word_mode = row.options.word_mode;
            run.invert = invert;
            run.after_count = 3;
            RunPattern prepared;
            const std::string banner =
                captured_stdout([&] { prepared = prepare_run_pattern(run); });
            const std::string expected = row.compiled_text.empty()
                                             ? std::string()
                                             : (invert ? "don't match: " : "match: ") +
                                                   visible_text(row.compiled_text) + "\n";
            EXPECT_EQ(banner, expected);
            ASSERT_FALSE(prepared.failed);
            ASSERT_NE(prepared.matcher, nullptr);
            const SearchResult verdict = prepared.matcher->matches(
                reinterpret_cast<const std::uint8_t *>(row.payload.data()),
                static_cast<std::int32_t>(row.payload.size()));
            EXPECT_EQ(verdict, row.matches ? SearchResult::match : SearchResult::no_match);
        }
    }
    state = RunState{};
}

TEST(PreparePattern, NoPatternGivesNoMatcherAndNoBanner)
{
    RunSettings run;
    RunPattern prepared;
    prepared.failed = true;
    EXPECT_EQ(captured_stdout([&] { prepared = prepare_run_pattern(run); }), "");
    EXPECT_FALSE(prepared.failed);
    EXPECT_EQ(prepared.matcher, nullptr);
}

TEST(PreparePattern, QuietPrintsNoBanner)
{
    RunSettings run;
    std::string pattern = "Foo";
    run.pattern_text = pattern.data();
    run.quiet = true;
    settings.quiet = true;
    RunPattern prepared;
    EXPECT_EQ(captured_stdout([&] { prepared = prepare_run_pattern(run); }), "");
    EXPECT_NE(prepared.matcher, nullptr);
    settings = RunSettings{};
}

// A pattern that does not compile is a failure with the library's text on
// standard error, which the top of the run turns into its end.
TEST(PreparePatternDeathTest, CompileErrorsEndTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::pair<Options, std::string>> rows = {
        {plain, "("}, {word, "(a)(b)(c)(d)(e)(f)(g)(h)\\8"}, {icase, "[[:foo:]]"}};
    const std::vector<std::string> errors = {"Unmatched \\( or \\\\\\(", "Invalid back reference",
                                             "Invalid character class name"};
    for (std::size_t index = 0; index < rows.size(); ++index) {
        EXPECT_EXIT(
            {
                RunSettings run;
                std::string pattern = rows[index].second;
                run.pattern_text = pattern.data();
                run.ignore_case = rows[index].first.ignore_case;
                run.word_mode = rows[index].first.word_mode;
                const RunPattern prepared = prepare_run_pattern(run);
                std::exit(prepared.failed && prepared.matcher == nullptr ? 255 : 0);
            },
            testing::ExitedWithCode(255), "^regex compile: " + errors[index] + "\n$");
    }
}

struct LengthRow {
    std::string_view pattern;
    std::int32_t length;
    int result;
};

TEST(PatternSearch, EmptyAndNegativeLengths)
{
    // The payload holds four bytes whatever the length says. At length 0 an empty match at 0 is
    // still found, but "a" is not, as its byte lies past the length. A negative length gives -1
    // even for the empty pattern.
    const std::vector<LengthRow> rows = {
        {""sv, 0, 0}, {"x*"sv, 0, 0}, {"a"sv, 0, -1}, {""sv, -1, -1}, {"a"sv, -5, -1},
    };
    for (const LengthRow &row : rows) {
        SCOPED_TRACE("'" + std::string(row.pattern) + "' length " + std::to_string(row.length));
        Compiled compiled(row.pattern, plain);
        ASSERT_EQ(compiled.error(), nullptr);
        EXPECT_EQ(compiled.search("aaaa", row.length), row.result);
    }
}

struct RejectRow {
    Options options;
    std::string_view pattern;
    std::string_view error;
};

TEST(PatternSearch, PatternsThatDoNotCompileGiveTheLibrarysText)
{
    // Wrapped, a)|(b would read (^|\W)(a)|(b)(\W|$), which is balanced and would compile with
    // another meaning. That is why the text has to be valid by itself before the wrapper goes
    // around it.
    const std::vector<RejectRow> rows = {
        {plain, "("sv, "Unmatched ( or \\("sv},
        {plain, ")"sv, "Unmatched ) or \\)"sv},
        {plain, "[a"sv, "Unmatched [, [^, [:, [., or [="sv},
        {plain, "a\\"sv, "Trailing backslash"sv},
        {plain, "[[:word:]]"sv, "Invalid character class name"sv},
        {plain, "\\1"sv, "Invalid back reference"sv},
        // Whole-word mode: the text alone must compile, and \8 and \9 have no
        // number left after the wrapper's groups.
        {word, "a)|(b"sv, "Unmatched ) or \\)"sv},
        {word, "("sv, "Unmatched ( or \\("sv},
        {word, "\\8"sv, "Invalid back reference"sv},
        {word, "(a)(b)(c)(d)(e)(f)(g)(h)\\8"sv, "Invalid back reference"sv},
        {word, "(a)(b)(c)(d)(e)(f)(g)(h)(i)\\9"sv, "Invalid back reference"sv},
    };
    for (const RejectRow &row : rows) {
        SCOPED_TRACE(describe(row.options) + "'" + std::string(row.pattern) + "'");
        Compiled compiled(row.pattern, row.options);
        ASSERT_NE(compiled.error(), nullptr);
        EXPECT_EQ(std::string_view(compiled.error()), row.error);
    }
}

// Only groups count: escaped parentheses and those inside bracket lists are
// characters; a ")" with no group open closes none.
TEST(PatternNesting, CountsTheGroupsOpenAtOnePlace)
{
    // The number is the deepest nesting, not the count of groups: (a)(b) gives 1. In the last row
    // the two backslashes pair up, so both parentheses open groups. The unmatched closer in )(
    // must not take the unsigned depth below 0.
    const std::vector<std::pair<std::string_view, std::size_t>> rows = {
        {""sv, 0},
        {"a"sv, 0},
        {"(a)"sv, 1},
        {"(a)(b)"sv, 1},
        {"((a)|(b(c)))"sv, 3},
        {"\\(\\("sv, 0},
        {"[(]"sv, 0},
        {"[]()]"sv, 0},
        {"[[:alpha:](]"sv, 0},
        {")("sv, 1},
        {"(("sv, 2},
        {"\\\\(("sv, 2},
    };
    for (const auto &[text, depth] : rows) {
        EXPECT_EQ(group_nesting(text), depth) << text;
    }
}

TEST(PatternNesting, PastTheLimitIsAnErrorBeforeCompiling)
{
    for (const Options options : {plain, icase, word, icase_word}) {
        SCOPED_TRACE(describe(options));
        // Exactly at the limit is still accepted, in whole-word mode too, so the groups that the
        // wrapper adds do not count.
        const std::string deepest =
            std::string(group_nesting_limit, '(') + "a" + std::string(group_nesting_limit, ')');
        EXPECT_EQ(build_pattern_text(deepest, options.ignore_case, options.word_mode).error,
                  nullptr);
        // One pair more passes the limit; the text is still balanced, so nesting alone is the
        // reason for the error.
        const std::string deeper = "(" + deepest + ")";
        const char *error =
            build_pattern_text(deeper, options.ignore_case, options.word_mode).error;
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string_view(error), "Groups nested more than 1000 deep"sv);
    }
}

// The size of a pattern once glibc's compiler has made the copies its
// intervals ask for: without -E "{" is a character; a list, a class, an
// escaped brace count one; an interval multiplies the atom before it.
TEST(IntervalExpansion, MultipliesWhatEachIntervalRepeats)
{
    sifta::match::GnuSyntax extended;
    extended.intervals = true;
    const std::vector<std::pair<std::string_view, std::uint64_t>> rows = {
        {""sv, 0},
        {"abc"sv, 3},
        {"a|b"sv, 3},
        {"a*"sv, 2},
        {"a{3}"sv, 4},
        {"a{2,5}"sv, 6},
        {"a{,4}"sv, 5},
        {"a{2,}"sv, 4},
        {"a{0}"sv, 2},
        {"ax{0,20000}b"sv, 20003},
        {"(ab){10}"sv, 31},
        {"(a?){2730}"sv, 8191},
        {"((a{0,200}){0,200}){0,200}"sv, 8080401},
        {"[a-z{}]{8}"sv, 9},
        {"\\{9}"sv, 3},
        {"\\{{9}"sv, 10},
        // Not an interval: the compiler reads or refuses it, as it stands.
        {"a{x}"sv, 4},
        {"a{5,2}"sv, 2},
        {"{9}"sv, 3},
        {"(((((((((a{0,99999}){0,99999}){0,99999}){0,99999}){0,99999})))))"sv,
         std::uint64_t{1} << 40},
    };
    for (const auto &[text, size] : rows) {
        EXPECT_EQ(interval_expansion(text, extended), size) << text;
    }
    EXPECT_EQ(interval_expansion("a{9}"sv), 4u);
}

// Past the limit the pattern is refused with the compiler's own words for a
// pattern too large, before anything compiles it; only intervals (-E) do it.
TEST(IntervalExpansion, PastTheLimitIsAnErrorBeforeCompiling)
{
    sifta::match::GnuSyntax extended;
    extended.intervals = true;
    for (const Options options : {plain, icase, word, icase_word}) {
        SCOPED_TRACE(describe(options));
        EXPECT_EQ(build_pattern_text("(a?){2730}", options.ignore_case, options.word_mode, extended)
                      .error,
                  nullptr);
        const char *error =
            build_pattern_text("(a?){2731}", options.ignore_case, options.word_mode, extended)
                .error;
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string_view(error), "Regular expression too big"sv);
        // Long without intervals that grow it: left to the memory ceiling.
        EXPECT_EQ(build_pattern_text(std::string(20000, 'a') + "b{1}", options.ignore_case,
                                     options.word_mode, extended)
                      .error,
                  nullptr);
        EXPECT_NE(build_pattern_text(std::string(20000, 'a') + "b{2}", options.ignore_case,
                                     options.word_mode, extended)
                      .error,
                  nullptr);
    }
}

TEST(PatternFolding, LowersEverythingButTheLetterOfAnEscape)
{
    // Inside a list a backslash is a plain character, so [\W] is lowered to [\w], while \W outside
    // keeps its letter, since lowering would turn it into its opposite. \A names no escape and is
    // lowered. A lone backslash at the end and an unclosed list pass through without an error.
    const std::vector<std::pair<std::string_view, std::string_view>> rows = {
        {"A\\WB"sv, "a\\Wb"sv},   {"\\\\W"sv, "\\\\w"sv},
        {"[\\W]X"sv, "[\\w]x"sv}, {"[]A]\\S"sv, "[]a]\\S"sv},
        {"[^]A]B"sv, "[^]a]b"sv}, {"[[:ALPHA:]]\\B"sv, "[[:alpha:]]\\B"sv},
        {"\xc4Z"sv, "\xc4z"sv},   {"[A"sv, "[a"sv},
        {"A\\"sv, "a\\"sv},       {"\\A\\w\\S"sv, "\\a\\w\\S"sv},
    };
    for (const auto &[text, folded] : rows) {
        EXPECT_EQ(fold_pattern_case(text), folded) << text;
    }
}

// A "[:", "[." or "[=" inside a list opens a name that runs to its own
// closer, "]" included; an unclosed one runs to the end of the text. The
// escape after it is then inside the list and lowered like any byte.
TEST(PatternFolding, ListNamesRunToTheirCloser)
{
    // In [[:]\W:]]\W the first ] belongs to the name that [: opened, so the \W after it is still
    // inside and lowered. Then :] closes the name, the next ] closes the list, and the last \W is
    // outside and kept.
    const std::vector<std::pair<std::string_view, std::string_view>> rows = {
        {"[[:]\\W:]]\\W"sv, "[[:]\\w:]]\\W"sv},
        {"[[.].]\\W]\\W"sv, "[[.].]\\w]\\W"sv},
        {"[[=\\W"sv, "[[=\\w"sv},
        {"[[\\W]\\W"sv, "[[\\w]\\W"sv}, // "[" with no name after it is a plain byte
    };
    for (const auto &[text, folded] : rows) {
        EXPECT_EQ(fold_pattern_case(text), folded) << text;
    }
}

// The two answers the fast decider takes from the library: a match on an
// empty payload, and an empty match right after a final newline.
TEST(PatternSearch, LibraryAnswers)
{
    struct Row {
        std::string_view pattern;
        bool empty_payload;
        bool after_final_newline;
    };
    // \` matches only at the very start of the payload, so it holds on an empty one but not after
    // a newline, while ^ holds at both places. \bx* fails at both, as no word character is next to
    // either.
    const std::vector<Row> rows = {
        {""sv, true, true},    {"x*"sv, true, true},  {"^$"sv, true, true},
        {"^"sv, true, true},   {"a"sv, false, false}, {"\\`"sv, true, false},
        {"\\'"sv, true, true}, {"a*$"sv, true, true}, {"\\bx*"sv, false, false},
    };
    for (const Row &row : rows) {
        Compiled compiled(row.pattern, plain);
        ASSERT_EQ(compiled.error(), nullptr) << row.pattern;
        const LibraryAnswers answers = compiled.answers();
        EXPECT_EQ(answers.empty_payload, row.empty_payload) << row.pattern;
        EXPECT_EQ(answers.after_final_newline, row.after_final_newline) << row.pattern;
    }
}

} // namespace
