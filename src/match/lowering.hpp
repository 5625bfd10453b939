// Lowering the parsed tree into what the scan and Hyperscan are given:
// every set becomes the payload bytes it accepts under the -i table, groups
// go, back-references become a copy of their group's sub-pattern, \< and \>
// become \b, and with `drop_anchors` every anchor goes. The result is
// either exact (it matches where the library matches) or a superset of the
// library's matches; the predicates below are the other inputs of the
// decision between the scan, Hyperscan and re_search alone.
#pragma once

#include "match/byte_set.hpp"
#include "match/expr.hpp"
#include "match/gnu_parser.hpp"

namespace sifta::match {

struct Lowered {
    Expr tree;
    bool exact = true; // false: the tree matches a superset of what the library matches
};

Lowered lower(const ParsedPattern &parsed, bool ignore_case, bool drop_anchors);

// The payload bytes that the library's set accepts: b matches when the
// -i table's b is in the set.
ByteSet accepted_bytes(const ByteSet &library_set, bool ignore_case);

// Can match the empty string with no assertion to satisfy: then every
// payload matches at offset 0.
bool matches_empty_anywhere(const Expr &expr);

// Can match the empty string somewhere, its assertions permitting.
bool may_match_empty(const Expr &expr);

} // namespace sifta::match
