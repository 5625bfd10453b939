// Writing JSON text (RFC 8259) into a caller's string: strings, numbers,
// and bytes as {"text": ...} when they are valid UTF-8 or {"base64": ...}
// when they are not. Only the JSON printer uses these; nothing here writes
// to a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at
// bytes[at], or 0 when none does: a stray continuation byte, an overlong
// form, a surrogate (U+D800 to U+DFFF), a code point past U+10FFFF, or a
// sequence cut off by the end of the bytes.
std::size_t utf8_sequence_length(std::span<const std::uint8_t> bytes, std::size_t at) noexcept;

// True when every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// Appends a JSON string: the quotes, the text with '"', '\' and every
// control character escaped, U+2028 and U+2029 escaped too (a JavaScript
// reader would take them for line ends), every other well-formed UTF-8
// sequence as it stands, and U+FFFD for each byte that belongs to none.
void append_json_string(std::string &out, std::span<const std::uint8_t> bytes);
void append_json_string(std::string &out, std::string_view text);

// Appends the base64 text (RFC 4648, section 4, with padding) of `bytes`.
void append_base64(std::string &out, std::span<const std::uint8_t> bytes);

// Appends {"text":"..."} for valid UTF-8, else {"base64":"..."}: the bytes
// can always be had back exactly.
void append_json_bytes(std::string &out, std::span<const std::uint8_t> bytes);

// Appends a number in decimal.
void append_json_number(std::string &out, std::uint64_t value);
void append_json_number(std::string &out, std::int64_t value);
