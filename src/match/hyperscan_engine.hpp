// The lowered tree in Hyperscan's syntax, and the compiled database with
// its scratch space. The expression has no "." and no case-insensitive
// mode: it is made of hex escapes, explicit classes, groups, alternation,
// the three repetition operators and the anchors ^ $ \A \z \b \B, and is
// compiled with HS_FLAG_MULTILINE and HS_FLAG_SINGLEMATCH.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <hs.h>

#include "match/expr.hpp"

namespace sifta::match {

// Hyperscan's text for a lowered tree (one with no groups, back-references,
// \< or \>). A "fail" or "empty" tree has none; the caller decides those.
std::string hyperscan_expression(const Expr &expr);

struct HyperscanOptions {
    bool allow_empty = false; // HS_FLAG_ALLOWEMPTY: the tree may match the empty string
    bool prefilter = false;   // HS_FLAG_PREFILTER: may match more, never less
};

struct DatabaseDeleter {
    void operator()(hs_database_t *database) const noexcept { hs_free_database(database); }
};
struct ScratchDeleter {
    void operator()(hs_scratch_t *scratch) const noexcept { hs_free_scratch(scratch); }
};

class HyperscanEngine {
public:
    // Nothing when Hyperscan refuses the expression or has no room for it.
    static std::optional<HyperscanEngine> compile(const std::string &expression,
                                                  HyperscanOptions options);

    enum class Scan {
        found,     // the expression matches somewhere in the payload
        not_found, // it matches nowhere
        failed,    // Hyperscan could not tell
    };
    // Inline: it runs once per payload, and is no more than the call to
    // hs_scan.
    Scan scan(std::span<const std::uint8_t> payload) const noexcept
    {
        const hs_error_t result =
            hs_scan(database_.get(), reinterpret_cast<const char *>(payload.data()),
                    static_cast<unsigned int>(payload.size()), 0, scratch_.get(),
                    stop_at_first_match, nullptr);
        if (result == HS_SCAN_TERMINATED) {
            return Scan::found;
        }
        return result == HS_SUCCESS ? Scan::not_found : Scan::failed;
    }

private:
    static int stop_at_first_match(unsigned int, unsigned long long, unsigned long long,
                                   unsigned int, void *) noexcept
    {
        return 1;
    }

    // The scratch goes before the database it was made for.
    std::unique_ptr<hs_database_t, DatabaseDeleter> database_;
    std::unique_ptr<hs_scratch_t, ScratchDeleter> scratch_;
};

} // namespace sifta::match
