#include "input/pcap_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The classic pcap magic numbers, as read from the file in its own byte
// order: microsecond and nanosecond stamps.
constexpr std::uint32_t magic_microseconds = 0xa1b2c3d4;
constexpr std::uint32_t magic_nanoseconds = 0xa1b23c4d;

// A record header: seconds, fraction, captured length, length on the wire,
// each 32 bits in the file's byte order.
constexpr std::size_t record_header_length = 16;

// The largest captured length libpcap accepts for the link types below.
constexpr std::uint32_t maximum_snap_length = 262144;

// The buffer: room for the largest record with its header; and the size of
// one read, large enough that the system call costs little per byte and
// small enough that the bytes it brings are still in the processor's cache
// when the records are decoded.
constexpr std::size_t buffer_capacity = 1024 * 1024;
constexpr std::size_t read_size = 128 * 1024;
static_assert(buffer_capacity >= 2 * (maximum_snap_length + record_header_length));

// The text after libpcap's read-error words when the mapped file lost bytes
// while they were read.
constexpr char cut_while_read[] = "error reading dump file: cut short while it was being read";

// Link types whose records libpcap hands over as they are in the file: it
// rewrites no pseudo-header of theirs (as it does for USB, NFLOG and, in the
// other byte order, the cooked headers) and keeps the default maximum
// captured length. Any other link type is read by libpcap itself.
struct PlainLinkType {
    int data_link_type;
    bool also_swapped;
};
constexpr std::array<PlainLinkType, 12> plain_link_types = {{
    {DLT_NULL, true},
    {DLT_EN10MB, true},
    {DLT_IEEE802, true},
    {DLT_SLIP, true},
    {DLT_PPP, true},
    {DLT_FDDI, true},
    {DLT_RAW, true},
    {DLT_LOOP, true},
    {DLT_IPV4, true},
    {DLT_IPV6, true},
    {DLT_LINUX_SLL, false},
    {DLT_LINUX_SLL2, false},
}};

constexpr bool is_plain_link_type(int data_link_type, bool swapped) noexcept
{
    for (const PlainLinkType &plain : plain_link_types) {
        if (plain.data_link_type == data_link_type) {
            return !swapped || plain.also_swapped;
        }
    }
    return false;
}

static_assert(is_plain_link_type(DLT_EN10MB, true));
static_assert(is_plain_link_type(DLT_LINUX_SLL, false) && !is_plain_link_type(DLT_LINUX_SLL, true));
static_assert(!is_plain_link_type(DLT_USB_LINUX_MMAPPED, false));

std::uint32_t read_u32(const std::uint8_t *at, bool swapped) noexcept
{
    // The host is little-endian or big-endian; the file is in the writer's
    // order, which is the host's unless swapped.
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return swapped ? __builtin_bswap32(value) : value;
}

std::size_t page_size() noexcept
{
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// A mapped file that another process truncates loses the pages past its new
// end, and reading one raises SIGBUS. The window in hand is guarded: a bus
// error inside it puts zero pages in its place, so that the access goes on,
// and marks the window cut, so that the reader ends the records at its next
// call. One window is guarded at a time (one reader runs per process).
std::atomic<const std::uint8_t *> guarded_window{nullptr};
std::atomic<std::size_t> guarded_length{0};
volatile std::sig_atomic_t window_cut = 0;
struct sigaction bus_action_before = {};
static_assert(std::atomic<const std::uint8_t *>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free);

void on_bus_error(int, siginfo_t *info, void *)
{
    const auto *address = static_cast<const std::uint8_t *>(info->si_addr);
    const std::uint8_t *window = guarded_window.load(std::memory_order_relaxed);
    const std::size_t length = guarded_length.load(std::memory_order_relaxed);
    if (window != nullptr && address >= window && address < window + length) {
        const int saved_errno = errno;
        mmap(const_cast<std::uint8_t *>(window), length, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved_errno;
        window_cut = 1;
        return;
    }
    // Any other bus error: the action there was before, when the faulting
    // access runs again.
    sigaction(SIGBUS, &bus_action_before, nullptr);
}

void guard(const std::uint8_t *window, std::size_t length) noexcept
{
    static bool installed = false;
    if (!installed) {
        struct sigaction action = {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGBUS, &action, &bus_action_before) == 0;
    }
    guarded_window.store(nullptr, std::memory_order_relaxed);
    guarded_length.store(length, std::memory_order_relaxed);
    guarded_window.store(window, std::memory_order_relaxed);
    // The handler runs on this thread: the guard must be in place before
    // the compiler lets any read of the window happen.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void unmap_window(InPlaceReader &reader) noexcept
{
    if (reader.window == nullptr) {
        return;
    }
    if (guarded_window.load(std::memory_order_relaxed) == reader.window) {
        guarded_window.store(nullptr, std::memory_order_relaxed);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    munmap(const_cast<std::uint8_t *>(reader.window), reader.window_length);
    reader.window = nullptr;
    reader.window_length = 0;
}

// Where the first unread byte stands in the file.
std::int64_t unread_offset(const InPlaceReader &reader) noexcept
{
    return reader.file_offset - static_cast<std::int64_t>(reader.end - reader.begin);
}

void use_buffer(InPlaceReader &reader) noexcept
{
    if (!reader.buffer) {
        reader.buffer.reset(new (std::nothrow) std::uint8_t[buffer_capacity]);
        reader.capacity = reader.buffer ? buffer_capacity : 0;
    }
    reader.bytes = reader.buffer.get();
}

// Maps the window that starts with the unread bytes and holds at least
// `wanted` of them, or all that the file has. Returns false when the file
// cannot be mapped there; the reader then goes on with read() from the
// first unread byte.
bool map_window(InPlaceReader &reader, std::size_t wanted) noexcept
{
    const std::int64_t start = unread_offset(reader);
    if (start + static_cast<std::int64_t>(wanted) > reader.file_size) {
        // The file may have grown since it was last looked at.
        struct stat status;
        if (fstat(reader.fd, &status) == 0) {
            reader.file_size = status.st_size;
        }
    }
    const auto aligned = static_cast<std::int64_t>(static_cast<std::uint64_t>(start) &
                                                   ~static_cast<std::uint64_t>(page_size() - 1));
    const auto skip = static_cast<std::size_t>(start - aligned);
    const std::size_t available =
        reader.file_size > aligned ? static_cast<std::size_t>(reader.file_size - aligned) : 0;
    const std::size_t length = std::min(available, std::max(reader.window_size, skip + wanted));
    unmap_window(reader);
    reader.at_end_of_file = skip + wanted > length;
    if (length <= skip) {
        reader.bytes = nullptr;
        reader.begin = 0;
        reader.end = 0;
        reader.file_offset = start;
        return true;
    }
    void *window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, reader.fd, aligned);
    // All of the window's pages are put in place now, in one call: a file
    // that no longer has them fails here instead of raising SIGBUS.
    if (window != MAP_FAILED && madvise(window, length, MADV_POPULATE_READ) != 0 &&
        errno != EINVAL) {
        munmap(window, length);
        window = MAP_FAILED;
    }
    if (window == MAP_FAILED) {
        reader.mapped = false;
        reader.at_end_of_file = false;
        reader.file_offset = start;
        reader.begin = 0;
        reader.end = 0;
        use_buffer(reader);
        return false;
    }
    reader.window = static_cast<const std::uint8_t *>(window);
    reader.window_length = length;
    guard(reader.window, length);
    reader.bytes = reader.window;
    reader.begin = skip;
    reader.end = length;
    reader.file_offset = aligned + static_cast<std::int64_t>(length);
    return true;
}

// Whether the file now ends before the first `length` unread bytes do. A
// file truncated in the middle of a mapped page keeps that page, with zeros
// past the new end and no bus error: a record header of zeros, rare in a
// real file, is the sign to look.
bool cut_before(InPlaceReader &reader, std::size_t length) noexcept
{
    struct stat status;
    if (fstat(reader.fd, &status) != 0) {
        return false;
    }
    reader.file_size = status.st_size;
    return status.st_size < unread_offset(reader) + static_cast<std::int64_t>(length);
}

// Brings in bytes until at least `wanted` are unread or the file ends;
// returns false after a read error, with libpcap's text in reader.error.
bool fill(InPlaceReader &reader, std::size_t wanted) noexcept
{
    if (reader.end - reader.begin >= wanted || reader.at_end_of_file) {
        return true;
    }
    if (reader.mapped && map_window(reader, wanted)) {
        return true;
    }
    if (!reader.buffer) {
        std::snprintf(reader.error, sizeof reader.error, "error reading dump file: %s",
                      std::strerror(ENOMEM));
        return false;
    }
    // The unread tail (part of one record) moves to the front, so that the
    // reads keep landing in the same cached bytes.
    if (reader.begin != 0) {
        std::memmove(reader.buffer.get(), reader.buffer.get() + reader.begin,
                     reader.end - reader.begin);
        reader.end -= reader.begin;
        reader.begin = 0;
    }
    while (reader.end - reader.begin < wanted) {
        const std::size_t room = reader.capacity - reader.end;
        const ssize_t count = pread(reader.fd, reader.buffer.get() + reader.end,
                                    room < read_size ? room : read_size, reader.file_offset);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::snprintf(reader.error, sizeof reader.error, "error reading dump file: %s",
                          std::strerror(errno));
            return false;
        }
        if (count == 0) {
            reader.at_end_of_file = true;
            return true;
        }
        reader.end += static_cast<std::size_t>(count);
        reader.file_offset += count;
    }
    return true;
}

std::size_t unread(const InPlaceReader &reader) noexcept
{
    return reader.end - reader.begin;
}

// Ends the records of a mapped file that lost bytes while they were read.
RecordResult end_with_cut(InPlaceReader &reader) noexcept
{
    std::snprintf(reader.error, sizeof reader.error, "%s", cut_while_read);
    return RecordResult::error;
}

} // namespace

InPlaceReader::~InPlaceReader()
{
    unmap_window(*this);
}

bool start_in_place_reading(InPlaceReader &reader, pcap_t *capture, int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    std::array<std::uint8_t, pcap_file_header_length> file_header;
    if (pread(fd, file_header.data(), file_header.size(), 0) !=
        static_cast<ssize_t>(file_header.size())) {
        return false;
    }
    std::uint32_t magic;
    std::memcpy(&magic, file_header.data(), sizeof magic);
    bool swapped = false;
    bool nanoseconds = false;
    if (magic == magic_microseconds || magic == magic_nanoseconds) {
        nanoseconds = magic == magic_nanoseconds;
    } else if (__builtin_bswap32(magic) == magic_microseconds ||
               __builtin_bswap32(magic) == magic_nanoseconds) {
        swapped = true;
        nanoseconds = __builtin_bswap32(magic) == magic_nanoseconds;
    } else {
        return false;
    }
    // Version 2.4 only: older files may have the two lengths of each record
    // the other way round, which libpcap sorts out.
    const std::uint32_t versions = read_u32(file_header.data() + 4, false);
    const std::uint16_t major = swapped ? __builtin_bswap16(static_cast<std::uint16_t>(versions))
                                        : static_cast<std::uint16_t>(versions);
    const std::uint16_t minor = swapped
                                    ? __builtin_bswap16(static_cast<std::uint16_t>(versions >> 16))
                                    : static_cast<std::uint16_t>(versions >> 16);
    if (major != 2 || minor != 4 || pcap_is_swapped(capture) != static_cast<int>(swapped) ||
        !is_plain_link_type(pcap_datalink(capture), swapped) || pcap_snapshot(capture) <= 0) {
        return false;
    }
    reader.fd = fd;
    reader.swapped = swapped;
    reader.nanosecond_file = nanoseconds;
    reader.nanosecond_stamps = pcap_get_tstamp_precision(capture) == PCAP_TSTAMP_PRECISION_NANO;
    reader.snapshot = static_cast<std::uint32_t>(pcap_snapshot(capture));
    reader.max_captured_length = maximum_snap_length;
    reader.file_offset = pcap_file_header_length;
    reader.file_size = status.st_size;
    unmap_window(reader);
    reader.mapped = reader.map_file;
    reader.bytes = nullptr;
    if (!reader.mapped) {
        use_buffer(reader);
    }
    reader.begin = 0;
    reader.end = 0;
    reader.at_end_of_file = false;
    reader.error[0] = '\0';
    window_cut = 0;
    return true;
}

RecordResult next_record(InPlaceReader &reader, pcap_pkthdr &header,
                         const std::uint8_t *&data) noexcept
{
    if (window_cut != 0) {
        return end_with_cut(reader);
    }
    if (!fill(reader, record_header_length)) {
        return RecordResult::error;
    }
    if (unread(reader) < record_header_length) {
        if (unread(reader) == 0) {
            return RecordResult::end;
        }
        std::snprintf(reader.error, sizeof reader.error,
                      "truncated dump file; tried to read %zu header bytes, only got %zu",
                      record_header_length, unread(reader));
        return RecordResult::error;
    }
    const std::uint8_t *at = reader.bytes + reader.begin;
    // libpcap takes the fields of the stamp as signed 32-bit numbers in a
    // file of the host's byte order and as unsigned ones in the other.
    const std::uint32_t seconds = read_u32(at, reader.swapped);
    const std::uint32_t fraction = read_u32(at + 4, reader.swapped);
    const std::uint32_t captured = read_u32(at + 8, reader.swapped);
    const std::uint32_t wire = read_u32(at + 12, reader.swapped);
    if (reader.window != nullptr && (seconds | fraction | captured | wire) == 0 &&
        cut_before(reader, record_header_length)) {
        return end_with_cut(reader);
    }
    reader.begin += record_header_length;

    if (reader.swapped) {
        header.ts.tv_sec = seconds;
        header.ts.tv_usec = fraction;
    } else {
        header.ts.tv_sec = static_cast<std::int32_t>(seconds);
        header.ts.tv_usec = static_cast<std::int32_t>(fraction);
    }
    // The fraction is scaled to the handle's precision in 64 bits.
    if (reader.nanosecond_stamps && !reader.nanosecond_file) {
        header.ts.tv_usec *= 1000;
    } else if (!reader.nanosecond_stamps && reader.nanosecond_file) {
        header.ts.tv_usec /= 1000;
    }
    header.caplen = captured;
    header.len = wire;

    if (captured > reader.max_captured_length) {
        if (captured > reader.snapshot) {
            std::snprintf(reader.error, sizeof reader.error,
                          "invalid packet capture length %u, bigger than snaplen of %u", captured,
                          reader.snapshot);
        } else {
            std::snprintf(reader.error, sizeof reader.error,
                          "invalid packet capture length %u, bigger than maximum of %u", captured,
                          reader.max_captured_length);
        }
        return RecordResult::error;
    }
    if (!fill(reader, captured)) {
        return RecordResult::error;
    }
    if (captured > reader.snapshot && unread(reader) < reader.snapshot) {
        // libpcap reads the snap length's bytes first, and words a short
        // read with that count.
        std::snprintf(reader.error, sizeof reader.error,
                      "truncated dump file; tried to read %u captured bytes, only got %zu",
                      reader.snapshot, unread(reader));
        return RecordResult::error;
    }
    if (unread(reader) < captured) {
        std::snprintf(reader.error, sizeof reader.error,
                      "truncated dump file; tried to read %u captured bytes, only got %zu",
                      captured, unread(reader));
        return RecordResult::error;
    }
    data = reader.bytes + reader.begin;
    reader.begin += captured;
    // A record longer than the snap length (a damaged file, or an old
    // writer's) is handed over cut to the snap length, as libpcap does.
    if (captured > reader.snapshot) {
        header.caplen = reader.snapshot;
    }
    if (window_cut != 0) {
        // The header or the bytes came from pages the file had lost.
        return end_with_cut(reader);
    }
    return RecordResult::record;
}
