#include "output/json_printer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include "output/json.hpp"

namespace {

// TCP flag names (RFC 793, RFC 3168 for CWR and ECE), from the high bit.
struct TcpFlagName {
    std::uint8_t bit;
    const char *name;
};
constexpr std::array<TcpFlagName, 8> tcp_flag_names = {{
    {0x80, "CWR"},
    {0x40, "ECE"},
    {0x20, "URG"},
    {0x10, "ACK"},
    {0x08, "PSH"},
    {0x04, "RST"},
    {0x02, "SYN"},
    {0x01, "FIN"},
}};
static_assert(tcp_flag_names.front().bit == 0x80 && tcp_flag_names.back().bit == 0x01);

struct ProtocolName {
    std::uint8_t number;
    const char *name;
};
constexpr std::array<ProtocolName, 4> protocol_names = {{
    {protocol_icmp, "icmp"},
    {protocol_tcp, "tcp"},
    {protocol_udp, "udp"},
    {58, "icmpv6"}, // RFC 4443
}};

constexpr const char *protocol_name(std::uint8_t number) noexcept
{
    for (const ProtocolName &protocol : protocol_names) {
        if (protocol.number == number) {
            return protocol.name;
        }
    }
    return nullptr;
}

static_assert(std::string_view(protocol_name(6)) == "tcp");
static_assert(protocol_name(2) == nullptr);

constexpr std::array<std::uint32_t, 10> powers_of_ten = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

void append_key(std::string &out, const char *key)
{
    out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

void append_number_field(std::string &out, const char *key, std::uint64_t value)
{
    append_key(out, key);
    append_json_number(out, value);
}

// Appends `value` in decimal with at least `width` digits.
void append_digits(std::string &out, std::uint64_t value, unsigned width)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    const auto length = static_cast<unsigned>(end.ptr - digits);
    if (length < width) {
        out.append(width - length, '0');
    }
    out.append(digits, end.ptr);
}

// IPv4 as a dotted quad, IPv6 in the short form of inet_ntop (RFC 5952).
void append_address(std::string &out, const IpAddress &address)
{
    out.push_back('"');
    if (address.version == IpVersion::v4) {
        for (std::size_t at = 0; at < 4; ++at) {
            if (at != 0) {
                out.push_back('.');
            }
            append_digits(out, address.bytes[at], 1);
        }
    } else {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text) != nullptr) {
            out.append(text);
        }
    }
    out.push_back('"');
}

void append_counts(std::string &out, const RunCounts &counts)
{
    append_number_field(out, "frames", counts.frames);
    append_number_field(out, "ipv4_packets", counts.ipv4_packets);
    append_number_field(out, "ipv6_packets", counts.ipv6_packets);
    append_key(out, "skipped");
    out.append("{\"not_ip\":");
    append_json_number(out, counts.skipped_not_ip);
    append_number_field(out, "ipv6", counts.skipped_ipv6);
    append_number_field(out, "vlan", counts.skipped_vlan);
    append_number_field(out, "cut_short", counts.skipped_cut_short);
    append_number_field(out, "other_protocol", counts.skipped_other_protocol);
    append_number_field(out, "long_chain", counts.skipped_long_chain);
    out.push_back('}');
    append_number_field(out, "searched", counts.searched);
    append_number_field(out, "matched", counts.matched);
    append_number_field(out, "shown", counts.shown);
    append_number_field(out, "written", counts.written);
    if (counts.has_capture_statistics) {
        append_key(out, "capture");
        out.append("{\"received\":");
        append_json_number(out, counts.capture_received);
        append_number_field(out, "dropped", counts.capture_dropped);
        out.push_back('}');
    }
    if (settings.stream) {
        append_key(out, "streams");
        out.append("{\"opened\":");
        append_json_number(out, counts.streams.opened);
        append_number_field(out, "closed", counts.streams.closed);
        append_number_field(out, "expired", counts.streams.expired);
        append_number_field(out, "evicted", counts.streams.evicted);
        append_number_field(out, "gaps", counts.streams.gaps);
        append_number_field(out, "conflicts", counts.streams.conflicts);
        out.push_back('}');
    }
    if (settings.tls_keylog != nullptr) {
        append_key(out, "tls");
        out.append("{\"connections\":");
        append_json_number(out, counts.tls.connections);
        append_number_field(out, "decrypted", counts.tls.decrypted);
        append_number_field(out, "without_keys", counts.tls.without_keys);
        append_number_field(out, "failed_authentication", counts.tls.failed_authentication);
        append_number_field(out, "records_decrypted", counts.tls.records_decrypted);
        append_number_field(out, "records_failed_authentication",
                            counts.tls.records_failed_authentication);
        append_number_field(out, "records_without_keys", counts.tls.records_without_keys);
        append_number_field(out, "plaintext_bytes", counts.tls.plaintext_bytes);
        append_number_field(out, "keylog_malformed", counts.tls.keylog_malformed);
        out.push_back('}');
    }
    if (settings.decode != 0) {
        // {"units": {KIND: N, ...}, "failures": {REASON: N, ...}}, every
        // kind, and the reasons that ended a unit early.
        append_key(out, "decoded");
        out.append("{\"units\":{");
        for (std::size_t kind = 0; kind < unit_kind_count; ++kind) {
            if (kind != 0) {
                out.push_back(',');
            }
            append_json_string(out, unit_kind_name(static_cast<UnitKind>(kind)));
            out.push_back(':');
            append_json_number(out, counts.decoded.units[kind]);
        }
        out.append("},\"failures\":{");
        bool first = true;
        for (std::size_t reason = 1; reason < decode_failure_count; ++reason) {
            if (counts.decoded.failures[reason] == 0) {
                continue;
            }
            if (!first) {
                out.push_back(',');
            }
            first = false;
            std::string name(decode_failure_name(static_cast<DecodeFailure>(reason)));
            std::replace(name.begin(), name.end(), ' ', '_');
            append_json_string(out, name);
            out.push_back(':');
            append_json_number(out, counts.decoded.failures[reason]);
        }
        out.append("}}");
    }
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Standard output receives each object with one call.
void write_line(const std::string &line)
{
    // Held here too (the lock is recursive): the begin object is written
    // outside the packet path.
    OutputHold hold;
    check_write(fwrite_unlocked(line.data(), 1, line.size(), stdout) == line.size());
}

// "link_type":N,"link_type_name":NAME (null when libpcap has no name).
void append_link_type(std::string &out, int data_link_type)
{
    append_key(out, "link_type");
    append_json_number(out, static_cast<std::int64_t>(data_link_type));
    append_key(out, "link_type_name");
    if (const char *name = pcap_datalink_val_to_name(data_link_type); name != nullptr) {
        append_json_string(out, std::string_view(name));
    } else {
        out.append("null");
    }
}

class JsonPrinter final : public Printer {
public:
    void interface_banner(const char *device, std::uint32_t network, std::uint32_t netmask) override
    {
        input_.assign("{\"interface\":");
        append_json_string(input_, std::string_view(device));
        // Both are in network byte order, as the text banner shows them.
        if (network != 0 && netmask != 0) {
            IpAddress address;
            std::memcpy(address.bytes.data(), &network, sizeof network);
            append_key(input_, "network");
            append_address(input_, address);
            std::memcpy(address.bytes.data(), &netmask, sizeof netmask);
            append_key(input_, "netmask");
            append_address(input_, address);
        }
        input_.push_back('}');
    }

    void input_banner(const char *path) override
    {
        input_.assign("{\"file\":");
        append_json_string(input_, std::string_view(path));
        input_.push_back('}');
    }

    void filter_banner(const char *filter_text) override { filter_ = filter_text; }

    void pattern_banner(std::string_view compiled_text, bool) override
    {
        pattern_ = std::string(compiled_text);
    }

    void pattern_set_banner(std::string_view, std::span<const PatternEntry> patterns, bool) override
    {
        std::string &out = patterns_.emplace("[");
        for (std::size_t index = 0; index < patterns.size(); ++index) {
            const PatternEntry &entry = patterns[index];
            out.append(index == 0 ? "{\"id\":" : ",{\"id\":");
            append_json_number(out, static_cast<std::uint64_t>(index + 1));
            append_key(out, "text");
            append_json_bytes(out, bytes_of(entry.text));
            if (entry.file.empty()) {
                append_number_field(out, "regexp", entry.line);
            } else {
                append_key(out, "file");
                append_json_string(out, entry.file);
                append_number_field(out, "line", entry.line);
            }
            out.push_back('}');
        }
        out.push_back(']');
    }

    void capture_started(int data_link_type) override
    {
        line_.assign("{\"type\":\"begin\"");
        append_number_field(line_, "version", json_format_version);
        append_key(line_, "input");
        line_.append(input_.empty() ? std::string_view("null") : std::string_view(input_));
        append_link_type(line_, data_link_type);
        append_key(line_, "filter");
        if (filter_) {
            append_json_string(line_, *filter_);
        } else {
            line_.append("null");
        }
        append_key(line_, "pattern");
        if (pattern_) {
            append_json_bytes(line_, bytes_of(*pattern_));
        } else {
            line_.append("null");
        }
        if (patterns_) {
            append_key(line_, "patterns");
            line_.append(*patterns_);
        }
        append_key(line_, "invert");
        line_.append(settings.invert ? "true" : "false");
        line_.append("}\n");
        write_line(line_);
        begun_ = true;
    }

    // In a run over several inputs, each input's packets follow an input
    // object, and every packet names its input.
    void input_started(const char *path, int data_link_type) override
    {
        line_.assign("{\"type\":\"input\",\"file\":");
        append_json_string(line_, std::string_view(path));
        append_link_type(line_, data_link_type);
        append_key(line_, "time_precision");
        line_.append(state.time_fraction_digits == 9 ? "\"nanosecond\"" : "\"microsecond\"");
        line_.append("}\n");
        write_line(line_);
        input_name_.clear();
        append_json_string(input_name_, std::string_view(path));
    }

    void progress_mark() override {}

    bool wants_match_spans() const noexcept override { return !settings.count_only; }

    void packet(const PacketView &view, std::span<const MatchSpan> spans,
                Selection selection) override
    {
        if (settings.count_only) {
            return;
        }
        line_.clear();
        append_packet_object(line_, view, spans, selection);
        write_packet_line();
    }

    void packet_decoded(const PacketView &view, std::span<const MatchSpan> spans,
                        Selection selection, std::span<const DecodedView> decoded) override
    {
        if (settings.count_only) {
            return;
        }
        line_.clear();
        append_packet_object(line_, view, spans, selection);
        const bool line_end = reopen_packet_object();
        append_decoded_member(decoded);
        close_packet_object(line_end);
        write_packet_line();
    }

    void packet_decrypted(const PacketView &view, std::span<const MatchSpan> spans,
                          Selection selection, std::span<const PlaintextView> plaintext,
                          std::span<const DecodedView> decoded) override
    {
        if (settings.count_only) {
            return;
        }
        line_.clear();
        append_packet_object(line_, view, spans, selection);
        const bool line_end = reopen_packet_object();
        line_.append(",\"tls\":");
        append_plaintext_json(line_, plaintext);
        if (!decoded.empty()) {
            append_decoded_member(decoded);
        }
        close_packet_object(line_end);
        write_packet_line();
    }

    // A run that ends before its capture began (a signal while the pattern
    // compiles or a FIFO is opened) wrote no begin object, and so writes no
    // end object either: a reader never sees an end without a begin.
    void end_of_run(const RunCounts &counts, RunEnd how) override
    {
        if (!begun_) {
            return;
        }
        line_.clear();
        append_end_object(line_, counts, how);
        write_line(line_);
    }

    void flush() override { check_write(std::fflush(stdout) == 0); }

private:
    std::string input_;
    // The current input's name as a JSON string, in a run over several.
    // Takes the packet object's closing brace (and the line's end) off, so
    // that members can follow; says whether the line had its end.
    bool reopen_packet_object()
    {
        const bool line_end = !line_.empty() && line_.back() == '\n';
        if (line_end) {
            line_.pop_back();
        }
        line_.pop_back();
        return line_end;
    }
    void close_packet_object(bool line_end) { line_.append(line_end ? "}\n" : "}"); }
    void append_decoded_member(std::span<const DecodedView> decoded)
    {
        line_.append(",\"decoded\":[");
        for (std::size_t at = 0; at < decoded.size(); ++at) {
            if (at != 0) {
                line_.push_back(',');
            }
            append_decoded_json(line_, decoded[at]);
        }
        line_.push_back(']');
    }
    // In a run over several inputs every packet object names its input.
    void write_packet_line()
    {
        if (!input_name_.empty()) {
            constexpr std::string_view opening = "{\"type\":\"packet\"";
            line_.insert(opening.size(), ",\"input\":" + input_name_);
        }
        write_line(line_);
    }
    std::string input_name_;
    std::optional<std::string> filter_;
    std::optional<std::string> pattern_;
    // The patterns of a set, as a JSON array.
    std::optional<std::string> patterns_;
    // Each object is assembled here; it keeps its size, so that a run
    // allocates only for a payload larger than any before.
    std::string line_;
    bool begun_ = false;
};

JsonPrinter the_json_printer;

} // namespace

void append_json_time(std::string &out, const CaptureTime &time)
{
    const unsigned digits = time.fraction_digits <= 9 ? time.fraction_digits : 9;
    const std::uint32_t scale = powers_of_ten[digits];
    // A fraction of a whole second or more (a capture file may hold one)
    // is carried into the seconds, so that both texts name the same time.
    const std::int64_t seconds = time.seconds + static_cast<std::int64_t>(time.fraction / scale);
    const std::uint32_t fraction = time.fraction % scale;

    // Before 1970 the seconds count down: -1 and 0.25 is -0.75.
    append_key(out, "time");
    out.push_back('"');
    if (seconds < 0) {
        out.push_back('-');
        const std::uint64_t down =
            static_cast<std::uint64_t>(-(seconds + 1)) + (fraction == 0 ? 1 : 0);
        append_digits(out, down, 1);
        out.push_back('.');
        append_digits(out, fraction == 0 ? 0 : scale - fraction, digits);
    } else {
        append_digits(out, static_cast<std::uint64_t>(seconds), 1);
        out.push_back('.');
        append_digits(out, fraction, digits);
    }
    out.push_back('"');

    const std::time_t calendar_seconds = static_cast<std::time_t>(seconds);
    std::tm calendar = {};
    append_key(out, "time_iso");
    if (gmtime_r(&calendar_seconds, &calendar) == nullptr) {
        out.append("null");
        return;
    }
    out.push_back('"');
    const std::int64_t year = static_cast<std::int64_t>(calendar.tm_year) + 1900;
    if (year < 0) {
        out.push_back('-');
    }
    append_digits(out, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
    const int fields[] = {calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min,
                          calendar.tm_sec};
    constexpr char separators[] = "--T::";
    for (std::size_t at = 0; at < 5; ++at) {
        out.push_back(separators[at]);
        append_digits(out, static_cast<std::uint64_t>(fields[at]), 2);
    }
    out.push_back('.');
    append_digits(out, fraction, digits);
    out.append("Z\"");
}

void append_packet_object(std::string &out, const PacketView &view,
                          std::span<const MatchSpan> spans, Selection selection)
{
    out.append("{\"type\":\"packet\"");
    append_number_field(out, "frame", view.frame_number);
    append_json_time(out, view.time);
    append_key(out, "link_type");
    append_json_number(out, static_cast<std::int64_t>(view.data_link_type));
    if (view.vlan_tag_count != 0) {
        append_key(out, "vlan");
        out.push_back('[');
        const std::size_t count = view.vlan_tag_count < PacketView::max_vlan_tags
                                      ? view.vlan_tag_count
                                      : PacketView::max_vlan_tags;
        for (std::size_t at = 0; at < count; ++at) {
            if (at != 0) {
                out.push_back(',');
            }
            append_json_number(out, static_cast<std::uint64_t>(view.vlan_ids[at]));
        }
        out.push_back(']');
    }
    append_number_field(out, "ip_version", view.source.version == IpVersion::v6 ? 6 : 4);
    append_key(out, "source");
    append_address(out, view.source);
    append_key(out, "destination");
    append_address(out, view.destination);
    append_key(out, "protocol");
    if (const char *name = protocol_name(view.protocol); name != nullptr) {
        append_json_string(out, std::string_view(name));
    } else {
        // Always a string: the decimal number of a protocol without a name.
        out.push_back('"');
        append_json_number(out, static_cast<std::uint64_t>(view.protocol));
        out.push_back('"');
    }
    if (view.has_ports) {
        append_number_field(out, "source_port", view.source_port);
        append_number_field(out, "destination_port", view.destination_port);
    }
    if (view.has_tcp_flags) {
        append_key(out, "tcp_flags");
        out.push_back('[');
        bool first = true;
        for (const TcpFlagName &flag : tcp_flag_names) {
            if ((view.tcp_flags & flag.bit) != 0) {
                out.append(first ? "\"" : ",\"");
                out.append(flag.name);
                out.push_back('"');
                first = false;
            }
        }
        out.push_back(']');
    }
    if (view.has_icmp_kind) {
        append_number_field(out, "icmp_type", view.icmp_type);
        append_number_field(out, "icmp_code", view.icmp_code);
    }
    if (view.fragmented) {
        append_key(out, "fragment");
        out.append("{\"identification\":");
        append_json_number(out, static_cast<std::uint64_t>(view.fragment_identification));
        append_number_field(out, "offset", view.fragment_offset);
        out.push_back('}');
    }
    append_key(out, "payload_length");
    append_json_number(out, static_cast<std::int64_t>(view.payload_length));
    append_key(out, "payload");
    append_json_bytes(out, view.payload_bytes());
    append_key(out, "matches");
    out.push_back('[');
    for (std::size_t at = 0; at < spans.size(); ++at) {
        out.append(at == 0 ? "{\"start\":" : ",{\"start\":");
        append_json_number(out, static_cast<std::uint64_t>(spans[at].start));
        append_number_field(out, "end", spans[at].end);
        if (spans[at].pattern != 0) {
            // A pattern set's id; a lone pattern has none.
            append_number_field(out, "pattern", spans[at].pattern);
        }
        out.push_back('}');
    }
    out.push_back(']');
    switch (selection) {
    case Selection::selected:
        break;
    case Selection::after_context:
        out.append(",\"context\":\"after\"");
        break;
    case Selection::before_context:
        out.append(",\"context\":\"before\"");
        break;
    }
    out.append("}\n");
}

void append_end_object(std::string &out, const RunCounts &counts, RunEnd how)
{
    out.append("{\"type\":\"end\"");
    append_key(out, "reason");
    out.append(how == RunEnd::orderly ? "\"orderly\"" : "\"end_of_input\"");
    append_counts(out, counts);
    if (!settings.pattern_sources.empty()) {
        // A pattern set: the packets of each pattern that matched, largest
        // first.
        append_key(out, "patterns");
        out.push_back('[');
        bool first = true;
        for (const PatternCount &count : ranked_pattern_counts(state.pattern_tallies)) {
            out.append(first ? "{\"id\":" : ",{\"id\":");
            first = false;
            append_json_number(out, static_cast<std::uint64_t>(count.id));
            append_number_field(out, "packets", count.packets);
            out.push_back('}');
        }
        out.push_back(']');
    }
    out.append("}\n");
}

Printer &json_printer() noexcept
{
    return the_json_printer;
}
