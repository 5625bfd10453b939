#include "input/worker_pipe.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

void write_to_the_run(int fd, const void *bytes, std::size_t size) noexcept
{
    const char *at = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t count = write(fd, at, size);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            _exit(1);
        }
        at += count;
        size -= static_cast<std::size_t>(count);
    }
}

void gather_worker_output(ssize_t (*out)(void *, const char *, std::size_t),
                          ssize_t (*err)(void *, const char *, std::size_t)) noexcept
{
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    cookie_io_functions_t out_functions = {};
    out_functions.write = out;
    cookie_io_functions_t err_functions = {};
    err_functions.write = err;
    std::FILE *out_stream = fopencookie(nullptr, "w", out_functions);
    std::FILE *err_stream = fopencookie(nullptr, "w", err_functions);
    if (out_stream == nullptr || err_stream == nullptr) {
        _exit(1);
    }
    std::setvbuf(out_stream, nullptr, _IONBF, 0);
    std::setvbuf(err_stream, nullptr, _IONBF, 0);
    stdout = out_stream;
    stderr = err_stream;
}

bool ByteBuffer::reserve(std::size_t wanted) noexcept
{
    if (wanted <= capacity) {
        return true;
    }
    char *grown = static_cast<char *>(std::realloc(storage.get(), wanted));
    if (grown == nullptr) {
        return false;
    }
    static_cast<void>(storage.release());
    storage.reset(grown);
    capacity = wanted;
    return true;
}
