// The tree a pattern is read into, and the constructors that keep it
// simple: sequences and alternatives flat, neighbouring anchors folded into
// the bytes beside them, impossible parts turned into "fail".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "match/byte_set.hpp"

namespace sifta::match {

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
    ByteSet set; // set: the bytes it accepts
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

// Any string at all: every byte, repeated any number of times.
Expr any_string();

// The number of nodes of the tree.
std::size_t size_of(const Expr &expr);

// The most bytes a match of the tree can span, or nothing when there is no
// bound (a repetition of something that takes bytes). A back-reference
// spans at most what its group does.
std::optional<std::size_t> longest_match(const Expr &expr);

// The sequence of the parts, flattened, with "empty" parts left out, anchors
// next to a byte folded into it (see absorb_anchors in expr.cpp) and "fail"
// when any part or such an anchor can never match.
Expr make_concat(std::vector<Expr> parts);

// The alternatives, flattened, with "fail" ones left out, the one-byte ones
// gathered into one set and an "empty" one kept once, last.
Expr make_alt(std::vector<Expr> parts);

// `kid` repeated: no copy allowed with `zero_ok`, more than one with `many`.
// Repeating a repetition merges the two, repeating an assertion or nothing
// changes nothing.
Expr make_repeat(Expr kid, bool zero_ok, bool many);

// The tree as text, for tests and for reading a failure: a byte as itself
// (or \xHH), a set as [a-z] (or [^...] when it holds most bytes), anchors as
// written in a pattern, and cat(...), alt(...), star(...), plus(...),
// opt(...), group1(...), \1, empty and fail for the rest.
std::string describe(const Expr &expr);

} // namespace sifta::match
