// Reading a pattern's bytes the way the GNU regex compiler reads them under
// a syntax: what a byte, or a backslash and the byte after it, means outside
// a bracket list, and what a byte means inside one. The pattern preparation
// (case folding, operator runs, whole-word wrapping) and the parser of the
// fast path both read the text through it, so they agree on where a list
// starts and ends and on which bytes are escaped.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <regex.h>

#include "match/expr.hpp"

namespace sifta::match {

// The syntax a pattern is read with. The defaults are the run's syntax:
// RE_CHAR_CLASSES, RE_CONTEXT_INDEP_ANCHORS, RE_CONTEXT_INDEP_OPS,
// RE_HAT_LISTS_NOT_NEWLINE, RE_NEWLINE_ALT, RE_NO_BK_PARENS, RE_NO_BK_VBAR
// (0xA91C). The bits the reader always assumes are not fields; the fields
// are what a pattern mode may change.
struct GnuSyntax {
    bool intervals = false;            // RE_INTERVALS | RE_NO_BK_BRACES: "{" opens "{n,m}"
    bool dot_newline = false;          // RE_DOT_NEWLINE: "." matches a newline
    bool hat_lists_not_newline = true; // RE_HAT_LISTS_NOT_NEWLINE: "[^...]" never does
    bool newline_alt = true;           // RE_NEWLINE_ALT: a newline in the pattern is "|"
    bool hex_escapes = false;          // "\xHH" is the byte HH (no GNU bit: the text is rewritten)
};

// The syntax bits for re_compile_pattern that the syntax stands for.
constexpr reg_syntax_t syntax_bits(const GnuSyntax &syntax)
{
    reg_syntax_t bits = RE_CHAR_CLASSES | RE_CONTEXT_INDEP_ANCHORS | RE_CONTEXT_INDEP_OPS |
                        RE_NO_BK_PARENS | RE_NO_BK_VBAR;
    bits |= syntax.newline_alt ? RE_NEWLINE_ALT : 0;
    bits |= syntax.intervals ? RE_INTERVALS | RE_NO_BK_BRACES : 0;
    bits |= syntax.dot_newline ? RE_DOT_NEWLINE : 0;
    bits |= syntax.hat_lists_not_newline ? RE_HAT_LISTS_NOT_NEWLINE : 0;
    return bits;
}
static_assert(syntax_bits(GnuSyntax{}) == 0xA91C);

// The syntax of --bytes: "." and "[^...]" match every byte, and a newline in
// the pattern is a plain byte; with `intervals` (-E) also "{n,m}".
constexpr GnuSyntax byte_syntax(bool intervals)
{
    GnuSyntax syntax;
    syntax.intervals = intervals;
    syntax.dot_newline = true;
    syntax.hat_lists_not_newline = false;
    syntax.newline_alt = false;
    syntax.hex_escapes = true;
    return syntax;
}
static_assert(syntax_bits(byte_syntax(false)) ==
              ((0xA91C & ~(RE_NEWLINE_ALT | RE_HAT_LISTS_NOT_NEWLINE)) | RE_DOT_NEWLINE));

// What a byte (or a backslash pair) means outside a bracket list.
enum class Tok {
    character,
    alt,
    star,
    plus,
    question,
    open,
    close,
    open_interval, // "{" under GnuSyntax::intervals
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
    unsigned char c = 0; // the byte as the compiler sees it
    Anchor anchor = Anchor::line_start;
    int number = 0;         // backref: the group's number
    std::size_t length = 0; // bytes of the text it takes
};

// What a byte means inside a bracket list. The name openers "[.", "[=" and
// "[:" take two bytes.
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
    unsigned char c = 0; // the byte, or for a name opener its delimiter
    std::size_t length = 0;
};

// The text read through the -i table when `ignore_case` is set: the
// compiler translates every byte of the pattern except the one right after
// a backslash and the names of character classes.
class GnuLexer {
public:
    explicit GnuLexer(std::string_view text, bool ignore_case = false, const GnuSyntax &syntax = {})
        : text_(text), ignore_case_(ignore_case), syntax_(syntax)
    {
    }

    std::size_t size() const { return text_.size(); }
    unsigned char raw(std::size_t at) const { return static_cast<unsigned char>(text_[at]); }
    unsigned char translated(std::size_t at) const;

    // The token at `at` outside a list; Tok::end past the text.
    Token token(std::size_t at) const;
    // The token at `at` inside a list; BTok::end past the text.
    BracketToken bracket_token(std::size_t at) const;
    // Where the elements of a list opened by the "[" at `open` start: after
    // the "[" and a "^" if there is one. A "]" there is a plain byte.
    std::size_t list_start(std::size_t open) const;
    // For a name whose bytes start at `from` (after "[:", "[." or "[="),
    // the index of the delimiter of the ":]", ".]" or "=]" that closes it;
    // nothing when the text ends first.
    std::optional<std::size_t> name_end(std::size_t from, unsigned char delimiter) const;

private:
    std::string_view text_;
    bool ignore_case_;
    GnuSyntax syntax_;
};

} // namespace sifta::match
