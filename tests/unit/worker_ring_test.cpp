// The ring between a worker process and the run: everything arrives in
// order through a ring much smaller than what is written (across its end,
// copied in or written in place, the writer waiting for room), the reader
// is woken for what it asked, and what a killed writer published stays
// readable.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "input/worker_ring.hpp"

namespace {

constexpr std::size_t small_ring = 64 * 1024;

// The byte at `position` of what the writer writes.
char byte_at(std::uint64_t position)
{
    return static_cast<char>((position * 131 + (position >> 9)) & 0xff);
}

// The sizes of the writes: from one byte to more than twice the ring.
std::size_t write_size(int index)
{
    return static_cast<std::size_t>(index) * 7919 % (2 * small_ring + 5000) + 1;
}

class WorkerRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(wake_fd, 0);
        std::string error;
        ring = WorkerRing::make(small_ring, wake_fd, error);
        ASSERT_NE(ring, nullptr) << error;
    }
    void TearDown() override { close(wake_fd); }

    // Whether the writer woke the reader since the last look.
    bool woken() const
    {
        pollfd wait = {wake_fd, POLLIN, 0};
        if (poll(&wait, 1, 0) != 1) {
            return false;
        }
        std::uint64_t count;
        return read(wake_fd, &count, sizeof count) == sizeof count;
    }

    // A writer process writing `writes` of the sizes above; it ends with
    // status 0.
    pid_t start_writer(int writes)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            std::string bytes;
            std::uint64_t position = 0;
            for (int index = 0; index < writes; ++index) {
                bytes.resize(write_size(index));
                for (char &byte : bytes) {
                    byte = byte_at(position++);
                }
                if (index % 3 == 0 && bytes.size() <= small_ring) {
                    // In place: room first, then the bytes where they go.
                    ring->wait_for_room_of(bytes.size());
                    std::memcpy(ring->write_position(), bytes.data(), bytes.size());
                    ring->publish(bytes.size(), true);
                } else {
                    ring->write(bytes.data(), bytes.size(), index % 2 == 0);
                }
            }
            _exit(ring->waited_ns() > 0 ? 0 : 3);
        }
        return pid;
    }

    int wake_fd = -1;
    std::unique_ptr<WorkerRing> ring;
};

TEST_F(WorkerRingTest, CarriesEverythingInOrderThroughASmallRing)
{
    constexpr int writes = 600;
    std::uint64_t total = 0;
    for (int index = 0; index < writes; ++index) {
        total += write_size(index);
    }
    ASSERT_GT(total, 100 * small_ring);
    const pid_t writer = start_writer(writes);
    ASSERT_GT(writer, 0);
    std::uint64_t checked = 0;
    std::uint64_t mismatches = 0;
    unsigned turn = 0;
    while (checked < total) {
        const std::uint64_t written = ring->written();
        ASSERT_LE(written - ring->released(), small_ring);
        // Read in place, in spans that cross the ring's end too.
        const char *bytes = ring->at(checked);
        for (std::uint64_t at = checked; at < written; ++at) {
            mismatches += bytes[at - checked] != byte_at(at) ? 1 : 0;
        }
        checked = written;
        // Let go of all, part, or none of it, by turns, so that the writer
        // finds the ring full, nearly full and free.
        ++turn;
        if (turn % 3 == 0) {
            ring->release(checked);
        } else if (turn % 3 == 1) {
            ring->release(ring->released() + (checked - ring->released()) / 2);
        }
        if (turn % 5 == 0 && ring->reader_sleeps(checked, true)) {
            pollfd wait = {wake_fd, POLLIN, 0};
            poll(&wait, 1, 1000);
            ring->reader_awake();
            woken();
        }
    }
    ring->release(checked);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(ring->written(), total);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    // Status 0: it also waited for room on the way.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(WorkerRingTest, WakesTheReaderForWhatItSleepsFor)
{
    const char byte = 'a';
    // Asleep for items: how far the writer came does not wake it.
    ASSERT_TRUE(ring->reader_sleeps(0, false));
    ring->write(&byte, 1, false);
    EXPECT_FALSE(woken());
    // It comes to see what came before it sleeps again.
    EXPECT_FALSE(ring->reader_sleeps(0, false));
    ASSERT_TRUE(ring->reader_sleeps(1, false));
    ring->write(&byte, 1, true);
    EXPECT_TRUE(woken());
    // Woken once: the next write goes without a wake until it sleeps again.
    ring->write(&byte, 1, true);
    EXPECT_FALSE(woken());
    // Asleep for everything.
    ASSERT_TRUE(ring->reader_sleeps(3, true));
    ring->write(&byte, 1, false);
    EXPECT_TRUE(woken());
    // Awake, it hears nothing.
    ASSERT_TRUE(ring->reader_sleeps(4, true));
    ring->reader_awake();
    ring->write(&byte, 1, true);
    EXPECT_FALSE(woken());
    EXPECT_EQ(ring->written(), 5u);
}

TEST_F(WorkerRingTest, WhatAKilledWriterPublishedStaysReadable)
{
    const pid_t writer = start_writer(100);
    ASSERT_GT(writer, 0);
    // The ring fills, and the writer waits for room that never comes.
    while (ring->written() < small_ring) {
        usleep(1000);
    }
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_EQ(ring->written(), small_ring);
    std::uint64_t mismatches = 0;
    for (std::uint64_t at = 0; at < small_ring; ++at) {
        mismatches += ring->at(0)[at] != byte_at(at) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    ring->release(small_ring);
}

} // namespace
