#include "input/capture.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/run_state.hpp"
#include "decode/decode.hpp"
#include "input/decompress.hpp"
#include "input/file_header.hpp"
#include "input/follow.hpp"
#include "input/pcap_reader.hpp"
#include "output/dump_file.hpp"
#include "output/output.hpp"
#include "output/pcapng_writer.hpp"
#include "output/rotation.hpp"
#include "output/visible_text.hpp"
#include "packet/packet.hpp"

namespace {

// Why the interface look-up or open failed, worded in full: each thing
// said once, the interface named.
std::string interface_failure;

Stop fail_with_interface_failure()
{
    std::fprintf(stderr, "sifta: %s\n", visible_text(interface_failure).c_str());
    return Stop::failed;
}

// The hint of an interface that cannot be found.
constexpr const char *list_hint = "sifta -D lists the interfaces";

// The interface that libpcap's own lookup picks: the first one it lists,
// unless that is the loopback device; never the "any" pseudo-device.
// The list stays allocated for the run: the device name points into it.
pcap_if_t *all_devices = nullptr;

const char *look_up_device()
{
    char reason[PCAP_ERRBUF_SIZE];
    if (pcap_findalldevs(&all_devices, reason) == PCAP_ERROR) {
        interface_failure = std::string("cannot list the interfaces: ") + reason;
        return nullptr;
    }
    for (pcap_if_t *device = all_devices; device != nullptr; device = device->next) {
        if ((device->flags & PCAP_IF_LOOPBACK) != 0) {
            break;
        }
        if (std::strcmp(device->name, "any") != 0) {
            return device->name;
        }
    }
    interface_failure =
        std::string("no interface to capture on but loopback; -d names one, ") + list_hint;
    return nullptr;
}

// The ring's time-out: how long the kernel keeps a block of packets that
// is not full before it hands the block over. It bounds how late a lone
// packet on a quiet link is shown, and how often an idle capture wakes up.
constexpr int live_ring_timeout_ms = 20;
static_assert(live_ring_timeout_ms > 0 && live_ring_timeout_ms < 100);

// The capture settings of a live interface: the snap length and promiscuous
// mode of the settings; a ring that the kernel fills in blocks (libpcap
// takes TPACKET_V3 when immediate mode is off), handed over when a block is
// full or its time-out passes, so that a busy link costs one wake-up per
// block rather than per packet; and a buffer of --buffer-size KiB to ride
// out bursts. The settings' read time-out is the one of a capture that
// delivers every packet at once; the ring's time-out is the latency of a
// lone packet and must stay short.
int apply_live_settings(pcap_t *capture)
{
    int status = pcap_set_snaplen(capture, settings.snap_length);
    if (status == 0) {
        status = pcap_set_promisc(capture, settings.promiscuous);
    }
    if (status == 0) {
        status = pcap_set_timeout(capture, live_ring_timeout_ms);
    }
    if (status == 0) {
        status = pcap_set_immediate_mode(capture, 0);
    }
    if (status == 0) {
        const std::int64_t bytes = std::int64_t{settings.buffer_size_kib} * 1024;
        status =
            pcap_set_buffer_size(capture, bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes));
    }
    return status;
}

} // namespace

std::string interface_open_failure(const char *device, int status, const char *detail)
{
    std::string_view details = detail == nullptr ? "" : detail;
    std::string said;
    switch (status) {
    case PCAP_ERROR:
        said = details.empty() ? pcap_statustostr(status) : details;
        break;
    case PCAP_ERROR_NO_SUCH_DEVICE:
        // libpcap's detail says the same again ("No such device exists",
        // "SIOCGIFINDEX: No such device").
        return std::string(device) + ": no such interface; " + list_hint;
    case PCAP_ERROR_PERM_DENIED:
        said = "no permission to capture";
        break;
    case PCAP_ERROR_PROMISC_PERM_DENIED:
        said = "no permission to capture in promiscuous mode";
        break;
    case PCAP_ERROR_IFACE_NOT_UP:
        // The detail is only libpcap's "That device is not up".
        return std::string(device) + ": the interface is not up";
    default:
        said = pcap_statustostr(status);
        break;
    }
    if (status != PCAP_ERROR && !details.empty() && said != details) {
        said += " (";
        said += details;
        said += ")";
    }
    if (status == PCAP_ERROR_PERM_DENIED) {
        said += "; capturing needs root or CAP_NET_RAW (man sifta)";
    }
    return std::string(device) + ": " + said;
}

namespace {

// Opens the interface like pcap_open_live, with the ring of
// apply_live_settings; a failure is worded in interface_failure.
pcap_t *open_live(const char *device)
{
    char reason[PCAP_ERRBUF_SIZE];
    pcap_t *capture = pcap_create(device, reason);
    if (capture == nullptr) {
        interface_failure = std::string(device) + ": " + reason;
        return nullptr;
    }
    int status = apply_live_settings(capture);
    if (status == 0) {
        status = pcap_activate(capture);
    }
    if (status >= 0) {
        return capture;
    }
    interface_failure = interface_open_failure(device, status, pcap_geterr(capture));
    pcap_close(capture);
    return nullptr;
}

} // namespace

char *join_filter_words(char *const *words)
{
    if (words[0] == nullptr) {
        return nullptr;
    }
    std::size_t total = 0;
    for (char *const *word = words; *word != nullptr; ++word) {
        total += std::strlen(*word) + 1;
    }
    char *list = static_cast<char *>(std::calloc(total + 1, 1));
    char *result = static_cast<char *>(std::calloc(total + 13, 1));
    if (list == nullptr || result == nullptr) {
        std::free(list);
        std::free(result);
        return nullptr;
    }
    char *at = list;
    for (char *const *word = words; *word != nullptr; ++word) {
        std::size_t length = std::strlen(*word);
        std::memcpy(at, *word, length);
        at[length] = ' ';
        at += length + 1;
    }
    std::snprintf(result, total + 13, "ip and ( %s)", list);
    std::free(list);
    return result;
}

char *join_words_as_they_stand(char *const *words)
{
    if (words[0] == nullptr) {
        return nullptr;
    }
    std::size_t total = 0;
    for (char *const *word = words; *word != nullptr; ++word) {
        total += std::strlen(*word) + 1;
    }
    char *text = static_cast<char *>(std::calloc(total, 1));
    if (text == nullptr) {
        return nullptr;
    }
    char *at = text;
    for (char *const *word = words; *word != nullptr; ++word) {
        if (at != text) {
            *at++ = ' ';
        }
        const std::size_t length = std::strlen(*word);
        std::memcpy(at, *word, length);
        at += length;
    }
    return text;
}

namespace {

// The filter text of the words from `words` on: wrapped so that only IPv4
// passes, or with all traffic on as they stand, since the decoder then
// keeps the packets it reads itself and "vlan and port 80" or "ip6 and
// tcp" must mean what they mean to libpcap.
char *filter_text_of(char *const *words)
{
    return settings.all_traffic ? join_words_as_they_stand(words) : join_filter_words(words);
}

// Capture files are read through a buffer larger than stdio's default, which
// halves the time spent reading a big file.
constexpr std::size_t input_buffer_size = 128 * 1024;

// The first bytes of the -I file, where its header says how precise its time
// stamps are: read apart for a regular file, kept as read for a stream.
struct InputStart {
    std::uint8_t bytes[file_header_bytes];
    std::size_t size = 0;
};
InputStart input_start;

void keep_input_start(const char *buffer, std::size_t count) noexcept
{
    const std::size_t room = sizeof input_start.bytes - input_start.size;
    const std::size_t kept = count < room ? count : room;
    std::memcpy(input_start.bytes + input_start.size, buffer, kept);
    input_start.size += kept;
}

} // namespace

std::optional<int> poll_until_signal(pollfd *fds, nfds_t count, const timespec *timeout) noexcept
{
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int signal_number : termination_signals) {
        sigaddset(&blocked, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    if (pending_signal != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return std::nullopt;
    }
    const int ready = ppoll(fds, count, timeout, &previous);
    const int saved_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    return ready;
}

namespace {

// A pipe, terminal or socket being read, with the first bytes that were
// read from it to see whether it is compressed and are handed over first.
struct StreamInput {
    int fd = -1;
    std::uint8_t head[compression_magic_length] = {};
    std::size_t head_size = 0;
    std::size_t head_at = 0;
};
StreamInput stream_input;

// Reads a pipe, terminal or socket for libpcap without blocking the
// orderly end: the wait for data happens in ppoll with the termination
// signals let through only there, so a signal always ends the wait, and a
// recorded signal ends the input like a read error.
ssize_t read_until_signal(void *cookie, char *buffer, std::size_t size)
{
    StreamInput &input = *static_cast<StreamInput *>(cookie);
    const int fd = input.fd;
    if (input.head_at < input.head_size) {
        const std::size_t count = std::min(size, input.head_size - input.head_at);
        std::memcpy(buffer, input.head + input.head_at, count);
        input.head_at += count;
        keep_input_start(buffer, count);
        return static_cast<ssize_t>(count);
    }
    for (;;) {
        // About to wait for the writer: the printer passes on what a reader
        // expects to see by now.
        pollfd probe = {fd, POLLIN, 0};
        if (poll(&probe, 1, 0) == 0) {
            run_printer().input_quiet();
            if (settings.follow) {
                // A followed file is read as it is written: what it showed
                // reaches the reader before the wait for more.
                run_printer().flush();
            }
        }
        pollfd wait = {fd, POLLIN, 0};
        const std::optional<int> ready = poll_until_signal(&wait, 1, nullptr);
        if (!ready) {
            errno = EINTR;
            return -1;
        }
        if (*ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        const ssize_t count = read(fd, buffer, size);
        if (count > 0) {
            keep_input_start(buffer, static_cast<std::size_t>(count));
        }
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

int close_input(void *cookie)
{
    StreamInput &input = *static_cast<StreamInput *>(cookie);
    const int fd = input.fd;
    input.fd = -1;
    return close(fd);
}

// The first bytes of a stream that is no regular file, read to see whether
// it is compressed: as many as a magic number takes, or fewer at its end or
// after a signal.
void read_stream_head(int fd, StreamInput &input)
{
    input.head_size = 0;
    input.head_at = 0;
    while (input.head_size < sizeof input.head) {
        pollfd wait = {fd, POLLIN, 0};
        const std::optional<int> ready = poll_until_signal(&wait, 1, nullptr);
        if (!ready || (*ready < 0 && errno != EINTR)) {
            return;
        }
        const ssize_t count =
            read(fd, input.head + input.head_size, sizeof input.head - input.head_size);
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            return;
        }
        if (count > 0) {
            input.head_size += static_cast<std::size_t>(count);
        }
    }
}

// `file` as it is, or, when its first bytes say it is compressed, the read
// end of a pipe that a thread of its own fills with its decompressed bytes.
// The first bytes of a stream that is no regular file are read here and
// kept in stream_input to be handed over first.
std::FILE *decompressed(std::FILE *file)
{
    stream_input = StreamInput{};
    struct stat status;
    const int fd = fileno(file);
    std::uint8_t regular_head[compression_magic_length];
    std::span<const std::uint8_t> head;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular) {
        const off_t offset = lseek(fd, 0, SEEK_CUR);
        const ssize_t count =
            offset < 0 ? -1 : pread(fd, regular_head, sizeof regular_head, offset);
        head = {regular_head, count > 0 ? static_cast<std::size_t>(count) : 0};
    } else {
        read_stream_head(fd, stream_input);
        head = {stream_input.head, stream_input.head_size};
    }
    const Compression kind = compression_of(head);
    if (kind == Compression::none) {
        return file;
    }
    const int source = dup(fd);
    const int pipe_end =
        source < 0 ? -1 : start_decompression(source, kind, regular ? decltype(head){} : head);
    if (pipe_end < 0) {
        const int saved_errno = errno;
        if (source >= 0) {
            close(source);
        }
        errno = saved_errno;
        return nullptr;
    }
    stream_input = StreamInput{};
    std::FILE *pipe_stream = fdopen(pipe_end, "rb");
    if (pipe_stream == nullptr) {
        close(pipe_end);
        return nullptr;
    }
    if (file != stdin) {
        std::fclose(file);
    }
    return pipe_stream;
}

// A stream over `file` that reads through read_until_signal when the file
// is not a regular file; a regular file never blocks and stays as it is.
std::FILE *interruptible(std::FILE *file)
{
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || S_ISREG(status.st_mode)) {
        // Nothing has been read from it yet: its start lies at its offset.
        const off_t offset = lseek(fileno(file), 0, SEEK_CUR);
        const ssize_t count =
            offset < 0 ? -1
                       : pread(fileno(file), input_start.bytes, sizeof input_start.bytes, offset);
        input_start.size = count > 0 ? static_cast<std::size_t>(count) : 0;
        return file;
    }
    const int fd = dup(fileno(file));
    if (fd < 0) {
        return file;
    }
    cookie_io_functions_t functions = {};
    functions.read = read_until_signal;
    functions.close = close_input;
    stream_input.fd = fd;
    std::FILE *stream = fopencookie(&stream_input, "rb", functions);
    if (stream == nullptr) {
        close(fd);
        return file;
    }
    if (file != stdin) {
        std::fclose(file);
    }
    return stream;
}

// The device and inode of the file being read, so that -O never names it.
struct stat input_status = {};
bool input_status_known = false;

// The records of a plain classic pcap file are read in place; libpcap keeps
// the file header, the filter and the -O file, and every other kind of input.
InPlaceReader file_reader;
bool reading_in_place = false;

void take_over_records(pcap_t *capture, int fd)
{
    reading_in_place = start_in_place_reading(file_reader, capture, fd);
}

// Opens the -I file like pcap_open_offline ("-" is standard input); on a
// failure capture_error holds libpcap's reason or the system's.
pcap_t *open_file(const char *path)
{
    std::FILE *file = nullptr;
    input_start.size = 0;
    if (settings.follow) {
        // --follow: the pipe of the thread that follows the file or folder.
        input_status_known = stat(path, &input_status) == 0;
        const int fd = start_following(path);
        file = fd < 0 ? nullptr : fdopen(fd, "rb");
        if (fd >= 0 && file == nullptr) {
            close(fd);
        }
        file = file == nullptr ? nullptr : interruptible(file);
    } else if (file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
               file != nullptr) {
        input_status_known = fstat(fileno(file), &input_status) == 0;
        std::FILE *readable = decompressed(file);
        if (readable == nullptr && file != stdin) {
            const int saved_errno = errno;
            std::fclose(file);
            errno = saved_errno;
        }
        file = readable == nullptr ? nullptr : interruptible(readable);
    }
    if (file == nullptr) {
        const int saved_errno = errno;
        std::snprintf(state.capture_error, sizeof state.capture_error, "%s",
                      std::strerror(saved_errno));
        errno = saved_errno;
        return nullptr;
    }
    // glibc takes the size only together with a buffer of the caller's.
    static char input_buffer[input_buffer_size];
    std::setvbuf(file, input_buffer, _IOFBF, sizeof input_buffer);
    // perror words the failure with errno: clear what earlier calls left,
    // so that a format error libpcap reports without one reads the same
    // whatever standard output is.
    errno = 0;
    // Nanosecond time stamps, so that an -O file keeps those of any input.
    pcap_t *capture = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO,
                                                               state.capture_error);
    if (capture == nullptr && file != stdin) {
        const int saved_errno = errno;
        std::fclose(file);
        errno = saved_errno;
    }
    if (capture != nullptr && file != stdin) {
        take_over_records(capture, fileno(file));
    }
    return capture;
}

// The capture file as the error lines name it.
const char *input_name() noexcept
{
    return std::strcmp(settings.input_file, "-") == 0 ? "standard input" : settings.input_file;
}

bool starts_with(std::string_view text, std::string_view start) noexcept
{
    return text.substr(0, start.size()) == start;
}

// libpcap's words for a read that failed, before the system's reason.
constexpr std::string_view read_error_text = "error reading dump file: ";

// A capture file that cannot be read: one line naming it and saying why
// once, in sifta's words where libpcap's would only give its own reading
// of the format ("truncated dump file; tried to read 4 file header bytes,
// only got 0" for an empty file). `frames`: the records read before a cut.
void say_unreadable_input(std::string_view reason, bool at_open, std::uint64_t frames)
{
    std::string_view said = reason;
    char cut[256];
    if (const char *followed = following_failure(); followed != nullptr) {
        said = followed;
    } else if (const char *failure = decompression_failure(); failure != nullptr) {
        // The compressed stream ended the capture early: what it says, and
        // where.
        const unsigned long long packets = frames;
        if (at_open) {
            std::snprintf(cut, sizeof cut, "%s", failure);
        } else {
            std::snprintf(cut, sizeof cut, "%s after %llu packet%s", failure, packets,
                          packets == 1 ? "" : "s");
        }
        said = cut;
    } else if (starts_with(reason, read_error_text)) {
        said = reason.substr(read_error_text.size());
    } else if (reason == "unknown file format" ||
               starts_with(reason, "truncated dump file; tried to read 4 file header bytes")) {
        said = "not a capture file (pcap or pcapng)";
    } else if (starts_with(reason, "truncated ")) {
        if (at_open) {
            said = "cut inside the file header";
        } else {
            const unsigned long long packets = frames;
            std::snprintf(cut, sizeof cut, "cut inside a record after %llu packet%s", packets,
                          packets == 1 ? "" : "s");
            said = cut;
        }
    }
    std::fprintf(stderr, "sifta: %s: %s\n", visible_text(input_name()).c_str(),
                 visible_text(said).c_str());
}

// Why reading the input failed, for say_input_failure.
struct InputFailure {
    // A capture file's reason, as libpcap or the in-place reader gave it;
    // empty for a live capture, whose error libpcap keeps.
    std::string reason;
    bool reading_file = false;
    std::uint64_t frames = 0;
    // The file could not even be opened.
    bool at_open = false;
};
InputFailure input_failure;

Stop open_input_file()
{
    state.reading_file = true;
    state.capture = open_file(settings.input_file);
    if (state.capture == nullptr) {
        input_failure = {state.capture_error, true, 0, true};
        return Stop::input_failed;
    }
    // A file has no interface to ask for its network and mask.
    state.netmask = PCAP_NETMASK_UNKNOWN;
    run_printer().input_banner(settings.input_file);
    return Stop::none;
}

// The "any" device offers two cooked link types. libpcap puts the VLAN tag
// of a frame back into DLT_LINUX_SLL frames but not into DLT_LINUX_SLL2
// ones, which carry the interface index instead: sifta shows tags and no
// interface, so it keeps DLT_LINUX_SLL, and asks for it should libpcap
// start with the other.
void prefer_cooked_v1(pcap_t *capture)
{
    if (pcap_datalink(capture) != DLT_LINUX_SLL2) {
        return;
    }
    int *types = nullptr;
    const int count = pcap_list_datalinks(capture, &types);
    for (int index = 0; index < count; ++index) {
        if (types[index] == DLT_LINUX_SLL) {
            pcap_set_datalink(capture, DLT_LINUX_SLL);
            break;
        }
    }
    if (count >= 0) {
        pcap_free_datalinks(types);
    }
}

} // namespace

std::string list_interfaces()
{
    pcap_if_t *devices = nullptr;
    char reason[PCAP_ERRBUF_SIZE];
    if (pcap_findalldevs(&devices, reason) == PCAP_ERROR) {
        return std::string("cannot list the interfaces: ") + reason;
    }
    // The flags in the words and order of tcpdump -D, "none" when no state
    // flag is set, then the connection status where it applies.
    constexpr std::pair<bpf_u_int32, const char *> state_flags[] = {
        {PCAP_IF_UP, "Up"},
        {PCAP_IF_RUNNING, "Running"},
        {PCAP_IF_LOOPBACK, "Loopback"},
        {PCAP_IF_WIRELESS, "Wireless"},
    };
    std::string text;
    unsigned number = 0;
    for (const pcap_if_t *device = devices; device != nullptr; device = device->next) {
        text += std::to_string(++number) + "." + device->name;
        if (device->description != nullptr) {
            text += std::string(" (") + device->description + ")";
        }
        if (device->flags != 0) {
            std::string flags;
            for (const auto &[flag, word] : state_flags) {
                if ((device->flags & flag) != 0) {
                    flags += flags.empty() ? "" : ", ";
                    flags += word;
                }
            }
            text += " [" + (flags.empty() ? std::string("none") : flags);
            const bool wireless = (device->flags & PCAP_IF_WIRELESS) != 0;
            switch (device->flags & PCAP_IF_CONNECTION_STATUS) {
            case PCAP_IF_CONNECTION_STATUS_UNKNOWN:
                text += wireless ? ", Association status unknown" : ", Connection status unknown";
                break;
            case PCAP_IF_CONNECTION_STATUS_CONNECTED:
                text += wireless ? ", Associated" : ", Connected";
                break;
            case PCAP_IF_CONNECTION_STATUS_DISCONNECTED:
                text += wireless ? ", Not associated" : ", Disconnected";
                break;
            default:
                break;
            }
            text += "]";
        }
        text += "\n";
    }
    pcap_freealldevs(devices);
    write_out(text);
    return {};
}

Stop open_capture()
{
    if (settings.input_file != nullptr) {
        return open_input_file();
    }
    if (settings.device_name == nullptr) {
        settings.device_name = look_up_device();
        if (settings.device_name == nullptr) {
            return fail_with_interface_failure();
        }
    }
    state.capture = open_live(settings.device_name);
    if (state.capture == nullptr) {
        return fail_with_interface_failure();
    }
    if (settings.all_traffic) {
        prefer_cooked_v1(state.capture);
    }
    errno = 0;
    if (pcap_lookupnet(settings.device_name, &state.network, &state.netmask, state.capture_error) ==
        -1) {
        perror_visible(state.capture_error);
        state.network = 0;
        state.netmask = 0;
    }
    run_printer().interface_banner(settings.device_name, state.network, state.netmask);
    return Stop::none;
}

namespace {

// libpcap tests that a DLT_SLIP frame carries IP (or IPv6) at the first byte
// of the 16-byte pseudo-header, which holds the direction, instead of at the
// network header behind it: `ip`, and every test that implies it, never
// matches a SLIP frame. Compiled without the optimizer, as the filter is,
// the test is exactly "ldb [0]; and #0xf0; jeq #0x40" (0x60 for IPv6), which
// nothing else compiles to (an expression on link[0] goes through scratch
// memory); moving its load to the network header mends it.
void mend_slip_version_tests(bpf_program &program, std::uint32_t network_offset) noexcept
{
    for (u_int at = 0; at + 2 < program.bf_len; ++at) {
        bpf_insn *test = program.bf_insns + at;
        if (test[0].code == (BPF_LD | BPF_B | BPF_ABS) && test[0].k == 0 &&
            test[1].code == (BPF_ALU | BPF_AND | BPF_K) && test[1].k == 0xf0 &&
            test[2].code == (BPF_JMP | BPF_JEQ | BPF_K) &&
            (test[2].k == 0x40 || test[2].k == 0x60)) {
            test[0].k = network_offset;
        }
    }
}

// pcap_compile as the filter needs it: no optimizer, the interface's mask,
// and the SLIP version test mended.
int compile_filter(const char *text) noexcept
{
    const int result = pcap_compile(state.capture, &state.compiled_filter, text, 0, state.netmask);
    if (result == 0 && pcap_datalink(state.capture) == DLT_SLIP) {
        if (const std::optional<std::int32_t> length = link_header_length_for(DLT_SLIP)) {
            mend_slip_version_tests(state.compiled_filter, static_cast<std::uint32_t>(*length));
        }
    }
    return result;
}

// Puts the compiled filter in force: libpcap's for an interface; for a
// capture file the packet handler's, which so sees every record and numbers
// each as it stands in the file.
Stop put_filter_in_force()
{
    if (state.reading_file) {
        state.filter_in_handler = true;
        return Stop::none;
    }
    if (pcap_setfilter(state.capture, &state.compiled_filter) != 0) {
        pcap_perror_visible(state.capture, "pcap set");
        return Stop::failed;
    }
    return Stop::none;
}

// Whether libpcap's reason is that the words do not parse at all ("can't
// parse filter expression: syntax error", "syntax error in filter
// expression").
bool is_syntax_error(std::string_view reason) noexcept
{
    return reason.find("syntax error") != std::string_view::npos;
}

// Neither the filter words nor the words behind the pattern word compile:
// libpcap's reason for the filter words as they were typed, and those
// words. When they do not even parse and the longer words get further
// ("tcp and port eighty": "unknown port 'eighty'"), that reason, with the
// longer words, says what is wrong.
Stop fail_to_compile(const std::string &reason, const std::string &retry_reason, char **argv,
                     int first_filter_word)
{
    const bool retry_says_more = is_syntax_error(reason) && !is_syntax_error(retry_reason);
    char *words = join_words_as_they_stand(argv + first_filter_word - (retry_says_more ? 1 : 0));
    std::fprintf(stderr, "pcap compile: %s (filter: %s)\n",
                 visible_text(retry_says_more ? retry_reason : reason).c_str(),
                 visible_text(words == nullptr ? "" : words).c_str());
    std::free(words);
    return Stop::failed;
}

} // namespace

Stop install_filter(char **argv, int first_filter_word)
{
    if (argv[first_filter_word] == nullptr) {
        return Stop::none;
    }
    state.filter_text = filter_text_of(argv + first_filter_word);
    if (state.filter_text == nullptr) {
        std::fprintf(stderr, "filter: out of memory\n");
        return Stop::failed;
    }
    if (compile_filter(state.filter_text) != 0) {
        const std::string reason = pcap_geterr(state.capture);
        if (settings.pattern_text == nullptr) {
            // Every word was a filter word (the patterns came from -f or
            // --regexp): there is no word to try again with.
            return fail_to_compile(reason, reason, argv, first_filter_word);
        }
        // The first word may belong to the filter ("tcp and port 80"): try
        // again with it, and then no pattern is in force.
        std::free(state.filter_text);
        state.filter_text = filter_text_of(argv + first_filter_word - 1);
        if (state.filter_text == nullptr) {
            std::fprintf(stderr, "filter: out of memory\n");
            return Stop::failed;
        }
        if (compile_filter(state.filter_text) != 0) {
            return fail_to_compile(reason, pcap_geterr(state.capture), argv, first_filter_word);
        }
        settings.pattern_text = nullptr;
    }
    run_printer().filter_banner(state.filter_text);
    return put_filter_in_force();
}

Stop install_filter_text(const char *text)
{
    pcap_freecode(&state.compiled_filter);
    if (compile_filter(text) != 0) {
        pcap_perror_visible(state.capture, "pcap compile");
        return Stop::failed;
    }
    return put_filter_in_force();
}

namespace {

// Whether `path` is the capture file being read: the file that was opened
// (its device and inode, which also catches standard input redirected from
// it), or the same file under the -I path.
bool is_the_input_file(const char *path) noexcept
{
    struct stat status = {};
    if (input_status_known && stat(path, &status) == 0 && status.st_dev == input_status.st_dev &&
        status.st_ino == input_status.st_ino) {
        return true;
    }
    return names_the_same_file(settings.input_file, path);
}

} // namespace

bool names_the_same_file(const char *first, const char *second) noexcept
{
    if (std::strcmp(first, "-") == 0 || std::strcmp(second, "-") == 0) {
        return false;
    }
    struct stat first_status = {};
    struct stat second_status = {};
    if (stat(first, &first_status) == 0 && stat(second, &second_status) == 0 &&
        first_status.st_dev == second_status.st_dev &&
        first_status.st_ino == second_status.st_ino) {
        return true;
    }
    char first_path[PATH_MAX];
    char second_path[PATH_MAX];
    return realpath(first, first_path) != nullptr && realpath(second, second_path) != nullptr &&
           std::strcmp(first_path, second_path) == 0;
}

namespace {

// The interfaces of a pcapng -O file: those of a pcapng input file when it
// has one (its name, link type, resolution and snap length kept), else one
// for the capture, named after a live interface. libpcap does not say which
// of several interfaces a packet came from: a file with several gets one
// interface, unnamed, in the link type, snap length and resolution of its
// first.
std::vector<PcapngInterface> output_interfaces()
{
    std::vector<PcapngInterface> interfaces;
    if (state.reading_file && std::strcmp(settings.input_file, "-") != 0) {
        const int fd = open(settings.input_file, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::vector<std::uint8_t> start(1024 * 1024);
            const ssize_t count = pread(fd, start.data(), start.size(), 0);
            close(fd);
            start.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
            interfaces = pcapng_interfaces_of(start);
        }
    }
    if (interfaces.size() > 1) {
        PcapngInterface first = interfaces.front();
        first.name.clear();
        first.description.clear();
        interfaces = {first};
    }
    if (interfaces.empty()) {
        PcapngInterface interface;
        interface.link_type = file_link_type_of(state.capture);
        interface.snap_length = static_cast<std::uint32_t>(pcap_snapshot(state.capture));
        interface.resolution_digits = state.time_fraction_digits <= 6 ? 6 : 9;
        if (!state.reading_file && settings.device_name != nullptr) {
            interface.name = settings.device_name;
        }
        interfaces.push_back(interface);
    }
    return interfaces;
}

} // namespace

Stop open_output_file()
{
    if (settings.output_file == nullptr) {
        return Stop::none;
    }
    if (settings.input_file != nullptr && is_the_input_file(settings.output_file)) {
        std::fprintf(stderr, "sifta: %s: is the -I file; -O would overwrite it\n",
                     visible_text(settings.output_file).c_str());
        return Stop::failed;
    }
    int saved_errno = 0;
    {
        // The end of a run from the watchdog finds the file either not yet
        // open or open with its header.
        OutputHold hold;
        // The file keeps the input's precision: microseconds for a
        // microsecond file (its records equal the input's) and for a live
        // capture, as tcpdump writes.
        const std::string path = rotates() ? first_rotation_name() : settings.output_file;
        state.dumper =
            settings.pcapng
                ? open_pcapng_file(state.capture, path.c_str(), output_interfaces())
                : open_dump_file(state.capture, path.c_str(), state.time_fraction_digits <= 6);
        saved_errno = errno;
        if (state.dumper != nullptr && settings.packet_buffered) {
            // A reader of the file finds at least its header at once.
            flush_dump_file();
        }
    }
    if (state.dumper == nullptr) {
        if (saved_errno != 0) {
            // The words of libpcap's own pcap_dump_open.
            std::fprintf(stderr, "pcap dump: %s: %s\n", visible_text(settings.output_file).c_str(),
                         std::strerror(saved_errno));
        } else {
            pcap_perror_visible(state.capture, "pcap dump");
        }
        return Stop::failed;
    }
    return Stop::none;
}

void release_setup_texts()
{
    std::free(state.filter_text);
    state.filter_text = nullptr;
}

Stop choose_link_layer()
{
    const int data_link_type = pcap_datalink(state.capture);
    state.link_decoder = settings.all_traffic ? all_traffic_link_decoder_for(data_link_type)
                                              : link_decoder_for(data_link_type);
    if (state.link_decoder == nullptr) {
        const char *name = pcap_datalink_val_to_name(data_link_type);
        if (name != nullptr) {
            std::fprintf(stderr, "fatal: unsupported interface type %s (%d)\n", name,
                         data_link_type);
        } else {
            std::fprintf(stderr, "fatal: unsupported interface type %d\n", data_link_type);
        }
        if (!settings.all_traffic && all_traffic_link_decoder_for(data_link_type) != nullptr) {
            std::fprintf(stderr, "sifta: -a reads this link type\n");
        }
        return Stop::failed;
    }
    // libpcap hands a file's time stamps over in nanoseconds, as asked, and
    // a live capture's in microseconds; a file's own precision is read from
    // its first bytes.
    const bool nanoseconds = pcap_get_tstamp_precision(state.capture) == PCAP_TSTAMP_PRECISION_NANO;
    const std::uint8_t delivered = nanoseconds ? 9 : 6;
    state.time_fraction_digits =
        state.reading_file
            ? time_fraction_digits_of({input_start.bytes, input_start.size}).value_or(delivered)
            : delivered;
    state.unsigned_stamp_fields =
        state.reading_file && is_classic_pcap({input_start.bytes, input_start.size});
    state.time_fraction_divisor = 1;
    for (std::uint8_t digit = state.time_fraction_digits; digit < delivered; ++digit) {
        state.time_fraction_divisor *= 10;
    }
    return Stop::none;
}

namespace {

// How long a quiet link may keep the last marks of a burst before they are
// passed on: the live mark flush interval.
constexpr int quiet_flush_ms = 40;

// Waits until the ring has a block for us, a signal comes or the link has
// been quiet for quiet_flush_ms; the termination signals are let through
// only in the wait, so that none is missed just before it. Returns whether
// the wait timed out.
bool wait_for_block(int fd)
{
    pollfd wait = {fd, POLLIN, 0};
    const timespec timeout = {0, quiet_flush_ms * 1'000'000L};
    const std::optional<int> ready = poll_until_signal(&wait, 1, &timeout);
    return ready && *ready == 0;
}

// Where the capture loop's frames come from. deliver() hands the path
// what the input has now and returns what it found: more to come, the end,
// or a failure (kept in input_failure). It returns early when a signal is
// recorded or the path stops the run.
class PacketSource {
public:
    enum class Result : std::uint8_t { more, ended, failed };
    virtual ~PacketSource() = default;
    virtual Result deliver(PacketPath &path) = 0;
};

// A live interface: libpcap hands over the packets of the ring's finished
// blocks per call, without blocking; the source itself waits for the next
// block. The progress marks are flushed at a limited rate while packets
// come; when the link has been quiet for a while, a mark whose flush was
// held back is passed on, so that the last marks of a burst reach the
// reader soon after it.
class LiveSource final : public PacketSource {
public:
    explicit LiveSource(pcap_t *capture) : capture_(capture)
    {
        fd_ = pcap_get_selectable_fd(capture_);
        char error[PCAP_ERRBUF_SIZE];
        waits_here_ = fd_ >= 0 && pcap_setnonblock(capture_, 1, error) == 0;
    }

    Result deliver(PacketPath &path) override
    {
        const int result = pcap_dispatch(capture_, -1, PacketPath::capture_callback,
                                         reinterpret_cast<u_char *>(&path));
        if (result == PCAP_ERROR) {
            // A lasting error: the interface went away or a read failed.
            input_failure = InputFailure{};
            return Result::failed;
        }
        if (result == 0 && pending_signal == 0 && path.stop() == Stop::none && waits_here_ &&
            wait_for_block(fd_)) {
            run_printer().input_quiet();
        }
        return Result::more;
    }

private:
    pcap_t *capture_;
    int fd_ = -1;
    bool waits_here_ = false;
};

// A capture file that libpcap reads (pcapng, standard input, ...).
class LibpcapFileSource final : public PacketSource {
public:
    explicit LibpcapFileSource(pcap_t *capture) : capture_(capture) {}

    Result deliver(PacketPath &path) override
    {
        const int result =
            pcap_loop(capture_, 0, PacketPath::capture_callback, reinterpret_cast<u_char *>(&path));
        if (result == 0) {
            if (decompression_failure() != nullptr || following_failure() != nullptr) {
                // The pipe ended at a record's end, but the stream was cut.
                input_failure = {"", true, path.frames_read()};
                return Result::failed;
            }
            return Result::ended;
        }
        if (result == PCAP_ERROR) {
            // A lasting error: entering the loop again would only fail
            // again at once.
            input_failure = {pcap_geterr(capture_), true, path.frames_read()};
            return Result::failed;
        }
        // Broken off (a signal, or the path stopped the run).
        return Result::more;
    }

private:
    pcap_t *capture_;
};

// A classic pcap file read in place: every record is handed to the path as
// pcap_loop would (the path applies the filter itself, so that every record
// keeps its number in the file).
class InPlaceSource final : public PacketSource {
public:
    Result deliver(PacketPath &path) override
    {
        pcap_pkthdr header;
        const std::uint8_t *data = nullptr;
        while (pending_signal == 0) {
            switch (next_record(file_reader, header, data)) {
            case RecordResult::record:
                if (!path.take(header, data)) {
                    return Result::more;
                }
                break;
            case RecordResult::end:
                return Result::ended;
            case RecordResult::error:
                input_failure = {file_reader.error, true, path.frames_read()};
                return Result::failed;
            }
        }
        return Result::more;
    }
};

} // namespace

Stop run_capture_loop(PacketPath &path)
{
    run_printer().capture_started(pcap_datalink(state.capture));
    const int output_error = standard_output_error();
    if ((output_error != 0 && output_error != EPIPE) || dump_file_error() != 0) {
        return Stop::write_failed;
    }
    LiveSource live(state.capture);
    LibpcapFileSource libpcap_file(state.capture);
    InPlaceSource in_place;
    PacketSource &source = !state.reading_file ? static_cast<PacketSource &>(live)
                           : reading_in_place  ? static_cast<PacketSource &>(in_place)
                                               : static_cast<PacketSource &>(libpcap_file);
    path.break_loop_of(state.capture);
    for (;;) {
        if (pending_signal != 0) {
            // What the streams still hold is searched and shown first.
            const Stop stop = path.end_streams();
            return stop != Stop::none ? stop : Stop::signal;
        }
        const PacketSource::Result result = source.deliver(path);
        if (path.stop() != Stop::none) {
            return path.stop();
        }
        if (pending_signal != 0) {
            continue;
        }
        if (const Stop stop = path.poll_stream_decoders(); stop != Stop::none) {
            return stop;
        }
        switch (result) {
        case PacketSource::Result::more:
            break;
        case PacketSource::Result::ended: {
            const Stop stop = path.end_streams();
            return stop != Stop::none ? stop : Stop::input_ended;
        }
        case PacketSource::Result::failed:
            return Stop::input_failed;
        }
    }
}

void say_input_failure() noexcept
{
    if (input_failure.reading_file) {
        say_unreadable_input(input_failure.reason, input_failure.at_open, input_failure.frames);
    } else {
        pcap_perror_visible(state.capture, "pcap loop");
    }
}
