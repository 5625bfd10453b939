#include "output/dump_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The stream's buffer. What it holds is written out before a record that
// would not fit, so that the stream never writes part of a record on its
// own: every write-out hands the kernel whole records, and when the kernel
// takes only part of them the file can be cut back to the last whole one.
// A record larger than the buffer (frames of more than 256 KiB) is written
// out on its own, at once.
constexpr std::size_t buffer_size = 256 * 1024;
char buffer[buffer_size];

// pcap(5): the file header, and the header in front of every record's bytes.
constexpr std::uint64_t file_header_size = 24;
constexpr std::uint64_t record_header_size = 16;

// The ends of the records the buffer holds, in order; the buffer holds no
// more records than this.
constexpr std::size_t pending_capacity = buffer_size / record_header_size + 1;
std::uint64_t pending_ends[pending_capacity];

struct DumpFile {
    int fd = -1;
    std::FILE *stream = nullptr;
    // Bytes handed to the stream: the file header and the records so far.
    std::uint64_t handed = 0;
    // Bytes known to be in the file, up to a record boundary: what the last
    // successful write-out left there.
    std::uint64_t whole = 0;
    // Bytes the kernel took.
    std::uint64_t written = 0;
    std::size_t pending_count = 0;
    // The reason of the first failed write or close; nothing is written
    // after it.
    int error = 0;
    // The file is standard output.
    bool standard_output = false;
    // What the capture's fraction of a second is divided by in the file
    // (1000: nanoseconds written as microseconds), and the handle that
    // wrote the file header in the file's precision.
    std::uint32_t fraction_divisor = 1;
    pcap_t *header_writer = nullptr;
    // The file is written in blocks of another format (pcapng) rather than
    // by libpcap's dumper, which then writes into `discarded`.
    bool blocks = false;
    std::FILE *discarded = nullptr;
    // What a file of a rotation starts with again: the handle whose file
    // header libpcap writes, or the header of the blocks; and the path.
    pcap_t *writer = nullptr;
    std::string block_header;
    std::string path;
    // The file was made by a rotation: one that failed before even its
    // header was written holds nothing and is removed.
    bool rotated = false;
};

DumpFile file;

// The dumper, published once its file header is handed to the stream. The
// end of a run from the watchdog thread reads it; every other use of the
// file happens while standard output is held, which orders them.
std::atomic<pcap_dumper_t *> open_dumper{nullptr};

void note_failure(int error_number) noexcept
{
    if (file.error == 0) {
        file.error = error_number != 0 ? error_number : EIO;
    }
}

// The stream's write: all of it, or the reason why not. A short count tells
// the stream that the write failed.
ssize_t write_to_file(void *, const char *data, std::size_t size)
{
    if (file.error != 0) {
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = write(file.fd, data + done, size - done);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            note_failure(count < 0 ? errno : EIO);
            break;
        }
        done += static_cast<std::size_t>(count);
        file.written += static_cast<std::uint64_t>(count);
    }
    return static_cast<ssize_t>(done);
}

int close_file(void *)
{
    // A close that fails has still released the descriptor: never retried.
    if (close(file.fd) != 0) {
        note_failure(errno);
    }
    file.fd = -1;
    return 0;
}

// Writes out what the stream holds, which ends at a record boundary.
void write_out_whole_records() noexcept
{
    if (std::fflush(file.stream) == 0 && file.error == 0) {
        file.whole = file.handed;
        file.pending_count = 0;
    } else {
        note_failure(errno);
    }
}

// After a failed write: the file ends at its last whole record, so that
// libpcap reads every record in it. Where the file cannot be cut (a device,
// a pipe), it stays as it is.
void cut_to_whole_records() noexcept
{
    std::uint64_t end = file.whole;
    for (std::size_t at = 0; at < file.pending_count && pending_ends[at] <= file.written; ++at) {
        end = pending_ends[at];
    }
    struct stat status = {};
    if (fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > end) {
        if (ftruncate(file.fd, static_cast<off_t>(end)) != 0) {
            // Nothing more can be done about it; the write error is reported.
        }
    }
}

int reported_error() noexcept
{
    return file.standard_output && file.error == EPIPE ? 0 : file.error;
}

// Creates the file ("-": a descriptor of standard output's own) as libpcap's
// own pcap_dump_open does, and the stream that writes it; false with errno
// set.
bool open_target(const char *path) noexcept
{
    file.standard_output = std::strcmp(path, "-") == 0;
    file.fd = file.standard_output ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                                   : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) {
        return false;
    }
    cookie_io_functions_t functions = {};
    functions.write = write_to_file;
    functions.close = close_file;
    file.stream = fopencookie(nullptr, "wb", functions);
    if (file.stream == nullptr) {
        const int saved_errno = errno;
        close(file.fd);
        errno = saved_errno;
        return false;
    }
    std::setvbuf(file.stream, buffer, _IOFBF, sizeof buffer);
    return true;
}

ssize_t discard(void *, const char *, std::size_t size)
{
    return static_cast<ssize_t>(size);
}

// Starts the file at `path` with its header, for the writer or the block
// header kept: the first file, or the next of a rotation.
pcap_dumper_t *start_file(const char *path) noexcept;

} // namespace

pcap_dumper_t *open_block_file(pcap_t *capture, const char *path,
                               std::span<const char> header) noexcept
{
    try {
        file.block_header.assign(header.data(), header.size());
        file.path = path;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
    file.writer = capture;
    file.blocks = true;
    return start_file(path);
}

namespace {

pcap_dumper_t *start_file(const char *path) noexcept
{
    if (!open_target(path)) {
        return nullptr;
    }
    if (!file.blocks) {
        pcap_dumper_t *dumper = pcap_dump_fopen(file.writer, file.stream);
        if (dumper == nullptr) {
            std::fclose(file.stream);
            file.stream = nullptr;
            // libpcap's text in the capture handle says why.
            errno = 0;
            return nullptr;
        }
        file.handed = file_header_size;
        pending_ends[0] = file.handed;
        file.pending_count = 1;
        open_dumper.store(dumper, std::memory_order_release);
        return dumper;
    }
    const std::span<const char> header(file.block_header.data(), file.block_header.size());
    pcap_t *capture = file.writer;
    cookie_io_functions_t functions = {};
    functions.write = discard;
    file.discarded = fopencookie(nullptr, "wb", functions);
    pcap_dumper_t *dumper =
        file.discarded == nullptr ? nullptr : pcap_dump_fopen(capture, file.discarded);
    if (dumper == nullptr) {
        if (file.discarded != nullptr) {
            std::fclose(file.discarded);
        }
        std::fclose(file.stream);
        file.stream = nullptr;
        errno = ENOMEM;
        return nullptr;
    }
    if (std::fwrite(header.data(), 1, header.size(), file.stream) != header.size()) {
        note_failure(errno);
    }
    file.handed = header.size();
    pending_ends[0] = file.handed;
    file.pending_count = 1;
    open_dumper.store(dumper, std::memory_order_release);
    return dumper;
}

} // namespace

bool dump_block(std::span<const char> block) noexcept
{
    if (open_dumper.load(std::memory_order_acquire) == nullptr || file.error != 0) {
        return false;
    }
    const std::uint64_t size = block.size();
    if (file.handed - file.whole + size > buffer_size) {
        write_out_whole_records();
        if (file.error != 0) {
            return false;
        }
    }
    if (std::fwrite(block.data(), 1, block.size(), file.stream) != block.size()) {
        note_failure(errno);
        return false;
    }
    file.handed += size;
    if (file.pending_count < pending_capacity) {
        pending_ends[file.pending_count++] = file.handed;
    }
    if (size > buffer_size) {
        write_out_whole_records();
    }
    return true;
}

pcap_dumper_t *open_dump_file(pcap_t *capture, const char *path, bool microseconds) noexcept
{
    try {
        file.path = path;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
    file.writer = capture;
    if (microseconds && pcap_get_tstamp_precision(capture) == PCAP_TSTAMP_PRECISION_NANO) {
        file.header_writer = pcap_open_dead_with_tstamp_precision(
            pcap_datalink(capture), pcap_snapshot(capture), PCAP_TSTAMP_PRECISION_MICRO);
        if (file.header_writer == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        file.writer = file.header_writer;
        file.fraction_divisor = 1000;
    }
    return start_file(path);
}

bool dump_record(const pcap_pkthdr *header, const u_char *bytes) noexcept
{
    pcap_dumper_t *dumper = open_dumper.load(std::memory_order_acquire);
    if (dumper == nullptr || file.error != 0) {
        return false;
    }
    const std::uint64_t size = record_header_size + header->caplen;
    if (file.handed - file.whole + size > buffer_size) {
        write_out_whole_records();
        if (file.error != 0) {
            return false;
        }
    }
    if (file.fraction_divisor != 1) {
        pcap_pkthdr in_file = *header;
        in_file.ts.tv_usec /= static_cast<suseconds_t>(file.fraction_divisor);
        pcap_dump(reinterpret_cast<u_char *>(dumper), &in_file, bytes);
    } else {
        pcap_dump(reinterpret_cast<u_char *>(dumper), header, bytes);
    }
    file.handed += size;
    if (file.pending_count < pending_capacity) {
        pending_ends[file.pending_count++] = file.handed;
    }
    if (size > buffer_size) {
        write_out_whole_records();
    }
    return true;
}

void dump_through(pcap_dumper_t *dumper) noexcept
{
    file = DumpFile{};
    file.stream = pcap_dump_file(dumper);
    open_dumper.store(dumper, std::memory_order_release);
}

namespace {

// The worker's forwarding of its records, and how much of the file header
// the dumper has still to write (which is left out).
void (*forward_to)(const char *, std::size_t) = nullptr;
std::uint64_t forward_header_left = 0;

ssize_t forward_piece(void *, const char *bytes, std::size_t size)
{
    const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(forward_header_left, size));
    forward_header_left -= skip;
    if (size > skip) {
        forward_to(bytes + skip, size - skip);
    }
    return static_cast<ssize_t>(size);
}

} // namespace

pcap_dumper_t *forward_records(pcap_t *capture,
                               void (*forward)(const char *bytes, std::size_t size)) noexcept
{
    // The run's file stays as it is here: the run wrote out what it held
    // before the fork, and only the run writes to it.
    cookie_io_functions_t functions = {};
    functions.write = forward_piece;
    std::FILE *records = fopencookie(nullptr, "w", functions);
    if (records == nullptr) {
        _exit(1);
    }
    std::setvbuf(records, nullptr, _IONBF, 0);
    forward_to = forward;
    forward_header_left = file_header_size;
    pcap_dumper_t *dumper = pcap_dump_fopen(capture, records);
    if (dumper != nullptr) {
        dump_through(dumper);
    }
    return dumper;
}

void flush_dump_file() noexcept
{
    if (open_dumper.load(std::memory_order_acquire) != nullptr && file.error == 0) {
        write_out_whole_records();
    }
}

int dump_file_error() noexcept
{
    return reported_error();
}

namespace {

// Writes out and closes the file of `dumper`, cut back to its last whole
// record after a failed write.
void end_file(pcap_dumper_t *dumper) noexcept
{
    write_out_whole_records();
    const bool nothing_whole = file.error != 0 && file.written < pending_ends[0];
    if (file.error != 0) {
        cut_to_whole_records();
    }
    // Closes the stream, and with it the file (close_file).
    if (file.blocks) {
        std::fclose(file.stream);
    }
    pcap_dump_close(dumper);
    file.stream = nullptr;
    if (nothing_whole && file.rotated && !file.standard_output) {
        unlink(file.path.c_str());
    }
}

} // namespace

pcap_dumper_t *rotate_dump_file(const char *path) noexcept
{
    pcap_dumper_t *dumper = open_dumper.exchange(nullptr, std::memory_order_acq_rel);
    if (dumper == nullptr || file.error != 0) {
        open_dumper.store(dumper, std::memory_order_release);
        return nullptr;
    }
    end_file(dumper);
    if (file.error != 0) {
        return nullptr;
    }
    try {
        file.path = path;
    } catch (...) {
        note_failure(ENOMEM);
        return nullptr;
    }
    file.handed = 0;
    file.whole = 0;
    file.written = 0;
    file.pending_count = 0;
    file.discarded = nullptr;
    file.rotated = true;
    pcap_dumper_t *next = start_file(path);
    if (next == nullptr) {
        note_failure(errno);
    }
    return next;
}

std::uint64_t dump_file_size() noexcept
{
    return file.handed;
}

const char *dump_file_path() noexcept
{
    return file.path.empty() ? nullptr : file.path.c_str();
}

bool give_dump_file_to(uid_t user, gid_t group) noexcept
{
    return file.fd < 0 || file.standard_output || fchown(file.fd, user, group) == 0;
}

int close_dump_file() noexcept
{
    pcap_dumper_t *dumper = open_dumper.exchange(nullptr, std::memory_order_acq_rel);
    if (dumper == nullptr) {
        return reported_error();
    }
    end_file(dumper);
    if (file.header_writer != nullptr) {
        pcap_close(file.header_writer);
        file.header_writer = nullptr;
    }
    return reported_error();
}
