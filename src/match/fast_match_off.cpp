// The build without the fast path: every payload goes to re_search.
#include "match/fast_match.hpp"

class FastMatcher {};

void FastMatcherDeleter::operator()(FastMatcher *matcher) const noexcept
{
    delete matcher;
}

FastMatcherPtr make_fast_matcher(std::string_view, bool, const LibraryAnswers &,
                                 const sifta::match::GnuSyntax &)
{
    return nullptr;
}

FastVerdict fast_match(const FastMatcher &, const std::uint8_t *, std::int32_t) noexcept
{
    return FastVerdict::confirm;
}

const char *fast_match_library_version() noexcept
{
    return nullptr;
}
