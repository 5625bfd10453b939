#include "match/gnu_lexer.hpp"

#include <array>

#include "base/ascii.hpp"

namespace sifta::match {

namespace {

// The bytes that mean more than themselves, alone and after a backslash.
struct OperatorByte {
    unsigned char c;
    Tok type;
    Anchor anchor; // for Tok::anchor
};

// The anchor counts only in Tok::anchor rows; elsewhere line_start is a filler equal to the
// default in Token. token() adjusts the newline row by syntax and handles "{" itself.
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

// A byte not listed here is plain after a backslash, apart from the digits 1 to 9, which token()
// takes as back-references before it looks here.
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

// Following a null pointer is not a constant expression, so a row missing from the table also
// stops the build here.
static_assert(find_operator(plain_operators, '$')->anchor == Anchor::line_end);
static_assert(find_operator(escaped_operators, 'W')->type == Tok::not_word);
static_assert(find_operator(escaped_operators, '(') == nullptr); // \( is a plain "("
static_assert(find_operator(plain_operators, '{') == nullptr);   // "{" is plain without intervals

} // namespace

// raw() does not check the index, so `at` must be below size().
unsigned char GnuLexer::translated(std::size_t at) const
{
    const unsigned char c = raw(at);
    return ignore_case_ ? fold_ascii(c) : c;
}

// At the end of the text the token has length 0, so a loop that advances by length must stop on
// Tok::end. Of the syntax fields only intervals and newline_alt change the result.
Token GnuLexer::token(std::size_t at) const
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
        if (op == nullptr && c == '{' && syntax_.intervals) {
            token.type = Tok::open_interval;
        }
        // Undoes the table's alternation, leaving the newline as an ordinary byte.
        if (c == '\n' && !syntax_.newline_alt) {
            token.type = Tok::character;
        }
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
    // \0 is not a back-reference; it falls through to the lookup and comes out as the character 0.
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

// A backslash has no special meaning here and is an ordinary character. A "^" is reported as caret
// at any position, so the caller decides by place whether it negates.
BracketToken GnuLexer::bracket_token(std::size_t at) const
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
        // The 0 stands in when "[" is the last byte; it matches no opener, so the default case
        // turns the token back into a plain "[" of length 1.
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

// For "[^]a]" with open 0 the result is 2, the index of the first "]". bracket_token still reports
// that byte as close, so the caller has to treat the first element itself.
std::size_t GnuLexer::list_start(std::size_t open) const
{
    const std::size_t start = open + 1;
    return bracket_token(start).type == BTok::caret ? start + 1 : start;
}

// For "[:alpha:]" with from 2 the result is 7, and the list continues two bytes later. A delimiter
// without "]" after it counts as part of the name.
std::optional<std::size_t> GnuLexer::name_end(std::size_t from, unsigned char delimiter) const
{
    for (std::size_t at = from; at + 1 < text_.size(); ++at) {
        if (raw(at) == delimiter && raw(at + 1) == ']') {
            return at;
        }
    }
    return std::nullopt;
}

} // namespace sifta::match
