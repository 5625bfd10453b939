#include "output/json.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace {

// RFC 3629, section 4: the second byte of a sequence has a narrower range
// after E0 (no overlong form), ED (no surrogate), F0 (no overlong form) and
// F4 (nothing past U+10FFFF); every other byte after the first is 80 to BF.
struct LeadByte {
    std::uint8_t length;
    std::uint8_t second_low;
    std::uint8_t second_high;
};

constexpr LeadByte lead_byte(std::uint8_t byte) noexcept
{
    if (byte < 0x80) {
        return {1, 0, 0};
    }
    if (byte < 0xc2) {
        return {0, 0, 0}; // a continuation byte, or an overlong two-byte form
    }
    if (byte < 0xe0) {
        return {2, 0x80, 0xbf};
    }
    if (byte == 0xe0) {
        return {3, 0xa0, 0xbf};
    }
    if (byte == 0xed) {
        return {3, 0x80, 0x9f};
    }
    if (byte < 0xf0) {
        return {3, 0x80, 0xbf};
    }
    if (byte == 0xf0) {
        return {4, 0x90, 0xbf};
    }
    if (byte < 0xf4) {
        return {4, 0x80, 0xbf};
    }
    if (byte == 0xf4) {
        return {4, 0x80, 0x8f};
    }
    return {0, 0, 0};
}

static_assert(lead_byte('a').length == 1);
static_assert(lead_byte(0xc1).length == 0);
static_assert(lead_byte(0xe0).second_low == 0xa0);
static_assert(lead_byte(0xf5).length == 0);

// What a byte below 0x80 becomes inside a JSON string: 0 for itself, a
// letter for a two-character escape, 'u' for \u00XX.
constexpr std::array<char, 128> ascii_escapes = [] {
    std::array<char, 128> table = {};
    for (int byte = 0; byte < 0x20; ++byte) {
        table[static_cast<std::size_t>(byte)] = 'u';
    }
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

static_assert(ascii_escapes[0] == 'u' && ascii_escapes['\n'] == 'n' && ascii_escapes['/'] == 0);
static_assert(ascii_escapes[0x7f] == 0);

constexpr char hex_digits[] = "0123456789abcdef";

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR in UTF-8.
constexpr bool is_line_separator(std::span<const std::uint8_t> bytes, std::size_t at) noexcept
{
    return bytes[at] == 0xe2 && bytes[at + 1] == 0x80 && (bytes[at + 2] & 0xfe) == 0xa8;
}

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two digits of every 12 bits, so that three bytes take two look-ups.
constexpr std::array<std::array<char, 2>, 4096> base64_pairs = [] {
    std::array<std::array<char, 2>, 4096> table = {};
    for (std::size_t bits = 0; bits < table.size(); ++bits) {
        table[bits] = {base64_digits[bits >> 6], base64_digits[bits & 0x3f]};
    }
    return table;
}();

static_assert(base64_pairs[0][0] == 'A' && base64_pairs[4095][1] == '/');

// Bytes at a time that the scan for the end of plain ASCII takes.
constexpr std::size_t word_size = sizeof(std::uint64_t);
constexpr std::uint64_t high_bits = 0x8080808080808080;

// The length of the run of bytes below 0x80 at the start of `bytes`, in
// whole words; the caller goes on byte by byte.
std::size_t ascii_words(std::span<const std::uint8_t> bytes) noexcept
{
    std::size_t at = 0;
    while (bytes.size() - at >= word_size) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, word_size);
        if ((word & high_bits) != 0) {
            break;
        }
        at += word_size;
    }
    return at;
}

} // namespace

std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes, std::size_t at) noexcept
{
    const LeadByte lead = lead_byte(bytes[at]);
    if (lead.length <= 1) {
        return lead.length;
    }
    if (bytes.size() - at < lead.length) {
        return 0;
    }
    const std::uint8_t second = bytes[at + 1];
    if (second < lead.second_low || second > lead.second_high) {
        return 0;
    }
    for (std::size_t next = 2; next < lead.length; ++next) {
        if ((bytes[at + next] & 0xc0) != 0x80) {
            return 0;
        }
    }
    return lead.length;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept
{
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes[at] < 0x80) {
            at += 1 + ascii_words(bytes.subspan(at + 1));
            continue;
        }
        const std::size_t length = utf8_sequence_length(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

void append_json_string(std::string &out, std::span<const std::uint8_t> bytes)
{
    out.push_back('"');
    const char *text = reinterpret_cast<const char *>(bytes.data());
    // Bytes that stand for themselves are appended a run at a time.
    std::size_t run_start = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t byte = bytes[at];
        std::size_t length = 1;
        if (byte < 0x80) {
            const char escape = ascii_escapes[byte];
            if (escape == 0) {
                ++at;
                continue;
            }
            out.append(text + run_start, at - run_start);
            out.push_back('\\');
            out.push_back(escape);
            if (escape == 'u') {
                out.append("00");
                out.push_back(hex_digits[byte >> 4]);
                out.push_back(hex_digits[byte & 0x0f]);
            }
        } else {
            length = utf8_sequence_length(bytes, at);
            if (length == 3 && is_line_separator(bytes, at)) {
                out.append(text + run_start, at - run_start);
                out.append(bytes[at + 2] == 0xa8 ? "\\u2028" : "\\u2029");
            } else if (length == 0) {
                out.append(text + run_start, at - run_start);
                out.append("\xef\xbf\xbd"); // U+FFFD REPLACEMENT CHARACTER
                length = 1;
            } else {
                at += length;
                continue;
            }
        }
        at += length;
        run_start = at;
    }
    out.append(text + run_start, bytes.size() - run_start);
    out.push_back('"');
}

void append_json_string(std::string &out, std::string_view text)
{
    append_json_string(out, std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

void append_base64(std::string &out, std::span<const std::uint8_t> bytes)
{
    const std::size_t whole = bytes.size() / 3 * 3;
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char *digit = out.data() + start;
    for (std::size_t at = 0; at < whole; at += 3) {
        const std::uint32_t group = static_cast<std::uint32_t>(bytes[at]) << 16 |
                                    static_cast<std::uint32_t>(bytes[at + 1]) << 8 | bytes[at + 2];
        std::memcpy(digit, base64_pairs[group >> 12].data(), 2);
        std::memcpy(digit + 2, base64_pairs[group & 0xfff].data(), 2);
        digit += 4;
    }
    const std::size_t rest = bytes.size() - whole;
    if (rest != 0) {
        const std::uint32_t group =
            static_cast<std::uint32_t>(bytes[whole]) << 16 |
            (rest == 2 ? static_cast<std::uint32_t>(bytes[whole + 1]) << 8 : 0);
        *digit++ = base64_digits[group >> 18];
        *digit++ = base64_digits[group >> 12 & 0x3f];
        *digit++ = rest == 2 ? base64_digits[group >> 6 & 0x3f] : '=';
        *digit++ = '=';
    }
}

void append_json_bytes(std::string &out, std::span<const std::uint8_t> bytes)
{
    if (is_valid_utf8(bytes)) {
        out.append("{\"text\":");
        append_json_string(out, bytes);
    } else {
        out.append("{\"base64\":\"");
        append_base64(out, bytes);
        out.push_back('"');
    }
    out.push_back('}');
}

void append_json_number(std::string &out, std::uint64_t value)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end.ptr);
}

void append_json_number(std::string &out, std::int64_t value)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end.ptr);
}
