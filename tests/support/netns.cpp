#include "netns.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace sifta_test {

namespace {

using namespace std::chrono_literals;

// The capture socket exists once the program has opened the interface; its
// filter and pattern come right after, before it reads the first frame. A
// frame sent in between could meet no filter yet, or be flushed when the
// filter is installed, so the tests wait a little longer than that takes,
// and then until the program sleeps in its wait for the first frame.
constexpr auto settle_after_socket = 200ms;
// Frames from one sender could still be taken up on different processors;
// a gap keeps them in order.
constexpr auto gap_between_frames = 5ms;

constexpr const char *name_prefix = "sifta-test-";

std::string find_ip_command()
{
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Runs ip with the words; throws with its standard error when it fails.
void run_ip(const std::vector<std::string> &words)
{
    RunRequest request;
    request.program = find_ip_command();
    request.argv0 = "ip";
    request.arguments = words;
    const RunResult result = run(request);
    if (result.status != exit_status_text(0)) {
        std::string command = "ip";
        for (const std::string &word : words) {
            command += " " + word;
        }
        throw std::runtime_error(command + ": " + result.status + ": " + result.err);
    }
}

// Namespaces left behind by a test process that was killed: their names
// carry the process id, and a process that is gone cleans up no more.
void remove_stale_namespaces()
{
    DIR *directory = opendir("/run/netns");
    if (directory == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    while (dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.rfind(name_prefix, 0) != 0) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + std::strlen(name_prefix), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    closedir(directory);
    for (const std::string &name : stale) {
        try {
            run_ip({"netns", "del", name});
        } catch (const std::runtime_error &) {
            // Another test process may have removed it first.
        }
    }
}

std::string unique_name()
{
    static std::atomic<unsigned> counter{0};
    return name_prefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The scheduler state of a thread ('R' running, 'S' sleeping, ...), or 0
// when it cannot be read. It follows the command name, which stands in
// parentheses in its stat file.
char thread_state(const std::string &stat_path)
{
    std::ifstream stat(stat_path);
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// The state of a process of several threads: 'S' when every thread sleeps,
// and so do its child processes (the workers of a live capture by several
// workers, which handle the frames), otherwise the state of one that does
// not (the program's first thread sleeps all the time, watching the one
// that runs), or 0 when it cannot be read. A child that has ended and waits
// to be reaped does nothing more: it counts as asleep.
char process_state(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return 0;
    }
    char state = 0;
    std::vector<pid_t> children;
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string task = tasks + "/" + entry->d_name;
        const char thread = thread_state(task + "/stat");
        if (thread != 'S' || state == 0) {
            state = thread;
        }
        if (state != 'S') {
            break;
        }
        std::ifstream listed(task + "/children");
        pid_t child = 0;
        while (listed >> child) {
            children.push_back(child);
        }
    }
    closedir(directory);
    for (const pid_t child : children) {
        if (state != 'S') {
            break;
        }
        const char child_state = process_state(child);
        if (child_state != 'S' && child_state != 'Z' && child_state != 0) {
            state = child_state;
        }
    }
    return state;
}

std::size_t packet_socket_lines(pid_t pid)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/packet");
    std::size_t lines = 0;
    std::string line;
    while (std::getline(table, line)) {
        ++lines;
    }
    return lines;
}

// In a child that has joined the namespace: a packet socket bound to the
// injection end, or the failed step as a negative number (see steps).
int injection_socket(const char *interface = NetworkNamespace::injection_interface)
{
    // Protocol 0: the socket only sends, it receives nothing.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -2;
    }
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface));
    if (address.sll_ifindex == 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return -3;
    }
    return fd;
}

// The senders' exit statuses name the step that failed.
constexpr const char *steps[] = {"", "setns", "socket", "bind", "send"};

std::string failed_step(int status)
{
    const int step = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    return step > 0 && step < 5 ? steps[step] : "an unknown step";
}

int open_namespace(const std::string &name)
{
    const std::string path = "/run/netns/" + name;
    const int namespace_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (namespace_fd < 0) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    return namespace_fd;
}

void sleep_for(std::chrono::nanoseconds duration)
{
    timespec delay;
    delay.tv_sec = static_cast<time_t>(duration.count() / 1000000000);
    delay.tv_nsec = static_cast<long>(duration.count() % 1000000000);
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<std::string> live_capture_unavailable()
{
    if (geteuid() != 0) {
        return "live capture tests need root";
    }
    if (find_ip_command().empty()) {
        return "no ip command (iproute2)";
    }
    try {
        run_ip({"netns", "list"});
    } catch (const std::runtime_error &error) {
        return std::string("ip netns is not available: ") + error.what();
    }
    return std::nullopt;
}

NetworkNamespace::NetworkNamespace(bool with_capture_address, bool with_ipv6)
{
    static std::once_flag cleaned;
    std::call_once(cleaned, remove_stale_namespaces);

    name_ = unique_name();
    run_ip({"netns", "add", name_});
    // IPv6 is switched off for the namespace's defaults before the pair
    // exists and for each end before it goes up: an interface that comes up
    // with IPv6 sends router solicitations and MLD reports, and the capture
    // would see them.
    std::string script = "set -e\n"
                         "ipv6=/proc/sys/net/ipv6/conf\n"
                         "if [ -d $ipv6 ]; then\n"
                         "  echo 1 > $ipv6/all/disable_ipv6\n"
                         "  echo 1 > $ipv6/default/disable_ipv6\n"
                         "fi\n";
    script += std::string("ip link add ") + injection_interface + " type veth peer name " +
              capture_interface + "\n";
    script += std::string("if [ -d $ipv6 ]; then\n") + "  echo 1 > $ipv6/" + capture_interface +
              "/disable_ipv6\n" + "  echo 1 > $ipv6/" + injection_interface + "/disable_ipv6\n" +
              "fi\n";
    if (with_capture_address) {
        script +=
            std::string("ip addr add ") + capture_address + " dev " + capture_interface + "\n";
    }
    if (with_ipv6) {
        script += std::string("ip link set ") + capture_interface + " address " +
                  capture_mac_address + "\n";
        for (const char *end : {capture_interface, injection_interface}) {
            script += std::string("echo 0 > $ipv6/") + end + "/accept_dad\n" + "echo 0 > $ipv6/" +
                      end + "/disable_ipv6\n";
        }
        script += std::string("ip addr add ") + capture_ipv6_address + " dev " + capture_interface +
                  " nodad\n";
    }
    script += std::string("ip link set lo up\n") + "ip link set " + capture_interface + " up\n" +
              "ip link set " + injection_interface + " up\n";
    try {
        run_ip({"netns", "exec", name_, "/bin/sh", "-c", script});
    } catch (...) {
        try {
            run_ip({"netns", "del", name_});
        } catch (const std::runtime_error &) {
        }
        throw;
    }
}

NetworkNamespace::~NetworkNamespace()
{
    try {
        run_ip({"netns", "del", name_});
    } catch (const std::runtime_error &) {
        // Nothing more can be done here; the next run removes it as stale.
    }
}

bool NetworkNamespace::wait_until_capturing(Process &process,
                                            std::chrono::milliseconds deadline) const
{
    // The process runs inside this namespace (it was started there), so its
    // view of /proc/net/packet lists the namespace's packet sockets: only
    // the header line until the program opens its capture.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (packet_socket_lines(process.pid()) <= 1) {
        if (process.ended() || std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(settle_after_socket);
    return wait_until_asleep(process, until - std::chrono::steady_clock::now()) && !process.ended();
}

bool wait_until_asleep(Process &process, std::chrono::nanoseconds deadline)
{
    // The program blocks nowhere but in the capture loop's wait for
    // frames: asleep, it has handled everything it was given. A loaded
    // machine may need longer than the fixed pauses.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (process_state(process.pid()) != 'S') {
        if (process.ended() || std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void NetworkNamespace::inject(const std::vector<Frame> &frames, const char *interface) const
{
    const int namespace_fd = open_namespace(name_);
    // A child joins the namespace and sends, so that this process (and its
    // other threads) stays where it is. It only makes async-signal-safe
    // calls; its exit status names the step that failed.
    const pid_t pid = fork();
    if (pid < 0) {
        close(namespace_fd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        if (setns(namespace_fd, CLONE_NEWNET) != 0) {
            _exit(1);
        }
        const int fd = injection_socket(interface);
        if (fd < 0) {
            _exit(-fd);
        }
        bool first = true;
        for (const Frame &frame : frames) {
            if (!first) {
                sleep_for(gap_between_frames);
            }
            first = false;
            if (send(fd, frame.bytes.data(), frame.bytes.size(), 0) !=
                static_cast<ssize_t>(frame.bytes.size())) {
                _exit(4);
            }
        }
        _exit(0);
    }
    close(namespace_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("injecting frames failed at " + failed_step(status));
    }
}

std::optional<std::string> NetworkNamespace::add_vlan_interface(const std::string &name,
                                                                int id) const
{
    try {
        run_ip({"-n", name_, "link", "add", "link", injection_interface, "name", name, "type",
                "vlan", "id", std::to_string(id)});
        run_ip({"-n", name_, "link", "set", name, "up"});
    } catch (const std::runtime_error &error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

void NetworkNamespace::remove_capture_interface() const
{
    run_ip({"-n", name_, "link", "del", capture_interface});
}

Flood::Flood(const NetworkNamespace &network, const std::vector<Frame> &frames,
             std::chrono::milliseconds duration)
{
    if (frames.empty()) {
        throw std::invalid_argument("a flood needs frames");
    }
    const int namespace_fd = open_namespace(network.name());
    int count_pipe[2];
    if (pipe2(count_pipe, O_CLOEXEC) != 0) {
        close(namespace_fd);
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    pid_ = fork();
    if (pid_ < 0) {
        close(namespace_fd);
        close(count_pipe[0]);
        close(count_pipe[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        // As in inject: async-signal-safe calls only, and the clock.
        if (setns(namespace_fd, CLONE_NEWNET) != 0) {
            _exit(1);
        }
        const int fd = injection_socket();
        if (fd < 0) {
            _exit(-fd);
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t end =
            now.tv_sec * 1'000'000'000LL + now.tv_nsec + std::chrono::nanoseconds(duration).count();
        std::uint64_t sent = 0;
        for (std::size_t at = 0;; at = (at + 1) % frames.size()) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec * 1'000'000'000LL + now.tv_nsec >= end) {
                break;
            }
            const Frame &frame = frames[at];
            const ssize_t result = send(fd, frame.bytes.data(), frame.bytes.size(), 0);
            if (result == static_cast<ssize_t>(frame.bytes.size())) {
                ++sent;
            } else if (result >= 0 || (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)) {
                _exit(4);
            }
        }
        if (write(count_pipe[1], &sent, sizeof sent) != static_cast<ssize_t>(sizeof sent)) {
            _exit(4);
        }
        _exit(0);
    }
    close(namespace_fd);
    close(count_pipe[1]);
    count_fd_ = count_pipe[0];
}

Flood::~Flood()
{
    reap();
    if (count_fd_ >= 0) {
        close(count_fd_);
    }
}

void Flood::reap()
{
    if (wait_status_) {
        return;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    wait_status_ = status;
}

std::size_t Flood::wait()
{
    reap();
    if (!WIFEXITED(*wait_status_) || WEXITSTATUS(*wait_status_) != 0) {
        throw std::runtime_error("the flood failed at " + failed_step(*wait_status_));
    }
    std::uint64_t sent = 0;
    ssize_t got;
    do {
        got = read(count_fd_, &sent, sizeof sent);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof sent)) {
        throw std::runtime_error("the flood did not say how many frames it sent");
    }
    return static_cast<std::size_t>(sent);
}

} // namespace sifta_test
