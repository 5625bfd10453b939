#include "run/statistics.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

struct CountLine {
    const char *name;
    std::uint64_t RunCounts::*count;
};

// The lines of --stats, in the order a frame meets them.
constexpr std::array<CountLine, 15> count_lines = {{
    {"frames received", &RunCounts::frames},
    {"IPv4 packets", &RunCounts::ipv4_packets},
    {"IPv6 packets", &RunCounts::ipv6_packets},
    {"skipped, not IP", &RunCounts::skipped_not_ip},
    {"skipped, IPv6 without -a", &RunCounts::skipped_ipv6},
    {"skipped, VLAN without -a", &RunCounts::skipped_vlan},
    {"skipped, header past the captured bytes", &RunCounts::skipped_cut_short},
    {"skipped, another protocol", &RunCounts::skipped_other_protocol},
    {"skipped, too many VLAN tags or IPv6 extension headers", &RunCounts::skipped_long_chain},
    {"searched", &RunCounts::searched},
    {"matched", &RunCounts::matched},
    {"shown", &RunCounts::shown},
    {"written to -O", &RunCounts::written},
    {"received by libpcap", &RunCounts::capture_received},
    {"dropped by libpcap", &RunCounts::capture_dropped},
}};
static_assert(count_lines.back().count == &RunCounts::capture_dropped);
constexpr std::size_t capture_lines = 2;

struct StreamLine {
    const char *name;
    std::uint64_t StreamCounts::*count;
};

// The lines of the TCP streams under --stream.
constexpr std::array<StreamLine, 6> stream_lines = {{
    {"streams opened", &StreamCounts::opened},
    {"streams closed", &StreamCounts::closed},
    {"streams expired", &StreamCounts::expired},
    {"streams evicted", &StreamCounts::evicted},
    {"stream gaps", &StreamCounts::gaps},
    {"stream conflicts", &StreamCounts::conflicts},
}};

// The lines of the TLS connections under --tls-keylog.
struct TlsLine {
    const char *name;
    std::uint64_t TlsCounts::*count;
};
constexpr std::array<TlsLine, 9> tls_lines = {{
    {"tls connections", &TlsCounts::connections},
    {"tls connections decrypted", &TlsCounts::decrypted},
    {"tls connections without keys", &TlsCounts::without_keys},
    {"tls connections failed authentication", &TlsCounts::failed_authentication},
    {"tls records decrypted", &TlsCounts::records_decrypted},
    {"tls records failed authentication", &TlsCounts::records_failed_authentication},
    {"tls records without keys", &TlsCounts::records_without_keys},
    {"tls plaintext bytes searched", &TlsCounts::plaintext_bytes},
    {"tls key log lines malformed", &TlsCounts::keylog_malformed},
}};

void append_line(std::string &text, const char *name, std::uint64_t count)
{
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%s: %" PRIu64 "\n", name, count);
    text.append(line, static_cast<std::size_t>(length));
}

} // namespace

void read_capture_statistics(pcap_t *capture, RunCounts &counts) noexcept
{
    pcap_stat statistics = {};
    if (pcap_stats(capture, &statistics) != 0) {
        return;
    }
    counts.has_capture_statistics = true;
    counts.capture_received = statistics.ps_recv;
    counts.capture_dropped = statistics.ps_drop;
}

std::string format_statistics(const RunCounts &counts, bool all_traffic, bool streams, bool decoded,
                              bool decrypted)
{
    std::string text;
    const std::size_t lines =
        count_lines.size() - (counts.has_capture_statistics ? 0 : capture_lines);
    for (std::size_t at = 0; at < lines; ++at) {
        append_line(text, count_lines[at].name, counts.*count_lines[at].count);
    }
    if (streams) {
        for (const StreamLine &line : stream_lines) {
            append_line(text, line.name, counts.streams.*line.count);
        }
    }
    if (decoded) {
        // Every kind, and the reasons that ended a unit early.
        for (std::size_t kind = 0; kind < unit_kind_count; ++kind) {
            const std::string name =
                "decoded " + std::string(unit_kind_name(static_cast<UnitKind>(kind)));
            append_line(text, name.c_str(), counts.decoded.units[kind]);
        }
        for (std::size_t reason = 1; reason < decode_failure_count; ++reason) {
            if (counts.decoded.failures[reason] != 0) {
                const std::string name =
                    "decode failed, " +
                    std::string(decode_failure_name(static_cast<DecodeFailure>(reason)));
                append_line(text, name.c_str(), counts.decoded.failures[reason]);
            }
        }
    }
    if (decrypted) {
        for (const TlsLine &line : tls_lines) {
            append_line(text, line.name, counts.tls.*line.count);
        }
    }
    if (const std::uint64_t skipped = skipped_for_all_traffic(counts);
        skipped != 0 && !all_traffic) {
        char line[128];
        const int length = std::snprintf(
            line, sizeof line,
            "note: %" PRIu64 " skipped frames (IPv6, VLAN) are decoded with -a\n", skipped);
        text.append(line, static_cast<std::size_t>(length));
    }
    return text;
}

std::string format_pattern_statistics(const std::vector<std::uint64_t> &tallies, std::size_t shown)
{
    const std::vector<PatternCount> ranked = ranked_pattern_counts(tallies);
    std::string text;
    char line[128];
    int length = std::snprintf(line, sizeof line, "patterns matched: %zu of %zu\n", ranked.size(),
                               tallies.size());
    text.append(line, static_cast<std::size_t>(length));
    for (std::size_t at = 0; at < ranked.size() && at < shown; ++at) {
        length = std::snprintf(line, sizeof line, "pattern %" PRIu32 ": %" PRIu64 "\n",
                               ranked[at].id, ranked[at].packets);
        text.append(line, static_cast<std::size_t>(length));
    }
    if (ranked.size() > shown) {
        length =
            std::snprintf(line, sizeof line, "(and %zu more patterns)\n", ranked.size() - shown);
        text.append(line, static_cast<std::size_t>(length));
    }
    return text;
}
