// Writes pcapng files for the tests that read that format (libpcap reads
// pcapng but writes only classic pcap): one section header, one interface
// description with the link type, the snap length, the name when the file
// has one and, for nanosecond records, an if_tsresol option, and an
// enhanced packet block per record.
#pragma once

#include <string>

#include "frames.hpp"
#include "pcap_file.hpp"

namespace sifta_test {

// The bytes of the file, little-endian: the records of `file` with its
// link type (a DLT_ number, written as the file's LINKTYPE_ number) and
// snap length; nanosecond records get if_tsresol 9,
// microsecond ones the default resolution (no option).
Bytes pcapng_bytes(const CaptureFile &file);

// Writes those bytes; throws std::runtime_error when the file cannot be
// written.
void write_pcapng_file(const std::string &path, const CaptureFile &file);

} // namespace sifta_test
