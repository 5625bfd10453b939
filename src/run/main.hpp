// The program's entry and exits: the option loop, usage and version, the
// signals, and the orderly end of a run.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr const char *version_text = "$Revision: 1.37 $";

// The standard library's atoi, without its undefined behaviour: leading
// white space, an optional sign, the digits up to the first other
// character; no digits give 0, values beyond 32 bits are clamped.
constexpr std::int32_t parse_number(std::string_view text) noexcept
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    constexpr std::int64_t limit = std::int64_t{1} << 31;
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > limit) {
            value = limit;
        }
    }
    if (negative) {
        return static_cast<std::int32_t>(-value);
    }
    return static_cast<std::int32_t>(value >= limit ? limit - 1 : value);
}

static_assert(parse_number("") == 0);
static_assert(parse_number("abc") == 0);
static_assert(parse_number("  \t-12x") == -12);
static_assert(parse_number("+7") == 7);
static_assert(parse_number("- 5") == 0);
static_assert(parse_number("2147483647") == 2147483647);
static_assert(parse_number("2147483648") == 2147483647);
static_assert(parse_number("-2147483648") == -2147483647 - 1);
static_assert(parse_number("-99999999999999999999") == -2147483647 - 1);

// Writes the usage line and ends the process with `status`.
[[noreturn]] void print_usage(int status);
// Writes the version line and ends the process with status 0.
[[noreturn]] void print_version();
// Writes sifta's version and those of the libraries it runs on, one per
// line, and ends the process with status 0.
[[noreturn]] void print_library_versions();
// Writes the interfaces libpcap can open (-D) and exits with status 0, or
// with an error line and status 255 when they cannot be listed.
[[noreturn]] void print_interfaces();
// Directs the termination signals to the orderly end.
void install_signal_handlers();
// Runs the option loop over argv; returns the index of the first word after
// the options.
int parse_options(int argc, char **argv);
// Switches to the -Z user's uid, gid and supplementary groups.
void drop_privileges();

// The whole run: start-up, then the capture loop.
int run_main(int argc, char **argv);
