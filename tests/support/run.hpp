// Runs the built program as a child process: its own argument list (argv[0]
// is "sifta", as a user would type it, so that the option parser's
// complaints read the same wherever the build is), LC_ALL=C, optional standard input,
// standard output and error drained through pipes while it runs (or
// standard output into a file, or a reader that leaves after N bytes),
// optionally inside a network namespace or as another user. A run never
// outlives its deadline: at the deadline the child is killed and the
// result says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace sifta_test {

struct RunRequest {
    std::string program;
    // The name the program is started under; its messages begin with it.
    std::string argv0 = "sifta";
    std::vector<std::string> arguments;
    // Written to the child's standard input, which is then closed; without
    // it standard input is /dev/null.
    std::optional<std::string> standard_input;
    // Standard input is this file, as after `< path`; it takes the place of
    // standard_input.
    std::string standard_input_path;
    // Standard input stays open once standard_input is written, as a pipe
    // from a capture still running does, until the child ends.
    bool hold_input_open = false;
    // Standard output goes to this file (created or emptied) instead of a
    // pipe; the result's `out` is then empty.
    std::string output_path;
    // The read end of standard output is closed once this many bytes have
    // been read, as a reader like `head -c N` does.
    std::optional<std::size_t> output_limit;
    // Standard output is read a little at a time, with a pause after each
    // read, as a loaded consumer does: the pipe stays full, and the
    // program's writes block.
    bool slow_reader = false;
    // The child runs with this user and group id and no supplementary
    // groups; without it, as this process.
    std::optional<std::pair<uid_t, gid_t>> user;
    // The name of a namespace under /run/netns to run in; empty: this one.
    std::string network_namespace;
    // The child starts with SIGHUP ignored, as under nohup.
    bool ignore_hangup = false;
    // The child starts with standard output closed, as after `>&-`.
    bool close_standard_output = false;
    // The child's address space is limited to this many bytes (RLIMIT_AS),
    // so that an allocation fails where it would otherwise take the machine.
    std::optional<std::size_t> address_space_limit;
    // More of the child's environment, as "NAME=value" (TZ, SIFTA_COLORS).
    std::vector<std::string> environment;
    std::chrono::milliseconds deadline{10000};
};

struct RunResult {
    std::string out;
    std::string err;
    // How the run ended: "exit N", "signal N (NAME)", or "killed at the
    // deadline" when it had to be stopped.
    std::string status;
};

// "exit N" for the exit status N, the form RunResult::status takes.
std::string exit_status_text(int status);

class Process {
public:
    // Starts the child; throws std::runtime_error when it cannot be started.
    explicit Process(const RunRequest &request);
    // A child still running is killed and reaped.
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const noexcept { return pid_; }
    // True once the child has ended (it is reaped then).
    bool ended();
    // Sends a signal unless the child has ended.
    void send_signal(int signal_number);
    // What the child has written to standard output so far.
    std::string output_so_far() const;
    // Waits for the end, killing the child at the deadline.
    RunResult wait();

private:
    bool reap(bool block);
    void drain();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string input_;
    std::chrono::steady_clock::time_point deadline_;
    std::optional<std::size_t> output_limit_;
    bool slow_reader_ = false;
    bool hold_input_open_ = false;
    std::optional<int> wait_status_;
    bool killed_at_deadline_ = false;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread drainer_;
};

// Starts the child and waits for its end.
RunResult run(const RunRequest &request);

// The processor time a process has used so far, user and system, or zero
// when it cannot be read.
std::chrono::milliseconds processor_time(pid_t pid);

// Whether a signal sent to a process still waits to be delivered to it or
// to one of its threads.
bool signal_pending(pid_t pid, int signal_number);

} // namespace sifta_test
