#include "input/follow.hpp"

// The thread reads the file to its end, then sleeps in a read of an inotify
// descriptor until the file (or the folder) changes: no polling. In a
// folder, the file being read is left for another once the writer has moved
// on, which inotify tells too: a file created, written or moved into the
// folder that is not the one being read. Whatever scheme names the files
// (tcpdump -C: file, file1, file2; -G: strftime names; -W: a ring of names
// used again), the files are read in the order the writer writes them: the
// files there at the start by their time of last change (names in natural
// order for equal times), then each as the writer moves to it. A file left
// behind comes back when it is written again (a ring), and not for the late
// news of changes already read.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t piece_size = 256 * 1024;
constexpr int pipe_size = 1024 * 1024;

// pcap(5): the file header, whose magic number says the byte order and the
// precision.
constexpr std::size_t file_header_size = 24;
constexpr std::uint32_t magic_microseconds = 0xa1b2c3d4;
constexpr std::uint32_t magic_nanoseconds = 0xa1b23c4d;

std::atomic<bool> failed{false};
char failure_text[512];

void fail(const std::string &text) noexcept
{
    std::snprintf(failure_text, sizeof failure_text, "%s", text.c_str());
    failed.store(true, std::memory_order_release);
}

// Names in natural order: runs of digits by their value ("file2" before
// "file10").
bool natural_less(const std::string &a, const std::string &b) noexcept
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digit_a = a[i] >= '0' && a[i] <= '9';
        const bool digit_b = b[j] >= '0' && b[j] <= '9';
        if (digit_a && digit_b) {
            std::size_t end_a = i;
            std::size_t end_b = j;
            while (end_a < a.size() && a[end_a] >= '0' && a[end_a] <= '9') {
                ++end_a;
            }
            while (end_b < b.size() && b[end_b] >= '0' && b[end_b] <= '9') {
                ++end_b;
            }
            // Leading zeros aside, a longer run is a larger number.
            std::size_t start_a = i;
            std::size_t start_b = j;
            while (start_a + 1 < end_a && a[start_a] == '0') {
                ++start_a;
            }
            while (start_b + 1 < end_b && b[start_b] == '0') {
                ++start_b;
            }
            if (end_a - start_a != end_b - start_b) {
                return end_a - start_a < end_b - start_b;
            }
            const int order = a.compare(start_a, end_a - start_a, b, start_b, end_b - start_b);
            if (order != 0) {
                return order < 0;
            }
            i = end_a;
            j = end_b;
            continue;
        }
        if (a[i] != b[j]) {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

// What a file of the folder was when it was left: its return with the same
// inode, size and time of change is old news.
struct Left {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changed_ns = 0;
};

std::int64_t changed_ns(const struct stat &status) noexcept
{
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
           status.st_mtim.tv_nsec;
}

struct Follower {
    std::string path;
    bool folder = false;
    int notify = -1;
    int sink = -1;

    // The file being read, and how far.
    int fd = -1;
    std::string name;
    off_t offset = 0;
    std::uint8_t header[file_header_size] = {};
    std::size_t header_size = 0;

    // In a folder: the first file's header, the files waiting their turn,
    // the files left behind.
    bool have_first_header = false;
    std::uint8_t first_header[file_header_size] = {};
    std::deque<std::string> waiting;
    std::map<std::string, Left> left;

    std::string file_path(const std::string &file) const
    {
        return folder ? path + "/" + file : path;
    }
};

// Writes all of the bytes; false when the reader has gone.
bool write_all(int fd, const std::uint8_t *bytes, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t count = write(fd, bytes, size);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// The regular files of the folder, the oldest change first.
std::vector<std::string> files_in_order(const std::string &folder)
{
    struct Entry {
        std::string name;
        std::int64_t changed;
    };
    std::vector<Entry> entries;
    if (DIR *directory = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(directory)) {
            struct stat status;
            const std::string name = entry->d_name;
            if (stat((folder + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                entries.push_back({name, changed_ns(status)});
            }
        }
        closedir(directory);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.changed != b.changed ? a.changed < b.changed : natural_less(a.name, b.name);
    });
    std::vector<std::string> names;
    for (Entry &entry : entries) {
        names.push_back(std::move(entry.name));
    }
    return names;
}

// Takes in what inotify has to say; waits for it when `wait` is set. In a
// folder, a file other than the one being read that was created, written
// or moved in joins the files waiting, unless it waits already or is one
// left behind and unchanged since. Returns the bytes of news taken in (0
// for none), or -1 when inotify fails.
ssize_t take_news(Follower &follower, bool wait) noexcept
{
    alignas(inotify_event) char buffer[16 * 1024];
    if (!wait) {
        const int flags = fcntl(follower.notify, F_GETFL);
        fcntl(follower.notify, F_SETFL, flags | O_NONBLOCK);
    }
    ssize_t count;
    do {
        count = read(follower.notify, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (!wait) {
        const int flags = fcntl(follower.notify, F_GETFL);
        fcntl(follower.notify, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (count < 0) {
        return !wait && errno == EAGAIN ? 0 : -1;
    }
    if (!follower.folder) {
        return count;
    }
    for (ssize_t at = 0; at < count;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || (event->mask & IN_ISDIR) != 0) {
            continue;
        }
        const std::string name = event->name;
        if (name == follower.name || std::find(follower.waiting.begin(), follower.waiting.end(),
                                               name) != follower.waiting.end()) {
            continue;
        }
        struct stat status;
        if (stat(follower.file_path(name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        if (const auto found = follower.left.find(name); found != follower.left.end()) {
            const Left &then = found->second;
            if (then.inode == status.st_ino && then.size == status.st_size &&
                then.changed_ns == changed_ns(status)) {
                continue;
            }
            follower.left.erase(found);
        }
        follower.waiting.push_back(name);
    }
    return count;
}

std::uint32_t magic_of(const std::uint8_t *header) noexcept
{
    std::uint32_t magic;
    std::memcpy(&magic, header, sizeof magic);
    return magic;
}

bool is_classic_pcap(const std::uint8_t *header) noexcept
{
    const std::uint32_t magic = magic_of(header);
    return magic == magic_microseconds || magic == magic_nanoseconds ||
           __builtin_bswap32(magic) == magic_microseconds ||
           __builtin_bswap32(magic) == magic_nanoseconds;
}

// Bytes read from the file: in a folder, each file's header is taken apart
// (the first one's is passed on, the others must equal it); the rest goes
// into the pipe. False when following ends.
bool pass_on(Follower &follower, const std::uint8_t *bytes, std::size_t size) noexcept
{
    if (follower.folder && follower.header_size < file_header_size) {
        const std::size_t taken = std::min(size, file_header_size - follower.header_size);
        std::memcpy(follower.header + follower.header_size, bytes, taken);
        follower.header_size += taken;
        bytes += taken;
        size -= taken;
        if (follower.header_size < file_header_size) {
            return true;
        }
        if (!follower.have_first_header) {
            if (!is_classic_pcap(follower.header)) {
                fail(follower.name + ": a followed folder takes pcap files only");
                return false;
            }
            std::memcpy(follower.first_header, follower.header, file_header_size);
            follower.have_first_header = true;
            if (!write_all(follower.sink, follower.header, file_header_size)) {
                return false;
            }
        } else if (std::memcmp(follower.first_header, follower.header, file_header_size) != 0) {
            fail(follower.name + ": its file header differs from the first file's");
            return false;
        }
    }
    return size == 0 || write_all(follower.sink, bytes, size);
}

void close_current(Follower &follower) noexcept
{
    if (follower.fd < 0) {
        return;
    }
    struct stat status;
    if (follower.folder && fstat(follower.fd, &status) == 0) {
        follower.left[follower.name] = {status.st_ino, status.st_size, changed_ns(status)};
    }
    close(follower.fd);
    follower.fd = -1;
    follower.name.clear();
}

// Opens the next waiting file of a folder; false when there is none.
bool open_next(Follower &follower) noexcept
{
    while (!follower.waiting.empty()) {
        const std::string name = follower.waiting.front();
        follower.waiting.pop_front();
        const int fd = open(follower.file_path(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Gone before its turn (a ring that went round): the next one.
            continue;
        }
        follower.fd = fd;
        follower.name = name;
        follower.offset = 0;
        follower.header_size = 0;
        return true;
    }
    return false;
}

void follow(Follower &follower) noexcept
{
    const auto buffer = std::make_unique<std::uint8_t[]>(piece_size);
    for (;;) {
        if (follower.fd < 0 && !open_next(follower)) {
            if (take_news(follower, true) < 0) {
                fail(std::string("inotify: ") + std::strerror(errno));
                return;
            }
            continue;
        }
        const ssize_t count = read(follower.fd, buffer.get(), piece_size);
        if (count > 0) {
            follower.offset += count;
            if (!pass_on(follower, buffer.get(), static_cast<std::size_t>(count))) {
                return;
            }
            continue;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(follower.name + ": " + std::strerror(errno));
            return;
        }
        // At the end of what is written so far.
        struct stat status;
        if (fstat(follower.fd, &status) == 0 && status.st_size < follower.offset) {
            fail((follower.folder ? follower.name + ": cut to " : std::string("cut to ")) +
                 std::to_string(static_cast<long long>(status.st_size)) +
                 " bytes while it was followed");
            return;
        }
        const ssize_t news = take_news(follower, false);
        if (news < 0) {
            fail(std::string("inotify: ") + std::strerror(errno));
            return;
        }
        if (follower.folder && !follower.waiting.empty()) {
            // The writer has moved on: this file is whole (read once more
            // first, in case its last bytes came with the news).
            const ssize_t more = read(follower.fd, buffer.get(), piece_size);
            if (more > 0) {
                follower.offset += more;
                if (!pass_on(follower, buffer.get(), static_cast<std::size_t>(more))) {
                    return;
                }
                continue;
            }
            close_current(follower);
            continue;
        }
        if (news > 0) {
            // The news may be of bytes written since the read: read again.
            continue;
        }
        if (take_news(follower, true) < 0) {
            fail(std::string("inotify: ") + std::strerror(errno));
            return;
        }
    }
}

void *run_follower(void *argument)
{
    std::unique_ptr<Follower> follower(static_cast<Follower *>(argument));
    follow(*follower);
    close_current(*follower);
    close(follower->notify);
    close(follower->sink);
    return nullptr;
}

} // namespace

int start_following(const char *path) noexcept
{
    auto follower = std::make_unique<Follower>();
    follower->path = path;
    struct stat status;
    if (stat(path, &status) != 0) {
        return -1;
    }
    follower->folder = S_ISDIR(status.st_mode);
    while (follower->folder && follower->path.size() > 1 && follower->path.back() == '/') {
        follower->path.pop_back();
    }
    follower->notify = inotify_init1(IN_CLOEXEC);
    if (follower->notify < 0) {
        return -1;
    }
    // Watched before the first read, so that no change after it is missed.
    const std::uint32_t events = follower->folder
                                     ? IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO
                                     : IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
    if (inotify_add_watch(follower->notify, path, events) < 0) {
        const int saved_errno = errno;
        close(follower->notify);
        errno = saved_errno;
        return -1;
    }
    if (follower->folder) {
        for (std::string &name : files_in_order(follower->path)) {
            follower->waiting.push_back(std::move(name));
        }
    } else {
        follower->fd = open(path, O_RDONLY | O_CLOEXEC);
        if (follower->fd < 0) {
            const int saved_errno = errno;
            close(follower->notify);
            errno = saved_errno;
            return -1;
        }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int saved_errno = errno;
        close_current(*follower);
        close(follower->notify);
        errno = saved_errno;
        return -1;
    }
    fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
    follower->sink = fds[1];
    // The thread takes no signal: they are the run's to act on.
    sigset_t blocked;
    sigfillset(&blocked);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, run_follower, follower.get());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) {
        close(fds[0]);
        close(fds[1]);
        close_current(*follower);
        close(follower->notify);
        errno = error;
        return -1;
    }
    static_cast<void>(follower.release());
    pthread_detach(thread);
    return fds[0];
}

const char *following_failure() noexcept
{
    return failed.load(std::memory_order_acquire) ? failure_text : nullptr;
}
