// A ring of bytes in memory shared between one worker process (the writer)
// and the run (the reader), made before the worker is forked: the worker
// copies what it writes in, the run reads it where it lies and lets go of
// it once it is written out. No lock: the writer moves the head, the reader
// the tail, each a count of bytes that only grows.
//
// The ring is mapped twice in a row, so that the bytes from any position,
// up to the ring's size, lie one after another, across its end too.
//
// Waking, without a system call while both sides are busy:
// - the reader says it is about to sleep (reader_sleeps); the writer's next
//   publication then writes to the event descriptor the ring was made with
//   (one descriptor may serve many rings), which the reader polls. A reader
//   may sleep for everything, or only for publications that the writer
//   calls worth a wake (what is written, not how far the writer came);
// - a writer without room wakes the reader and waits on a futex in the
//   shared page until the reader lets go of bytes. It never gives up, so
//   nothing is lost; the reader never waits for the writer to make room,
//   so they cannot hold each other up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class WorkerRing {
public:
    // A ring of `size` bytes (a power of two, a multiple of the page size)
    // whose writer wakes the reader through `wake_fd` (an eventfd, not
    // owned). Nothing, and the reason, when it cannot be made.
    static std::unique_ptr<WorkerRing> make(std::size_t size, int wake_fd, std::string &error);

    WorkerRing(const WorkerRing &) = delete;
    WorkerRing &operator=(const WorkerRing &) = delete;
    ~WorkerRing();

    std::size_t size() const noexcept { return size_; }

    // ---- the writer

    // Copies `bytes` in and makes them readable, a part at a time when the
    // ring has less room, waiting for room as long as the reader holds it.
    // `worth_a_wake`: wake a reader that sleeps only for what is written.
    void write(const void *bytes, std::size_t count, bool worth_a_wake) noexcept;

    // Or in place: the writer writes its bytes at write_position() (they
    // lie one after another for size() bytes) within room(), then makes
    // them readable with publish().
    char *write_position() const noexcept;
    // How many bytes may be written past what is readable, as the reader
    // leaves it now.
    std::size_t room() const noexcept;
    // Waits until room() is at least `count` (at most size()).
    void wait_for_room_of(std::size_t count) noexcept;
    // The `count` bytes at write_position() become readable.
    void publish(std::size_t count, bool worth_a_wake) noexcept;

    // How long the writer waited for room, in all: nanoseconds.
    std::uint64_t waited_ns() const noexcept;

    // ---- the reader

    // How many bytes were ever made readable: the bytes from released()
    // up to this may be read.
    std::uint64_t written() const noexcept;
    std::uint64_t released() const noexcept { return released_; }

    // The bytes at `position` (a count of bytes from the start, from
    // released() up to written()), one after another for size() bytes.
    const char *at(std::uint64_t position) const noexcept
    {
        return base_ + (position & (size_ - 1));
    }

    // The bytes before `position` are no longer needed: the writer may
    // write over them. Wakes a writer waiting for room.
    void release(std::uint64_t position) noexcept;

    // The reader, having read up to `seen`, is about to sleep: for any
    // publication (`for_all`) or only for those worth a wake. False when
    // something came meanwhile, and it should read first.
    bool reader_sleeps(std::uint64_t seen, bool for_all) noexcept;
    // The reader is awake again (whether or not it was woken).
    void reader_awake() noexcept;

private:
    struct Control;

    WorkerRing(char *base, std::size_t size, Control *control, int wake_fd) noexcept
        : base_(base), size_(size), control_(control), wake_fd_(wake_fd)
    {
    }

    void wake_reader(bool worth_a_wake) noexcept;
    void wait_for_room(std::uint64_t head, std::size_t count) noexcept;

    char *base_;
    std::size_t size_;
    Control *control_;
    int wake_fd_;
    // The reader's own copy of the tail.
    std::uint64_t released_ = 0;
};
