// A pattern set against its patterns one by one: a payload matches the set
// when some pattern alone matches it under re_search, the set names exactly
// those patterns, and its spans are each pattern's own spans (as a lone
// pattern's are found) with the pattern's index, in order of start and
// index. Generated sets cover literals, classes, alternations, anchors, -i,
// -w, back-references and patterns that match the empty string; a table
// pins the routes of the common forms; the cache is read back, and a
// damaged, foreign or stale file is rebuilt.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "match/pattern.hpp"
#include "match/pattern_set.hpp"
#include "run/statistics.hpp"

namespace {

using namespace std::string_view_literals;
using sifta::match::PatternRoute;
using sifta::match::PatternSet;
using sifta::match::PatternSetMatcher;
using sifta::match::PatternSetOptions;
using sifta::match::PatternSpan;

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

// A pattern of one of the shapes a list of indicators holds, or of the
// syntax's corners.
std::string make_pattern(Random &random)
{
    auto word = [&](std::size_t shortest, std::size_t longest) {
        std::string out;
        const std::size_t length = shortest + random.below(longest - shortest + 1);
        for (std::size_t i = 0; i < length; ++i) {
            out += random.pick("abcAB0_-./ ");
        }
        return out;
    };
    switch (random.below(14)) {
    case 0:
    case 1:
    case 2:
        return word(1, 6); // a literal
    case 3:
        return word(1, 3) + "[a-c0]" + word(0, 2); // a class
    case 4:
        return word(1, 3) + "|" + word(1, 3); // an alternation
    case 5:
        return "^" + word(1, 3); // anchors
    case 6:
        return word(1, 3) + "$";
    case 7:
        return "(" + word(1, 2) + ")\\1"; // a back-reference
    case 8:
        return word(0, 2) + random.pick("*?"); // may match the empty string
    case 9:
        return ""; // matches every payload
    case 10:
        return "\\<" + word(1, 3) + "\\>"; // word edges
    case 11:
        return word(1, 2) + "[0-9]+" + word(0, 2);
    case 12:
        return "\\`" + word(1, 2) + "|" + word(1, 2) + "\\'";
    default:
        return "a.b|[^a]c";
    }
}

// Random bytes, with pieces of the patterns now and then so that they match.
std::string make_payload(Random &random, const std::vector<std::string> &patterns)
{
    const std::size_t length = random.percent(8) ? 0 : random.below(48);
    std::string payload;
    while (payload.size() < length) {
        if (!patterns.empty() && random.percent(30)) {
            const std::string &pattern = patterns[random.below(patterns.size())];
            if (!pattern.empty()) {
                const std::size_t from = random.below(pattern.size());
                payload += pattern.substr(from, 1 + random.below(8));
                continue;
            }
        }
        payload += random.pick("abcAB0_-./ \n\r1\0\xe4"sv);
    }
    payload.resize(length);
    return payload;
}

// One pattern on its own, as a lone pattern is prepared and searched.
class Alone {
public:
    Alone(const std::string &text, const PatternSetOptions &options) : options_(options)
    {
        const PatternText prepared =
            build_pattern_text(text, options.ignore_case, options.word_mode, options.syntax);
        if (prepared.error != nullptr) {
            return;
        }
        const CompileResult result =
            compile_pattern(buffer_, prepared.text, options.ignore_case, options.syntax);
        compiled_ = result.error == nullptr && !result.fastmap_failed;
    }
    ~Alone() { free_pattern(buffer_); }
    Alone(const Alone &) = delete;
    Alone &operator=(const Alone &) = delete;

    bool compiled() const { return compiled_; }
    bool matches(const std::string &payload, std::int32_t length)
    {
        return search_payload(buffer_, bytes(payload), length) >= 0;
    }
    // The lone pattern's stream search from `start`: 1 and `found`, or 0.
    int next_match(const std::string &text, std::int32_t start, StreamMatch &found)
    {
        return find_next_match(buffer_, registers_, bytes(text),
                               static_cast<std::int32_t>(text.size()), start,
                               options_.word_mode ? 2 : 0, found);
    }
    std::vector<MatchSpan> spans(const std::string &payload)
    {
        std::vector<MatchSpan> found;
        find_match_spans(buffer_, bytes(payload), static_cast<std::int32_t>(payload.size()),
                         options_.word_mode ? 2 : 0, found);
        return found;
    }

private:
    static const std::uint8_t *bytes(const std::string &text)
    {
        return reinterpret_cast<const std::uint8_t *>(text.data());
    }

    PatternSetOptions options_;
    re_pattern_buffer buffer_ = {};
    SearchRegisters registers_;
    bool compiled_ = false;
};

PatternSetOptions random_options(Random &random)
{
    PatternSetOptions options;
    options.ignore_case = random.percent(30);
    options.word_mode = random.percent(20);
    const bool extended = random.percent(20);
    if (random.percent(15)) {
        options.syntax = sifta::match::byte_syntax(extended);
    } else {
        options.syntax.intervals = extended;
    }
    return options;
}

std::string describe(const PatternSetOptions &options, const std::vector<std::string> &patterns)
{
    std::string text;
    text += options.ignore_case ? "-i " : "";
    text += options.word_mode ? "-w " : "";
    text += options.syntax.intervals ? "-E " : "";
    text += options.syntax.hex_escapes ? "--bytes " : "";
    for (const std::string &pattern : patterns) {
        text += "[" + pattern + "] ";
    }
    return text;
}

const std::uint8_t *bytes_of(const std::string &text)
{
    return reinterpret_cast<const std::uint8_t *>(text.data());
}

// Compares a set with its patterns alone over generated payloads; returns
// the number of disagreements it reported.
int compare_with_patterns_alone(const std::vector<std::string> &patterns,
                                const PatternSetOptions &options, Random &random, int payloads,
                                std::string_view cache_folder = {})
{
    std::vector<std::unique_ptr<Alone>> alone;
    for (const std::string &pattern : patterns) {
        alone.push_back(std::make_unique<Alone>(pattern, options));
    }
    PatternSet::Error error;
    const std::shared_ptr<const PatternSet> set =
        PatternSet::build(patterns, options, cache_folder, error);
    if (!set) {
        ADD_FAILURE() << describe(options, patterns) << ": pattern " << error.index << ": "
                      << error.reason;
        return 1;
    }
    PatternSetMatcher matcher(set);
    int failures = 0;
    std::vector<std::uint32_t> named;
    std::vector<PatternSpan> spans;
    for (int round = 0; round <= payloads && failures < 5; ++round) {
        const std::string payload = make_payload(random, patterns);
        const auto length = round == payloads ? -1 : static_cast<std::int32_t>(payload.size());
        std::vector<std::uint32_t> expected;
        std::vector<PatternSpan> expected_spans;
        for (std::uint32_t index = 0; index < patterns.size(); ++index) {
            if (alone[index]->matches(payload, length)) {
                expected.push_back(index);
                if (length >= 0) {
                    for (const MatchSpan &span : alone[index]->spans(payload)) {
                        expected_spans.push_back({span.start, span.end, index});
                    }
                }
            }
        }
        std::stable_sort(
            expected_spans.begin(), expected_spans.end(),
            [](const PatternSpan &a, const PatternSpan &b) { return a.start < b.start; });
        const auto any = matcher.decide(bytes_of(payload), length, nullptr);
        const auto all = matcher.decide(bytes_of(payload), length, &named);
        const bool expected_any = !expected.empty();
        if ((any == PatternSetMatcher::Result::match) != expected_any ||
            (all == PatternSetMatcher::Result::match) != expected_any || named != expected) {
            ++failures;
            std::string names;
            for (const std::uint32_t index : named) {
                names += std::to_string(index) + " ";
            }
            std::string wanted;
            for (const std::uint32_t index : expected) {
                wanted += std::to_string(index) + " ";
            }
            ADD_FAILURE() << describe(options, patterns) << "on \"" << payload << "\" (length "
                          << length << "): set names {" << names << "}, alone {" << wanted << "}";
            continue;
        }
        if (length >= 0) {
            matcher.spans(bytes_of(payload), length, named, spans);
            if (spans != expected_spans) {
                ++failures;
                ADD_FAILURE() << describe(options, patterns) << "on \"" << payload
                              << "\": spans differ (" << spans.size() << " against "
                              << expected_spans.size() << ")";
            }
        }
    }
    return failures;
}

TEST(PatternSet, GeneratedSetsAgreeWithEachPatternAlone)
{
    Random random(20270101);
    int failures = 0;
    int sets = 0;
    for (int round = 0; round < 150 && failures < 10; ++round) {
        const PatternSetOptions options = random_options(random);
        const std::size_t size = 1 + random.below(round % 15 == 0 ? 300 : 12);
        std::vector<std::string> patterns;
        while (patterns.size() < size) {
            std::string pattern = make_pattern(random);
            // The sets hold patterns that compile; a failing one is its own case.
            if (Alone(pattern, options).compiled()) {
                patterns.push_back(std::move(pattern));
            }
        }
        ++sets;
        failures += compare_with_patterns_alone(patterns, options, random, 80);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sets, 150);
}

// The stream search of a set: from each start, the match of the pattern
// that starts first (the lowest id of those that start together), as that
// pattern alone finds it from there.
TEST(PatternSet, StreamSearchTakesTheFirstMatchOfAnyPattern)
{
    Random random(99);
    int failures = 0;
    for (int round = 0; round < 60 && failures < 5; ++round) {
        const PatternSetOptions options = random_options(random);
        std::vector<std::string> patterns;
        while (patterns.size() < 1 + random.below(8)) {
            std::string pattern = make_pattern(random);
            if (Alone(pattern, options).compiled()) {
                patterns.push_back(std::move(pattern));
            }
        }
        std::vector<std::unique_ptr<Alone>> alone;
        for (const std::string &pattern : patterns) {
            alone.push_back(std::make_unique<Alone>(pattern, options));
        }
        PatternSet::Error error;
        sifta::match::PatternSetSearch search(PatternSet::build(patterns, options, {}, error),
                                              false);
        for (int text_round = 0; text_round < 20; ++text_round) {
            const std::string text = make_payload(random, patterns);
            const auto length = static_cast<std::int32_t>(text.size());
            for (std::int32_t start = 0; start <= length; ++start) {
                StreamMatch expected;
                bool any = false;
                for (std::uint32_t index = 0; index < patterns.size(); ++index) {
                    StreamMatch found;
                    if (alone[index]->next_match(text, start, found) == 1 &&
                        (!any || found.whole.start < expected.whole.start)) {
                        any = true;
                        expected = found;
                        expected.whole.pattern = expected.shown.pattern = index + 1;
                    }
                }
                StreamMatch found;
                const SearchResult result = search.next_match(bytes_of(text), length, start, found);
                const bool same = (result == SearchResult::match) == any &&
                                  (!any || (found.whole.start == expected.whole.start &&
                                            found.whole.end == expected.whole.end &&
                                            found.shown.start == expected.shown.start &&
                                            found.shown.end == expected.shown.end &&
                                            found.whole.pattern == expected.whole.pattern &&
                                            found.shown.pattern == expected.shown.pattern));
                if (!same) {
                    ++failures;
                    ADD_FAILURE() << describe(options, patterns) << "on \"" << text << "\" from "
                                  << start;
                    break;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(PatternSet, ALargeSetOfLiteralsAgreesWithEachPatternAlone)
{
    Random random(7);
    std::vector<std::string> patterns;
    for (int i = 0; i < 1000; ++i) {
        std::string literal;
        const std::size_t length = 2 + random.below(4);
        for (std::size_t j = 0; j < length; ++j) {
            literal += random.pick("abc0./");
        }
        patterns.push_back(literal);
    }
    PatternSetOptions options;
    EXPECT_EQ(compare_with_patterns_alone(patterns, options, random, 200), 0);
    options.ignore_case = true;
    EXPECT_EQ(compare_with_patterns_alone(patterns, options, random, 200), 0);
}

// Literals of ordinary bytes alone (letters of both cases, punctuation that
// no syntax reads as an operator, a carriage return, a zero byte, bytes
// above 127) go to the database's literal compiler when the whole database
// is made of them, and are written out as expressions when it also holds
// others; both must mean what each literal alone means, also under -i and
// --bytes.
TEST(PatternSet, PlainLiteralsAgreeWithEachPatternAloneInEitherDatabase)
{
    struct Case {
        bool ignore_case;
        bool bytes;
        const char *other; // a pattern that is not a literal, or none
    };
    const Case cases[] = {
        {false, false, nullptr},  {true, false, nullptr}, {false, true, nullptr},
        {true, true, nullptr},    {false, false, "a.b"},  {true, false, "x[0-9]+y"},
        {true, true, "^Ab|c\\>"},
    };
    for (const Case &c : cases) {
        Random random(c.ignore_case * 2 + c.bytes + 11);
        std::vector<std::string> patterns;
        for (int i = 0; i < 400; ++i) {
            std::string literal;
            const std::size_t length = 1 + random.below(4);
            for (std::size_t j = 0; j < length; ++j) {
                literal += random.pick("abAB0_-/ ,:=@#%&!~<>\"'\r\0\xe4\xC4\x7f"sv);
            }
            patterns.push_back(literal);
        }
        if (c.other != nullptr) {
            patterns.push_back(c.other);
        }
        PatternSetOptions options;
        options.ignore_case = c.ignore_case;
        if (c.bytes) {
            options.syntax = sifta::match::byte_syntax(false);
        }
        EXPECT_EQ(compare_with_patterns_alone(patterns, options, random, 300), 0)
            << c.ignore_case << c.bytes << (c.other != nullptr ? c.other : "");
#if SIFTA_FAST_MATCH
        PatternSet::Error error;
        const auto set = PatternSet::build(patterns, options, {}, error);
        ASSERT_TRUE(set);
        EXPECT_EQ(static_cast<int>(set->route(0)), static_cast<int>(PatternRoute::exact));
#endif
    }
}

TEST(PatternSet, RoutesOfTheCommonForms)
{
    struct Case {
        const char *pattern;
        bool ignore_case;
        PatternRoute route;
    };
#if SIFTA_FAST_MATCH
    const Case cases[] = {
        {"evil.example.com", false, PatternRoute::exact},
        {"Mozilla/4\\.0 \\(compatible", true, PatternRoute::exact},
        {"/index[0-9]+\\.php", false, PatternRoute::exact},
        {"^Host: ", false, PatternRoute::exact},
        {"(ab)\\1", false, PatternRoute::exact},
        {"(a|b)\\1", false, PatternRoute::confirm},
        {"\\<word\\>", false, PatternRoute::confirm},
        {"", false, PatternRoute::always},
        {"x*", false, PatternRoute::always},
        {"[b-a]", false, PatternRoute::never},
        {"a{300}", false, PatternRoute::library}, // more than the parser takes on
    };
#else
    const Case cases[] = {
        {"evil.example.com", false, PatternRoute::library},
        {"(ab)\\1", false, PatternRoute::library},
    };
#endif
    for (const Case &c : cases) {
        PatternSetOptions options;
        options.ignore_case = c.ignore_case;
        options.syntax.intervals = true;
        PatternSet::Error error;
        const std::vector<std::string> patterns = {"first", c.pattern};
        const auto set = PatternSet::build(patterns, options, {}, error);
        ASSERT_TRUE(set) << c.pattern;
        EXPECT_EQ(static_cast<int>(set->route(1)), static_cast<int>(c.route)) << c.pattern;
    }
}

TEST(PatternSet, TheFirstPatternThatFailsIsReported)
{
    struct Case {
        std::vector<std::string> patterns;
        std::size_t index;
        std::string reason;
    };
    const Case cases[] = {
        {{"good", "(", "also("}, 1, "Unmatched ( or \\("},
        {{"a", "b(", "[a"}, 1, "Unmatched ( or \\("},
        {{"a", "b", "c\\"}, 2, "Trailing backslash"},
        {{"x", "\\2(a)"}, 1, "Invalid back reference"},
    };
    for (const Case &c : cases) {
        PatternSet::Error error;
        EXPECT_FALSE(PatternSet::build(c.patterns, {}, {}, error));
        EXPECT_EQ(error.index, c.index);
        EXPECT_EQ(error.reason, c.reason);
    }
    // A line that does not compile comes before a later one whose \xHH
    // escape is bad, although the escapes are read before anything compiles.
    PatternSetOptions bytes;
    bytes.syntax = sifta::match::byte_syntax(false);
    PatternSet::Error error;
    const std::vector<std::string> patterns = {"ok", "(", "\\x0"};
    EXPECT_FALSE(PatternSet::build(patterns, bytes, {}, error));
    EXPECT_EQ(error.index, 1u);
}

TEST(PatternSet, SpansOfSeveralPatternsAreMergedByStartThenPattern)
{
    const std::vector<std::string> patterns = {"cd", "abcd", "b", "d|ab", "x*"};
    PatternSet::Error error;
    const auto set = PatternSet::build(patterns, {}, {}, error);
    ASSERT_TRUE(set);
    PatternSetMatcher matcher(set);
    std::vector<std::uint32_t> named;
    const std::string payload = "abcd";
    ASSERT_EQ(matcher.decide(bytes_of(payload), 4, &named), PatternSetMatcher::Result::match);
    EXPECT_EQ(named, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    std::vector<PatternSpan> spans;
    matcher.spans(bytes_of(payload), 4, named, spans);
    // "x*" matches the empty string at every offset; "d|ab" takes "ab" and "d".
    const std::vector<PatternSpan> expected = {
        {0, 4, 1}, {0, 2, 3}, {0, 0, 4}, {1, 2, 2}, {1, 1, 4},
        {2, 4, 0}, {2, 2, 4}, {3, 4, 3}, {3, 3, 4}, {4, 4, 4},
    };
    EXPECT_EQ(spans, expected);
}

TEST(PatternList, LinesOfAFileAreThePatterns)
{
    struct Case {
        std::string_view contents;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},
        {"a\r\n\r\nb", {"a\r", "\r", "b"}},
        {"x\0y\n"sv, {std::string("x\0y", 3)}},
    };
    char path[] = "/tmp/sifta-pattern-list-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const Case &c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        sifta::match::PatternList list;
        sifta::match::add_pattern(list, "first");
        std::string reason;
        ASSERT_TRUE(sifta::match::add_pattern_file(list, path, reason));
        sifta::match::add_pattern(list, "last");
        ASSERT_EQ(list.texts.size(), c.texts.size() + 2);
        EXPECT_EQ(std::vector<std::string>(list.texts.begin() + 1, list.texts.end() - 1), c.texts);
        for (std::size_t line = 1; line <= c.texts.size(); ++line) {
            EXPECT_EQ(list.origins[line].file, path);
            EXPECT_EQ(list.origins[line].line, line);
        }
        EXPECT_EQ(list.origins.back().file, "");
        EXPECT_EQ(list.origins.back().line, 2u);
        EXPECT_EQ(list.files, std::vector<std::string>{path});
    }
    std::remove(path);
    sifta::match::PatternList list;
    std::string reason;
    EXPECT_FALSE(sifta::match::add_pattern_file(list, path, reason));
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_FALSE(sifta::match::add_pattern_file(list, "/tmp", reason));
    EXPECT_EQ(reason, "Is a directory");
    EXPECT_TRUE(list.texts.empty());
}

// --stats for a set: at most twenty patterns, most packets first (then by
// id), and how many more there are.
TEST(PatternStatistics, TheFirstTwentyAndHowManyMore)
{
    std::vector<std::uint64_t> tallies(30, 0);
    for (std::size_t index = 0; index < 25; ++index) {
        tallies[index] = index % 5 + 1;
    }
    const std::string text = format_pattern_statistics(tallies);
    std::string expected = "patterns matched: 25 of 30\n";
    int lines = 0;
    for (std::uint64_t packets = 5; packets >= 1 && lines < 20; --packets) {
        for (std::size_t index = 0; index < 25 && lines < 20; ++index) {
            if (tallies[index] == packets) {
                expected +=
                    "pattern " + std::to_string(index + 1) + ": " + std::to_string(packets) + "\n";
                ++lines;
            }
        }
    }
    expected += "(and 5 more patterns)\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(format_pattern_statistics({0, 0}), "patterns matched: 0 of 2\n");
    EXPECT_EQ(format_pattern_statistics({}), "patterns matched: 0 of 0\n");
}

#if SIFTA_FAST_MATCH

// -E, so that "a{300}" is an interval too long for anything but re_search.
PatternSetOptions with_intervals()
{
    PatternSetOptions options;
    options.syntax.intervals = true;
    return options;
}

class PatternSetCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/sifta-pattern-cache-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::shared_ptr<const PatternSet> build(const std::vector<std::string> &patterns,
                                            PatternSetOptions options = with_intervals())
    {
        PatternSet::Error error;
        auto set = PatternSet::build(patterns, options, folder_, error);
        EXPECT_TRUE(set);
        return set;
    }
    std::vector<std::filesystem::path> files() const
    {
        std::vector<std::filesystem::path> found;
        for (const auto &entry : std::filesystem::directory_iterator(folder_)) {
            found.push_back(entry.path());
        }
        return found;
    }

    std::string folder_;
};

std::vector<std::string> literals(std::size_t count, std::uint64_t seed)
{
    Random random(seed);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string literal;
        for (int j = 0; j < 8; ++j) {
            literal += random.pick("abcdefgh012345");
        }
        out.push_back(literal);
    }
    // A confirmed and a library-only pattern among them.
    out.push_back("(a|b)\\1");
    out.push_back("a{300}");
    return out;
}

TEST_F(PatternSetCache, AFileIsWrittenThenReadBackWithTheSameAnswers)
{
    const std::vector<std::string> patterns = literals(500, 1);
    const auto first = build(patterns);
    EXPECT_EQ(first->cache_outcome(), sifta::match::CacheOutcome::written);
    ASSERT_EQ(files().size(), 1u);
    const auto second = build(patterns);
    EXPECT_EQ(second->cache_outcome(), sifta::match::CacheOutcome::hit);
    EXPECT_EQ(second->route(patterns.size() - 2), PatternRoute::confirm);
    EXPECT_EQ(second->route(patterns.size() - 1), PatternRoute::library);
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        EXPECT_EQ(second->route(index), first->route(index));
    }
    Random random(2);
    EXPECT_EQ(compare_with_patterns_alone(patterns, with_intervals(), random, 300, folder_), 0);
    // Other options are another key, and another file.
    PatternSetOptions icase = with_intervals();
    icase.ignore_case = true;
    EXPECT_EQ(build(patterns, icase)->cache_outcome(), sifta::match::CacheOutcome::written);
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(PatternSetCache, DamagedForeignAndStaleFilesAreRebuilt)
{
    const std::vector<std::string> patterns = literals(200, 3);
    build(patterns);
    ASSERT_EQ(files().size(), 1u);
    const std::filesystem::path file = files().front();
    const auto original = std::filesystem::file_size(file);

    auto damage = [&](std::uintmax_t at) {
        std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
        stream.seekg(static_cast<std::streamoff>(at));
        char byte = 0;
        stream.get(byte);
        stream.seekp(static_cast<std::streamoff>(at));
        stream.put(static_cast<char>(byte ^ 0x20));
    };
    // A flipped byte anywhere: the header, a route byte, the database, the digest.
    for (const std::uintmax_t at :
         {std::uintmax_t{3}, std::uintmax_t{80}, std::uintmax_t{100}, original / 2, original - 1}) {
        damage(at);
        EXPECT_EQ(build(patterns)->cache_outcome(), sifta::match::CacheOutcome::rejected) << at;
        EXPECT_EQ(build(patterns)->cache_outcome(), sifta::match::CacheOutcome::hit) << at;
    }
    // Cut short.
    std::filesystem::resize_file(file, original - 10);
    EXPECT_EQ(build(patterns)->cache_outcome(), sifta::match::CacheOutcome::rejected);
    EXPECT_EQ(std::filesystem::file_size(file), original);
    // Writable by others: not trusted.
    chmod(file.c_str(), 0666);
    EXPECT_EQ(build(patterns)->cache_outcome(), sifta::match::CacheOutcome::rejected);
    EXPECT_EQ(build(patterns)->cache_outcome(), sifta::match::CacheOutcome::hit);
    // Another set's file under this set's name (another version's or
    // another set's key): its key differs.
    const std::vector<std::string> others = literals(200, 4);
    build(others);
    ASSERT_EQ(files().size(), 2u);
    const std::filesystem::path other = files().front() == file ? files().back() : files().front();
    std::filesystem::copy_file(other, file, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(build(patterns)->cache_outcome(), sifta::match::CacheOutcome::rejected);
    Random random(5);
    EXPECT_EQ(compare_with_patterns_alone(patterns, with_intervals(), random, 200, folder_), 0);
    // A link in its place is not followed.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(other, file);
    EXPECT_EQ(build(patterns)->cache_outcome(), sifta::match::CacheOutcome::rejected);
}

// The folder stays bounded: when a run writes a file, the newest sixteen
// cache files by last use are kept (a hit sets the access time), older ones and
// any unused for thirty days go, and so does a temporary a dead run left a
// day ago; nothing else is touched: files of other names, of another user,
// without the cache's magic, links (and what they point at), fresh
// temporaries.
TEST_F(PatternSetCache, TheFolderKeepsTheNewestFilesOfItsOwnOnly)
{
    namespace fs = std::filesystem;
    const auto set_age = [](const fs::path &path, std::time_t seconds) {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const auto name = [](std::size_t number) {
        std::string hex = std::to_string(number);
        return std::string(64 - hex.size(), 'a') + hex + ".hsdb";
    };
    const std::vector<std::string> first = literals(20, 6);
    build(first);
    ASSERT_EQ(files().size(), 1u);
    const fs::path written = files().front();
    // A hit marks the file used.
    set_age(written, 10 * 24 * 3600);
    EXPECT_EQ(build(first)->cache_outcome(), sifta::match::CacheOutcome::hit);
    struct stat status {};
    ASSERT_EQ(stat(written.c_str(), &status), 0);
    EXPECT_LE(std::time(nullptr) - status.st_atime, 60);
    EXPECT_GE(std::time(nullptr) - status.st_mtime, 10 * 24 * 3600 - 60);

    const fs::path folder = folder_;
    // Twenty more of the cache's files, a minute apart, none newer than the hit.
    for (std::size_t number = 0; number < 20; ++number) {
        fs::copy_file(written, folder / name(number));
        set_age(folder / name(number), 60 * static_cast<std::time_t>(number + 1));
    }
    fs::copy_file(written, folder / name(100));
    set_age(folder / name(100), 31 * 24 * 3600); // unused for a month
    std::ofstream(folder / name(101)) << "not a cache file of this program";
    set_age(folder / name(101), 40 * 24 * 3600);
    fs::copy_file(written, folder / "notes.hsdb");
    set_age(folder / "notes.hsdb", 40 * 24 * 3600);
    const fs::path outside = folder_ + "-outside";
    fs::copy_file(written, outside, fs::copy_options::overwrite_existing);
    set_age(outside, 40 * 24 * 3600);
    fs::create_symlink(outside, folder / name(102));
    std::ofstream(folder / ".sifta-cache-AbC123") << "left by a run that died";
    set_age(folder / ".sifta-cache-AbC123", 2 * 24 * 3600);
    std::ofstream(folder / ".sifta-cache-XyZ789") << "being written";
    const bool root = geteuid() == 0;
    if (root) {
        fs::copy_file(written, folder / name(103));
        set_age(folder / name(103), 40 * 24 * 3600);
        ASSERT_EQ(chown((folder / name(103)).c_str(), 65534, 65534), 0);
    }

    const std::vector<std::string> second = literals(20, 7);
    EXPECT_EQ(build(second)->cache_outcome(), sifta::match::CacheOutcome::written);
    std::vector<std::string> left;
    for (const fs::path &path : files()) {
        left.push_back(path.filename());
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".sifta-cache-XyZ789", written.filename(), "notes.hsdb",
                                         name(101), name(102)};
    // The new file, the hit and the fourteen newest of the twenty.
    for (std::size_t number = 0; number < 14; ++number) {
        expected.push_back(name(number));
    }
    if (root) {
        expected.push_back(name(103));
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(left.size(), expected.size() + 1);
    // The one name that is not expected is the new file's.
    std::vector<std::string> extra;
    std::set_difference(left.begin(), left.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(build(second)->cache_outcome(), sifta::match::CacheOutcome::hit);
    EXPECT_TRUE(fs::exists(outside));
    fs::remove(outside);
}

#endif

} // namespace
