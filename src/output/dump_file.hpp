// The -O file: libpcap's dumper writing through a stream of sifta's own, so
// that every failed write or close is seen with its reason, the file only
// ever ends at a record boundary when a write fails, and a run that ends
// early (a signal, an error) leaves a file that libpcap reads to its last
// whole record.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <pcap/pcap.h>
#include <sys/types.h>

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

// In a worker process (a many-file run, a live capture by several workers):
// a dumper for `capture` whose records, the file header left out, go to
// `forward` as libpcap writes them (in pieces, unbuffered), made the one
// that dump_record writes through. Null when libpcap gives no dumper (its
// text in the capture says why); a process that gets no stream for it ends
// at once with status 1, as when its pipe to the run breaks.
pcap_dumper_t *forward_records(pcap_t *capture,
                               void (*forward)(const char *bytes, std::size_t size)) noexcept;

// In the run: the records a worker forwarded, put back together from the
// pieces they came in. Each whole record goes to `write` in order; the rest
// waits for the next piece.
class ForwardedRecords {
public:
    template <typename Write> void add(const char *bytes, std::size_t size, Write &&write)
    {
        pending_.insert(pending_.end(), bytes, bytes + size);
        std::size_t at = 0;
        while (pending_.size() - at >= record_header_size) {
            std::uint32_t fields[4];
            std::memcpy(fields, pending_.data() + at, sizeof fields);
            if (pending_.size() - at - record_header_size < fields[2]) {
                break;
            }
            pcap_pkthdr header = {};
            header.ts.tv_sec = static_cast<std::int32_t>(fields[0]);
            header.ts.tv_usec = static_cast<suseconds_t>(fields[1]);
            header.caplen = fields[2];
            header.len = fields[3];
            write(header,
                  reinterpret_cast<const u_char *>(pending_.data() + at + record_header_size));
            at += record_header_size + fields[2];
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

private:
    // pcap(5): a record header is the time stamp's seconds and fraction,
    // the captured length and the length on the wire, 32 bits each in the
    // writer's (here the machine's) byte order, followed by the captured
    // bytes.
    static constexpr std::size_t record_header_size = 16;
    std::vector<char> pending_;
};

// Ends the open file as close_dump_file does and starts `path` in its place
// with the same file header: the next file of a rotation. Returns its
// dumper, or null when the old file failed or the new one cannot be made
// (dump_file_error says why; the file that failed is dump_file_path).
pcap_dumper_t *rotate_dump_file(const char *path) noexcept;
// The bytes handed to the open file so far, its header included.
std::uint64_t dump_file_size() noexcept;
// The path of the file being written (the last one of a rotation), or null
// before one was opened.
const char *dump_file_path() noexcept;
// Makes the open file the user's (before -Z), so that a ring can open it
// again as that user; true when done or not needed.
bool give_dump_file_to(uid_t user, gid_t group) noexcept;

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
