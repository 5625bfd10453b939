/*
 * Builds and inspects the pattern tree from the bottom up. Finished subtrees are passed by value
 * to make_concat, make_alt or make_repeat, which move them into a new node or return something
 * simpler. Each constructor looks just one level down to flatten, so it relies on its kids having
 * been built the same way. longest_match, size_of and describe walk a finished tree recursively
 * and leave it unchanged. No state outlives a call: the group widths that longest_match gathers
 * live on its own stack.
 */
#include "match/expr.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace sifta::match {

namespace {

// Joins neighbours in a sequence: a ^ right after a byte needs that byte to
// be a newline, and so does a $ right before one; \` after a byte and \'
// before one never hold. Hyperscan refuses such embedded anchors, and the
// rewritten form means the same.
void absorb_anchors(std::vector<Expr> &items, bool &never)
{
    // Items move from `items` to `out`, so when a run of anchors starts, out.back() is the item
    // before the run and items[end] the one after it. For a, ^, b the set {a} cut down to newline
    // is empty, so the sequence never matches; for newline, ^, b the set stays as it is and the ^
    // disappears.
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
        // An index, because keeping an anchor below pushes onto `out`, which may reallocate it and
        // makes back() a different item. With `out` empty the subtraction wraps around, so it may
        // be used only when byte_before holds.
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
                // Narrowed in place while still in `items`: the next round of the outer loop moves
                // it to `out`, where a following run of anchors finds the narrowed set as its byte
                // before.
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
        // A set node without bytes must not stay in the tree; `never` makes make_concat return
        // "fail" in its place.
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

// A byte as it is when it reads plainly inside describe's output, else \xHH.
void describe_byte(std::string &out, unsigned byte)
{
    // These bytes have a meaning in the output or could be mistaken for syntax, so they are
    // written in hex: "-" is 0x2d and comes out as \x2d.
    constexpr std::string_view awkward = "()[]\\^$-'` ";
    if (byte > 0x20 && byte < 0x7f &&
        awkward.find(static_cast<char>(byte)) == std::string_view::npos) {
        out += static_cast<char>(byte);
        return;
    }
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// One byte is written bare, without brackets. Otherwise runs of neighbouring bytes are shortened:
// a and b give [ab], a to c give [a-c]. A full set has nothing left to list after the complement
// and reads [^], an empty one reads [].
void describe_set(std::string &out, const ByteSet &set)
{
    if (set.count() == 1) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            if (set.has(byte)) {
                describe_byte(out, byte);
            }
        }
        return;
    }
    // A set of most bytes reads better as the bytes it leaves out.
    const bool negated = set.count() > 128;
    const ByteSet shown = negated ? set.complement() : set;
    out += negated ? "[^" : "[";
    unsigned byte = 0;
    while (byte < 256) {
        if (!shown.has(byte)) {
            ++byte;
            continue;
        }
        // `last` stops at 255 at the latest, so has() is never asked about byte 256, which would
        // index past its words.
        unsigned last = byte;
        while (last + 1 < 256 && shown.has(last + 1)) {
            ++last;
        }
        describe_byte(out, byte);
        if (last > byte) {
            if (last > byte + 1) {
                out += '-';
            }
            describe_byte(out, last);
        }
        byte = last + 1;
    }
    out += ']';
}

// Indexed by the value of Anchor, so the order must follow that enum; the assertion below compares
// just the number of entries.
constexpr std::array<const char *, 8> anchor_text = {"^",   "$",   "\\`", "\\'",
                                                     "\\b", "\\B", "\\<", "\\>"};
static_assert(static_cast<std::size_t>(Anchor::word_end) + 1 == anchor_text.size());

void describe_into(std::string &out, const Expr &expr)
{
    // Writes name(kid kid ...), going back into describe_into for each kid, so the text nests as
    // the tree does.
    auto kids = [&](const char *name) {
        out += name;
        out += '(';
        for (std::size_t i = 0; i < expr.kids.size(); ++i) {
            if (i != 0) {
                out += ' ';
            }
            describe_into(out, expr.kids[i]);
        }
        out += ')';
    };
    switch (expr.kind) {
    case Expr::Kind::fail:
        out += "fail";
        break;
    case Expr::Kind::empty:
        out += "empty";
        break;
    case Expr::Kind::set:
        describe_set(out, expr.set);
        break;
    case Expr::Kind::anchor:
        out += anchor_text[static_cast<std::size_t>(expr.anchor)];
        break;
    case Expr::Kind::concat:
        kids("cat");
        break;
    case Expr::Kind::alt:
        kids("alt");
        break;
    case Expr::Kind::repeat:
        // make_repeat returns the kid itself when neither flag is set, so "once" shows up only for
        // a repeat node built another way.
        kids(expr.zero_ok ? (expr.many ? "star" : "opt") : (expr.many ? "plus" : "once"));
        break;
    case Expr::Kind::group:
        kids(("group" + std::to_string(expr.number)).c_str());
        break;
    case Expr::Kind::backref:
        out += '\\';
        out += std::to_string(expr.number);
        break;
    }
}

} // namespace

// Built by hand in the shape make_repeat would give it; describe shows it as star([^]).
Expr any_string()
{
    Expr repeat = Expr::of_kind(Expr::Kind::repeat);
    repeat.zero_ok = true;
    repeat.many = true;
    repeat.kids.push_back(Expr::of_set(ByteSet::every()));
    return repeat;
}

// Counts the node itself plus its kids' subtrees: cat(a b) has size 3, and a set counts as one
// however many bytes it holds.
std::size_t size_of(const Expr &expr)
{
    std::size_t size = 1;
    for (const Expr &kid : expr.kids) {
        size += size_of(kid);
    }
    return size;
}

namespace {

// The widths of the groups met so far, by number; a back-reference can only
// follow its group.
using GroupWidths = std::array<std::optional<std::size_t>, 10>;

// Walks the tree left to right, adding widths in a sequence and taking the widest alternative,
// while `groups` records each group as it is left. For (ab)\1 the group stores 2, the
// back-reference reads that 2 and the sum is 4. The order of the walk matters, since a
// back-reference can only use what was recorded before it. No value means no bound, and it passes
// straight up through the callers.
std::optional<std::size_t> longest_in(const Expr &expr, GroupWidths &groups, bool &known)
{
    switch (expr.kind) {
    case Expr::Kind::fail:
    case Expr::Kind::empty:
    case Expr::Kind::anchor:
        return 0;
    case Expr::Kind::set:
        return 1;
    case Expr::Kind::concat:
    case Expr::Kind::alt: {
        std::size_t total = 0;
        for (const Expr &kid : expr.kids) {
            const std::optional<std::size_t> width = longest_in(kid, groups, known);
            if (!width) {
                return std::nullopt;
            }
            total = expr.kind == Expr::Kind::concat ? total + *width : std::max(total, *width);
        }
        return total;
    }
    case Expr::Kind::repeat: {
        if (expr.kids.empty()) {
            return 0;
        }
        const std::optional<std::size_t> width = longest_in(expr.kids.front(), groups, known);
        // Many copies of something zero bytes wide still span nothing, so a repeated group around
        // an anchor keeps width 0. zero_ok plays no part, because allowing no copy cannot raise
        // the maximum.
        if (!width || (expr.many && *width != 0)) {
            return std::nullopt;
        }
        return width;
    }
    case Expr::Kind::group: {
        const std::optional<std::size_t> width = expr.kids.empty()
                                                     ? std::optional<std::size_t>(0)
                                                     : longest_in(expr.kids.front(), groups, known);
        // The table has places for numbers 0 to 9; a group numbered higher still returns its width
        // but is not recorded.
        if (expr.number >= 0 && static_cast<std::size_t>(expr.number) < groups.size()) {
            groups[static_cast<std::size_t>(expr.number)] = width;
        }
        return width;
    }
    case Expr::Kind::backref:
        if (expr.number >= 0 && static_cast<std::size_t>(expr.number) < groups.size() &&
            groups[static_cast<std::size_t>(expr.number)]) {
            return groups[static_cast<std::size_t>(expr.number)];
        }
        known = false;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::size_t> longest_match(const Expr &expr)
{
    GroupWidths groups;
    bool known = true;
    const std::optional<std::size_t> width = longest_in(expr, groups, known);
    return known ? width : std::nullopt;
}

// Flattens first and folds anchors afterwards, so that an anchor at the edge of one part meets the
// byte at the edge of the next. The result is a concat only when at least two items remain;
// otherwise it is the lone item, "empty" or "fail".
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
        // One level is enough, since a concat built here has no concat among its kids.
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

// As in make_concat, a nested alt is opened one level and a single survivor is returned without a
// wrapper. Taking a, bc, d gives alt([ad] cat(b c)): the d joins the set at the place of the a.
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
            // The index of the item pushed just below. It stays valid while `items` grows, where a
            // reference could dangle.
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

// The flags give the four forms: zero_ok with many is *, many alone +, zero_ok alone ?, and
// neither is exactly one copy.
Expr make_repeat(Expr kid, bool zero_ok, bool many)
{
    switch (kid.kind) {
    case Expr::Kind::fail:
        // No copy at all is still a match when zero is allowed, even if the kid itself can never
        // match.
        return zero_ok ? Expr::of_kind(Expr::Kind::empty) : Expr::of_kind(Expr::Kind::fail);
    case Expr::Kind::empty:
        return kid;
    case Expr::Kind::anchor:
        // An assertion holds or not; repeating it changes nothing.
        return zero_ok ? Expr::of_kind(Expr::Kind::empty) : kid;
    // So ? over + gives zero_ok and many, a star. The kid must have its one child, as those built
    // here do. A repetition inside a group is not merged, because the group node stands between
    // the two.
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

std::string describe(const Expr &expr)
{
    std::string out;
    describe_into(out, expr);
    return out;
}

} // namespace sifta::match
