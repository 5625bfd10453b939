// What a run saw, for --stats and the end of the JSON output: libpcap's own
// counts of a live capture, and the text that --stats writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "base/run_state.hpp"

// Adds libpcap's received and dropped counts of a live capture to `counts`;
// leaves them out when libpcap has none.
void read_capture_statistics(pcap_t *capture, RunCounts &counts) noexcept;

// Frames that were skipped but would be decoded with all traffic on (IPv6,
// and IP behind VLAN tags).
constexpr std::uint64_t skipped_for_all_traffic(const RunCounts &counts) noexcept
{
    return counts.skipped_ipv6 + counts.skipped_vlan;
}

// The --stats text: one "name: number" line per count, libpcap's counts
// when there are any, the counts of the TCP streams under --stream, those of the TLS
// connections under --tls-keylog, and,
// unless all traffic is on already, a closing note when frames were skipped
// that all-traffic decoding would read.
std::string format_statistics(const RunCounts &counts, bool all_traffic, bool streams,
                              bool decoded = false, bool decrypted = false);

// The --stats lines of a pattern set: how many patterns matched, then the
// packets of each, largest first, at most `shown` of them and a line that
// says how many more.
std::string format_pattern_statistics(const std::vector<std::uint64_t> &tallies,
                                      std::size_t shown = 20);
