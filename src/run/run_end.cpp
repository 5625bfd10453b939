#include "run/run_end.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <pcap/pcap.h>
#include <unistd.h>

#include "base/run_state.hpp"
#include "input/capture.hpp"
#include "output/dump_file.hpp"
#include "output/output.hpp"
#include "output/visible_text.hpp"
#include "run/statistics.hpp"

namespace {

// The statuses of --grep-status, as grep's.
constexpr int status_shown = 0;
constexpr int status_none_shown = 1;
constexpr int status_error = 2;

int exit_status(int status) noexcept
{
    if (!settings.grep_status) {
        return status;
    }
    if (status != 0) {
        return status_error;
    }
    // -h, -V and --help end the process before any run.
    if (!state.run_started) {
        return status;
    }
    return state.counts.shown != 0 ? status_shown : status_none_shown;
}

} // namespace

namespace {

enum EndOwner : int { nobody, main_flow, watchdog };
std::atomic<int> end_owner{nobody};

thread_local bool is_watchdog = false;

// How long the watchdog waits before it looks again whether standard output
// is free: the main flow holds it while a write blocks on a slow reader.
constexpr timespec output_retry = {0, 5'000'000};

void claim_end_for(int owner) noexcept
{
    int expected = nobody;
    if (end_owner.compare_exchange_strong(expected, owner) || expected == owner) {
        return;
    }
    // The other flow ends the process; this thread must not go on.
    for (;;) {
        pause();
    }
}

// One line for each output whose writes failed; true when there was one.
bool report_failed_writes(int dump_error) noexcept
{
    bool failed = false;
    const int output_error = standard_output_error();
    if (output_error != 0 && output_error != EPIPE) {
        std::fprintf(stderr, "sifta: standard output: %s\n", std::strerror(output_error));
        failed = true;
    }
    if (dump_error != 0) {
        // The file that failed: the -O path, or the file of a rotation.
        const char *path = dump_file_path() != nullptr ? dump_file_path() : settings.output_file;
        std::fprintf(stderr, "sifta: %s: %s\n", visible_text(path).c_str(),
                     std::strerror(dump_error));
        failed = true;
    }
    return failed;
}

} // namespace

void claim_the_end() noexcept
{
    claim_end_for(is_watchdog ? watchdog : main_flow);
}

void end_process(int status)
{
    claim_the_end();
    {
        OutputHold hold;
        run_printer().flush();
    }
    const int dump_error = close_dump_file();
    state.dumper = nullptr;
    if (report_failed_writes(dump_error)) {
        status = -1;
    }
    std::exit(exit_status(status));
}

namespace {

// The frames -a would have decoded, said at the end of a run to the person
// at a terminal, who may not know that they were passed over; --stats says
// it in its own note, and a program reading standard error never sees it.
bool says_what_was_passed_over() noexcept
{
    return settings.passed_over_hint && !settings.all_traffic && !settings.statistics &&
           skipped_for_all_traffic(state.counts) != 0 && isatty(STDERR_FILENO) == 1;
}

void say_what_was_passed_over() noexcept
{
    const unsigned long long skipped = skipped_for_all_traffic(state.counts);
    std::fprintf(stderr, "sifta: %llu IPv6 or VLAN-tagged frame%s passed over; -a shows %s\n",
                 skipped, skipped == 1 ? "" : "s", skipped == 1 ? "it" : "them");
}

} // namespace

void close_run(RunEnd how) noexcept
{
    if (!state.reading_file && state.capture != nullptr) {
        read_capture_statistics(state.capture, state.counts);
    }
    const bool hint = says_what_was_passed_over();
    {
        OutputHold hold;
        run_printer().end_of_run(state.counts, how);
        if (settings.statistics || hint) {
            // What the run saw goes out after everything of the report that
            // is buffered, so that a terminal shows them in order.
            run_printer().flush();
        }
    }
    if (settings.statistics) {
        const std::string text =
            format_statistics(state.counts, settings.all_traffic, settings.stream,
                              settings.decode != 0, settings.tls_keylog != nullptr);
        std::fputs(text.c_str(), stderr);
        if (!settings.pattern_sources.empty()) {
            std::fputs(format_pattern_statistics(state.pattern_tallies).c_str(), stderr);
        }
    }
    if (hint) {
        say_what_was_passed_over();
    }
}

void finish_run(int)
{
    claim_the_end();
    close_run(RunEnd::orderly);
    end_process(0);
}

void end_if_a_write_failed() noexcept
{
    const int output_error = standard_output_error();
    if ((output_error != 0 && output_error != EPIPE) || dump_file_error() != 0) {
        end_process(-1);
    }
}

void finish_run_from_watchdog() noexcept
{
    is_watchdog = true;
    claim_the_end();
    // The main flow may be inside a piece of output, or blocked in a write
    // while it holds standard output: wait until it lets go. It never takes
    // standard output back, so it prints nothing more.
    while (!try_to_hold_output()) {
        nanosleep(&output_retry, nullptr);
    }
    // The run's last events (the printer's end, --stats) as at any orderly
    // end; standard output is this thread's now, and its lock recursive.
    close_run(RunEnd::orderly);
    run_printer().flush();
    const int dump_error = close_dump_file();
    const bool failed = report_failed_writes(dump_error);
    // Not exit: its handlers and destructors would release what the main
    // flow is still using. Standard output and the -O file are written out.
    _exit(exit_status(failed ? -1 : 0) & 0xff);
}

void end_run(Stop stop)
{
    switch (stop) {
    case Stop::match_limit:
        finish_run(0);
    case Stop::signal:
        finish_run(pending_signal);
    case Stop::input_ended:
        claim_the_end();
        close_run(RunEnd::input_ended);
        end_process(0);
    case Stop::input_failed:
        // A signal that broke off the read is the orderly end.
        if (pending_signal != 0) {
            finish_run(pending_signal);
        }
        claim_the_end();
        run_printer().flush();
        say_input_failure();
        end_process(-1);
    case Stop::write_failed:
    case Stop::failed:
        end_process(-1);
    case Stop::none:
        break;
    }
    end_process(0);
}
