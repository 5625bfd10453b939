#include "output/output.hpp"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "output/colour.hpp"
#include "output/report.hpp"
#include "output/time_format.hpp"
#include "output/visible_text.hpp"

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

// The first failed write to standard output. The watchdog thread reads it
// at the end of a run.
std::atomic<int> output_error{0};

// Standard output is held (OutputHold) by whoever fills the buffer.
void write_report_buffer() noexcept
{
    check_write(fwrite_unlocked(report_buffer, 1, report_used, stdout) == report_used);
    report_used = 0;
}

// The colours of the run, when it colours (--color, or a terminal).
bool colouring = false;
ColourScheme colour_scheme;

// -t delta: the capture time of the packet shown before.
bool shown_before = false;
TimeValue previous_shown_time;
// The times of -t delta and relative are marked for the run to write.
bool marking_shown_times = false;
static_assert(shown_time_mark_size <= time_text_capacity);

std::size_t put_shown_time_mark(const TimeValue &time, char *out) noexcept
{
    out[0] = shown_time_mark;
    std::memcpy(out + 1, &time.seconds, 8);
    std::memcpy(out + 9, &time.fraction, 4);
    out[13] = static_cast<char>(time.fraction_digits);
    return shown_time_mark_size;
}

// The time at the start of a header line, as -t and --time-format say.
std::size_t format_shown_time(const PacketView &view, char *out) noexcept
{
    const TimeValue time = time_value_of(view.time);
    switch (settings.time_format) {
    case TimeFormat::none:
        return 0;
    case TimeFormat::date:
        return format_date_time(time, out);
    case TimeFormat::epoch:
        return format_seconds(time, out);
    case TimeFormat::delta: {
        if (marking_shown_times) {
            return put_shown_time_mark(time, out);
        }
        const TimeValue since = time_difference(time, shown_before ? previous_shown_time : time);
        shown_before = true;
        previous_shown_time = time;
        return format_seconds(since, out);
    }
    case TimeFormat::relative: {
        if (marking_shown_times) {
            return put_shown_time_mark(time, out);
        }
        const TimeValue first = {state.first_frame_seconds, state.first_frame_fraction,
                                 state.time_fraction_digits};
        return format_seconds(time_difference(time, first), out);
    }
    }
    return 0;
}

// -H: the input's name in front of each header line, as grep names the
// file of a line; a name longer than this is cut.
constexpr std::size_t shown_name_capacity = 4096;
static_assert(report_buffer_size >= 1 + shown_name_capacity + 64 + coloured_header_capacity);

// The name of the input being read: the -I word, or the interface, with
// the bytes that would act on a terminal escaped. It is made once for each
// input, not for every packet; a cut never splits an escape.
std::string_view input_name_for_lines() noexcept
{
    static const char *made_for = nullptr;
    static std::string shown;
    const char *name = settings.input_file != nullptr ? settings.input_file : settings.device_name;
    if (name != made_for) {
        made_for = name;
        shown = visible_text(name != nullptr ? name : "");
        if (shown.size() > shown_name_capacity) {
            std::size_t cut = shown_name_capacity;
            for (std::size_t back = 1; back <= 3; ++back) {
                if (shown.compare(cut - back, 2, "\\x") == 0) {
                    cut -= back;
                    break;
                }
            }
            shown.resize(cut);
        }
    }
    return shown;
}

// Puts "\nNAME:" at the start of the report buffer (coloured as grep
// colours a file name and its colon) and returns its length.
std::size_t put_input_name() noexcept
{
    std::size_t used = 0;
    report_buffer[used++] = '\n';
    const std::string_view name = input_name_for_lines();
    if (!colouring) {
        std::memcpy(report_buffer + used, name.data(), name.size());
        used += name.size();
        report_buffer[used++] = ':';
        return used;
    }
    char plain[shown_name_capacity + 1];
    std::memcpy(plain, name.data(), name.size());
    plain[name.size()] = ':';
    return used + colour_name_and_colon(std::string_view(plain, name.size() + 1), colour_scheme,
                                        report_buffer + used);
}

// The header line of a shown packet into the report buffer: with the input's
// name in front under -H, the time under -t, coloured when the run colours.
void put_header_line(const PacketView &view) noexcept
{
    if (settings.time_format == TimeFormat::none && !colouring && !settings.with_filename) {
        report_used = format_header_line(view, report_buffer);
        return;
    }
    char line[1 + time_text_capacity + 1 + header_line_capacity];
    std::size_t used = 0;
    line[used++] = '\n';
    const std::size_t time_length = format_shown_time(view, line + used);
    if (time_length != 0) {
        used += time_length;
        line[used++] = ' ';
    }
    const std::size_t letter_at = used;
    // The header's own leading newline is already there.
    char header[header_line_capacity];
    const std::size_t header_length = format_header_line(view, header);
    std::memcpy(line + used, header + 1, header_length - 1);
    used += header_length - 1;
    // Under -H the name takes the place of the line's leading newline.
    const std::size_t skipped = settings.with_filename ? 1 : 0;
    const std::size_t name_length = settings.with_filename ? put_input_name() : 0;
    if (!colouring) {
        std::memcpy(report_buffer + name_length, line + skipped, used - skipped);
        report_used = name_length + used - skipped;
        return;
    }
    report_used = name_length + colour_header_line(std::string_view(line + skipped, used - skipped),
                                                   letter_at - skipped, colour_scheme,
                                                   report_buffer + name_length);
}

// Appends the payload's rows (16 bytes a row with -x, else 70) to the report buffer:
// format(bytes, count, offset of the row, out) writes one row of at most
// `room` bytes.
template <typename Format>
void append_rows(const std::uint8_t *payload, std::int32_t length, std::size_t room,
                 Format format) noexcept
{
    if (length <= 0) {
        return;
    }
    const std::int32_t width = settings.hex_dump ? hex_row_width : text_row_width;
    for (std::int32_t offset = 0; offset < length; offset += width) {
        if (report_buffer_size - report_used < room) {
            write_report_buffer();
        }
        const std::int32_t count = length - offset < width ? length - offset : width;
        report_used += format(payload + offset, count, static_cast<std::size_t>(offset),
                              report_buffer + report_used);
    }
}

void append_coloured_rows(const std::uint8_t *payload, std::int32_t length,
                          std::span<const MatchSpan> spans, const SgrColour &colour) noexcept
{
    const bool hex = settings.hex_dump;
    append_rows(
        payload, length, coloured_row_capacity,
        [&](const std::uint8_t *bytes, std::int32_t count, std::size_t row_offset, char *row) {
            return hex ? format_coloured_hex_row(bytes, count, row_offset, spans, colour,
                                                 colour_scheme.erase_line, row)
                       : format_coloured_text_row(bytes, count, row_offset, spans, colour,
                                                  colour_scheme.erase_line, row);
        });
}

void append_payload_rows(const std::uint8_t *payload, std::int32_t length) noexcept
{
    const bool hex = settings.hex_dump;
    append_rows(payload, length, row_length,
                [hex](const std::uint8_t *bytes, std::int32_t count, std::size_t, char *row) {
                    return hex ? format_hex_row(bytes, count, row)
                               : format_text_row(bytes, count, row);
                });
}

// A shown packet's report: the header line and the rows, coloured when the
// run colours.
void print_shown_packet(const PacketView &view, std::span<const MatchSpan> spans,
                        Selection selection) noexcept
{
    if (settings.only_matching) {
        // -o: each match on rows of its own, in the order of the spans (by
        // start, then pattern); an empty match has no bytes to show.
        put_header_line(view);
        const SgrColour &colour = selection == Selection::selected ? colour_scheme.selected_match
                                                                   : colour_scheme.context_match;
        for (const MatchSpan &span : spans) {
            if (span.end <= span.start || view.payload_length < 0 ||
                span.end > static_cast<std::size_t>(view.payload_length)) {
                continue;
            }
            const auto length = static_cast<std::int32_t>(span.end - span.start);
            if (colouring) {
                const MatchSpan whole[] = {{0, span.end - span.start}};
                append_coloured_rows(view.payload + span.start, length, whole, colour);
            } else {
                append_payload_rows(view.payload + span.start, length);
            }
        }
        write_report_buffer();
        return;
    }
    if (!colouring) {
        put_header_line(view);
        dump_payload(view.payload, view.payload_length);
        return;
    }
    put_header_line(view);
    append_coloured_rows(view.payload, view.payload_length, spans,
                         selection == Selection::selected ? colour_scheme.selected_match
                                                          : colour_scheme.context_match);
    write_report_buffer();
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
    if (elapsed <
        (state.reading_file ? file_mark_flush_interval_ns : live_mark_flush_interval_ns)) {
        mark_held = true;
        return;
    }
    last_flush = now;
    mark_held = false;
    check_write(std::fflush(stdout) == 0);
}

class TextPrinter final : public Printer {
public:
    void interface_banner(const char *device, std::uint32_t network, std::uint32_t netmask) override
    {
        if (settings.quiet) {
            return;
        }
        OutputHold hold;
        check_write(std::printf("interface: %s", visible_text(device).c_str()) >= 0);
        if (network != 0 && netmask != 0) {
            in_addr address;
            address.s_addr = network;
            check_write(std::printf(" (%s/", inet_ntoa(address)) >= 0);
            address.s_addr = netmask;
            check_write(std::printf("%s)", inet_ntoa(address)) >= 0);
        }
        check_write(std::printf("\n") >= 0);
    }

    void input_banner(const char *path) override
    {
        if (!settings.quiet) {
            check_write(std::printf("input: %s\n", visible_text(path).c_str()) >= 0);
        }
    }

    void filter_banner(const char *filter_text) override
    {
        if (!settings.quiet) {
            check_write(std::printf("filter: %s\n", visible_text(filter_text).c_str()) >= 0);
        }
    }

    void pattern_banner(std::string_view compiled_text, bool invert) override
    {
        if (!settings.quiet && !compiled_text.empty()) {
            check_write(std::printf("%smatch: %s\n", invert ? "don't " : "",
                                    visible_text(compiled_text).c_str()) >= 0);
        }
    }

    void capture_started(int) override {}

    void progress_mark() override
    {
        if (!settings.quiet) {
            check_write(std::fputc('#', stdout) != EOF);
            flush_progress_mark();
        }
    }

    bool wants_match_spans() const noexcept override { return colouring || settings.only_matching; }

    void packet(const PacketView &view, std::span<const MatchSpan> spans,
                Selection selection) override
    {
        print_shown_packet(view, spans, selection);
    }

    void packet_decoded(const PacketView &view, std::span<const MatchSpan> spans,
                        Selection selection, std::span<const DecodedView> decoded) override
    {
        print_shown_packet(view, spans, selection);
        const SgrColour *colour = nullptr;
        if (colouring) {
            colour = selection == Selection::selected ? &colour_scheme.selected_match
                                                      : &colour_scheme.context_match;
        }
        rows_.clear();
        for (const DecodedView &unit : decoded) {
            append_decoded_rows(rows_, unit, colour, colour_scheme.erase_line);
        }
        check_write(std::fwrite(rows_.data(), 1, rows_.size(), stdout) == rows_.size());
    }

    void packet_decrypted(const PacketView &view, std::span<const MatchSpan>, Selection selection,
                          std::span<const PlaintextView> plaintext,
                          std::span<const DecodedView> decoded) override
    {
        OutputHold hold;
        put_header_line(view);
        write_report_buffer();
        const SgrColour *colour = nullptr;
        if (colouring) {
            colour = selection == Selection::selected ? &colour_scheme.selected_match
                                                      : &colour_scheme.context_match;
        }
        rows_.clear();
        for (const PlaintextView &piece : plaintext) {
            append_plaintext_rows(rows_, piece, settings.hex_dump, settings.only_matching, colour,
                                  colour_scheme.erase_line);
        }
        for (const DecodedView &unit : decoded) {
            append_decoded_rows(rows_, unit, colour, colour_scheme.erase_line);
        }
        check_write(std::fwrite(rows_.data(), 1, rows_.size(), stdout) == rows_.size());
    }

    void end_of_run(const RunCounts &, RunEnd how) override
    {
        if (how == RunEnd::orderly) {
            check_write(std::fputs("exit\n", stdout) != EOF);
        }
    }

    void flush() override { check_write(std::fflush(stdout) == 0); }

    void input_quiet() override
    {
        if (mark_held) {
            mark_held = false;
            check_write(std::fflush(stdout) == 0);
        }
    }

private:
    // The decoded rows of a packet are assembled here.
    std::string rows_;
};

// -c: nothing but the number of packets shown, on one line at the end of
// the run; no banners, marks, reports or "exit".
class CountPrinter final : public Printer {
public:
    void interface_banner(const char *, std::uint32_t, std::uint32_t) override {}
    void input_banner(const char *) override {}
    void filter_banner(const char *) override {}
    void pattern_banner(std::string_view, bool) override {}
    void capture_started(int) override {}
    void progress_mark() override {}
    bool wants_match_spans() const noexcept override { return false; }
    void packet(const PacketView &, std::span<const MatchSpan>, Selection) override {}

    void end_of_run(const RunCounts &counts, RunEnd) override
    {
        if (!each_input) {
            check_write(std::printf("%" PRIu64 "\n", counts.shown) >= 0);
        }
    }

    void input_ended(const char *path, const RunCounts &counts) override
    {
        if (each_input) {
            OutputHold hold;
            check_write(std::printf("%s:%" PRIu64 "\n", path, counts.shown) >= 0);
        }
    }

    void flush() override { check_write(std::fflush(stdout) == 0); }

    bool each_input = false;
};

// -O -: no banners, marks, reports or "exit" on standard output.
class SilentPrinter final : public Printer {
public:
    void interface_banner(const char *, std::uint32_t, std::uint32_t) override {}
    void input_banner(const char *) override {}
    void filter_banner(const char *) override {}
    void pattern_banner(std::string_view, bool) override {}
    void capture_started(int) override {}
    void progress_mark() override {}
    bool wants_match_spans() const noexcept override { return false; }
    void packet(const PacketView &, std::span<const MatchSpan>, Selection) override {}
    void end_of_run(const RunCounts &, RunEnd) override {}
    void flush() override {}
};

TextPrinter the_text_printer;
CountPrinter the_count_printer;
SilentPrinter the_silent_printer;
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

Printer &count_printer() noexcept
{
    return the_count_printer;
}

Printer &silent_printer() noexcept
{
    return the_silent_printer;
}

void count_each_input() noexcept
{
    the_count_printer.each_input = true;
}

void print_packet_report(const PacketView &view) noexcept
{
    OutputHold hold;
    put_header_line(view);
    dump_payload(view.payload, view.payload_length);
}

// Appends the rows to what the buffer holds (the header line of the
// packet, when called from print_packet_report) and writes it all.
void dump_payload(const std::uint8_t *payload, std::int32_t length) noexcept
{
    OutputHold hold;
    append_payload_rows(payload, length);
    write_report_buffer();
}

void mark_shown_times() noexcept
{
    marking_shown_times = true;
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

void choose_colour() noexcept
{
    colouring = colour_wanted(settings.colour, isatty(STDOUT_FILENO) != 0, std::getenv("TERM"),
                              std::getenv("NO_COLOR"));
    if (colouring) {
        const char *colours = std::getenv("SIFTA_COLORS");
        colour_scheme = colours != nullptr ? parse_colour_scheme(colours) : default_colour_scheme();
    }
}

void write_out(std::string_view text) noexcept
{
    check_write(std::fwrite(text.data(), 1, text.size(), stdout) == text.size());
}

void check_write(bool written) noexcept
{
    if (!written && output_error.load(std::memory_order_relaxed) == 0) {
        output_error.store(errno != 0 ? errno : EIO, std::memory_order_relaxed);
    }
}

int standard_output_error() noexcept
{
    return output_error.load(std::memory_order_relaxed);
}

bool try_to_hold_output() noexcept
{
    return ftrylockfile(stdout) == 0;
}
