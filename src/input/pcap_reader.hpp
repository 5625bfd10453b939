// Reads the records of a classic pcap file in place instead of one fread
// per record header and one per record: straight out of a window of the
// file mapped into memory, so that no byte is copied before it is searched,
// or, where the file cannot be mapped, out of large read() buffers. libpcap
// opens the file and reads its file header (so that the checks of the
// header, the link-type mapping and the snap length are its own); this
// reader takes over the records when the file is a plain one, and hands
// each record over exactly as libpcap would: the same capture header, the
// same bytes, the same time stamps, and for a damaged file the same error
// text at the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <pcap/pcap.h>

struct InPlaceReader {
    int fd = -1;
    // The file's fields are in the other byte order.
    bool swapped = false;
    // The file's stamps are nanoseconds; the handle's precision says what the
    // caller gets.
    bool nanosecond_file = false;
    bool nanosecond_stamps = false;
    // The handle's snap length, and the largest captured length libpcap
    // accepts for the link type.
    std::uint32_t snapshot = 0;
    std::uint32_t max_captured_length = 0;

    // Whether the file may be mapped (else it is read into the buffer), and
    // the least size of a mapped window; both are settings for the tests.
    bool map_file = true;
    std::size_t window_size = 8 * 1024 * 1024;

    // Where the bytes after `end` begin in the file.
    std::int64_t file_offset = 0;
    // The bytes in hand, [begin, end) of `bytes` unread: the mapped window,
    // or the read() buffer.
    const std::uint8_t *bytes = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool at_end_of_file = false;

    // The file is read through mapped windows (else into the buffer); the
    // window in hand, null at the end of the file; the file's size as last
    // seen.
    bool mapped = false;
    const std::uint8_t *window = nullptr;
    std::size_t window_length = 0;
    std::int64_t file_size = 0;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;

    // Holds libpcap's text for the error that ended the records.
    char error[PCAP_ERRBUF_SIZE] = {};

    InPlaceReader() = default;
    InPlaceReader(const InPlaceReader &) = delete;
    InPlaceReader &operator=(const InPlaceReader &) = delete;
    ~InPlaceReader();
};

// Offset of the first record of a classic pcap file: the 24-byte file header
// (magic, version 2.4, time zone, accuracy, snap length, link type).
inline constexpr std::int64_t pcap_file_header_length = 24;

// Whether this reader can take over the records of `capture`, which libpcap
// opened (with the handle's precision) on `fd`, positioned at its start: a
// regular file holding classic pcap version 2.4, micro- or nanosecond magic
// in either byte order, of a link type whose records libpcap hands over as
// they stand (no pseudo-header it rewrites). Fills `reader` and returns true;
// false leaves the file to libpcap.
bool start_in_place_reading(InPlaceReader &reader, pcap_t *capture, int fd);

enum class RecordResult {
    record, // header and data describe the next record
    end,    // the file ended after a whole record
    error,  // reader.error says what libpcap says
};

// The next record: its capture header and its captured bytes, valid until the
// next call. A mapped file that is cut short while it is read (another
// process truncates it) does not end the process with SIGBUS: the lost
// pages read as zeros, and the next call ends the records with an error.
RecordResult next_record(InPlaceReader &reader, pcap_pkthdr &header,
                         const std::uint8_t *&data) noexcept;
