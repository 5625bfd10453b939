#include "output.hpp"

#include <cstdio>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "report.hpp"

namespace {

// The progress mark of a capture file is flushed at most this often: nobody
// watches marks go by at millions of packets a second. A live capture's
// marks flow more smoothly; the capture loop passes on what is left when the
// link falls quiet.
constexpr long file_mark_flush_interval_ns = 200'000'000;
constexpr long live_mark_flush_interval_ns = 40'000'000;

// A larger buffer for standard output into a file or pipe: a busy run
// writes megabytes a second. A terminal keeps its line buffering.
constexpr std::size_t output_buffer_size = 64 * 1024;
bool line_buffered = false;

// A packet's report is assembled here and written with one call, or with
// one call per full buffer for a payload larger than it.
constexpr std::size_t report_buffer_size = 64 * 1024;
static_assert(report_buffer_size >= header_line_capacity + row_length);
char report_buffer[report_buffer_size];
std::size_t report_used = 0;

void write_report_buffer() noexcept
{
    fwrite_unlocked(report_buffer, 1, report_used, stdout);
    report_used = 0;
}

void append_payload_rows(const std::uint8_t *payload, std::int32_t length) noexcept
{
    if (length <= 0) {
        return;
    }
    const bool hex = settings.hex_dump;
    const std::int32_t width = hex ? hex_row_width : text_row_width;
    for (std::int32_t offset = 0; offset < length; offset += width) {
        if (report_buffer_size - report_used < row_length) {
            write_report_buffer();
        }
        const std::int32_t count = length - offset < width ? length - offset : width;
        char *row = report_buffer + report_used;
        report_used += hex ? format_hex_row(payload + offset, count, row)
                           : format_text_row(payload + offset, count, row);
    }
}

// A progress mark was written but its flush held back by the rate limit.
bool mark_held = false;

// Flushes standard output after a progress mark: a capture file's marks at
// most five times a second, a live capture's 25 times.
void flush_progress_mark() noexcept
{
    static timespec last_flush = {};
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const long elapsed =
        (now.tv_sec - last_flush.tv_sec) * 1'000'000'000L + (now.tv_nsec - last_flush.tv_nsec);
    if (elapsed < (state.reading_file ? file_mark_flush_interval_ns : live_mark_flush_interval_ns)) {
        mark_held = true;
        return;
    }
    last_flush = now;
    mark_held = false;
    std::fflush(stdout);
}

class TextPrinter final : public Printer {
public:
    void interface_banner(const char *device, std::uint32_t network, std::uint32_t netmask) override
    {
        if (settings.quiet) {
            return;
        }
        std::printf("interface: %s", device);
        if (network != 0 && netmask != 0) {
            in_addr address;
            address.s_addr = network;
            std::printf(" (%s/", inet_ntoa(address));
            address.s_addr = netmask;
            std::printf("%s)", inet_ntoa(address));
        }
        std::printf("\n");
    }

    void input_banner(const char *path) override
    {
        if (!settings.quiet) {
            std::printf("input: %s\n", path);
        }
    }

    void filter_banner(const char *filter_text) override
    {
        if (!settings.quiet) {
            std::printf("filter: %s\n", filter_text);
        }
    }

    void pattern_banner(std::string_view compiled_text, bool invert) override
    {
        if (!settings.quiet && !compiled_text.empty()) {
            std::printf("%smatch: %.*s\n", invert ? "don't " : "",
                        static_cast<int>(compiled_text.size()), compiled_text.data());
        }
    }

    void capture_started(int) override {}

    void progress_mark() override
    {
        if (!settings.quiet) {
            std::fputc('#', stdout);
            flush_progress_mark();
        }
    }

    bool wants_match_spans() const noexcept override { return false; }

    void packet(const PacketView &view, std::span<const MatchSpan>, Selection) override
    {
        print_packet_report(view);
    }

    void end_of_run(const RunCounts &, RunEnd how) override
    {
        if (how == RunEnd::orderly) {
            std::fputs("exit\n", stdout);
        }
    }

    void flush() override { std::fflush(stdout); }

    void input_quiet() override
    {
        if (mark_held) {
            mark_held = false;
            std::fflush(stdout);
        }
    }
};

TextPrinter the_text_printer;
Printer *installed_printer = nullptr;

} // namespace

Printer &run_printer() noexcept
{
    return installed_printer != nullptr ? *installed_printer : the_text_printer;
}

void install_printer(Printer *printer) noexcept
{
    installed_printer = printer;
}

Printer &text_printer() noexcept
{
    return the_text_printer;
}

void print_packet_report(const PacketView &view) noexcept
{
    report_used = format_header_line(view, report_buffer);
    dump_payload(view.payload, view.payload_length);
}

// Appends the rows to what the buffer holds (the header line of the
// packet, when called from print_packet_report) and writes it all.
void dump_payload(const std::uint8_t *payload, std::int32_t length) noexcept
{
    append_payload_rows(payload, length);
    write_report_buffer();
}

void use_line_buffering() noexcept
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    line_buffered = true;
}

void choose_output_buffering() noexcept
{
    if (!line_buffered && isatty(STDOUT_FILENO) == 0) {
        // glibc takes the size only together with a buffer of the caller's.
        static char output_buffer[output_buffer_size];
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    }
}

void write_out(std::string_view text) noexcept
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}
