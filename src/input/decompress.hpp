// Compressed capture files: the kind of compression their first bytes
// announce (gzip, zstd, lz4 frames, xz, bzip2), and a thread of their own
// that decompresses them into a pipe, which the capture reads as it reads
// any other pipe, so that the search runs beside the decompression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class Compression : std::uint8_t { none, gzip, zstd, lz4, xz, bzip2 };

// The most leading bytes compression_of looks at.
inline constexpr std::size_t compression_magic_length = 6;

// The compression that the first bytes of a file announce; none for fewer
// bytes than a magic number takes, or for any other bytes.
Compression compression_of(std::span<const std::uint8_t> head) noexcept;

// "gzip", "zstd", "lz4", "xz", "bzip2".
const char *compression_name(Compression kind) noexcept;

// Starts decompressing `source` on a thread of its own, which owns and
// closes it; `already_read` are the bytes of the file read from it before
// (they come first). Returns the read end of a pipe that carries the
// decompressed bytes and ends when the compressed stream ends, or -1 with
// errno set when the pipe or the thread cannot be had. A process forked
// while the thread runs holds the read end alone: the thread stays in the
// process that started it, and the pipe ends for both.
int start_decompression(int source, Compression kind,
                        std::span<const std::uint8_t> already_read) noexcept;

// Why the decompression of the current input ended before the end of its
// compressed stream ("gzip data cut short", "corrupt gzip data (reason)",
// or the system's reason for a failed read), once the pipe has ended; null
// when it has not failed or there is none.
const char *decompression_failure() noexcept;
