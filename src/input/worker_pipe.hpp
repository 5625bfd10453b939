// What the worker processes of a run share. Both kinds (a many-file run, a
// live capture by several workers) send their standard output and error to
// the run through gather_worker_output; a many-file worker also writes its
// frames to its pipe to the run, and the run reads them into a ByteBuffer.
// Live workers hand their frames over through shared-memory rings instead.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include <sys/types.h>

// Writes all of `size` bytes to `fd` (a worker's pipe to the run). When the
// run went away nobody reads what the worker finds: it ends at once with
// status 1.
void write_to_the_run(int fd, const void *bytes, std::size_t size) noexcept;

// In a worker: standard output and error become unbuffered streams whose
// writes go to `out` and `err`, and the descriptors behind the run's own
// standard output and error are pointed at /dev/null, so that nothing
// reaches them but through the run. With no stream the worker ends at once
// with status 1.
void gather_worker_output(ssize_t (*out)(void *, const char *, std::size_t),
                          ssize_t (*err)(void *, const char *, std::size_t)) noexcept;

// Bytes read from a worker: grown without filling them with zeros first (a
// resized vector would be, on every read).
struct ByteBuffer {
    struct FreeDeleter {
        void operator()(char *bytes) const noexcept { std::free(bytes); }
    };
    std::unique_ptr<char, FreeDeleter> storage;
    std::size_t size = 0;
    std::size_t capacity = 0;

    char *data() const noexcept { return storage.get(); }
    // Makes room for `wanted` bytes in all, exactly; false (errno set) when
    // there is no memory for them.
    [[nodiscard]] bool reserve(std::size_t wanted) noexcept;
};
