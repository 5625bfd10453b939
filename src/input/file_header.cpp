#include "input/file_header.hpp"

namespace {

// Classic pcap: a 4-byte magic number in the writer's byte order, for
// microsecond or nanosecond time stamps (and the variant with extra record
// fields, which has microseconds).
constexpr std::uint32_t magic_microseconds = 0xa1b2c3d4;
constexpr std::uint32_t magic_nanoseconds = 0xa1b23c4d;
constexpr std::uint32_t magic_modified = 0xa1b2cd34;

// pcapng: blocks of type, total length, body, total length again. The
// section header (type 0x0A0D0D0A, the same in both byte orders) holds the
// byte-order magic at 8 and its options from 24; an interface description
// (type 1) holds its options from 16. Options are code, length and value,
// padded to four bytes; code 0 ends them, code 9 is if_tsresol.
constexpr std::uint32_t section_header_type = 0x0a0d0d0a;
constexpr std::uint32_t byte_order_magic = 0x1a2b3c4d;
constexpr std::uint32_t interface_description_type = 1;
constexpr std::size_t section_options_at = 24;
constexpr std::size_t interface_options_at = 16;
constexpr std::uint16_t option_end = 0;
constexpr std::uint16_t option_time_resolution = 9;
constexpr std::uint8_t default_digits = 6;
constexpr std::uint8_t most_digits = 9;

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at, bool big) noexcept
{
    const std::uint32_t b0 = bytes[at], b1 = bytes[at + 1], b2 = bytes[at + 2], b3 = bytes[at + 3];
    return big ? b0 << 24 | b1 << 16 | b2 << 8 | b3 : b3 << 24 | b2 << 16 | b1 << 8 | b0;
}

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at, bool big) noexcept
{
    const unsigned b0 = bytes[at], b1 = bytes[at + 1];
    return static_cast<std::uint16_t>(big ? b0 << 8 | b1 : b1 << 8 | b0);
}

// if_tsresol: with the high bit clear a power of ten, else a power of two;
// the digits a decimal fraction needs to keep that much.
std::uint8_t digits_of_resolution(std::uint8_t resolution) noexcept
{
    unsigned digits = resolution & 0x7f;
    if ((resolution & 0x80) != 0) {
        // 2^-n needs about n * log10(2) decimal digits, rounded up.
        digits = (digits * 30103 + 99999) / 100000;
    }
    return static_cast<std::uint8_t>(digits < most_digits ? digits : most_digits);
}

// The time resolution among the options in [at, end) of a block, or the
// default when they name none.
std::optional<std::uint8_t> resolution_option(std::span<const std::uint8_t> head, std::size_t at,
                                              std::size_t end, bool big) noexcept
{
    while (at + 4 <= end) {
        const std::uint16_t code = read_u16(head, at, big);
        const std::size_t length = read_u16(head, at + 2, big);
        if (code == option_end) {
            break;
        }
        if (length > end - at - 4) {
            return std::nullopt;
        }
        if (code == option_time_resolution && length >= 1) {
            return digits_of_resolution(head[at + 4]);
        }
        at += 4 + (length + 3) / 4 * 4;
    }
    return default_digits;
}

std::optional<std::uint8_t> pcapng_digits(std::span<const std::uint8_t> head) noexcept
{
    if (head.size() < section_options_at) {
        return std::nullopt;
    }
    bool big = true;
    if (read_u32(head, 8, true) != byte_order_magic) {
        big = false;
        if (read_u32(head, 8, false) != byte_order_magic) {
            return std::nullopt;
        }
    }
    // The blocks after the section header, up to the first interface.
    std::size_t at = 0;
    for (;;) {
        if (head.size() - at < 12) {
            return std::nullopt;
        }
        const std::uint32_t type = read_u32(head, at, big);
        const std::uint32_t length = read_u32(head, at + 4, big);
        if (length < 12 || length > head.size() - at) {
            return std::nullopt;
        }
        if (type == interface_description_type) {
            if (length < interface_options_at + 4) {
                return std::nullopt;
            }
            return resolution_option(head, at + interface_options_at, at + length - 4, big);
        }
        if (type == section_header_type && at != 0) {
            // A second section before any interface: nothing to go by.
            return std::nullopt;
        }
        at += length;
    }
}

} // namespace

bool is_classic_pcap(std::span<const std::uint8_t> head) noexcept
{
    if (head.size() < 4) {
        return false;
    }
    for (const bool big : {true, false}) {
        const std::uint32_t magic = read_u32(head, 0, big);
        if (magic == magic_microseconds || magic == magic_modified || magic == magic_nanoseconds) {
            return true;
        }
    }
    return false;
}

std::optional<std::uint8_t> time_fraction_digits_of(std::span<const std::uint8_t> head) noexcept
{
    if (head.size() < 4) {
        return std::nullopt;
    }
    if (read_u32(head, 0, true) == section_header_type) {
        return pcapng_digits(head);
    }
    for (const bool big : {true, false}) {
        const std::uint32_t magic = read_u32(head, 0, big);
        if (magic == magic_microseconds || magic == magic_modified) {
            return 6;
        }
        if (magic == magic_nanoseconds) {
            return 9;
        }
    }
    return std::nullopt;
}
