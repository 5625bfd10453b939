// Secret bytes of TLS: a key log's secrets and what is derived from them.
// The bytes are cleared (OPENSSL_cleanse, which the compiler cannot leave
// out) whenever a value is dropped or overwritten, and no function here
// formats them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tls {

// Up to 64 bytes: a master secret (48), a traffic secret (32 or 48), a key
// (up to 32), an IV, a MAC key (up to 48).
class Secret {
public:
    static constexpr std::size_t capacity = 64;

    Secret() noexcept = default;
    explicit Secret(std::span<const std::uint8_t> bytes) noexcept;
    Secret(const Secret &other) noexcept;
    Secret &operator=(const Secret &other) noexcept;
    ~Secret();

    // Keeps at most `capacity` bytes.
    void assign(std::span<const std::uint8_t> bytes) noexcept;
    void clear() noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t *data() const noexcept { return bytes_.data(); }
    std::uint8_t *data() noexcept { return bytes_.data(); }
    std::span<const std::uint8_t> view() const noexcept { return {bytes_.data(), size_}; }
    // Sets the size (at most `capacity`) for a caller that writes the bytes.
    void resize(std::size_t size) noexcept;

    bool operator==(const Secret &other) const noexcept;

private:
    std::array<std::uint8_t, capacity> bytes_ = {};
    std::size_t size_ = 0;
};

// Clears bytes that held secrets.
void cleanse(std::span<std::uint8_t> bytes) noexcept;

} // namespace tls
