#include "run/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "base/run_state.hpp"
#include "run/run_end.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIFTA_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define SIFTA_SANITIZER_BUILD 1
#endif
#endif

namespace {

#ifdef SIFTA_SANITIZER_BUILD
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif

// Posted by the signal handler; the watchdog waits on it.
sem_t signal_came;
std::atomic<bool> watching{false};

struct RunCall {
    void (*run)(void *);
    void *argument;
};

void *run_thread(void *call_pointer)
{
    const RunCall call = *static_cast<RunCall *>(call_pointer);
    call.run(call.argument);
    // The run ends the process; should it come back, this ends it.
    end_process(0);
}

// The memory ceiling of the run: --max-memory, or a quarter of the
// physical memory and at most 4 GiB; lowered by an address-space or data
// limit already set, which always wins.
unsigned long long memory_ceiling() noexcept
{
    constexpr unsigned long long default_largest = 4ULL << 30;
    unsigned long long ceiling = settings.max_memory;
    if (ceiling == 0) {
        struct sysinfo info = {};
        const unsigned long long physical =
            sysinfo(&info) == 0 ? static_cast<unsigned long long>(info.totalram) * info.mem_unit
                                : 0;
        ceiling = physical == 0 ? default_largest : std::min(physical / 4, default_largest);
    }
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit = {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            ceiling = std::min<unsigned long long>(ceiling, limit.rlim_cur);
        }
    }
    return ceiling;
}

// Puts the ceiling on the process's data: RLIMIT_DATA counts every private
// writable mapping (the heap, glibc's arenas and large blocks, the run
// thread's stack reserved above, the -B ring, Hyperscan's databases and
// scratch), not the code or a mapped capture file. An allocation past it
// fails at once, and glibc's regex compiler and search answer that with
// "Memory exhausted" and REG_ESPACE. The sanitizers reserve terabytes of
// shadow memory as data before main, so their builds run without it.
void limit_data(unsigned long long ceiling) noexcept
{
    if (sanitizer_build) {
        return;
    }
    rlimit limit = {};
    if (getrlimit(RLIMIT_DATA, &limit) == 0) {
        limit.rlim_cur = ceiling;
        setrlimit(RLIMIT_DATA, &limit);
    }
}

// Reserves the run thread's stack with a guard page below it. The pages are
// only taken as the stack reaches them (MAP_NORESERVE): a stack of a
// gigabyte costs what the run uses of it. Returns null when even a small
// stack cannot be had.
void *reserve_stack(std::size_t &size) noexcept
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t smallest = std::size_t{8} << 20;
    for (; size >= smallest; size /= 2) {
        size = (size + page - 1) / page * page;
        void *area = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (area == MAP_FAILED) {
            continue;
        }
        mprotect(area, page, PROT_NONE);
        return static_cast<char *>(area) + page;
    }
    return nullptr;
}

[[noreturn]] void cannot_start(const char *what, int error_number)
{
    std::fprintf(stderr, "sifta: %s: %s\n", what, std::strerror(error_number));
    end_process(-1);
}

} // namespace

void run_watched(void (*run)(void *), void *argument)
{
    sem_init(&signal_came, 0, 0);
    watching.store(true);
    // A signal that came before the watchdog was there.
    if (pending_signal != 0) {
        sem_post(&signal_came);
    }

    // The run thread takes the termination signals, so that they interrupt
    // its waits (the read of a piped capture file waits in ppoll for them);
    // this thread only sees them through the semaphore.
    sigset_t termination;
    sigemptyset(&termination);
    for (int signal_number : termination_signals) {
        sigaddset(&termination, signal_number);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &termination, &previous);

    const unsigned long long ceiling = memory_ceiling();
    std::size_t size = run_stack_size(ceiling);
    void *stack = reserve_stack(size);
    if (stack == nullptr) {
        cannot_start("no memory for the run's stack", ENOMEM);
    }
    // The stack is reserved first, so that it counts against the ceiling.
    limit_data(ceiling);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, size);
    pthread_attr_setsigmask_np(&attributes, &previous);
    static RunCall call;
    call = {run, argument};
    pthread_t thread;
    if (const int error = pthread_create(&thread, &attributes, run_thread, &call); error != 0) {
        cannot_start("cannot start the run", error);
    }
    pthread_attr_destroy(&attributes);

    // The first signal gives the main flow the grace period; if the run is
    // still going after it, the watchdog ends it. Further signals end the
    // process in their handler.
    while (sem_wait(&signal_came) != 0) {
    }
    const auto grace_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(watchdog_grace);
    timespec grace = {0, static_cast<long>(grace_ns.count())};
    while (nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    finish_run_from_watchdog();
}

void wake_watchdog() noexcept
{
    if (watching.load(std::memory_order_relaxed)) {
        sem_post(&signal_came);
    }
}
