// End-to-end cases as tables: arguments, frames, and the whole expected
// standard output, standard error and exit status. The tables know nothing
// of where the frames come from: a runner feeds them to the program (live
// through a network namespace, or from a capture file) and fills in the
// two stand-ins below for what depends on the source.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/frames.hpp"

namespace sifta_test {

// Stand-in for the source's banner line, newline included: "interface:
// NAME ...\n" live, "input: FILE\n" from a capture file. A case that ends
// before the source is opened, or runs with -q, has none.
inline constexpr std::string_view banner = "{banner}";
// Stand-in for the end of a run that no match limit ended: a live run is
// ended by an interrupt, and so prints "exit\n"; a capture file ends the
// capture loop by itself, without that line.
inline constexpr std::string_view end_of_packets = "{end}";

// What a packet source puts in place of the stand-ins.
struct PacketSource {
    std::string_view banner;
    std::string_view end_of_packets;
};

struct Case {
    std::string name;
    // After the runner's own words that choose the packet source.
    std::vector<std::string> arguments;
    std::vector<Frame> frames;
    std::string out;
    std::string err;
    int status = 0;
    // More of the program's environment, as "NAME=value".
    std::vector<std::string> environment = {};
};

// gtest prints a parameter with this; the name says enough.
inline void PrintTo(const Case &test_case, std::ostream *os)
{
    *os << test_case.name;
}

// The expected text with the source's texts in place of the stand-ins.
std::string expected_from(std::string_view expected, const PacketSource &source);

// One payload row as the report prints it: two blanks, the shown text,
// blanks up to 72 characters, a newline.
std::string row(std::string_view shown);
// One hex row: the hex groups (with the gap after the eighth) start after
// two blanks, the text column at character 56, filled out to 72.
std::string hex_row(std::string_view groups, std::string_view text);

// The packets of the usual test conversation (tcp_packet, udp, ...) are
// built by support/frames.hpp.
Frame frame(const Ipv4Packet &packet);

// The header lines of those packets, leading and trailing newline included.
inline constexpr std::string_view tcp_line = "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP]\n";
inline constexpr std::string_view udp_line = "\nU 10.0.0.1:514 -> 10.0.0.2:53\n";
inline constexpr std::string_view echo_line = "\nI 10.0.0.1 -> 10.0.0.2 8:0\n";

// The option names that --help lists: on each line that begins, after the
// indent, with a dash, the names before the gap of two blanks that opens the
// description ("-n, --max-count=num" gives -n and --max-count).
std::set<std::string> listed_options(const std::string &help_text);

// What --version prints: sifta's version, then each library's own words
// for its version, one per line.
std::string library_versions();

// The tables.
std::vector<Case> command_line_cases();
std::vector<Case> report_cases();
std::vector<Case> packet_handler_cases();
std::vector<Case> filter_cases();
std::vector<Case> pattern_cases();
std::vector<Case> all_traffic_cases();
std::vector<Case> long_option_cases();
std::vector<Case> colour_cases();
std::vector<Case> before_context_cases();
std::vector<Case> byte_pattern_cases();
std::vector<Case> interval_cases();
std::vector<Case> pattern_set_cases();
std::vector<Case> pattern_set_file_cases();

} // namespace sifta_test
