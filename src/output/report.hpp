// The packet report's text: one header line per shown packet, then its
// payload as rows of text or of hex and text. These functions fill the
// caller's buffers; the text printer writes them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decode.hpp"

// Longest header line, from its leading newline to its trailing one: the
// tag ("\nT "), two bracketed IPv6 addresses of at most 45 characters each
// with a port of up to 5 digits (" -> " between them), six flags in
// brackets, the VLAN note (" vlan " and up to max_vlan_tags identifiers of
// up to 5 digits, dots between them), the fragment note (" +", a 32-bit
// identification, "@", a 32-bit offset, ":", a signed 32-bit length) and the
// newline.
inline constexpr std::size_t longest_header_line =
    3 + 2 * (1 + 45 + 1 + 1 + 5) + 4 + (2 + 6 + 1) +
    (6 + PacketView::max_vlan_tags * 5 + (PacketView::max_vlan_tags - 1)) +
    (2 + 10 + 1 + 10 + 1 + 11) + 1;
inline constexpr std::size_t header_line_capacity = 256;
static_assert(header_line_capacity >= longest_header_line);
// A payload row is 72 characters and a newline.
inline constexpr std::size_t row_length = 73;
inline constexpr std::int32_t text_row_width = 70;
inline constexpr std::int32_t hex_row_width = 16;

// Renders the header line (leading newline included, trailing newline
// included) into out, which holds header_line_capacity bytes; returns its
// length.
std::size_t format_header_line(const PacketView &view, char *out) noexcept;

// Render one payload row of up to the row width from bytes[0..count) into
// out (row_length bytes); return row_length.
std::size_t format_text_row(const std::uint8_t *bytes, std::int32_t count, char *out) noexcept;
std::size_t format_hex_row(const std::uint8_t *bytes, std::int32_t count, char *out) noexcept;
