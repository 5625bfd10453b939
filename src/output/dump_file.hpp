// The -O file: libpcap's dumper writing through a stream of sifta's own, so
// that every failed write or close is seen with its reason, the file only
// ever ends at a record boundary when a write fails, and a run that ends
// early (a signal, an error) leaves a file that libpcap reads to its last
// whole record.
#pragma once

#include <span>

#include <pcap/pcap.h>

// Creates (or empties) `path` ("-" is standard output) and starts it with
// the file header for the capture's link type and snap length, with
// microsecond time stamps when `microseconds` is set (the capture's
// nanosecond stamps are then written as the microseconds they came from),
// else the capture's own precision. Returns the dumper, or null with errno
// set when the file cannot be created.
pcap_dumper_t *open_dump_file(pcap_t *capture, const char *path, bool microseconds) noexcept;

// Creates `path` as open_dump_file does for a file of another format whose
// blocks the caller makes: `header` is its start (written as a whole), and
// each dump_block one whole block. The dumper returned (libpcap's, writing
// nowhere) stands for the open file. Null with errno set on a failure.
pcap_dumper_t *open_block_file(pcap_t *capture, const char *path,
                               std::span<const char> header) noexcept;
// Appends one whole block, as dump_record appends a record.
bool dump_block(std::span<const char> block) noexcept;

// Appends one record to the open file, and says whether it did: after a
// failed write it writes nothing more. The caller holds standard output
// (OutputHold), which keeps the end of a run from the watchdog thread off a
// record half handed over.
bool dump_record(const pcap_pkthdr *header, const u_char *bytes) noexcept;

// In a worker of a many-file run: the records go through `dumper` (whose
// stream carries them to the run) instead of the run's file, which this
// process leaves alone.
void dump_through(pcap_dumper_t *dumper) noexcept;

// Hands the kernel what the stream holds (whole records), for -U.
void flush_dump_file() noexcept;

// The reason (an errno value) of the first failed write of the file, or 0.
// Standard output whose reader went away (EPIPE) is no error: nothing more
// is written, and the SIGPIPE that came with it ends the run in order.
int dump_file_error() noexcept;

// Writes out what is buffered and closes the file. When a write failed, the
// file is first cut back to the end of its last whole record. Returns the
// reason of the first failed write or close, or 0; with no file open, 0. A
// second call does nothing more and returns the same.
int close_dump_file() noexcept;
