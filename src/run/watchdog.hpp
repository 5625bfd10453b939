// The run on a thread of its own, with a stack large enough for what glibc's
// regex compiler and search may take of it, and the process's first thread
// as its watchdog: after a termination signal it gives the main flow a
// short grace period to end the run, and ends the run itself when the main
// flow is stuck in a call that does not come back (a long search, the open
// of a FIFO, a long filter compile).
#pragma once

#include <chrono>
#include <cstddef>

// How long the main flow has to act on a termination signal before the
// watchdog ends the run.
inline constexpr std::chrono::milliseconds watchdog_grace{250};

// The stack of the run thread, in bytes, for a process that may use
// `memory` bytes in all: one sixteenth of it, at least 64 MiB, at most
// 16 GiB. What takes the stack deepest is glibc's back-reference search
// ("(()*\2\2|)*" on a long payload), whose recursion grows with the memory
// it allocates until the memory runs out: measured, 13 MB of stack under a
// 4 GiB address-space limit, 27 MB under 16 GiB, so one sixteenth leaves a
// margin of more than thirty. Compiling takes far less: 0.7 MB for groups
// nested 1000 deep, about 130 bytes per node of a chain of empty matches
// ("()()...", "a*a*..."), whose memory grows with the square of its length.
constexpr std::size_t run_stack_size(unsigned long long memory) noexcept
{
    constexpr unsigned long long smallest = 64ULL << 20;
    constexpr unsigned long long largest = 16ULL << 30;
    const unsigned long long size = memory / 16;
    return static_cast<std::size_t>(size < smallest ? smallest : size > largest ? largest : size);
}

static_assert(run_stack_size(0) == 64ULL << 20);
static_assert(run_stack_size(24ULL << 30) == 1536ULL << 20);
static_assert(run_stack_size(1ULL << 40) == 16ULL << 30);

// Runs `run(argument)` on the run thread with the termination signals
// delivered there, and watches it from the calling thread, on which they
// are blocked. `run` ends the process; this never returns.
[[noreturn]] void run_watched(void (*run)(void *), void *argument);

// Tells the watchdog that a termination signal came. Async-signal-safe.
void wake_watchdog() noexcept;
