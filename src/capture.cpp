#include "capture.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decode.hpp"
#include "output.hpp"
#include "packet.hpp"
#include "run_end.hpp"
#include "run_state.hpp"

namespace {

[[noreturn]] void fail_with_capture_error()
{
    std::perror(state.capture_error);
    end_process(-1);
}

// The interface that libpcap's own lookup picks: the first one it lists,
// unless that is the loopback device; never the "any" pseudo-device.
// The list stays allocated for the run: the device name points into it.
pcap_if_t *all_devices = nullptr;

const char *look_up_device()
{
    errno = 0;
    if (pcap_findalldevs(&all_devices, state.capture_error) == PCAP_ERROR) {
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
    std::snprintf(state.capture_error, sizeof state.capture_error, "no suitable device found");
    return nullptr;
}

// Opens the interface like pcap_open_live, with packets delivered at once,
// and words a failure the same way.
pcap_t *open_live(const char *device)
{
    errno = 0;
    pcap_t *capture = pcap_create(device, state.capture_error);
    if (capture == nullptr) {
        return nullptr;
    }
    int status = pcap_set_snaplen(capture, settings.snap_length);
    if (status == 0) {
        status = pcap_set_promisc(capture, settings.promiscuous);
    }
    if (status == 0) {
        status = pcap_set_timeout(capture, settings.read_timeout_ms);
    }
    if (status == 0) {
        status = pcap_set_immediate_mode(capture, 1);
    }
    if (status == 0) {
        status = pcap_activate(capture);
    }
    if (status >= 0) {
        return capture;
    }
    const int saved_errno = errno;
    if (status == PCAP_ERROR) {
        std::snprintf(state.capture_error, sizeof state.capture_error, "%s: %.*s", device,
                      PCAP_ERRBUF_SIZE - 3, pcap_geterr(capture));
    } else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
               status == PCAP_ERROR_PROMISC_PERM_DENIED) {
        std::snprintf(state.capture_error, sizeof state.capture_error, "%s: %s (%.*s)", device,
                      pcap_statustostr(status), PCAP_ERRBUF_SIZE - 6, pcap_geterr(capture));
    } else {
        std::snprintf(state.capture_error, sizeof state.capture_error, "%s: %s", device,
                      pcap_statustostr(status));
    }
    pcap_close(capture);
    errno = saved_errno;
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

namespace {

// Capture files are read through a buffer larger than stdio's default, which
// halves the time spent reading a big file.
constexpr std::size_t input_buffer_size = 128 * 1024;

// The first bytes of the -I file, where its header says how precise its time
// stamps are: read apart for a regular file, kept as read for a stream.
struct InputStart {
    std::uint8_t bytes[4096];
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

// Reads a pipe, terminal or socket for libpcap without blocking the
// orderly end: the wait for data happens in ppoll with the termination
// signals let through only there, so a signal always ends the wait, and a
// recorded signal ends the input like a read error.
ssize_t read_until_signal(void *cookie, char *buffer, std::size_t size)
{
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int signal_number : termination_signals) {
        sigaddset(&blocked, signal_number);
    }
    for (;;) {
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        if (pending_signal != 0) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            errno = EINTR;
            return -1;
        }
        pollfd wait = {fd, POLLIN, 0};
        const int ready = ppoll(&wait, 1, nullptr, &previous);
        const int poll_errno = errno;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (ready < 0) {
            if (poll_errno == EINTR) {
                continue;
            }
            errno = poll_errno;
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
    return close(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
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
    std::FILE *stream =
        fopencookie(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)), "rb", functions);
    if (stream == nullptr) {
        close(fd);
        return file;
    }
    if (file != stdin) {
        std::fclose(file);
    }
    return stream;
}

// Opens the -I file like pcap_open_offline ("-" is standard input), and
// words a failure the same way.
pcap_t *open_file(const char *path)
{
    std::FILE *file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (file != nullptr) {
        file = interruptible(file);
    }
    if (file == nullptr) {
        const int saved_errno = errno;
        std::snprintf(state.capture_error, sizeof state.capture_error, "%s: %s", path,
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
    return capture;
}

void open_input_file()
{
    state.reading_file = true;
    state.capture = open_file(settings.input_file);
    if (state.capture == nullptr) {
        fail_with_capture_error();
    }
    // A file has no interface to ask for its network and mask.
    state.netmask = PCAP_NETMASK_UNKNOWN;
    run_printer().input_banner(settings.input_file);
}

} // namespace

void open_capture()
{
    if (settings.input_file != nullptr) {
        open_input_file();
        return;
    }
    if (settings.device_name == nullptr) {
        settings.device_name = look_up_device();
        if (settings.device_name == nullptr) {
            fail_with_capture_error();
        }
    }
    state.capture = open_live(settings.device_name);
    if (state.capture == nullptr) {
        fail_with_capture_error();
    }
    errno = 0;
    if (pcap_lookupnet(settings.device_name, &state.network, &state.netmask, state.capture_error) ==
        -1) {
        std::perror(state.capture_error);
        state.network = 0;
        state.netmask = 0;
    }
    run_printer().interface_banner(settings.device_name, state.network, state.netmask);
}

void install_filter(char **argv, int first_filter_word)
{
    if (argv[first_filter_word] == nullptr) {
        return;
    }
    state.filter_text = join_filter_words(argv + first_filter_word);
    if (state.filter_text == nullptr) {
        std::fprintf(stderr, "filter: out of memory\n");
        end_process(-1);
    }
    if (pcap_compile(state.capture, &state.compiled_filter, state.filter_text, 0, state.netmask) !=
        0) {
        // The first word may belong to the filter ("tcp and port 80"): try
        // again with it, and then no pattern is in force.
        std::free(state.filter_text);
        state.filter_text = join_filter_words(argv + first_filter_word - 1);
        if (state.filter_text == nullptr) {
            std::fprintf(stderr, "filter: out of memory\n");
            end_process(-1);
        }
        if (pcap_compile(state.capture, &state.compiled_filter, state.filter_text, 0,
                         state.netmask) != 0) {
            pcap_perror(state.capture, "pcap compile");
            end_process(-1);
        }
        settings.pattern_text = nullptr;
    }
    run_printer().filter_banner(state.filter_text);
    if (pcap_setfilter(state.capture, &state.compiled_filter) != 0) {
        pcap_perror(state.capture, "pcap set");
        end_process(-1);
    }
}

void open_output_file()
{
    if (settings.output_file == nullptr) {
        return;
    }
    state.dumper = pcap_dump_open(state.capture, settings.output_file);
    if (state.dumper == nullptr) {
        pcap_perror(state.capture, "pcap dump");
        end_process(-1);
    }
}

void release_setup_texts()
{
    std::free(state.filter_text);
    state.filter_text = nullptr;
}

void choose_link_layer()
{
    state.link_decoder = link_decoder_for(pcap_datalink(state.capture));
    if (state.link_decoder == nullptr) {
        std::fprintf(stderr, "fatal: unsupported interface type\n");
        end_process(-1);
    }
    const std::uint8_t stamp_digits =
        pcap_get_tstamp_precision(state.capture) == PCAP_TSTAMP_PRECISION_NANO ? 9 : 6;
    state.time_fraction_digits =
        state.reading_file ? capture_file_fraction_digits({input_start.bytes, input_start.size})
                           : stamp_digits;
    state.time_stamp_divisor = stamp_digits > state.time_fraction_digits ? 1000 : 1;
}

namespace {

// Reads a 16- or 32-bit field of the file in its own byte order.
std::uint32_t file_field(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width,
                         bool big_endian) noexcept
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint8_t byte = bytes[big_endian ? at + i : at + width - 1 - i];
        value = (value << 8) | byte;
    }
    return value;
}

// if_tsresol (pcapng, RFC draft "PCAP Now Generic", section 4.2): 10^-v,
// or 2^-v with the top bit set. 9 digits when it is finer than 10^-6.
std::uint8_t digits_of_resolution(std::uint8_t resolution) noexcept
{
    if ((resolution & 0x80) != 0) {
        return (resolution & 0x7f) > 20 ? 9 : 6; // 2^-20 is just under 10^-6
    }
    return resolution > 6 ? 9 : 6;
}

// The if_tsresol of the first interface description block of a pcapng
// section, or the default 6 digits.
std::uint8_t pcapng_fraction_digits(std::span<const std::uint8_t> bytes) noexcept
{
    // Section header block: type, total length, byte-order magic.
    constexpr std::size_t block_header = 8;
    if (bytes.size() < 12) {
        return 6;
    }
    const bool big_endian = file_field(bytes, 8, 4, true) == 0x1A2B3C4D;
    constexpr std::uint32_t interface_description = 1;
    constexpr std::uint16_t option_end = 0;
    constexpr std::uint16_t option_tsresol = 9;
    std::size_t block = 0;
    while (block + block_header <= bytes.size()) {
        const std::uint32_t type = file_field(bytes, block, 4, big_endian);
        const std::uint32_t length = file_field(bytes, block + 4, 4, big_endian);
        if (length < 12 || length > bytes.size() - block) {
            return 6;
        }
        if (type == interface_description) {
            // Link type, reserved, snap length; then the options, up to the
            // trailing copy of the length.
            std::size_t option = block + 16;
            const std::size_t options_end = block + length - 4;
            while (option + 4 <= options_end) {
                const std::uint32_t code = file_field(bytes, option, 2, big_endian);
                const std::uint32_t size = file_field(bytes, option + 2, 2, big_endian);
                if (code == option_end) {
                    break;
                }
                if (code == option_tsresol && size == 1 && option + 5 <= options_end) {
                    return digits_of_resolution(bytes[option + 4]);
                }
                option += 4 + ((size + 3u) & ~3u);
            }
            return 6;
        }
        block += length;
    }
    return 6;
}

} // namespace

std::uint8_t capture_file_fraction_digits(std::span<const std::uint8_t> start) noexcept
{
    if (start.size() < 4) {
        return 6;
    }
    // The magic numbers of classic pcap (both byte orders) and of a pcapng
    // section header block.
    const std::uint32_t magic = file_field(start, 0, 4, true);
    switch (magic) {
    case 0xa1b23c4d:
    case 0x4d3cb2a1:
        return 9;
    case 0x0a0d0d0a:
        return pcapng_fraction_digits(start);
    default:
        return 6;
    }
}

int run_capture_loop()
{
    run_printer().capture_started(pcap_datalink(state.capture));
    for (;;) {
        if (pending_signal != 0) {
            finish_run(pending_signal);
        }
        const int result = pcap_loop(state.capture, 0, handle_packet, nullptr);
        if (pending_signal != 0) {
            finish_run(pending_signal);
        }
        if (result == 0) {
            run_printer().end_of_run(state.counts, RunEnd::input_ended);
            return 0;
        }
        if (result == PCAP_ERROR) {
            // A lasting error: the interface went away or a read failed.
            // Entering the loop again would only fail again at once.
            run_printer().flush();
            pcap_perror(state.capture, "pcap loop");
            end_process(-1);
        }
        // Broken off without a recorded signal: go on capturing.
    }
}
