/*
 * Starts a program in a prepared child process, collects its output and reports how it ended. The
 * constructor sets up descriptors, forks, and learns through a close-on-exec pipe whether the exec
 * worked; then a drainer thread serves the pipes while the caller polls, signals or waits. The
 * collected text is shared between the two threads under the mutex, while the wait status belongs
 * to the calling side. A child is reaped once and its status kept, so that no signal goes to a
 * process id that may have been reused. Two further functions read a process's pending signals and
 * processor time from /proc.
 */
#include "run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sifta_test {

namespace {

// Sanitizer settings pass through, so that an instrumented build reports
// the way it was asked to; nothing else of the test's environment does.
constexpr const char *passed_variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// Reads errno, so it has to be called straight after the call that failed.
std::runtime_error system_error(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void make_pipe(int fds[2])
{
    // Close-on-exec keeps the pipe ends out of the started program. A stray copy of a write end
    // would keep the reader from ever seeing the end of the output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw system_error("pipe2");
    }
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        // The value -1 marks the descriptor as gone: the drainer stops polling it and a second
        // close does nothing.
        fd = -1;
    }
}

// Between fork and exec only async-signal-safe calls: report errno through
// the exec pipe and leave.
[[noreturn]] void child_failed(int report_fd)
{
    // Saved first, because the write may change errno.
    const int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    // Leaves without running exit handlers or flushing stdio buffers, which are copies of the
    // parent's.
    _exit(127);
}

// A slow reader takes this much at a time, then pauses: about 1 MB/s, far
// less than a busy capture prints.
constexpr std::size_t slow_read_size = 1024;
constexpr auto slow_read_pause = std::chrono::milliseconds(1);

} // namespace

std::string exit_status_text(int status)
{
    return "exit " + std::to_string(status);
}

Process::Process(const RunRequest &request)
{
    // Everything the child needs is prepared before fork: after it, in a
    // process with threads, the child may not allocate.
    std::vector<std::string> words;
    words.push_back(request.argv0);
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        // The pointers lead into the strings, so the vector has to be complete by now; growing it
        // later would move them.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"LC_ALL=C"};
    for (const char *name : passed_variables) {
        if (const char *value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    environment.insert(environment.end(), request.environment.begin(), request.environment.end());
    std::vector<char *> envp;
    for (std::string &entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int namespace_fd = -1;
    if (!request.network_namespace.empty()) {
        const std::string path = "/run/netns/" + request.network_namespace;
        namespace_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (namespace_fd < 0) {
            throw system_error(path);
        }
    }
    // The read end stays -1 when output goes to a file, and the drainer then skips standard
    // output.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    int report_pipe[2];
    if (request.output_path.empty()) {
        make_pipe(out_pipe);
    } else {
        out_pipe[1] =
            open(request.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_pipe[1] < 0) {
            throw system_error(request.output_path);
        }
    }
    make_pipe(err_pipe);
    make_pipe(report_pipe);
    int child_in = -1;
    if (!request.standard_input_path.empty()) {
        child_in = open(request.standard_input_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (child_in < 0) {
            throw system_error(request.standard_input_path);
        }
    } else if (request.standard_input) {
        make_pipe(in_pipe);
        child_in = in_pipe[0];
    } else {
        child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // A child that stops reading its input must not take the tests down
    // with SIGPIPE: the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Taken before the fork, so the time for setting up the child counts against the deadline.
    deadline_ = std::chrono::steady_clock::now() + request.deadline;
    pid_ = fork();
    if (pid_ < 0) {
        throw system_error("fork");
    }
    if (pid_ == 0) {
        // A blocked-signal mask survives both fork and exec; without this the program could miss
        // signals that the test sends.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across exec, including the SIGPIPE set above. The calls for
        // SIGKILL and SIGSTOP fail, which does no harm.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            sigaction(signal_number, &action, nullptr);
        }
        // Has to follow the loop, which would set SIGHUP back to its default.
        if (request.ignore_hangup) {
            action.sa_handler = SIG_IGN;
            sigaction(SIGHUP, &action, nullptr);
        }
        // Entering a namespace needs privileges, so it comes before the change of user.
        if (namespace_fd >= 0 && setns(namespace_fd, CLONE_NEWNET) != 0) {
            child_failed(report_pipe[1]);
        }
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (request.user && (setgroups(0, nullptr) != 0 || setgid(request.user->second) != 0 ||
                             setuid(request.user->first) != 0)) {
            child_failed(report_pipe[1]);
        }
        // The copies made by dup2 do not carry close-on-exec, so they survive the exec while the
        // originals close.
        if (dup2(child_in, STDIN_FILENO) < 0 || dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
            dup2(err_pipe[1], STDERR_FILENO) < 0) {
            child_failed(report_pipe[1]);
        }
        // Closed after the dup2 that would have opened it again.
        if (request.close_standard_output) {
            close(STDOUT_FILENO);
        }
        if (request.address_space_limit) {
            const rlimit limit = {*request.address_space_limit, *request.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                child_failed(report_pipe[1]);
            }
        }
        // Returns only on failure. The path is used as it stands, without a search in PATH, and
        // argv[0] is independent of it.
        execve(request.program.c_str(), argv.data(), envp.data());
        child_failed(report_pipe[1]);
    }

    close_fd(namespace_fd);
    close_fd(child_in);
    // The parent's copies of the write ends have to go, or the reads below would never come to an
    // end.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(report_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    in_fd_ = in_pipe[1];
    output_limit_ = request.output_limit;
    slow_reader_ = request.slow_reader;
    hold_input_open_ = request.hold_input_open;
    if (request.standard_input) {
        input_ = *request.standard_input;
        // The drainer writes without blocking, between reads.
        fcntl(in_fd_, F_SETFL, O_NONBLOCK);
    }

    // The report pipe closes on exec; anything read from it is the errno of
    // a failed set-up. After this the child runs the program, inside its
    // namespace when one was asked for.
    int error = 0;
    ssize_t got;
    do {
        got = read(report_pipe[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report_pipe[0]);
    if (got > 0) {
        // The destructor does not run when a constructor throws, so the child and the descriptors
        // are cleaned up here.
        reap(true);
        close_fd(out_fd_);
        close_fd(err_fd_);
        close_fd(in_fd_);
        throw std::runtime_error("starting " + request.program + ": " + std::strerror(error));
    }
    // Started last, since the thread reads the limits, the input and the descriptors without a
    // lock.
    drainer_ = std::thread([this] { drain(); });
}

Process::~Process()
{
    // Killing the child closes its pipe ends, which lets the drainer finish. The join comes before
    // the closes because the thread still uses the descriptors.
    if (!wait_status_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (drainer_.joinable()) {
        drainer_.join();
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
}

void Process::drain()
{
    std::size_t written = 0;
    // An empty input counts as written, so its pipe is closed in the first round.
    bool input_done = input_.empty();
    for (;;) {
        // All written: the child sees the end of its input, unless it is
        // held open.
        if (in_fd_ >= 0 && input_done && !hold_input_open_) {
            close_fd(in_fd_);
        }
        // Closed descriptors are left out, so a slot's position says nothing; open_fds leads from
        // the slot back to the member. With standard output closed, slot 0 is standard error.
        pollfd fds[3];
        nfds_t count = 0;
        int *open_fds[3];
        for (int *fd : {&out_fd_, &err_fd_}) {
            if (*fd >= 0) {
                fds[count] = {*fd, POLLIN, 0};
                open_fds[count++] = fd;
            }
        }
        if (in_fd_ >= 0 && !input_done) {
            fds[count] = {in_fd_, POLLOUT, 0};
            open_fds[count++] = &in_fd_;
        }
        // Returns once both outputs are closed and no input is left to write, even if the input
        // pipe is still held open.
        if (count == 0) {
            return;
        }
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (nfds_t at = 0; at < count; ++at) {
            int &fd = *open_fds[at];
            // Other events than the ones asked for count too: a hang-up leads to a read that
            // returns 0 and closes the descriptor.
            if (fds[at].revents == 0) {
                continue;
            }
            if (&fd == &in_fd_) {
                // May take part of the rest: 100000 bytes into an empty 65536-byte pipe leave
                // 34464 for later rounds.
                const ssize_t sent = write(fd, input_.data() + written, input_.size() - written);
                if (sent > 0) {
                    written += static_cast<std::size_t>(sent);
                }
                // A reader that went away.
                if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    close_fd(fd);
                }
                // A closed pipe also ends the input, however much was still unwritten.
                input_done = written == input_.size() || fd < 0;
                continue;
            }
            char buffer[65536];
            std::size_t wanted = sizeof buffer;
            if (&fd == &out_fd_ && slow_reader_) {
                std::this_thread::sleep_for(slow_read_pause);
                wanted = slow_read_size;
            }
            if (&fd == &out_fd_ && output_limit_) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Never reads past the limit: with a limit of 100 and 60 bytes collected, 40 are
                // asked for. A limit of 0 skips the read and closes the pipe.
                wanted = std::min(wanted, *output_limit_ - out_.size());
            }
            const ssize_t got = wanted == 0 ? 0 : read(fd, buffer, wanted);
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (&fd == &out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
                if (&fd == &out_fd_ && output_limit_ && out_.size() >= *output_limit_) {
                    // The reader has what it wanted and goes away.
                    close_fd(fd);
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(fd);
            }
        }
    }
}

bool Process::reap(bool block)
{
    // waitpid hands out a child's status once, so later calls answer from the stored one.
    if (wait_status_) {
        return true;
    }
    int status = 0;
    pid_t got;
    do {
        // Without blocking, 0 means that the child still runs, and the function returns false.
        got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        wait_status_ = status;
        return true;
    }
    return false;
}

bool Process::ended()
{
    return reap(false);
}

void Process::send_signal(int signal_number)
{
    // If the child ends between the check and the kill, it is still unreaped, so its process id
    // cannot belong to another process.
    if (!ended()) {
        kill(pid_, signal_number);
    }
}

std::string Process::output_so_far() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

RunResult Process::wait()
{
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline_) {
            // Looked at every 5 ms, so the kill can come slightly after the deadline.
            kill(pid_, SIGKILL);
            killed_at_deadline_ = true;
            reap(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Output may still sit in the pipe after the child has ended; the result is complete once the
    // drainer is done.
    if (drainer_.joinable()) {
        drainer_.join();
    }
    RunResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result.out = out_;
        result.err = err_;
    }
    const int status = *wait_status_;
    // Tested first, because the wait status would merely say signal 9.
    if (killed_at_deadline_) {
        result.status = "killed at the deadline";
    } else if (WIFEXITED(status)) {
        result.status = exit_status_text(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result.status =
            "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    } else {
        result.status = "wait status " + std::to_string(status);
    }
    return result;
}

RunResult run(const RunRequest &request)
{
    Process process(request);
    return process.wait();
}

namespace {

// Whether the mask in a "Name:\thex" line of a status file has the signal.
bool mask_line_has(const std::string &path, const std::string &name, int signal_number)
{
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);) {
        // The colon is part of the comparison, so a longer name with the same beginning does not
        // match.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            const unsigned long long mask = std::stoull(line.substr(name.size() + 1), nullptr, 16);
            // Signal n is bit n - 1: SIGINT, number 2, is pending in the mask 2.
            return (mask >> (signal_number - 1) & 1) != 0;
        }
    }
    // Also the answer when the file cannot be opened, as for a thread that has just ended.
    return false;
}

} // namespace

bool signal_pending(pid_t pid, int signal_number)
{
    const std::string process = "/proc/" + std::to_string(pid);
    // ShdPnd holds signals sent to the whole process; those for a single thread are in the SigPnd
    // line of that thread.
    if (mask_line_has(process + "/status", "ShdPnd", signal_number)) {
        return true;
    }
    DIR *tasks = opendir((process + "/task").c_str());
    if (tasks == nullptr) {
        return false;
    }
    bool pending = false;
    while (const dirent *entry = readdir(tasks)) {
        const std::string status = process + "/task/" + entry->d_name + "/status";
        // The dot test skips the directory entries "." and "..".
        if (entry->d_name[0] != '.' && mask_line_has(status, "SigPnd", signal_number)) {
            pending = true;
        }
    }
    closedir(tasks);
    return pending;
}

std::chrono::milliseconds processor_time(pid_t pid)
{
    // Fields 14 and 15 of /proc/<pid>/stat, in clock ticks; they follow the
    // command name, which stands in parentheses.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name may itself contain a parenthesis, so the last one is taken.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::chrono::milliseconds(0);
    }
    // Skips the parenthesis and the space, so the first word read is field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stoll(field);
        }
    }
    // Multiplied before dividing to keep parts of a second: at 100 ticks per second, 25 ticks are
    // 250 ms.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

} // namespace sifta_test
