// The end of a run: the one place that ends the process, and the orderly
// end that every signal and the match limit lead to.
#pragma once

#include "base/stop.hpp"
#include "output/output.hpp"

// The orderly end: ends the run's events
// ("exit"), status 0.
[[noreturn]] void finish_run(int signal_number);
// The last of the run's events, at the orderly end and at the end of the
// input: libpcap's counts of a live capture, the printer's end of the run
// and, under --stats, the counts on standard error.
void close_run(RunEnd how) noexcept;
// Ends the process with `status` after writing out what the run still holds
// (standard output and the -O file). A failed write of either (other than a
// closed pipe) is one line on standard error and status 255. Every exit of
// a run goes through here. Under --grep-status the status becomes grep's: 0
// when a packet was shown (or counted), 1 when none was, 2 for every error;
// -h, -V and --help stay 0.
[[noreturn]] void end_process(int status);

// The end of the process for the reason a part of the run stopped it: the
// orderly end for the match limit and a signal; the end of the input with
// its last events; status 255 after a failure (a failed read is said here,
// after what the run printed).
[[noreturn]] void end_run(Stop stop);

// Makes the end of the run the calling flow's before it prints anything of
// that end. The end belongs to whichever of the main flow and the watchdog
// thread claims it first; a thread that comes second waits for the process
// to end. finish_run and end_process claim it themselves.
void claim_the_end() noexcept;
// Ends the run when a write of standard output or of the -O file has failed
// (a closed pipe is left to its SIGPIPE). Called by the main flow between
// pieces of output.
void end_if_a_write_failed() noexcept;
// The orderly end from the watchdog thread, while the main flow is stuck in
// a call that does not come back. Uses only what a second thread may call
// while the main flow keeps running, and releases nothing the main flow
// uses.
[[noreturn]] void finish_run_from_watchdog() noexcept;
