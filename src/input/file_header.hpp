// What the first bytes of a capture file say about its time stamps. libpcap
// hands sifta every time stamp in nanoseconds (so that an -O file keeps any
// input's), which hides how many digits of a second the file itself keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Bytes of the start of a file that are enough to answer: a pcapng section
// header with its options, then the first interface description.
inline constexpr std::size_t file_header_bytes = 4096;

// The digits of a second that the file's time stamps keep: 6 for a classic
// pcap file with microseconds, 9 with nanoseconds; for pcapng, those of the
// first interface's resolution (6 when it gives none). Nothing when the
// bytes are not the start of a capture file or stop before the answer.
std::optional<std::uint8_t> time_fraction_digits_of(std::span<const std::uint8_t> head) noexcept;

// True when the bytes begin with a classic pcap magic number (either byte
// order, microseconds, nanoseconds or the modified format).
bool is_classic_pcap(std::span<const std::uint8_t> head) noexcept;
