#include "tls/secret.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace tls {

void cleanse(std::span<std::uint8_t> bytes) noexcept
{
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

Secret::Secret(std::span<const std::uint8_t> bytes) noexcept
{
    assign(bytes);
}

Secret::Secret(const Secret &other) noexcept
{
    assign(other.view());
}

Secret &Secret::operator=(const Secret &other) noexcept
{
    if (this != &other) {
        assign(other.view());
    }
    return *this;
}

Secret::~Secret()
{
    clear();
}

void Secret::assign(std::span<const std::uint8_t> bytes) noexcept
{
    clear();
    size_ = std::min(bytes.size(), capacity);
    if (size_ != 0) {
        std::memcpy(bytes_.data(), bytes.data(), size_);
    }
}

void Secret::clear() noexcept
{
    cleanse(bytes_);
    size_ = 0;
}

void Secret::resize(std::size_t size) noexcept
{
    size_ = std::min(size, capacity);
}

bool Secret::operator==(const Secret &other) const noexcept
{
    return size_ == other.size_ && CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), size_) == 0;
}

} // namespace tls
