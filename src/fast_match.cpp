// The fast decider in front of re_search: a vector scan for fixed-length
// sequences (literals, -i literals, runs of classes), Hyperscan for the rest.
//
// The pattern text is parsed here the way the library's compiler reads it
// under the run's syntax bits (0xA91C), into a tree whose leaves are
// explicit byte sets. Each set already holds the payload bytes it accepts
// once the -i table has folded them (a payload byte b matches when fold(b)
// is in the library's set), so neither the scan nor Hyperscan needs a
// case-insensitive mode, and the expression handed to Hyperscan has no "."
// of its own: it is made of hex escapes, explicit classes, groups,
// alternation, the three repetition operators and the anchors ^ $ \A \z \b \B,
// compiled with HS_FLAG_MULTILINE and HS_FLAG_SINGLEMATCH.
//
// Three outcomes:
// - exact: the tree has the library's meaning, and the scan's or Hyperscan's
//   answer is the verdict. A back-reference to a group that every match
//   passes and that matches one string (up to case) is that string again.
// - superset: other back-references become a copy of the group's
//   sub-pattern, \< and \> become \b, and anchors that Hyperscan refuses are
//   dropped. A payload that even the superset does not match cannot match;
//   the others go to re_search.
// - none: make_fast_matcher returns null and re_search decides every payload.
//
// Two answers come from the library itself, asked once at start-up: the one
// for an empty payload, and whether an empty match right after a final
// newline counts (Hyperscan's multi-line ^ does not fire there).
#include "fast_match.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <hs.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pattern.hpp"

namespace {

constexpr unsigned char fold_ascii(unsigned char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// A set of byte values.
class ByteSet {
public:
    void add(unsigned byte) { words_[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
    void add_range(unsigned low, unsigned high)
    {
        for (unsigned byte = low; byte <= high; ++byte) {
            add(byte);
        }
    }
    bool has(unsigned byte) const { return (words_[byte >> 6] >> (byte & 63)) & 1; }
    int count() const
    {
        int total = 0;
        for (std::uint64_t word : words_) {
            total += std::popcount(word);
        }
        return total;
    }
    bool empty() const { return count() == 0; }
    bool full() const { return count() == 256; }
    ByteSet complement() const
    {
        ByteSet result;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            result.words_[i] = ~words_[i];
        }
        return result;
    }
    ByteSet intersect(const ByteSet &other) const
    {
        ByteSet result;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            result.words_[i] = words_[i] & other.words_[i];
        }
        return result;
    }
    bool operator==(const ByteSet &) const = default;

    static ByteSet only(unsigned byte)
    {
        ByteSet set;
        set.add(byte);
        return set;
    }
    static ByteSet every() { return ByteSet().complement(); }

private:
    std::array<std::uint64_t, 4> words_{};
};

enum class Anchor {
    line_start,        // ^
    line_end,          // $
    text_start,        // \`
    text_end,          // \'
    word_boundary,     // \b
    not_word_boundary, // \B
    word_start,        // \<
    word_end,          // \>
};

// A node of the parsed pattern. Groups and back-references exist only
// between parsing and lowering; what is emitted has neither.
struct Expr {
    enum class Kind { fail, empty, set, anchor, concat, alt, repeat, group, backref };
    Kind kind = Kind::empty;
    ByteSet set; // set: the payload bytes it accepts
    Anchor anchor = Anchor::line_start;
    bool zero_ok = false; // repeat: may match no copy
    bool many = false;    // repeat: may match more than one copy
    int number = 0;       // group, backref: the group's number
    std::vector<Expr> kids;

    static Expr of_kind(Kind kind)
    {
        Expr expr;
        expr.kind = kind;
        return expr;
    }
    static Expr of_set(const ByteSet &set)
    {
        Expr expr = of_kind(set.empty() ? Kind::fail : Kind::set);
        expr.set = set;
        return expr;
    }
    static Expr of_anchor(Anchor anchor)
    {
        Expr expr = of_kind(Kind::anchor);
        expr.anchor = anchor;
        return expr;
    }
};

// The byte classes of the current locale, as the compiler builds them.
struct Classes {
    std::array<std::pair<const char *, ByteSet>, 12> named;
    ByteSet word;  // alnum and '_', for \w and \W
    ByteSet space; // for \s and \S

    // Null when the name is none of the twelve.
    const ByteSet *find(const std::string &name) const
    {
        for (const auto &[class_name, set] : named) {
            if (name == class_name) {
                return &set;
            }
        }
        return nullptr;
    }
};

Classes make_classes()
{
    using Test = bool (*)(int);
    const std::array<std::pair<const char *, Test>, 12> tests = {{
        {"alnum", [](int c) { return std::isalnum(c) != 0; }},
        {"alpha", [](int c) { return std::isalpha(c) != 0; }},
        {"blank", [](int c) { return std::isblank(c) != 0; }},
        {"cntrl", [](int c) { return std::iscntrl(c) != 0; }},
        {"digit", [](int c) { return std::isdigit(c) != 0; }},
        {"graph", [](int c) { return std::isgraph(c) != 0; }},
        {"lower", [](int c) { return std::islower(c) != 0; }},
        {"print", [](int c) { return std::isprint(c) != 0; }},
        {"punct", [](int c) { return std::ispunct(c) != 0; }},
        {"space", [](int c) { return std::isspace(c) != 0; }},
        {"upper", [](int c) { return std::isupper(c) != 0; }},
        {"xdigit", [](int c) { return std::isxdigit(c) != 0; }},
    }};
    Classes classes;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        classes.named[i].first = tests[i].first;
        for (int byte = 0; byte < 256; ++byte) {
            if (tests[i].second(byte)) {
                classes.named[i].second.add(static_cast<unsigned>(byte));
            }
        }
    }
    classes.word = *classes.find("alnum");
    classes.word.add('_');
    classes.space = *classes.find("space");
    return classes;
}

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

// ---------------------------------------------------------------------------
// Parsing, following regcomp's parse_reg_exp, parse_branch, parse_expression,
// parse_sub_exp and parse_bracket_exp for the syntax bits in use: operators
// without backslashes, newline as alternation, anchors anywhere, leading
// repetition operators ignored, no intervals, no backslash escapes in lists,
// GNU operators on.

enum class Tok {
    character,
    alt,
    star,
    plus,
    question,
    open,
    close,
    bracket,
    period,
    anchor,
    backref,
    word,
    not_word,
    space,
    not_space,
    trailing_backslash,
    end,
};

struct Token {
    Tok type = Tok::end;
    unsigned char c = 0;
    Anchor anchor = Anchor::line_start;
    int number = 0;
    std::size_t length = 0;
};

// The bytes that mean more than themselves, alone and after a backslash.
struct OperatorByte {
    unsigned char c;
    Tok type;
    Anchor anchor; // for Tok::anchor
};

constexpr std::array<OperatorByte, 11> plain_operators = {{
    {'\n', Tok::alt, Anchor::line_start},
    {'|', Tok::alt, Anchor::line_start},
    {'*', Tok::star, Anchor::line_start},
    {'+', Tok::plus, Anchor::line_start},
    {'?', Tok::question, Anchor::line_start},
    {'(', Tok::open, Anchor::line_start},
    {')', Tok::close, Anchor::line_start},
    {'[', Tok::bracket, Anchor::line_start},
    {'.', Tok::period, Anchor::line_start},
    {'^', Tok::anchor, Anchor::line_start},
    {'$', Tok::anchor, Anchor::line_end},
}};

constexpr std::array<OperatorByte, 10> escaped_operators = {{
    {'<', Tok::anchor, Anchor::word_start},
    {'>', Tok::anchor, Anchor::word_end},
    {'b', Tok::anchor, Anchor::word_boundary},
    {'B', Tok::anchor, Anchor::not_word_boundary},
    {'`', Tok::anchor, Anchor::text_start},
    {'\'', Tok::anchor, Anchor::text_end},
    {'w', Tok::word, Anchor::line_start},
    {'W', Tok::not_word, Anchor::line_start},
    {'s', Tok::space, Anchor::line_start},
    {'S', Tok::not_space, Anchor::line_start},
}};

template <std::size_t N>
constexpr const OperatorByte *find_operator(const std::array<OperatorByte, N> &table,
                                            unsigned char c)
{
    for (const OperatorByte &entry : table) {
        if (entry.c == c) {
            return &entry;
        }
    }
    return nullptr;
}

static_assert(find_operator(plain_operators, '$')->anchor == Anchor::line_end);
static_assert(find_operator(escaped_operators, 'W')->type == Tok::not_word);
static_assert(find_operator(escaped_operators, '(') == nullptr); // \( is a plain "("

enum class BTok {
    character,
    range,
    close,
    caret,
    open_collating,
    open_equivalence,
    open_class,
    end
};

struct BracketToken {
    BTok type = BTok::end;
    unsigned char c = 0;
    std::size_t length = 0;
};

struct BracketElement {
    enum class Kind { byte, collating, equivalence, char_class };
    Kind kind = Kind::byte;
    unsigned char c = 0;
    std::string name;
};

class Parser {
public:
    Parser(std::string_view text, bool ignore_case, const Classes &classes)
        : text_(text), ignore_case_(ignore_case), classes_(classes)
    {
    }

    // The tree, or nothing when the text reads differently from what the
    // library accepts (which the caller takes as "leave it to re_search").
    std::optional<Expr> parse()
    {
        fetch();
        Expr tree = reg_exp(0);
        if (failed_ || token_.type != Tok::end) {
            return std::nullopt;
        }
        return tree;
    }

    int groups() const { return groups_; }

private:
    // The library reads the pattern through the translation table, except
    // the character right after a backslash and the names of classes.
    unsigned char translated(std::size_t at) const
    {
        const auto c = static_cast<unsigned char>(text_[at]);
        return ignore_case_ ? fold_ascii(c) : c;
    }
    unsigned char raw(std::size_t at) const { return static_cast<unsigned char>(text_[at]); }

    // The payload bytes that the library's set accepts: b matches when the
    // translated b is in the set.
    ByteSet accepted(const ByteSet &library_set) const
    {
        if (!ignore_case_) {
            return library_set;
        }
        ByteSet result;
        for (unsigned byte = 0; byte < 256; ++byte) {
            if (library_set.has(fold_ascii(static_cast<unsigned char>(byte)))) {
                result.add(byte);
            }
        }
        return result;
    }
    // A class as the library builds it: every member through the table.
    ByteSet translated_class(const ByteSet &members) const
    {
        if (!ignore_case_) {
            return members;
        }
        ByteSet result;
        for (unsigned byte = 0; byte < 256; ++byte) {
            if (members.has(byte)) {
                result.add(fold_ascii(static_cast<unsigned char>(byte)));
            }
        }
        return result;
    }

    Token peek(std::size_t at) const
    {
        Token token;
        if (at >= text_.size()) {
            return token;
        }
        const unsigned char c = translated(at);
        token.c = c;
        token.length = 1;
        if (c != '\\') {
            const OperatorByte *op = find_operator(plain_operators, c);
            token.type = op != nullptr ? op->type : Tok::character;
            token.anchor = op != nullptr ? op->anchor : Anchor::line_start;
            return token;
        }
        if (at + 1 >= text_.size()) {
            token.type = Tok::trailing_backslash;
            return token;
        }
        // Any other byte after a backslash is that byte, as it stands.
        const unsigned char escaped = raw(at + 1);
        token.c = escaped;
        token.length = 2;
        if (escaped >= '1' && escaped <= '9') {
            token.type = Tok::backref;
            token.number = escaped - '0';
            return token;
        }
        const OperatorByte *op = find_operator(escaped_operators, escaped);
        token.type = op != nullptr ? op->type : Tok::character;
        token.anchor = op != nullptr ? op->anchor : Anchor::line_start;
        return token;
    }

    void fetch()
    {
        token_ = peek(pos_);
        pos_ += token_.length;
    }

    Expr fail()
    {
        failed_ = true;
        return Expr::of_kind(Expr::Kind::fail);
    }

    bool ends_branch(int nest) const
    {
        return token_.type == Tok::alt || token_.type == Tok::end ||
               (nest != 0 && token_.type == Tok::close);
    }

    // Alternatives and sequences are kept flat (one node with many kids), so
    // that a long pattern makes a wide tree, not a deep one.
    Expr reg_exp(int nest)
    {
        Expr alt = Expr::of_kind(Expr::Kind::alt);
        alt.kids.push_back(branch(nest));
        while (!failed_ && token_.type == Tok::alt) {
            fetch();
            alt.kids.push_back(ends_branch(nest) ? Expr::of_kind(Expr::Kind::empty) : branch(nest));
        }
        if (alt.kids.size() == 1) {
            return std::move(alt.kids[0]);
        }
        return alt;
    }

    Expr branch(int nest)
    {
        Expr concat = Expr::of_kind(Expr::Kind::concat);
        concat.kids.push_back(expression(nest));
        while (!failed_ && !ends_branch(nest)) {
            concat.kids.push_back(expression(nest));
        }
        if (concat.kids.size() == 1) {
            return std::move(concat.kids[0]);
        }
        return concat;
    }

    Expr expression(int nest)
    {
        // A repetition operator with nothing before it applies to nothing.
        while (token_.type == Tok::star || token_.type == Tok::plus ||
               token_.type == Tok::question) {
            fetch();
        }
        Expr tree;
        switch (token_.type) {
        case Tok::character:
            tree = Expr::of_set(accepted(ByteSet::only(token_.c)));
            break;
        case Tok::open:
            tree = sub_exp(nest + 1);
            break;
        case Tok::bracket:
            tree = bracket();
            break;
        case Tok::backref:
            tree = Expr::of_kind(Expr::Kind::backref);
            tree.number = token_.number;
            break;
        case Tok::anchor:
            // An anchor takes no repetition: an operator after it is a
            // leading one for what follows.
            tree = Expr::of_anchor(token_.anchor);
            fetch();
            return tree;
        case Tok::period:
            tree = Expr::of_set(accepted(ByteSet::only('\n').complement()));
            break;
        case Tok::word:
        case Tok::not_word: {
            ByteSet set = translated_class(classes_.word);
            tree = Expr::of_set(accepted(token_.type == Tok::word ? set : set.complement()));
            break;
        }
        case Tok::space:
        case Tok::not_space: {
            ByteSet set = translated_class(classes_.space);
            tree = Expr::of_set(accepted(token_.type == Tok::space ? set : set.complement()));
            break;
        }
        case Tok::alt:
        case Tok::end:
            return Expr::of_kind(Expr::Kind::empty);
        default:
            return fail();
        }
        if (failed_) {
            return tree;
        }
        fetch();
        if (token_.type != Tok::star && token_.type != Tok::plus && token_.type != Tok::question) {
            return tree;
        }
        // The library nests a run of operators; the nest allows no copy when
        // any operator does, and many when any does.
        Expr repeat = Expr::of_kind(Expr::Kind::repeat);
        repeat.kids.push_back(std::move(tree));
        while (token_.type == Tok::star || token_.type == Tok::plus ||
               token_.type == Tok::question) {
            repeat.zero_ok = repeat.zero_ok || token_.type != Tok::plus;
            repeat.many = repeat.many || token_.type != Tok::question;
            fetch();
        }
        return repeat;
    }

    Expr sub_exp(int nest)
    {
        constexpr int deepest = 200;
        if (nest > deepest) {
            return fail();
        }
        Expr group = Expr::of_kind(Expr::Kind::group);
        group.number = ++groups_;
        fetch();
        if (token_.type == Tok::close) {
            group.kids.push_back(Expr::of_kind(Expr::Kind::empty));
            return group;
        }
        group.kids.push_back(reg_exp(nest));
        if (!failed_ && token_.type != Tok::close) {
            return fail();
        }
        return group;
    }

    BracketToken peek_bracket(std::size_t at) const
    {
        BracketToken token;
        if (at >= text_.size()) {
            return token;
        }
        const unsigned char c = translated(at);
        token.c = c;
        token.length = 1;
        token.type = BTok::character;
        if (c == '[') {
            const unsigned char next = at + 1 < text_.size() ? translated(at + 1) : 0;
            token.c = next;
            token.length = 2;
            switch (next) {
            case '.':
                token.type = BTok::open_collating;
                break;
            case '=':
                token.type = BTok::open_equivalence;
                break;
            case ':':
                token.type = BTok::open_class;
                break;
            default:
                token.c = c;
                token.length = 1;
                break;
            }
            return token;
        }
        switch (c) {
        case '-':
            token.type = BTok::range;
            break;
        case ']':
            token.type = BTok::close;
            break;
        case '^':
            token.type = BTok::caret;
            break;
        default:
            break;
        }
        return token;
    }

    // Reads "[:name:]", "[.name.]" or "[=name=]" after its opening pair.
    bool bracket_symbol(BracketElement &element, const BracketToken &opener)
    {
        constexpr std::size_t name_room = 32;
        const unsigned char delimiter = opener.c;
        if (pos_ >= text_.size()) {
            return false;
        }
        for (std::size_t i = 0;; ++i) {
            if (i >= name_room) {
                return false;
            }
            const unsigned char c = opener.type == BTok::open_class ? raw(pos_) : translated(pos_);
            ++pos_;
            if (pos_ >= text_.size()) {
                return false;
            }
            if (c == delimiter && translated(pos_) == ']') {
                break;
            }
            element.name.push_back(static_cast<char>(c));
        }
        ++pos_;
        // The library keeps the name as a C string, so a zero byte ends it.
        element.name.resize(std::strlen(element.name.c_str()));
        element.kind = opener.type == BTok::open_class       ? BracketElement::Kind::char_class
                       : opener.type == BTok::open_collating ? BracketElement::Kind::collating
                                                             : BracketElement::Kind::equivalence;
        return true;
    }

    bool bracket_element(BracketElement &element, const BracketToken &token, bool accept_hyphen)
    {
        pos_ += token.length;
        if (token.type == BTok::open_collating || token.type == BTok::open_class ||
            token.type == BTok::open_equivalence) {
            return bracket_symbol(element, token);
        }
        if (token.type == BTok::range && !accept_hyphen && peek_bracket(pos_).type != BTok::close) {
            return false;
        }
        element.kind = BracketElement::Kind::byte;
        element.c = token.c;
        return true;
    }

    // The byte a range end stands for; in a one-byte locale without
    // collation rules a collating symbol of one byte is that byte.
    static std::optional<unsigned char> range_end(const BracketElement &element)
    {
        switch (element.kind) {
        case BracketElement::Kind::byte:
            return element.c;
        case BracketElement::Kind::collating:
            if (element.name.size() == 1) {
                return static_cast<unsigned char>(element.name[0]);
            }
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }

    bool add_element(ByteSet &set, const BracketElement &element) const
    {
        switch (element.kind) {
        case BracketElement::Kind::byte:
            set.add(element.c);
            return true;
        case BracketElement::Kind::collating:
        case BracketElement::Kind::equivalence:
            if (element.name.size() != 1) {
                return false;
            }
            set.add(static_cast<unsigned char>(element.name[0]));
            return true;
        case BracketElement::Kind::char_class: {
            const ByteSet *members = classes_.find(element.name);
            if (members == nullptr) {
                return false;
            }
            ByteSet added = translated_class(*members);
            for (unsigned byte = 0; byte < 256; ++byte) {
                if (added.has(byte)) {
                    set.add(byte);
                }
            }
            return true;
        }
        }
        return false;
    }

    Expr bracket()
    {
        ByteSet set;
        bool non_match = false;
        BracketToken token = peek_bracket(pos_);
        if (token.type == BTok::caret) {
            non_match = true;
            set.add('\n'); // [^...] never matches a newline
            pos_ += token.length;
            token = peek_bracket(pos_);
        }
        if (token.type == BTok::close) {
            token.type = BTok::character; // "]" first is a plain character
        }
        bool first_round = true;
        for (;;) {
            BracketElement start;
            if (token.type == BTok::end || !bracket_element(start, token, first_round)) {
                return fail();
            }
            first_round = false;
            token = peek_bracket(pos_);
            bool is_range = false;
            BracketToken end_token;
            if (start.kind != BracketElement::Kind::char_class &&
                start.kind != BracketElement::Kind::equivalence) {
                if (token.type == BTok::end) {
                    return fail();
                }
                if (token.type == BTok::range) {
                    pos_ += token.length;
                    end_token = peek_bracket(pos_);
                    if (end_token.type == BTok::end) {
                        return fail();
                    }
                    if (end_token.type == BTok::close) {
                        // A "-" before the closing bracket is plain.
                        pos_ -= token.length;
                        token.type = BTok::character;
                    } else {
                        is_range = true;
                    }
                }
            }
            if (is_range) {
                BracketElement end;
                if (!bracket_element(end, end_token, true)) {
                    return fail();
                }
                token = peek_bracket(pos_);
                const std::optional<unsigned char> low = range_end(start);
                const std::optional<unsigned char> high = range_end(end);
                if (!low || !high) {
                    return fail();
                }
                if (*low <= *high) {
                    set.add_range(*low, *high);
                }
            } else if (!add_element(set, start)) {
                return fail();
            }
            if (token.type == BTok::end) {
                return fail();
            }
            if (token.type == BTok::close) {
                break;
            }
        }
        pos_ += token.length;
        return Expr::of_set(accepted(non_match ? set.complement() : set));
    }

    std::string_view text_;
    bool ignore_case_;
    const Classes &classes_;
    std::size_t pos_ = 0;
    Token token_;
    bool failed_ = false;
    int groups_ = 0;
};

// ---------------------------------------------------------------------------
// Lowering: groups and back-references go, the tree is simplified, and
// anchors next to a single byte are folded into it.

Expr any_string()
{
    Expr repeat = Expr::of_kind(Expr::Kind::repeat);
    repeat.zero_ok = true;
    repeat.many = true;
    repeat.kids.push_back(Expr::of_set(ByteSet::every()));
    return repeat;
}

std::size_t size_of(const Expr &expr)
{
    std::size_t size = 1;
    for (const Expr &kid : expr.kids) {
        size += size_of(kid);
    }
    return size;
}

// Joins neighbours in a sequence: a ^ right after a byte needs that byte to
// be a newline, and so does a $ right before one; \` after a byte and \'
// before one never hold. Hyperscan refuses such embedded anchors, and the
// rewritten form means the same.
void absorb_anchors(std::vector<Expr> &items, bool &never)
{
    std::vector<Expr> out;
    std::size_t i = 0;
    while (i < items.size()) {
        if (items[i].kind != Expr::Kind::anchor) {
            out.push_back(std::move(items[i]));
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < items.size() && items[end].kind == Expr::Kind::anchor) {
            ++end;
        }
        const bool byte_before = !out.empty() && out.back().kind == Expr::Kind::set;
        const std::size_t before = out.size() - 1;
        const bool byte_after = end < items.size() && items[end].kind == Expr::Kind::set;
        const ByteSet newline = ByteSet::only('\n');
        std::array<bool, 8> seen{};
        for (std::size_t at = i; at < end; ++at) {
            const Anchor anchor = items[at].anchor;
            if (byte_before && anchor == Anchor::line_start) {
                out[before].set = out[before].set.intersect(newline);
                continue;
            }
            if (byte_before && anchor == Anchor::text_start) {
                never = true;
                continue;
            }
            if (byte_after && anchor == Anchor::line_end) {
                items[end].set = items[end].set.intersect(newline);
                continue;
            }
            if (byte_after && anchor == Anchor::text_end) {
                never = true;
                continue;
            }
            // Assertions at one position commute; each one once is enough.
            const auto which = static_cast<std::size_t>(anchor);
            if (!seen[which]) {
                seen[which] = true;
                out.push_back(std::move(items[at]));
            }
        }
        if (byte_before && out[before].set.empty()) {
            never = true;
        }
        if (byte_after && items[end].set.empty()) {
            never = true;
        }
        i = end;
    }
    items = std::move(out);
}

Expr make_concat(std::vector<Expr> parts)
{
    std::vector<Expr> items;
    for (Expr &part : parts) {
        if (part.kind == Expr::Kind::fail) {
            return Expr::of_kind(Expr::Kind::fail);
        }
        if (part.kind == Expr::Kind::empty) {
            continue;
        }
        if (part.kind == Expr::Kind::concat) {
            for (Expr &kid : part.kids) {
                items.push_back(std::move(kid));
            }
        } else {
            items.push_back(std::move(part));
        }
    }
    bool never = false;
    absorb_anchors(items, never);
    if (never) {
        return Expr::of_kind(Expr::Kind::fail);
    }
    if (items.empty()) {
        return Expr::of_kind(Expr::Kind::empty);
    }
    if (items.size() == 1) {
        return std::move(items[0]);
    }
    Expr concat = Expr::of_kind(Expr::Kind::concat);
    concat.kids = std::move(items);
    return concat;
}

Expr make_alt(std::vector<Expr> parts)
{
    std::vector<Expr> items;
    bool has_empty = false;
    std::optional<std::size_t> single_bytes; // where the one-byte alternatives gather
    auto add = [&](Expr &&part) {
        if (part.kind == Expr::Kind::fail) {
            return;
        }
        if (part.kind == Expr::Kind::empty) {
            has_empty = true;
            return;
        }
        if (part.kind == Expr::Kind::set) {
            if (single_bytes) {
                ByteSet &gathered = items[*single_bytes].set;
                for (unsigned byte = 0; byte < 256; ++byte) {
                    if (part.set.has(byte)) {
                        gathered.add(byte);
                    }
                }
                return;
            }
            single_bytes = items.size();
        }
        items.push_back(std::move(part));
    };
    for (Expr &part : parts) {
        if (part.kind == Expr::Kind::alt) {
            for (Expr &kid : part.kids) {
                add(std::move(kid));
            }
        } else {
            add(std::move(part));
        }
    }
    if (has_empty) {
        items.push_back(Expr::of_kind(Expr::Kind::empty));
    }
    if (items.empty()) {
        return Expr::of_kind(Expr::Kind::fail);
    }
    if (items.size() == 1) {
        return std::move(items[0]);
    }
    Expr alt = Expr::of_kind(Expr::Kind::alt);
    alt.kids = std::move(items);
    return alt;
}

Expr make_repeat(Expr kid, bool zero_ok, bool many)
{
    switch (kid.kind) {
    case Expr::Kind::fail:
        return zero_ok ? Expr::of_kind(Expr::Kind::empty) : Expr::of_kind(Expr::Kind::fail);
    case Expr::Kind::empty:
        return kid;
    case Expr::Kind::anchor:
        // An assertion holds or not; repeating it changes nothing.
        return zero_ok ? Expr::of_kind(Expr::Kind::empty) : kid;
    case Expr::Kind::repeat:
        // A run of operators acts as one: zero if any allows zero, many if
        // any allows many.
        return make_repeat(std::move(kid.kids[0]), zero_ok || kid.zero_ok, many || kid.many);
    default:
        break;
    }
    if (!zero_ok && !many) {
        return kid;
    }
    Expr repeat = Expr::of_kind(Expr::Kind::repeat);
    repeat.zero_ok = zero_ok;
    repeat.many = many;
    repeat.kids.push_back(std::move(kid));
    return repeat;
}

// The set is every payload byte that the table turns into one value: one
// byte, or under -i a letter in both cases. A back-reference to such a byte
// accepts the same set, since the library compares translated bytes.
bool is_fold_class(const ByteSet &set, bool ignore_case)
{
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (!set.has(byte)) {
            continue;
        }
        if (!ignore_case) {
            return set.count() == 1;
        }
        const unsigned char folded = fold_ascii(static_cast<unsigned char>(byte));
        for (unsigned other = 0; other < 256; ++other) {
            if (set.has(other) != (fold_ascii(static_cast<unsigned char>(other)) == folded)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// A sub-pattern that matches one string (up to case under -i).
bool is_fixed_string(const Expr &expr, bool ignore_case)
{
    switch (expr.kind) {
    case Expr::Kind::empty:
        return true;
    case Expr::Kind::set:
        return is_fold_class(expr.set, ignore_case);
    case Expr::Kind::concat:
        for (const Expr &kid : expr.kids) {
            if (kid.kind != Expr::Kind::set || !is_fold_class(kid.set, ignore_case)) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

// The expression with every anchor taken out: it matches the strings that
// the expression matches somewhere.
Expr without_assertions(const Expr &expr)
{
    switch (expr.kind) {
    case Expr::Kind::anchor:
        return Expr::of_kind(Expr::Kind::empty);
    case Expr::Kind::concat:
    case Expr::Kind::alt: {
        std::vector<Expr> parts;
        for (const Expr &kid : expr.kids) {
            parts.push_back(without_assertions(kid));
        }
        return expr.kind == Expr::Kind::concat ? make_concat(std::move(parts))
                                               : make_alt(std::move(parts));
    }
    case Expr::Kind::repeat:
        return make_repeat(without_assertions(expr.kids[0]), expr.zero_ok, expr.many);
    default:
        return expr;
    }
}

class Lowering {
public:
    Lowering(int groups, bool ignore_case, bool drop_anchors)
        : ignore_case_(ignore_case), drop_anchors_(drop_anchors),
          content_(static_cast<std::size_t>(groups) + 1),
          mandatory_(static_cast<std::size_t>(groups) + 1, false)
    {
    }

    // `mandatory`: every match of the whole pattern passes through here once
    // at least (only sequences, groups and "+" lie above).
    Expr lower(const Expr &expr, bool mandatory)
    {
        switch (expr.kind) {
        case Expr::Kind::fail:
        case Expr::Kind::empty:
        case Expr::Kind::set:
            return expr;
        case Expr::Kind::anchor:
            if (drop_anchors_) {
                exact_ = false;
                return Expr::of_kind(Expr::Kind::empty);
            }
            if (expr.anchor == Anchor::word_start || expr.anchor == Anchor::word_end) {
                // \< and \> are word boundaries of one kind: \b holds there.
                exact_ = false;
                return Expr::of_anchor(Anchor::word_boundary);
            }
            return expr;
        case Expr::Kind::concat: {
            std::vector<Expr> parts;
            for (const Expr &kid : expr.kids) {
                parts.push_back(lower(kid, mandatory));
            }
            return make_concat(std::move(parts));
        }
        case Expr::Kind::alt: {
            std::vector<Expr> parts;
            for (const Expr &kid : expr.kids) {
                parts.push_back(lower(kid, false));
            }
            return make_alt(std::move(parts));
        }
        case Expr::Kind::repeat:
            return make_repeat(lower(expr.kids[0], mandatory && !expr.zero_ok), expr.zero_ok,
                               expr.many);
        case Expr::Kind::group: {
            Expr content = lower(expr.kids[0], mandatory);
            const auto number = static_cast<std::size_t>(expr.number);
            if (number < content_.size()) {
                content_[number] = content;
                mandatory_[number] = mandatory;
            }
            return content;
        }
        case Expr::Kind::backref: {
            const auto number = static_cast<std::size_t>(expr.number);
            if (number >= content_.size() || !content_[number]) {
                // The library refuses a reference to a group not yet closed.
                exact_ = false;
                return any_string();
            }
            // The reference matches the string the group matched (the
            // library fails it for a group that took no part); the group's
            // assertions held where the group stood, not here, so what the
            // reference can match is the group's sub-pattern without them.
            // When every match passes the group and that sub-pattern matches
            // one string only (up to case), it is exactly that string again;
            // otherwise it is a superset.
            const Expr content = without_assertions(*content_[number]);
            if (!mandatory_[number] || !is_fixed_string(content, ignore_case_)) {
                exact_ = false;
            }
            constexpr std::size_t largest = 4000;
            expanded_ += size_of(content);
            if (expanded_ > largest) {
                exact_ = false;
                return any_string();
            }
            return content;
        }
        }
        return Expr::of_kind(Expr::Kind::fail);
    }

    bool exact() const { return exact_; }

private:
    bool ignore_case_;
    bool drop_anchors_;
    std::vector<std::optional<Expr>> content_;
    std::vector<bool> mandatory_;
    bool exact_ = true;
    std::size_t expanded_ = 0;
};

// Can match the empty string with no assertion to satisfy: then every
// payload matches at offset 0.
bool matches_empty_anywhere(const Expr &expr)
{
    switch (expr.kind) {
    case Expr::Kind::empty:
        return true;
    case Expr::Kind::concat:
        for (const Expr &kid : expr.kids) {
            if (!matches_empty_anywhere(kid)) {
                return false;
            }
        }
        return true;
    case Expr::Kind::alt:
        for (const Expr &kid : expr.kids) {
            if (matches_empty_anywhere(kid)) {
                return true;
            }
        }
        return false;
    case Expr::Kind::repeat:
        return expr.zero_ok || matches_empty_anywhere(expr.kids[0]);
    default:
        return false;
    }
}

// Can match the empty string somewhere, its assertions permitting.
bool may_match_empty(const Expr &expr)
{
    switch (expr.kind) {
    case Expr::Kind::empty:
    case Expr::Kind::anchor:
        return true;
    case Expr::Kind::concat:
        for (const Expr &kid : expr.kids) {
            if (!may_match_empty(kid)) {
                return false;
            }
        }
        return true;
    case Expr::Kind::alt:
        for (const Expr &kid : expr.kids) {
            if (may_match_empty(kid)) {
                return true;
            }
        }
        return false;
    case Expr::Kind::repeat:
        return expr.zero_ok || may_match_empty(expr.kids[0]);
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Emitting Hyperscan's syntax: hex escapes and explicit classes only.

void emit_byte(std::string &out, unsigned byte)
{
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

void emit_set(std::string &out, const ByteSet &set)
{
    if (set.count() == 1) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            if (set.has(byte)) {
                emit_byte(out, byte);
            }
        }
        return;
    }
    out += '[';
    unsigned byte = 0;
    while (byte < 256) {
        if (!set.has(byte)) {
            ++byte;
            continue;
        }
        unsigned last = byte;
        while (last + 1 < 256 && set.has(last + 1)) {
            ++last;
        }
        emit_byte(out, byte);
        if (last > byte) {
            if (last > byte + 1) {
                out += '-';
            }
            emit_byte(out, last);
        }
        byte = last + 1;
    }
    out += ']';
}

void emit(std::string &out, const Expr &expr)
{
    switch (expr.kind) {
    case Expr::Kind::set:
        emit_set(out, expr.set);
        break;
    case Expr::Kind::anchor:
        switch (expr.anchor) {
        case Anchor::line_start:
            out += '^';
            break;
        case Anchor::line_end:
            out += '$';
            break;
        case Anchor::text_start:
            out += "\\A";
            break;
        case Anchor::text_end:
            out += "\\z";
            break;
        case Anchor::not_word_boundary:
            out += "\\B";
            break;
        default:
            out += "\\b";
            break;
        }
        break;
    case Expr::Kind::concat:
        for (const Expr &kid : expr.kids) {
            if (kid.kind == Expr::Kind::alt) {
                out += "(?:";
                emit(out, kid);
                out += ')';
            } else {
                emit(out, kid);
            }
        }
        break;
    case Expr::Kind::alt:
        for (std::size_t i = 0; i < expr.kids.size(); ++i) {
            if (i != 0) {
                out += '|';
            }
            emit(out, expr.kids[i]);
        }
        break;
    case Expr::Kind::repeat:
        if (expr.kids[0].kind == Expr::Kind::set) {
            emit(out, expr.kids[0]);
        } else {
            out += "(?:";
            emit(out, expr.kids[0]);
            out += ')';
        }
        out += expr.zero_ok ? (expr.many ? "*" : "?") : "+";
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Short alternations of fixed-length sequences of byte sets: literals, -i
// literals, "HTTP/1.1", "GET|POST|PUT", "[0-9][0-9][0-9]-[0-9][0-9][0-9][0-9]".
// Two offsets that every alternative reaches are tested for a vector of
// start offsets at once, each with a probe that passes at least the bytes any
// alternative accepts there; a start that passes both is checked in full.

constexpr std::size_t longest_sequence = 64;
constexpr std::size_t most_sequences = 8;
constexpr std::size_t widest_lanes = 32;

// A byte b passes when (b | mask) - low, wrapping, is at most width. The
// three values are stored once per lane, ready to load. A single byte has
// mask 0 and width 0; a letter in both cases has the case bit as mask; a
// range has mask 0.
struct ProbeTerm {
    alignas(widest_lanes) std::array<std::uint8_t, widest_lanes> mask{};
    alignas(widest_lanes) std::array<std::uint8_t, widest_lanes> low{};
    alignas(widest_lanes) std::array<std::uint8_t, widest_lanes> width{};

    ProbeTerm() = default;
    ProbeTerm(unsigned or_mask, unsigned first, unsigned last)
    {
        mask.fill(static_cast<std::uint8_t>(or_mask));
        low.fill(static_cast<std::uint8_t>(first));
        width.fill(static_cast<std::uint8_t>(last - first));
    }
    bool passes(unsigned byte) const { return (((byte | mask[0]) - low[0]) & 0xffu) <= width[0]; }
};

// The test at one offset: a byte passes when it passes either term.
struct Probe {
    std::size_t offset = 0;
    int terms = 1;
    std::array<ProbeTerm, 2> term;

    bool passes(unsigned byte) const
    {
        return term[0].passes(byte) || (terms > 1 && term[1].passes(byte));
    }
};

struct Sequence {
    std::size_t length = 0;
    std::array<ByteSet, longest_sequence> sets;
};

struct Sequences {
    std::size_t count = 0;
    std::array<Sequence, most_sequences> items;
    std::size_t shortest = 0;
    std::array<Probe, 2> probes;
    std::size_t furthest_probe = 0; // the larger probe offset
};

// How often a byte turns up in payloads, roughly (higher: more often).
int byte_commonness(unsigned byte)
{
    if (byte == ' ' || byte == 'e' || byte == 't' || byte == 'a' || byte == 'o' || byte == 'i' ||
        byte == 'n' || byte == 's' || byte == 'r' || byte == 0) {
        return 9;
    }
    if (byte >= 'a' && byte <= 'z') {
        return 7;
    }
    if (byte == '/' || byte == '.' || byte == '\r' || byte == '\n' || byte == 0xff) {
        return 6;
    }
    if ((byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
        return 5;
    }
    if (byte >= 0x80) {
        return 3;
    }
    return 2;
}

// How often a probe passes, in the same rough measure.
int probe_cost(const Probe &probe)
{
    int cost = 0;
    for (unsigned byte = 0; byte < 256; ++byte) {
        cost += probe.passes(byte) ? byte_commonness(byte) : 0;
    }
    return cost;
}

// The cheapest probe that passes every byte of the set: one term that fits
// the set exactly (a byte, a letter in both cases, a range), or the span of
// its bytes, or two spans.
Probe cover(const ByteSet &set, std::size_t offset)
{
    std::vector<unsigned> members;
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (set.has(byte)) {
            members.push_back(byte);
        }
    }
    std::vector<Probe> choices;
    for (const unsigned mask : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
        ByteSet masked;
        for (unsigned byte : members) {
            masked.add(byte | mask);
        }
        unsigned first = 0;
        while (!masked.has(first)) {
            ++first;
        }
        unsigned last = first;
        while (last + 1 < 256 && masked.has(last + 1)) {
            ++last;
        }
        if (static_cast<int>(last - first + 1) == masked.count()) {
            Probe exact;
            exact.term[0] = ProbeTerm(mask, first, last);
            choices.push_back(exact);
        }
    }
    Probe span;
    span.term[0] = ProbeTerm(0, members.front(), members.back());
    choices.push_back(span);
    for (std::size_t split = 0; split + 1 < members.size(); ++split) {
        Probe two;
        two.terms = 2;
        two.term[0] = ProbeTerm(0, members.front(), members[split]);
        two.term[1] = ProbeTerm(0, members[split + 1], members.back());
        choices.push_back(two);
    }
    Probe best = choices.front();
    int best_cost = probe_cost(best);
    for (const Probe &choice : choices) {
        const int cost = probe_cost(choice);
        if (cost < best_cost || (cost == best_cost && choice.terms < best.terms)) {
            best = choice;
            best_cost = cost;
        }
    }
    best.offset = offset;
    return best;
}

std::optional<Sequence> make_sequence(const Expr &expr)
{
    std::vector<const ByteSet *> sets;
    if (expr.kind == Expr::Kind::set) {
        sets.push_back(&expr.set);
    } else if (expr.kind == Expr::Kind::concat) {
        for (const Expr &kid : expr.kids) {
            if (kid.kind != Expr::Kind::set) {
                return std::nullopt;
            }
            sets.push_back(&kid.set);
        }
    } else {
        return std::nullopt;
    }
    if (sets.empty() || sets.size() > longest_sequence) {
        return std::nullopt;
    }
    Sequence sequence;
    sequence.length = sets.size();
    for (std::size_t i = 0; i < sets.size(); ++i) {
        sequence.sets[i] = *sets[i];
    }
    return sequence;
}

std::optional<Sequences> make_sequences(const Expr &expr)
{
    std::vector<const Expr *> alternatives;
    if (expr.kind == Expr::Kind::alt) {
        for (const Expr &kid : expr.kids) {
            alternatives.push_back(&kid);
        }
    } else {
        alternatives.push_back(&expr);
    }
    if (alternatives.size() > most_sequences) {
        return std::nullopt;
    }
    Sequences sequences;
    for (const Expr *alternative : alternatives) {
        std::optional<Sequence> sequence = make_sequence(*alternative);
        if (!sequence) {
            return std::nullopt;
        }
        sequences.items[sequences.count++] = *sequence;
        if (sequences.count == 1 || sequence->length < sequences.shortest) {
            sequences.shortest = sequence->length;
        }
    }
    // The probes go to the offsets where they pass the fewest bytes; of
    // equals, the second goes as far from the first as it can.
    std::vector<Probe> probes;
    std::vector<int> cost;
    for (std::size_t offset = 0; offset < sequences.shortest; ++offset) {
        ByteSet any;
        for (std::size_t s = 0; s < sequences.count; ++s) {
            const ByteSet &set = sequences.items[s].sets[offset];
            for (unsigned byte = 0; byte < 256; ++byte) {
                if (set.has(byte)) {
                    any.add(byte);
                }
            }
        }
        probes.push_back(cover(any, offset));
        cost.push_back(probe_cost(probes.back()));
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < probes.size(); ++i) {
        if (cost[i] < cost[best]) {
            best = i;
        }
    }
    auto distance = [&](std::size_t i) { return i > best ? i - best : best - i; };
    std::size_t second = best;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (i != best && (second == best || cost[i] < cost[second] ||
                          (cost[i] == cost[second] && distance(i) > distance(second)))) {
            second = i;
        }
    }
    sequences.probes = {probes[best], probes[second]};
    sequences.furthest_probe = std::max(best, second);
    return sequences;
}

bool sequence_at(const Sequence &sequence, const std::uint8_t *at) noexcept
{
    for (std::size_t i = 0; i < sequence.length; ++i) {
        if (!sequence.sets[i].has(at[i])) {
            return false;
        }
    }
    return true;
}

// Some alternative matches at `start`, which leaves `length - start` bytes.
bool sequences_at(const Sequences &search, const std::uint8_t *payload, std::size_t length,
                  std::size_t start) noexcept
{
    for (std::size_t s = 0; s < search.count; ++s) {
        const Sequence &sequence = search.items[s];
        if (start + sequence.length <= length && sequence_at(sequence, payload + start)) {
            return true;
        }
    }
    return false;
}

// One bit per start offset of a block: the starts whose bytes at the probe's
// offset pass it.
#if defined(__x86_64__)
struct Sse2Lanes {
    static constexpr std::size_t count = 16;
    static __m128i load(const std::array<std::uint8_t, widest_lanes> &values)
    {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(values.data()));
    }
    static __m128i term_passes(const ProbeTerm &term, __m128i bytes) noexcept
    {
        bytes = _mm_sub_epi8(_mm_or_si128(bytes, load(term.mask)), load(term.low));
        return _mm_cmpeq_epi8(_mm_min_epu8(bytes, load(term.width)), bytes);
    }
    template <int Terms>
    static unsigned passes(const Probe &probe, const std::uint8_t *start) noexcept
    {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(start + probe.offset));
        __m128i hits = term_passes(probe.term[0], bytes);
        if constexpr (Terms > 1) {
            hits = _mm_or_si128(hits, term_passes(probe.term[1], bytes));
        }
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
    }
};

struct Avx2Lanes {
    static constexpr std::size_t count = 32;
    [[gnu::target("avx2")]] static __m256i
    load(const std::array<std::uint8_t, widest_lanes> &values)
    {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(values.data()));
    }
    [[gnu::target("avx2")]] static __m256i term_passes(const ProbeTerm &term,
                                                       __m256i bytes) noexcept
    {
        bytes = _mm256_sub_epi8(_mm256_or_si256(bytes, load(term.mask)), load(term.low));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, load(term.width)), bytes);
    }
    template <int Terms>
    [[gnu::target("avx2")]] static unsigned passes(const Probe &probe,
                                                   const std::uint8_t *start) noexcept
    {
        const __m256i bytes =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(start + probe.offset));
        __m256i hits = term_passes(probe.term[0], bytes);
        if constexpr (Terms > 1) {
            hits = _mm256_or_si256(hits, term_passes(probe.term[1], bytes));
        }
        return static_cast<unsigned>(_mm256_movemask_epi8(hits));
    }
};
#endif

// The starts of a block that pass both probes, which have First and Second
// terms.
template <typename Lanes, int First, int Second>
inline unsigned block_passes(const Sequences &search, const std::uint8_t *start) noexcept
{
    return Lanes::template passes<First>(search.probes[0], start) &
           Lanes::template passes<Second>(search.probes[1], start);
}

// Tries the starts start + skip .. start + Lanes::count - 1; the caller
// makes sure that every probe's load stays inside the payload.
template <typename Lanes, int First, int Second>
inline bool scan_block(const Sequences &search, const std::uint8_t *payload, std::size_t length,
                       std::size_t start, std::size_t skip) noexcept
{
    unsigned hits =
        block_passes<Lanes, First, Second>(search, payload + start) & ~((1u << skip) - 1u);
    while (hits != 0) {
        const std::size_t at = start + static_cast<std::size_t>(std::countr_zero(hits));
        hits &= hits - 1;
        if (sequences_at(search, payload, length, at)) {
            return true;
        }
    }
    return false;
}

// Whole blocks of starts first, two at a time, then one block flush with the
// end of the payload for the starts left over, then what the blocks cannot
// reach (all of a payload shorter than a block) one start at a time.
template <typename Lanes, int First, int Second>
inline bool scan_sequences(const Sequences &search, const std::uint8_t *payload,
                           std::size_t length) noexcept
{
    constexpr std::size_t lanes = Lanes::count;
    const std::size_t reach = search.furthest_probe + lanes;
    std::size_t start = 0;
    if (length >= reach) {
        const std::size_t last = length - reach;
        for (; start + lanes <= last; start += 2 * lanes) {
            const std::uint8_t *at = payload + start;
            const unsigned near = block_passes<Lanes, First, Second>(search, at);
            const unsigned far = block_passes<Lanes, First, Second>(search, at + lanes);
            if ((near | far) != 0 &&
                (scan_block<Lanes, First, Second>(search, payload, length, start, 0) ||
                 scan_block<Lanes, First, Second>(search, payload, length, start + lanes, 0))) {
                return true;
            }
        }
        for (; start <= last; start += lanes) {
            if (scan_block<Lanes, First, Second>(search, payload, length, start, 0)) {
                return true;
            }
        }
        if (start - last < lanes &&
            scan_block<Lanes, First, Second>(search, payload, length, last, start - last)) {
            return true;
        }
        start = last + lanes;
    }
    for (; start + search.shortest <= length; ++start) {
        if (sequences_at(search, payload, length, start)) {
            return true;
        }
    }
    return false;
}

// The scan for the probes' numbers of terms, so that the loop tests no
// more than it needs.
template <typename Lanes>
inline bool scan_for_terms(const Sequences &search, const std::uint8_t *payload,
                           std::size_t length) noexcept
{
    const bool first_two = search.probes[0].terms > 1;
    const bool second_two = search.probes[1].terms > 1;
    if (first_two) {
        return second_two ? scan_sequences<Lanes, 2, 2>(search, payload, length)
                          : scan_sequences<Lanes, 2, 1>(search, payload, length);
    }
    return second_two ? scan_sequences<Lanes, 1, 2>(search, payload, length)
                      : scan_sequences<Lanes, 1, 1>(search, payload, length);
}

// Everything the scan calls is inlined into it: the lane tests, and for the
// wide scan the AVX2 ones, which only a function built for AVX2 can inline.
[[gnu::flatten]] bool find_sequences(const Sequences &search, const std::uint8_t *payload,
                                     std::size_t length) noexcept
{
#if defined(__x86_64__)
    return scan_for_terms<Sse2Lanes>(search, payload, length);
#else
    for (std::size_t start = 0; start + search.shortest <= length; ++start) {
        if (sequences_at(search, payload, length, start)) {
            return true;
        }
    }
    return false;
#endif
}

#if defined(__x86_64__)
// The same with 32 starts at a time, on processors that have AVX2; a payload
// too short for that takes 16 at a time.
[[gnu::target("avx2"), gnu::flatten]] bool find_sequences_wide(const Sequences &search,
                                                               const std::uint8_t *payload,
                                                               std::size_t length) noexcept
{
    if (length >= search.furthest_probe + Avx2Lanes::count) {
        return scan_for_terms<Avx2Lanes>(search, payload, length);
    }
    return scan_for_terms<Sse2Lanes>(search, payload, length);
}
#endif

int stop_at_first_match(unsigned int, unsigned long long, unsigned long long, unsigned int,
                        void *) noexcept
{
    return 1;
}

} // namespace

class FastMatcher {
public:
    enum class Mode {
        always,    // matches every payload
        never,     // matches none
        sequences, // exact, by the scan for fixed-length sequences
        exact,     // exact, by Hyperscan
        superset,  // Hyperscan rules payloads out; re_search decides the rest
    };

    FastMatcher() = default;
    FastMatcher(const FastMatcher &) = delete;
    FastMatcher &operator=(const FastMatcher &) = delete;
    ~FastMatcher()
    {
        hs_free_scratch(scratch);
        hs_free_database(database);
    }

    Mode mode = Mode::never;
    FastVerdict empty_verdict = FastVerdict::confirm;
    // The pattern matches the empty string right after a final newline,
    // where Hyperscan's multi-line ^ does not fire.
    bool matches_after_final_newline = false;
    Sequences sequences;
    bool wide = false; // scan 32 starts at a time
    hs_database_t *database = nullptr;
    hs_scratch_t *scratch = nullptr;
};

void FastMatcherDeleter::operator()(FastMatcher *matcher) const noexcept
{
    delete matcher;
}

namespace {

// What re_search answers for one case, asked once at start-up.
struct LibraryAnswers {
    bool empty_payload = false;       // on a payload of no bytes
    bool after_final_newline = false; // for a match starting right after "\n" at the end
};

std::optional<LibraryAnswers> ask_library(std::string_view text, bool ignore_case)
{
    re_pattern_buffer buffer = {};
    const CompileResult compiled = compile_pattern(buffer, text, ignore_case);
    std::optional<LibraryAnswers> answers;
    if (compiled.error == nullptr && !compiled.fastmap_failed) {
        static const char newline[] = "\n";
        static const std::uint8_t nothing[1] = {};
        LibraryAnswers found;
        found.empty_payload = search_payload(buffer, nothing, 0) >= 0;
        // Matches that start at offset 1 of "\n": empty ones after the newline.
        found.after_final_newline = re_search(&buffer, newline, 1, 1, 0, nullptr) >= 0;
        answers = found;
    }
    free_pattern(buffer);
    return answers;
}

bool compile_database(const std::string &expression, unsigned flags, FastMatcher &matcher)
{
    hs_compile_error_t *error = nullptr;
    if (hs_compile(expression.c_str(), flags, HS_MODE_BLOCK, nullptr, &matcher.database, &error) !=
        HS_SUCCESS) {
        hs_free_compile_error(error);
        matcher.database = nullptr;
        return false;
    }
    if (hs_alloc_scratch(matcher.database, &matcher.scratch) != HS_SUCCESS) {
        hs_free_database(matcher.database);
        matcher.database = nullptr;
        matcher.scratch = nullptr;
        return false;
    }
    return true;
}

bool build(FastMatcher &matcher, std::string_view text, bool ignore_case)
{
    const Classes classes = make_classes();
    if (!locale_fits(classes)) {
        return false;
    }
    const std::optional<LibraryAnswers> answers = ask_library(text, ignore_case);
    if (!answers) {
        return false;
    }
    matcher.empty_verdict = answers->empty_payload ? FastVerdict::match : FastVerdict::no_match;
    matcher.matches_after_final_newline = answers->after_final_newline;

    Parser parser(text, ignore_case, classes);
    const std::optional<Expr> tree = parser.parse();
    if (!tree) {
        return false;
    }

    constexpr unsigned base_flags = HS_FLAG_MULTILINE | HS_FLAG_SINGLEMATCH;
    // The translation as it stands, then, when Hyperscan refuses it, without
    // the anchors (a superset); each also in Hyperscan's prefilter mode,
    // which may widen what it matches but never narrows it.
    for (const bool drop_anchors : {false, true}) {
        Lowering lowering(parser.groups(), ignore_case, drop_anchors);
        const Expr lowered = lowering.lower(*tree, true);
        const bool exact = lowering.exact();
        if (lowered.kind == Expr::Kind::fail) {
            // Nothing matches even the superset, so nothing matches at all.
            matcher.mode = FastMatcher::Mode::never;
            return true;
        }
        if (matches_empty_anywhere(lowered)) {
            if (!exact) {
                return false; // the superset matches everything: no use
            }
            matcher.mode = FastMatcher::Mode::always;
            return true;
        }
        if (exact) {
            if (std::optional<Sequences> sequences = make_sequences(lowered)) {
                matcher.mode = FastMatcher::Mode::sequences;
                matcher.sequences = *sequences;
#if defined(__x86_64__)
                matcher.wide = __builtin_cpu_supports("avx2") != 0;
#endif
                return true;
            }
        }
        std::string expression;
        emit(expression, lowered);
        const unsigned flags = base_flags | (may_match_empty(lowered) ? HS_FLAG_ALLOWEMPTY : 0);
        if (compile_database(expression, flags, matcher)) {
            matcher.mode = exact ? FastMatcher::Mode::exact : FastMatcher::Mode::superset;
            return true;
        }
        if (compile_database(expression, flags | HS_FLAG_PREFILTER, matcher)) {
            matcher.mode = FastMatcher::Mode::superset;
            return true;
        }
    }
    return false;
}

} // namespace

FastMatcherPtr make_fast_matcher(std::string_view text, bool ignore_case)
{
    FastMatcherPtr matcher(new FastMatcher);
    if (!build(*matcher, text, ignore_case)) {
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
    const auto size = static_cast<std::size_t>(length);
    if (matcher.matches_after_final_newline && payload[size - 1] == '\n') {
        // A match there needs nothing but the newline before it.
        return FastVerdict::match;
    }
    switch (matcher.mode) {
    case FastMatcher::Mode::always:
        return FastVerdict::match;
    case FastMatcher::Mode::never:
        return FastVerdict::no_match;
    case FastMatcher::Mode::sequences: {
#if defined(__x86_64__)
        const bool found = matcher.wide ? find_sequences_wide(matcher.sequences, payload, size)
                                        : find_sequences(matcher.sequences, payload, size);
#else
        const bool found = find_sequences(matcher.sequences, payload, size);
#endif
        return found ? FastVerdict::match : FastVerdict::no_match;
    }
    case FastMatcher::Mode::exact:
    case FastMatcher::Mode::superset: {
        const hs_error_t result = hs_scan(matcher.database, reinterpret_cast<const char *>(payload),
                                          static_cast<unsigned int>(length), 0, matcher.scratch,
                                          stop_at_first_match, nullptr);
        const bool superset = matcher.mode == FastMatcher::Mode::superset;
        if (result == HS_SCAN_TERMINATED) {
            return superset ? FastVerdict::confirm : FastVerdict::match;
        }
        if (result != HS_SUCCESS) {
            return FastVerdict::confirm;
        }
        return FastVerdict::no_match;
    }
    }
    return FastVerdict::confirm;
}
