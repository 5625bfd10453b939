#include "run_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pcap/pcap.h>

#include "output.hpp"
#include "run_state.hpp"
#include "statistics.hpp"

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

void end_process(int status)
{
    run_printer().flush();
    if (state.dumper != nullptr) {
        pcap_dump_close(state.dumper);
        state.dumper = nullptr;
    }
    std::exit(exit_status(status));
}

void close_run(RunEnd how) noexcept
{
    if (!state.reading_file && state.capture != nullptr) {
        read_capture_statistics(state.capture, state.counts);
    }
    run_printer().end_of_run(state.counts, how);
    if (settings.statistics) {
        // What the run saw goes out after everything of the report that is
        // buffered, so that a terminal shows them in order.
        run_printer().flush();
        const std::string text =
            format_statistics(state.counts, settings.all_traffic, settings.stream);
        std::fputs(text.c_str(), stderr);
    }
}

void finish_run(int)
{
    release_pattern_tables();
    close_run(RunEnd::orderly);
    end_process(0);
}

void release_pattern_tables() noexcept
{
    std::free(state.pattern_buffer.translate);
    state.pattern_buffer.translate = nullptr;
    std::free(state.pattern_buffer.fastmap);
    state.pattern_buffer.fastmap = nullptr;
}
