// The parser of the GNU syntax into the expression tree, following the
// library's compiler (regcomp.c: parse_reg_exp, parse_branch,
// parse_expression, parse_sub_exp, parse_bracket_exp): operators without
// backslashes, newline as alternation, anchors anywhere, leading repetition
// operators ignored, no backslash escapes in lists, GNU operators on.
//
// The tree is what the library compiles: each set holds the byte values of
// the library's own set, that is after the -i table (a class is built
// through the table, a byte of the text is read through it). Which payload
// bytes those sets accept is lowering's business.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "match/byte_set.hpp"
#include "match/expr.hpp"
#include "match/gnu_lexer.hpp"

namespace sifta::match {

// The byte classes of the current locale, as the compiler builds them.
struct Classes {
    std::array<std::pair<const char *, ByteSet>, 12> named;
    ByteSet word;  // alnum and '_', for \w and \W
    ByteSet space; // for \s and \S

    // Null when the name is none of the twelve.
    const ByteSet *find(const std::string &name) const;
};

Classes make_classes();

struct ParsedPattern {
    Expr tree;
    int groups = 0; // the number of groups, which are numbered from 1
};

// The tree, or nothing when the text reads differently from what the library
// accepts, or is more than the parser takes on (intervals with counts above
// 255, or that expand to a very large tree); the caller takes nothing as
// "leave it to re_search". Intervals become copies of what they repeat. A
// --bytes text comes here with its \xHH escapes already rewritten.
std::optional<ParsedPattern> parse_pattern(std::string_view text, bool ignore_case,
                                           const Classes &classes, const GnuSyntax &syntax = {});

} // namespace sifta::match
