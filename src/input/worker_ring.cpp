#include "worker_ring.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// The page both processes share. The head and the tail lie on lines of
// their own, so that the writer and the reader do not pull one line to
// and fro.
struct WorkerRing::Control {
    alignas(64) std::atomic<std::uint64_t> head{0};
    std::atomic<std::uint64_t> waited_ns{0};
    alignas(64) std::atomic<std::uint64_t> tail{0};
    // 0: the reader is awake; 1: it sleeps until something worth a wake
    // comes; 2: until anything comes.
    alignas(64) std::atomic<std::uint32_t> reader_sleeping{0};
    // The writer waits for room; the futex word it waits on, which the
    // reader moves when it lets go of bytes.
    alignas(64) std::atomic<std::uint32_t> writer_waiting{0};
    std::atomic<std::uint32_t> room{0};
};

namespace {

// A writer waiting for room looks again this often whatever happens: a
// lost wake costs this much at most.
constexpr long room_wait_ns = 100'000'000;

std::uint64_t monotonic_ns() noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The futex word is shared between processes: no FUTEX_PRIVATE_FLAG.
std::uint32_t *futex_word(std::atomic<std::uint32_t> &word) noexcept
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return reinterpret_cast<std::uint32_t *>(&word);
}

} // namespace

std::unique_ptr<WorkerRing> WorkerRing::make(std::size_t size, int wake_fd, std::string &error)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (size == 0 || (size & (size - 1)) != 0 || size % page != 0) {
        error = "the ring's size is not a power of two pages";
        return nullptr;
    }
    const int memory = memfd_create("sifta-worker-output", MFD_CLOEXEC);
    if (memory < 0) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return nullptr;
    }
    if (ftruncate(memory, static_cast<off_t>(size)) != 0) {
        error = std::string("ftruncate: ") + std::strerror(errno);
        close(memory);
        return nullptr;
    }
    // Room for both views first, then the file mapped into each half.
    void *reserved = mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        error = std::string("mmap: ") + std::strerror(errno);
        close(memory);
        return nullptr;
    }
    char *base = static_cast<char *>(reserved);
    if (mmap(base, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, memory, 0) == MAP_FAILED ||
        mmap(base + size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, memory, 0) ==
            MAP_FAILED) {
        error = std::string("mmap: ") + std::strerror(errno);
        munmap(base, 2 * size);
        close(memory);
        return nullptr;
    }
    close(memory);
    void *shared =
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        error = std::string("mmap: ") + std::strerror(errno);
        munmap(base, 2 * size);
        return nullptr;
    }
    auto *control = new (shared) Control;
    return std::unique_ptr<WorkerRing>(new WorkerRing(base, size, control, wake_fd));
}

WorkerRing::~WorkerRing()
{
    control_->~Control();
    munmap(control_, sizeof(Control));
    munmap(base_, 2 * size_);
}

void WorkerRing::write(const void *bytes, std::size_t count, bool worth_a_wake) noexcept
{
    const char *from = static_cast<const char *>(bytes);
    while (count > 0) {
        // Only this side moves the head.
        const std::uint64_t head = control_->head.load(std::memory_order_relaxed);
        const std::uint64_t tail = control_->tail.load(std::memory_order_acquire);
        const std::size_t room = size_ - static_cast<std::size_t>(head - tail);
        if (room == 0) {
            wait_for_room(head, 1);
            continue;
        }
        const std::size_t part = std::min(room, count);
        std::memcpy(base_ + (head & (size_ - 1)), from, part);
        control_->head.store(head + part, std::memory_order_seq_cst);
        wake_reader(worth_a_wake);
        from += part;
        count -= part;
    }
}

char *WorkerRing::write_position() const noexcept
{
    return base_ + (control_->head.load(std::memory_order_relaxed) & (size_ - 1));
}

std::size_t WorkerRing::room() const noexcept
{
    const std::uint64_t head = control_->head.load(std::memory_order_relaxed);
    return size_ - static_cast<std::size_t>(head - control_->tail.load(std::memory_order_acquire));
}

void WorkerRing::wait_for_room_of(std::size_t count) noexcept
{
    while (room() < count) {
        wait_for_room(control_->head.load(std::memory_order_relaxed), count);
    }
}

void WorkerRing::publish(std::size_t count, bool worth_a_wake) noexcept
{
    const std::uint64_t head = control_->head.load(std::memory_order_relaxed);
    control_->head.store(head + count, std::memory_order_seq_cst);
    wake_reader(worth_a_wake);
}

void WorkerRing::wait_for_room(std::uint64_t head, std::size_t count) noexcept
{
    const std::uint64_t began = monotonic_ns();
    const std::uint32_t seen = control_->room.load(std::memory_order_acquire);
    control_->writer_waiting.store(1, std::memory_order_seq_cst);
    // The reader may sleep while it holds every byte (waiting for other
    // workers, or for nothing): it must hear that this side waits.
    wake_reader(true);
    if (size_ - static_cast<std::size_t>(head - control_->tail.load(std::memory_order_seq_cst)) <
        count) {
        const timespec timeout = {0, room_wait_ns};
        syscall(SYS_futex, futex_word(control_->room), FUTEX_WAIT, seen, &timeout, nullptr, 0);
    }
    control_->writer_waiting.store(0, std::memory_order_relaxed);
    control_->waited_ns.fetch_add(monotonic_ns() - began, std::memory_order_relaxed);
}

std::uint64_t WorkerRing::waited_ns() const noexcept
{
    return control_->waited_ns.load(std::memory_order_relaxed);
}

void WorkerRing::wake_reader(bool worth_a_wake) noexcept
{
    const std::uint32_t sleeping = control_->reader_sleeping.load(std::memory_order_seq_cst);
    if (sleeping == 2 || (sleeping == 1 && worth_a_wake)) {
        if (control_->reader_sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
            const std::uint64_t one = 1;
            // A full counter wakes the reader all the same.
            static_cast<void>(!::write(wake_fd_, &one, sizeof one));
        }
    }
}

std::uint64_t WorkerRing::written() const noexcept
{
    return control_->head.load(std::memory_order_acquire);
}

void WorkerRing::release(std::uint64_t position) noexcept
{
    if (position <= released_) {
        return;
    }
    released_ = position;
    control_->tail.store(position, std::memory_order_seq_cst);
    if (control_->writer_waiting.load(std::memory_order_seq_cst) != 0) {
        control_->room.fetch_add(1, std::memory_order_release);
        syscall(SYS_futex, futex_word(control_->room), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

bool WorkerRing::reader_sleeps(std::uint64_t seen, bool for_all) noexcept
{
    control_->reader_sleeping.store(for_all ? 2 : 1, std::memory_order_seq_cst);
    if (control_->head.load(std::memory_order_seq_cst) != seen) {
        control_->reader_sleeping.store(0, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void WorkerRing::reader_awake() noexcept
{
    control_->reader_sleeping.store(0, std::memory_order_relaxed);
}
