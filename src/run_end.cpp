#include "run_end.hpp"

#include <cstdlib>

#include <pcap/pcap.h>

#include "output.hpp"
#include "run_state.hpp"

void end_process(int status)
{
    run_printer().flush();
    if (state.dumper != nullptr) {
        pcap_dump_close(state.dumper);
        state.dumper = nullptr;
    }
    std::exit(status);
}

void finish_run(int)
{
    release_pattern_tables();
    run_printer().end_of_run(state.counts, RunEnd::orderly);
    end_process(0);
}

void release_pattern_tables() noexcept
{
    std::free(state.pattern_buffer.translate);
    state.pattern_buffer.translate = nullptr;
    std::free(state.pattern_buffer.fastmap);
    state.pattern_buffer.fastmap = nullptr;
}
