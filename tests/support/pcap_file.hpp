// Writes capture files with libpcap itself, for the tests that read packets
// from a file: link type, snap length, timestamp precision and, per record,
// the timestamp, the captured bytes and the length on the wire; and reads
// them back, for the tests of what the program writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frames.hpp"

namespace sifta_test {

enum class TimestampPrecision { micro, nano };

struct CaptureRecord {
    std::int64_t seconds = 0;
    // Microseconds or nanoseconds, after the file's precision.
    std::uint32_t fraction = 0;
    Bytes bytes;
    // The length on the wire; at least the captured length in a sane file.
    std::uint32_t original_length = 0;
};

struct CaptureFile {
    int link_type = 1; // DLT_EN10MB
    int snap_length = 65535;
    TimestampPrecision precision = TimestampPrecision::micro;
    std::vector<CaptureRecord> records;
    // The interface's name in a pcapng file (if_name); none when empty.
    std::string interface_name;
};

// Records for frames, one second apart from `first_second` on.
std::vector<CaptureRecord> records_of(const std::vector<Frame> &frames,
                                      std::int64_t first_second = 1700000000);

// Writes the file; throws std::runtime_error with libpcap's text on failure.
void write_capture_file(const std::string &path, const CaptureFile &file);

// Reads a capture file (any format libpcap reads) with nanosecond time
// stamps: its link type, snap length and every record. Throws
// std::runtime_error with libpcap's text when the file cannot be opened or
// a record is cut off.
CaptureFile read_capture_file(const std::string &path);

// The precision a classic pcap file declares in its magic number, or
// nothing for another format.
std::optional<TimestampPrecision> pcap_file_precision(const std::string &path);

} // namespace sifta_test
