#include "match/hyperscan_engine.hpp"

namespace sifta::match {

namespace {

// Every byte is written in hex, so none can act as an operator and a zero byte cannot cut the C
// string short. 0x2f gives 2 and 15, hence "\x2f". The value must be below 256 to stay inside the
// digits.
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
        emit_byte(out, set.next_member(0));
        return;
    }
    out += '[';
    unsigned byte = set.next_member(0);
    while (byte < 256) {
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
        byte = set.next_member(last + 1);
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
            // "|" binds loosest, so a or b followed by c must be "(?:a|b)c"; without the group it
            // would read as a, or bc. Other kids can be joined as they are.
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
        // An operator applies to the one item before it, and a set is always one item. The group
        // also keeps nested repetitions apart: "(?:a+)?" is not "a+?", which would be a lazy "+".
        if (expr.kids[0].kind == Expr::Kind::set) {
            emit(out, expr.kids[0]);
        } else {
            out += "(?:";
            emit(out, expr.kids[0]);
            out += ')';
        }
        // `many` matters only when zero copies are allowed; otherwise the result is "+" either
        // way.
        out += expr.zero_ok ? (expr.many ? "*" : "?") : "+";
        break;
    default:
        break;
    }
}

} // namespace

std::string hyperscan_expression(const Expr &expr)
{
    std::string out;
    emit(out, expr);
    return out;
}

std::optional<HyperscanEngine> HyperscanEngine::compile(const std::string &expression,
                                                        HyperscanOptions options)
{
    const unsigned flags = HS_FLAG_MULTILINE | HS_FLAG_SINGLEMATCH |
                           (options.allow_empty ? HS_FLAG_ALLOWEMPTY : 0u) |
                           (options.prefilter ? HS_FLAG_PREFILTER : 0u);
    hs_database_t *database = nullptr;
    hs_compile_error_t *error = nullptr;
    if (hs_compile(expression.c_str(), flags, HS_MODE_BLOCK, nullptr, &database, &error) !=
        HS_SUCCESS) {
        // The error object belongs to the caller and has to be freed even though its message is
        // not used.
        hs_free_compile_error(error);
        return std::nullopt;
    }
    HyperscanEngine engine;
    // Owned before the scratch is allocated, so the early return below frees the database too.
    engine.database_.reset(database);
    // Must start as null: hs_alloc_scratch takes any other value for an existing scratch to be
    // resized.
    hs_scratch_t *scratch = nullptr;
    if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
        return std::nullopt;
    }
    // A scratch serves one scan at a time, so one engine must not scan in two threads at once.
    engine.scratch_.reset(scratch);
    return engine;
}

} // namespace sifta::match
