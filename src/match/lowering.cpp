#include "match/lowering.hpp"

#include <optional>
#include <vector>

#include "base/ascii.hpp"

namespace sifta::match {

namespace {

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
            return expr;
        case Expr::Kind::set:
            return Expr::of_set(accepted_bytes(expr.set, ignore_case_));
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

} // namespace

ByteSet accepted_bytes(const ByteSet &library_set, bool ignore_case)
{
    if (!ignore_case) {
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

Lowered lower(const ParsedPattern &parsed, bool ignore_case, bool drop_anchors)
{
    Lowering lowering(parsed.groups, ignore_case, drop_anchors);
    Lowered result;
    result.tree = lowering.lower(parsed.tree, true);
    result.exact = lowering.exact();
    return result;
}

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

} // namespace sifta::match
