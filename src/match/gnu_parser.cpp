#include "match/gnu_parser.hpp"

#include <cctype>
#include <cstring>

#include "base/ascii.hpp"

namespace sifta::match {

// The pointer leads into this object, so it is good only as long as the object is. Names are
// compared by content and in exact case.
const ByteSet *Classes::find(const std::string &name) const
{
    for (const auto &[class_name, set] : named) {
        if (name == class_name) {
            return &set;
        }
    }
    return nullptr;
}

// Asks the C library about every byte value, so the result depends on the locale in force at the
// time of the call; a later setlocale does not change it.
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
        // An int from 0 to 255 is what the ctype functions accept; a plain char could be negative,
        // which is undefined for them.
        for (int byte = 0; byte < 256; ++byte) {
            if (tests[i].second(byte)) {
                classes.named[i].second.add(static_cast<unsigned>(byte));
            }
        }
    }
    // The results are dereferenced unchecked, which holds because the loop above has just filled
    // in both names.
    classes.word = *classes.find("alnum");
    classes.word.add('_');
    classes.space = *classes.find("space");
    return classes;
}

namespace {

// One item of a bracket list. For a byte only `c` counts, for the other kinds only `name`.
struct BracketElement {
    enum class Kind { byte, collating, equivalence, char_class };
    Kind kind = Kind::byte;
    unsigned char c = 0;
    std::string name;
};

// Good for one parse: the offset, group count and failure flag are never reset. It keeps a
// reference to the classes, which must outlive it.
class Parser {
public:
    Parser(std::string_view text, bool ignore_case, const Classes &classes, const GnuSyntax &syntax)
        : lexer_(text, ignore_case, syntax), ignore_case_(ignore_case), classes_(classes),
          syntax_(syntax)
    {
    }

    std::optional<ParsedPattern> parse()
    {
        // Loads the first token, since every parsing method starts with its first token already
        // read.
        fetch();
        Expr tree = reg_exp(0);
        if (failed_ || token_.type != Tok::end) {
            return std::nullopt;
        }
        return ParsedPattern{std::move(tree), groups_};
    }

private:
    // A class as the library builds it: every member through the table.
    ByteSet translated_class(const ByteSet &members) const
    {
        // Without -i the set stays as it is. With it, members that fold to the same byte leave
        // just that one in the result.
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

    // Keeps `pos_` at the first byte after `token_`. The bracket and interval readers rely on this
    // to go on right behind their opener.
    void fetch()
    {
        token_ = lexer_.token(pos_);
        pos_ += token_.length;
    }

    // The node returned is a mere placeholder. What counts is the flag: the loops stop on it and
    // parse() throws the tree away.
    Expr fail()
    {
        failed_ = true;
        return Expr::of_kind(Expr::Kind::fail);
    }

    // A close token ends a branch only inside a group. At nest 0 it is passed on to expression(),
    // which fails on it.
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
            // An alternative may be empty, so "a|" gives a and empty. Without this test "(a|)"
            // would take the ")" into expression() and fail.
            alt.kids.push_back(ends_branch(nest) ? Expr::of_kind(Expr::Kind::empty) : branch(nest));
        }
        // A lone alternative is returned without its wrapper, so an alt node has at least two
        // kids.
        if (alt.kids.size() == 1) {
            return std::move(alt.kids[0]);
        }
        return alt;
    }

    Expr branch(int nest)
    {
        Expr concat = Expr::of_kind(Expr::Kind::concat);
        concat.kids.push_back(expression(nest));
        // Each round makes progress: expression() returns without consuming anything only at an
        // alt or end token, and the loop does not enter on those.
        while (!failed_ && !ends_branch(nest)) {
            concat.kids.push_back(expression(nest));
        }
        if (concat.kids.size() == 1) {
            return std::move(concat.kids[0]);
        }
        return concat;
    }

    static bool is_simple_repetition(Tok type)
    {
        return type == Tok::star || type == Tok::plus || type == Tok::question;
    }

    Expr expression(int nest)
    {
        // A repetition operator with nothing before it applies to nothing;
        // so does the "{" of an interval, whose count is then plain text.
        while (is_simple_repetition(token_.type) || token_.type == Tok::open_interval) {
            fetch();
        }
        Expr tree;
        switch (token_.type) {
        case Tok::character:
            tree = Expr::of_set(ByteSet::only(token_.c));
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
            // Moves on but skips the repetition loop below. In "^*a" the "*" is then dropped by
            // the next call as a leading operator, which leaves the anchor followed by a.
            fetch();
            return tree;
        case Tok::period:
            tree = Expr::of_set(syntax_.dot_newline ? ByteSet::every()
                                                    : ByteSet::only('\n').complement());
            break;
        case Tok::word:
        case Tok::not_word: {
            // The complement is taken after the fold, so it holds exactly the bytes the folded set
            // lacks. Folding a complement instead would give a different set. The space case below
            // keeps the same order.
            ByteSet set = translated_class(classes_.word);
            tree = Expr::of_set(token_.type == Tok::word ? set : set.complement());
            break;
        }
        case Tok::space:
        case Tok::not_space: {
            ByteSet set = translated_class(classes_.space);
            tree = Expr::of_set(token_.type == Tok::space ? set : set.complement());
            break;
        }
        // Reached for an empty pattern, for "|a", or when skipped operators led here. The token is
        // left unread because reg_exp() and parse() still have to see it.
        case Tok::alt:
        case Tok::end:
            return Expr::of_kind(Expr::Kind::empty);
        // This includes a close token, whether unmatched at nest 0 or reached after skipped
        // operators, as in "(*)".
        default:
            return fail();
        }
        if (failed_) {
            return tree;
        }
        // One fetch serves all the cases: sub_exp() leaves the ")" as the current token, and
        // bracket() leaves its opener there with `pos_` already past the "]".
        fetch();
        // Runs of operators and intervals may alternate, each wrapping the tree so far. Both
        // helpers return with the token after their own text loaded.
        while (!failed_ &&
               (is_simple_repetition(token_.type) || token_.type == Tok::open_interval)) {
            tree = token_.type == Tok::open_interval ? interval(std::move(tree))
                                                     : simple_repetition(std::move(tree));
        }
        return tree;
    }

    // A run of "*", "+" and "?": the library nests one repetition per
    // operator; the nest allows no copy when any operator does, and many
    // when any does.
    Expr simple_repetition(Expr tree)
    {
        Expr repeat = Expr::of_kind(Expr::Kind::repeat);
        repeat.kids.push_back(std::move(tree));
        while (is_simple_repetition(token_.type)) {
            repeat.zero_ok = repeat.zero_ok || token_.type != Tok::plus;
            repeat.many = repeat.many || token_.type != Tok::question;
            fetch();
        }
        return repeat;
    }

    // Reads the digits of an interval's count up to "," or "}": the number,
    // or nothing when there are no digits. Fails on anything else.
    std::optional<int> interval_count()
    {
        // Larger counts make trees too large to be worth it: re_search.
        constexpr int largest_count = 255;
        // Nothing can mean either no digits or a failure, so callers must look at `failed_` as
        // well.
        std::optional<int> count;
        for (;;) {
            fetch();
            if (token_.type == Tok::character && (token_.c == ',' || is_interval_close())) {
                return count;
            }
            if (token_.type != Tok::character || token_.c < '0' || token_.c > '9') {
                failed_ = true;
                return std::nullopt;
            }
            // "12" goes 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. As the limit is tested after every
            // digit, the value never passes 2559 and cannot overflow.
            count = count.value_or(0) * 10 + (token_.c - '0');
            if (*count > largest_count) {
                failed_ = true;
                return std::nullopt;
            }
        }
    }

    // The "}" that closes an interval is the plain byte; "\}" is not.
    bool is_interval_close() const
    {
        return token_.type == Tok::character && token_.c == '}' && token_.length == 1;
    }

    // "{n}", "{n,}", "{,m}", "{n,m}" after `tree`: n copies of it, then
    // m - n optional ones, or any number of them without m. The token is
    // the "{".
    Expr interval(Expr tree)
    {
        const std::optional<int> low = interval_count();
        if (failed_) {
            return fail();
        }
        // With a single count, as in "{3}", both bounds are the same and no optional copies
        // follow.
        std::optional<int> high = low;
        bool unbounded = false;
        if (!is_interval_close()) {
            // The "," (an escaped one counts too, as in the library).
            high = interval_count();
            // "{,}" has neither count, so it becomes zero copies and a star.
            unbounded = !high;
        } else if (!low) {
            return fail(); // "{}"
        }
        // The second count may also have stopped at another ",", as in "{1,2,3}", which is refused
        // here.
        if (failed_ || !is_interval_close()) {
            return fail();
        }
        fetch();
        const int copies = low.value_or(0);
        // `high` is empty only when unbounded, so the order of the test guards the dereference.
        // "{3,2}" fails here.
        if (!unbounded && *high < copies) {
            return fail();
        }
        // For "{2,5}" this makes two plain copies and 5 - 2 = 3 optional ones. Groups inside the
        // copies keep their number, so "(a){2}" holds group 1 twice.
        Expr expanded = Expr::of_kind(Expr::Kind::concat);
        for (int copy = 0; copy < copies; ++copy) {
            expanded.kids.push_back(tree);
        }
        if (unbounded) {
            Expr star = Expr::of_kind(Expr::Kind::repeat);
            star.zero_ok = true;
            star.many = true;
            star.kids.push_back(tree);
            expanded.kids.push_back(std::move(star));
        } else {
            for (int copy = copies; copy < *high; ++copy) {
                Expr optional = Expr::of_kind(Expr::Kind::repeat);
                optional.zero_ok = true;
                optional.kids.push_back(tree);
                expanded.kids.push_back(std::move(optional));
            }
        }
        // The sum runs over the whole pattern, so many moderate intervals add up. An inner
        // interval's nodes count again as part of the outer one's copies.
        expanded_nodes_ += size_of(expanded);
        constexpr std::size_t largest_expansion = 20000;
        if (expanded_nodes_ > largest_expansion) {
            return fail();
        }
        // The repeated tree is dropped, but a group inside it keeps its number, so later groups
        // are not renumbered.
        if (expanded.kids.empty()) {
            return Expr::of_kind(Expr::Kind::empty); // "{0}" and "{0,0}": nothing
        }
        if (expanded.kids.size() == 1) {
            return std::move(expanded.kids[0]);
        }
        return expanded;
    }

    Expr sub_exp(int nest)
    {
        constexpr int deepest = 200;
        // Bounds the recursion through reg_exp(), branch() and expression(), and so the stack that
        // a pattern of nested groups can use.
        if (nest > deepest) {
            return fail();
        }
        Expr group = Expr::of_kind(Expr::Kind::group);
        // The number is taken before the inside is read, so groups count by their opening
        // parenthesis: in "((a)b)" the outer is 1 and the inner 2.
        group.number = ++groups_;
        fetch();
        // "()" has to be caught here, because expression() would fail on the close token.
        if (token_.type == Tok::close) {
            group.kids.push_back(Expr::of_kind(Expr::Kind::empty));
            return group;
        }
        group.kids.push_back(reg_exp(nest));
        // reg_exp() also stops at the end of the text, so "(a" is refused here. On success the ")"
        // stays current for expression() to step over.
        if (!failed_ && token_.type != Tok::close) {
            return fail();
        }
        return group;
    }

    // Reads "[:name:]", "[.name.]" or "[=name=]" after its opening pair.
    // The library keeps the name in a buffer of 32 bytes and reads it
    // through the table, except a class name.
    bool bracket_symbol(BracketElement &element, const BracketToken &opener)
    {
        constexpr std::size_t name_room = 32;
        const std::optional<std::size_t> end = lexer_.name_end(pos_, opener.c);
        // At most 31 bytes pass, which leaves room for the terminating zero.
        if (!end || *end - pos_ >= name_room) {
            return false;
        }
        for (; pos_ < *end; ++pos_) {
            element.name.push_back(static_cast<char>(
                opener.type == BTok::open_class ? lexer_.raw(pos_) : lexer_.translated(pos_)));
        }
        // Steps over the two closing bytes, such as ":]".
        pos_ += 2;
        // The library keeps the name as a C string, so a zero byte ends it.
        element.name.resize(std::strlen(element.name.c_str()));
        element.kind = opener.type == BTok::open_class       ? BracketElement::Kind::char_class
                       : opener.type == BTok::open_collating ? BracketElement::Kind::collating
                                                             : BracketElement::Kind::equivalence;
        return true;
    }

    // Consumes a token that was only peeked at, so `pos_` must still be at its start. False means
    // the list is invalid.
    bool bracket_element(BracketElement &element, const BracketToken &token, bool accept_hyphen)
    {
        pos_ += token.length;
        if (token.type == BTok::open_collating || token.type == BTok::open_class ||
            token.type == BTok::open_equivalence) {
            return bracket_symbol(element, token);
        }
        // A "-" that starts an item is plain when it comes first or right before the "]". In
        // "[a-c-e]" the second "-" is neither, so the list is refused.
        if (token.type == BTok::range && !accept_hyphen &&
            lexer_.bracket_token(pos_).type != BTok::close) {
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
        // A class or an equivalence has no single byte to give, so "[a-[:digit:]]" fails.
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
            // The table holds the classes unfolded, so the fold is applied here. Single bytes need
            // none, as the lexer has already read them.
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
        BracketToken token = lexer_.bracket_token(pos_);
        if (token.type == BTok::caret) {
            non_match = true;
            if (syntax_.hat_lists_not_newline) {
                set.add('\n'); // [^...] never matches a newline
            }
            pos_ += token.length;
            token = lexer_.bracket_token(pos_);
        }
        // Tested after the caret, so both "[]a]" and "[^]a]" take the "]" as a member.
        if (token.type == BTok::close) {
            token.type = BTok::character; // "]" first is a plain character
        }
        bool first_round = true;
        // At the top of each round `token` is the next item, peeked at but not consumed, with
        // `pos_` at its start.
        for (;;) {
            BracketElement start;
            if (token.type == BTok::end || !bracket_element(start, token, first_round)) {
                return fail();
            }
            first_round = false;
            token = lexer_.bracket_token(pos_);
            bool is_range = false;
            BracketToken end_token;
            // After a class or an equivalence a "-" cannot form a range. It is left for the next
            // round, which accepts it only before the "]".
            if (start.kind != BracketElement::Kind::char_class &&
                start.kind != BracketElement::Kind::equivalence) {
                if (token.type == BTok::end) {
                    return fail();
                }
                if (token.type == BTok::range) {
                    pos_ += token.length;
                    end_token = lexer_.bracket_token(pos_);
                    if (end_token.type == BTok::end) {
                        return fail();
                    }
                    // In "[a-]" the offset returns to the "-" and the token is retyped, so this
                    // round adds the a and the next takes the "-" as a plain byte.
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
                token = lexer_.bracket_token(pos_);
                const std::optional<unsigned char> low = range_end(start);
                const std::optional<unsigned char> high = range_end(end);
                if (!low || !high) {
                    return fail();
                }
                // A reversed range such as "[z-a]" adds nothing but is no error. The list may thus
                // end up with an empty set.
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
        // Steps over the "]" and loads no token, as expression() fetches the next one.
        pos_ += token.length;
        return Expr::of_set(non_match ? set.complement() : set);
    }

    GnuLexer lexer_;
    bool ignore_case_;
    const Classes &classes_;
    GnuSyntax syntax_;
    // Offset into the text of the first byte not yet consumed.
    std::size_t pos_ = 0;
    Token token_;
    // Once set it stays set, so it can be tested late without losing an earlier failure.
    bool failed_ = false;
    int groups_ = 0;
    std::size_t expanded_nodes_ = 0;
};

} // namespace

// Each call has its own parser, so no state passes from one pattern to the next.
std::optional<ParsedPattern> parse_pattern(std::string_view text, bool ignore_case,
                                           const Classes &classes, const GnuSyntax &syntax)
{
    return Parser(text, ignore_case, classes, syntax).parse();
}

} // namespace sifta::match
