#include "output/rotation.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>

#include <unistd.h>

#include "base/run_state.hpp"
#include "output/dump_file.hpp"

namespace {

// The file being written: its interval of capture time (with
// --rotate-seconds) and its number in the rotation.
bool have_interval = false;
std::int64_t interval_start = 0;
std::uint64_t file_number = 0;
// How many files of each time name were made: a name that comes again
// (a format coarser than the interval, or none at all) goes on with a
// number behind it instead of emptying the earlier file.
std::map<std::string, std::uint64_t> made_of_name;
// The files made, oldest first, for the ring of time names.
std::deque<std::string> ring;
std::string current_name;

std::int64_t interval_of(std::int64_t seconds) noexcept
{
    const std::int64_t length = settings.rotate_seconds;
    std::int64_t start = seconds / length * length;
    if (seconds < 0 && start != seconds) {
        start -= length;
    }
    return start;
}

// The -O path formatted by strftime for the interval starting then, in
// local time, as tcpdump names its -G files.
std::string time_name(std::int64_t start)
{
    const std::time_t when = static_cast<std::time_t>(start);
    std::tm local = {};
    localtime_r(&when, &local);
    char name[4096];
    // The -O path is the user's own strftime format, as tcpdump -G takes it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::size_t length = std::strftime(name, sizeof name, settings.output_file, &local);
#pragma GCC diagnostic pop
    return length == 0 ? std::string(settings.output_file) : std::string(name, length);
}

// The digits of a ring's numbers: enough for its largest, as tcpdump -W pads.
std::string ring_number(std::uint64_t number)
{
    std::size_t width = 1;
    for (std::uint64_t largest = static_cast<std::uint64_t>(settings.rotate_count) - 1;
         largest >= 10; largest /= 10) {
        ++width;
    }
    std::string digits = std::to_string(number % static_cast<std::uint64_t>(settings.rotate_count));
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

// The name of the next file: within an interval of time names, the time
// name and then the name with 1, 2, ... behind it; without time, the path,
// then path1, path2 ... (or a ring's path0, path1, ...).
std::string next_name(bool new_interval)
{
    if (settings.rotate_seconds > 0) {
        const std::string base = time_name(interval_start);
        static_cast<void>(new_interval);
        const std::uint64_t made = made_of_name[base]++;
        return made == 0 ? base : base + std::to_string(made);
    }
    if (settings.rotate_count > 0) {
        return std::string(settings.output_file) + ring_number(file_number);
    }
    return file_number == 0 ? std::string(settings.output_file)
                            : std::string(settings.output_file) + std::to_string(file_number);
}

// A ring of time names keeps the newest files: the oldest goes.
void keep_ring(const std::string &name)
{
    if (settings.rotate_seconds == 0 || settings.rotate_count == 0) {
        return;
    }
    ring.push_back(name);
    while (ring.size() > static_cast<std::size_t>(settings.rotate_count)) {
        unlink(ring.front().c_str());
        ring.pop_front();
    }
}

// The folder of the -O files.
std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool rotates() noexcept
{
    return settings.rotate_size_bytes > 0 || settings.rotate_seconds > 0;
}

std::string first_rotation_name()
{
    if (settings.rotate_seconds > 0) {
        interval_start = interval_of(static_cast<std::int64_t>(std::time(nullptr)));
    }
    current_name = next_name(true);
    keep_ring(current_name);
    return current_name;
}

bool rotate_before_record(std::int64_t seconds) noexcept
{
    if (!rotates()) {
        return true;
    }
    try {
        bool due = false;
        bool new_interval = false;
        if (settings.rotate_seconds > 0) {
            const std::int64_t start = interval_of(seconds);
            if (!have_interval) {
                // The first record names the first file's interval: the
                // file made before any packet takes its name, if it differs.
                have_interval = true;
                if (start != interval_start) {
                    interval_start = start;
                    made_of_name.clear();
                    ring.clear();
                    const std::string name = next_name(true);
                    if (name != current_name && rename(current_name.c_str(), name.c_str()) == 0) {
                        current_name = name;
                    }
                    keep_ring(current_name);
                }
            } else if (start != interval_start) {
                interval_start = start;
                due = true;
                new_interval = true;
            }
        }
        if (!due && settings.rotate_size_bytes > 0 &&
            dump_file_size() > settings.rotate_size_bytes) {
            due = true;
        }
        if (!due) {
            return true;
        }
        ++file_number;
        current_name = next_name(new_interval);
        keep_ring(current_name);
        pcap_dumper_t *dumper = rotate_dump_file(current_name.c_str());
        state.dumper = dumper;
        return dumper != nullptr;
    } catch (...) {
        return false;
    }
}

std::string prepare_rotation_for_user(unsigned user, unsigned group)
{
    if (!rotates() || give_dump_file_to(user, group)) {
        return "";
    }
    return current_name + ": " + std::strerror(errno);
}

std::string check_rotation_as_user()
{
    if (!rotates()) {
        return "";
    }
    const std::string folder = folder_of(settings.output_file);
    if (access(folder.c_str(), W_OK | X_OK) == 0) {
        return "";
    }
    return folder +
           ": the rotated -O files cannot be created here after -Z: " + std::strerror(errno);
}
