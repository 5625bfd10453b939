#include "output/report.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// TCP flag letters in print order (RFC 793 flags byte, offset 13).
struct FlagLetter {
    std::uint8_t bit;
    char letter;
};
constexpr std::array<FlagLetter, 6> tcp_flag_letters = {{
    {0x10, 'A'},
    {0x02, 'S'},
    {0x04, 'R'},
    {0x01, 'F'},
    {0x20, 'U'},
    {0x08, 'P'},
}};

constexpr char hex_digits[] = "0123456789abcdef";

// The two lower-case hex digits of every byte value, looked up as a pair.
constexpr std::array<std::array<char, 2>, 256> hex_pairs = [] {
    std::array<std::array<char, 2>, 256> table{};
    for (std::size_t value = 0; value < 256; ++value) {
        table[value] = {hex_digits[value >> 4], hex_digits[value & 0x0f]};
    }
    return table;
}();
// The same as three characters of a little-endian 32-bit number: the two
// digits and the blank after them, the fourth byte zero so that two of
// them combine by shifting.
constexpr std::array<std::uint32_t, 256> hex_triples = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::size_t value = 0; value < 256; ++value) {
        table[value] =
            static_cast<std::uint32_t>(static_cast<unsigned char>(hex_digits[value >> 4])) |
            static_cast<std::uint32_t>(static_cast<unsigned char>(hex_digits[value & 0x0f])) << 8 |
            std::uint32_t{' '} << 16;
    }
    return table;
}();
static_assert(hex_triples[0xa5] == ('a' | '5' << 8 | ' ' << 16));
static_assert(hex_pairs[0x00][0] == '0' && hex_pairs[0x00][1] == '0');
static_assert(hex_pairs[0x7f][0] == '7' && hex_pairs[0x7f][1] == 'f');
static_assert(hex_pairs[0xa0][0] == 'a' && hex_pairs[0xa0][1] == '0');

constexpr bool is_printable(std::uint8_t byte) noexcept
{
    return byte >= 0x20 && byte <= 0x7e;
}

// The decimal text of every byte value, as "%u" writes it: up to three
// digits and their count.
struct ByteDecimal {
    char digits[3];
    std::uint8_t length;
};
constexpr std::array<ByteDecimal, 256> byte_decimals = [] {
    std::array<ByteDecimal, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        ByteDecimal &entry = table[value];
        if (value >= 100) {
            entry = {{static_cast<char>('0' + value / 100),
                      static_cast<char>('0' + value / 10 % 10),
                      static_cast<char>('0' + value % 10)},
                     3};
        } else if (value >= 10) {
            entry = {{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10), 0},
                     2};
        } else {
            entry = {{static_cast<char>('0' + value), 0, 0}, 1};
        }
    }
    return table;
}();
static_assert(byte_decimals[0].length == 1 && byte_decimals[0].digits[0] == '0');
static_assert(byte_decimals[9].length == 1 && byte_decimals[10].length == 2);
static_assert(byte_decimals[99].length == 2 && byte_decimals[100].length == 3);
static_assert(byte_decimals[255].digits[0] == '2' && byte_decimals[255].digits[2] == '5');

// Appends the dotted quad of an IPv4 address, as inet_ntoa writes it (the
// four bytes in network order, each in decimal without leading zeros), or
// an IPv6 address in the form of RFC 5952 (as inet_ntop writes it) inside
// brackets, as in a URL: a port can follow, and a line splits the same way
// with and without one.
char *put_address(char *out, const IpAddress &address) noexcept
{
    if (address.version == IpVersion::v6) {
        char text[INET6_ADDRSTRLEN];
        in6_addr ipv6;
        std::memcpy(ipv6.s6_addr, address.bytes.data(), sizeof ipv6.s6_addr);
        if (inet_ntop(AF_INET6, &ipv6, text, sizeof text) == nullptr) {
            text[0] = '\0';
        }
        *out++ = '[';
        const std::size_t length = std::strlen(text);
        std::memcpy(out, text, length);
        out += length;
        *out++ = ']';
        return out;
    }
    for (std::size_t at = 0; at < 4; ++at) {
        const ByteDecimal &decimal = byte_decimals[address.bytes[at]];
        // Three bytes are always copied; the length says how many count.
        std::memcpy(out, decimal.digits, 3);
        out += decimal.length;
        *out++ = '.';
    }
    return out - 1;
}

char *put_text(char *out, const char *text) noexcept
{
    std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

char *put_unsigned(char *out, unsigned value) noexcept
{
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

char *put_signed(char *out, std::int32_t value) noexcept
{
    if (value < 0) {
        *out++ = '-';
        // Negate in unsigned arithmetic so that the lowest value is fine.
        return put_unsigned(out, 0u - static_cast<std::uint32_t>(value));
    }
    return put_unsigned(out, static_cast<unsigned>(value));
}

} // namespace

std::size_t format_header_line(const PacketView &view, char *out) noexcept
{
    char *at = out;
    at =
        put_text(at, view.protocol == protocol_tcp                                        ? "\nT "
                     : view.protocol == protocol_icmp || view.protocol == protocol_icmpv6 ? "\nI "
                                                                                          : "\nU ");
    at = put_address(at, view.source);
    if (view.has_ports) {
        *at++ = ':';
        at = put_unsigned(at, view.source_port);
        at = put_text(at, " -> ");
        at = put_address(at, view.destination);
        *at++ = ':';
        at = put_unsigned(at, view.destination_port);
        if (view.has_tcp_flags) {
            at = put_text(at, " [");
            for (const FlagLetter &flag : tcp_flag_letters) {
                if ((view.tcp_flags & flag.bit) != 0) {
                    *at++ = flag.letter;
                }
            }
            *at++ = ']';
        }
    } else {
        at = put_text(at, " -> ");
        at = put_address(at, view.destination);
        if (view.has_icmp_kind) {
            *at++ = ' ';
            at = put_unsigned(at, view.icmp_type);
            *at++ = ':';
            at = put_unsigned(at, view.icmp_code);
        }
    }
    // The VLAN tags, outer first: the same addresses on two VLANs are two
    // conversations.
    for (std::uint8_t tag = 0; tag < view.vlan_tag_count && tag < view.vlan_ids.size(); ++tag) {
        at = put_text(at, tag == 0 ? " vlan " : ".");
        at = put_unsigned(at, view.vlan_ids[tag]);
    }
    if (view.fragmented) {
        *at++ = ' ';
        if (view.fragment_offset != 0) {
            *at++ = '+';
        }
        at = put_unsigned(at, view.fragment_identification);
        *at++ = '@';
        at = put_unsigned(at, view.fragment_offset);
        *at++ = ':';
        at = put_signed(at, view.payload_length);
    }
    *at++ = '\n';
    return static_cast<std::size_t>(at - out);
}

namespace {

// The text column of one byte: itself when printable, else ".".
constexpr char text_column(std::uint8_t byte) noexcept
{
    return is_printable(byte) ? static_cast<char>(byte) : '.';
}

#if defined(__SSE2__)
// Sixteen text columns at once: a byte is printable when byte - 0x20, taken
// unsigned, is below 0x5f; adding 0x60 instead moves that range to the
// bottom of the signed range, where one signed comparison finds it.
void text_columns_16(const std::uint8_t *bytes, char *out) noexcept
{
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    const __m128i printable = _mm_cmplt_epi8(_mm_add_epi8(in, _mm_set1_epi8(0x60)),
                                             _mm_set1_epi8(static_cast<char>(0xdf)));
    const __m128i shown =
        _mm_or_si128(_mm_and_si128(printable, in), _mm_andnot_si128(printable, _mm_set1_epi8('.')));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), shown);
}
#else
void text_columns_16(const std::uint8_t *bytes, char *out) noexcept
{
    for (std::size_t column = 0; column < 16; ++column) {
        out[column] = text_column(bytes[column]);
    }
}
#endif

// The 70 text columns of a full row: four blocks of 16 and one that
// overlaps the fourth, so that no byte past the 70th is read.
void text_columns_70(const std::uint8_t *bytes, char *out) noexcept
{
    static_assert(text_row_width == 70);
    text_columns_16(bytes, out);
    text_columns_16(bytes + 16, out + 16);
    text_columns_16(bytes + 32, out + 32);
    text_columns_16(bytes + 48, out + 48);
    text_columns_16(bytes + 54, out + 54);
}

} // namespace

std::size_t format_text_row(const std::uint8_t *bytes, std::int32_t count, char *out) noexcept
{
    out[0] = ' ';
    out[1] = ' ';
    char *columns = out + 2;
    if (count >= text_row_width) {
        text_columns_70(bytes, columns);
    } else {
        // A short row: its bytes, then blanks (which show as themselves).
        std::uint8_t padded[text_row_width];
        std::memcpy(padded, bytes, static_cast<std::size_t>(count > 0 ? count : 0));
        std::memset(padded + (count > 0 ? count : 0), ' ',
                    static_cast<std::size_t>(text_row_width - (count > 0 ? count : 0)));
        text_columns_70(padded, columns);
    }
    out[2 + text_row_width] = '\n';
    return row_length;
}

namespace {

#if defined(__SSE2__)
// The 54 hex columns of a full row ("hh " sixteen times, three more blanks
// after the 8th and the 16th) with SSSE3's byte shuffle: the digits of all
// sixteen bytes come from one table lookup per nibble, and each half-row of
// 27 columns is two shuffled stores. The second store of each half runs 5
// bytes past it, into columns that the next store or the text columns
// write again; the last one ends at out + 61, inside the row.
__attribute__((target("ssse3"))) void hex_columns_ssse3(const std::uint8_t *bytes,
                                                        char *out) noexcept
{
    const __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hex_digits));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(in, nibble));
    // An index of -1 (high bit set) gives a zero byte, which the blanks fill.
    const __m128i first = _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
    const __m128i first_blanks =
        _mm_setr_epi8(0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0, 0, ' ', 0);
    const __m128i second =
        _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i second_blanks =
        _mm_setr_epi8(0, ' ', 0, 0, ' ', 0, 0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ');
    const __m128i halves[2] = {_mm_unpacklo_epi8(high, low), _mm_unpackhi_epi8(high, low)};
    for (std::size_t half = 0; half < 2; ++half) {
        char *group = out + half * 27;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(group),
                         _mm_or_si128(_mm_shuffle_epi8(halves[half], first), first_blanks));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(group + 16),
                         _mm_or_si128(_mm_shuffle_epi8(halves[half], second), second_blanks));
    }
}

const bool has_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

} // namespace

std::size_t format_hex_row(const std::uint8_t *bytes, std::int32_t count, char *out) noexcept
{
    // Two blanks, 16 hex columns with three blanks after the 8th and the
    // 16th, then 16 text columns.
    constexpr std::size_t text_at = 2 + 16 * 3 + 2 * 3;
    char *at = out;
    *at++ = ' ';
    *at++ = ' ';
    if (count >= hex_row_width) {
#if defined(__SSE2__)
        if (has_ssse3) {
            hex_columns_ssse3(bytes, at);
            at += text_at - 2;
            text_columns_16(bytes, at);
            out[row_length - 1] = '\n';
            return row_length;
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            // A full row: two columns ("hh hh ") at a time as one 8-byte
            // store, each store's last two bytes overwritten by the next
            // one or by the blanks after the 8th and the 16th column.
            for (std::size_t half = 0; half < 2; ++half) {
                char *group = at + half * 27;
                for (std::size_t pair = 0; pair < 4; ++pair) {
                    const std::size_t column = half * 8 + pair * 2;
                    const std::uint64_t two = hex_triples[bytes[column]] |
                                              std::uint64_t{hex_triples[bytes[column + 1]]} << 24;
                    std::memcpy(group + pair * 6, &two, sizeof two);
                }
                std::memcpy(group + 24, "   ", 3);
            }
        } else {
            std::memset(at, ' ', text_at - 2);
            for (std::size_t column = 0; column < 16; ++column) {
                const std::size_t place = column * 3 + (column >= 8 ? 3 : 0);
                std::memcpy(at + place, hex_pairs[bytes[column]].data(), 2);
            }
        }
        at += text_at - 2;
        text_columns_16(bytes, at);
        out[row_length - 1] = '\n';
        return row_length;
    }
    for (std::int32_t column = 0; column < hex_row_width; ++column) {
        if (column < count) {
            const std::uint8_t byte = bytes[column];
            std::memcpy(at, hex_pairs[byte].data(), 2);
            out[text_at + static_cast<std::size_t>(column)] = text_column(byte);
        } else {
            at[0] = ' ';
            at[1] = ' ';
            out[text_at + static_cast<std::size_t>(column)] = ' ';
        }
        at[2] = ' ';
        at += 3;
        if (column == 7 || column == 15) {
            at[0] = ' ';
            at[1] = ' ';
            at[2] = ' ';
            at += 3;
        }
    }
    out[row_length - 1] = '\n';
    return row_length;
}
