// Content codings applied for tests: gzip, deflate in its zlib form and
// raw, and brotli, through the libraries' own encoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_encode {

std::string gzip(std::string_view data);
std::string zlib(std::string_view data);
std::string raw_deflate(std::string_view data);
std::string brotli(std::string_view data);

// Applies the codings named in a Content-Encoding list ("gzip, br") in order.
std::string apply(std::string_view data, std::string_view codings);

} // namespace test_encode
