// The packet handler: which frames get a progress mark, which reach the
// match function, which are shown; fragments; empty and negative payload
// lengths; frames that are not IPv4 or whose headers run past the captured
// bytes; the match limit against empty payloads.
#include "cases.hpp"

namespace sifta_test {

namespace {

std::string shown(std::string_view payload)
{
    return std::string(tcp_line) + row(payload);
}

Ipv4Packet fragment(Ipv4Packet packet, std::uint16_t identification, std::uint16_t flags_and_offset)
{
    packet.ip.identification = identification;
    packet.ip.flags_and_offset = flags_and_offset;
    return packet;
}

Ipv4Packet with_version_and_length(Ipv4Packet packet, std::uint8_t value)
{
    packet.ip.version_and_length = value;
    return packet;
}

Ipv4Packet with_total_length(Ipv4Packet packet, std::uint16_t total_length)
{
    packet.ip.total_length = total_length;
    return packet;
}

// A TCP header with a fixed checksum, so that rows showing the header's own
// bytes are known in advance: ports 999 and 80 (03 e7 00 50), sequence and
// acknowledgment 1, data offset, flags ACK and PSH (0x18), window 65535,
// checksum "**", urgent pointer 0.
Ipv4Packet tcp_shown_header(std::string_view payload, std::optional<std::uint8_t> data_offset = {})
{
    Ipv4Packet packet = tcp_packet(payload);
    auto &header = std::get<TcpHeader>(packet.transport);
    header.checksum = 0x2a2a;
    header.data_offset = data_offset;
    return packet;
}

// Bytes on the link: 14 of Ethernet, then the IPv4 header.
constexpr std::size_t ethernet = 14;
constexpr std::size_t ip = 20;

} // namespace

std::vector<Case> packet_handler_cases()
{
    Ipv4Packet tcp_options = tcp_packet("opt");
    std::get<TcpHeader>(tcp_options.transport).options = bytes_of("\x02\x04\x05\xb4");
    Ipv4Packet ip_options = tcp_packet("ipopt");
    ip_options.ip.options = {0x94, 0x04, 0x00, 0x00}; // router alert
    Ipv4Packet padded = udp_packet("pad");
    padded.trailer = Bytes(20, 0);
    Ipv4Packet icmp_first_fragment = fragment(icmp_packet(8, 0, "ab"), 9, ip_more_fragments);
    std::get<IcmpHeader>(icmp_first_fragment.transport).checksum = 0x4142;

    return {
        // Four marks on one line; the shown packet's report ends it.
        {.name = "progress_marks_on_one_line",
         .frames = {tcp(""), udp(""), tcp("", tcp_syn), tcp("shown")},
         .out = "{banner}####" + shown("shown") + "{end}"},
        {.name = "empty_payloads_are_marked_not_shown",
         .frames = {tcp(""), udp(""), tcp("", tcp_syn)},
         .out = "{banner}###{end}"},
        {.name = "show_empty_shows_a_header_line_without_rows",
         .arguments = {"-e"},
         .frames = {tcp(""), udp("")},
         .out = "{banner}#" + std::string(tcp_line) + "#" + std::string(udp_line) + "{end}"},
        {.name = "quiet_has_no_marks",
         .arguments = {"-q"},
         .frames = {tcp(""), tcp("a")},
         .out = shown("a") + "{end}"},
        // A total length below the headers gives a negative payload length,
        // which still reaches the match function.
        {.name = "negative_payload_length_shows_the_header_line",
         .arguments = {"-q"},
         .frames = {frame(with_total_length(tcp_packet("neg"), 30)),
                    frame(with_total_length(udp_packet("neg"), 24))},
         .out = std::string(tcp_line) + std::string(udp_line) + "{end}"},
        // Options lengthen the headers; the payload starts after them.
        {.name = "header_options_are_skipped",
         .arguments = {"-q"},
         .frames = {frame(tcp_options), frame(ip_options)},
         .out = shown("opt") + shown("ipopt") + "{end}"},
        {.name = "other_protocols_are_not_marked",
         .frames = {frame(other_packet(ip_protocol_igmp, "igmp")),
                    frame(other_packet(ip_protocol_gre, "gre")), tcp("tcp")},
         .out = "{banner}#" + shown("tcp") + "{end}"},
        // Empty payloads are not counted toward the limit.
        {.name = "limit_counts_only_payloads_handed_to_the_match",
         .arguments = {"-n", "1"},
         .frames = {tcp("a"), tcp(""), udp(""), tcp("b")},
         .out = "{banner}#" + shown("a") + "###exit\n"},
        // Without a pattern every call matches: under -v nothing is shown,
        // yet each call counts.
        {.name = "invert_without_pattern_counts_toward_the_limit",
         .arguments = {"-v", "-n", "1"},
         .frames = {tcp("a"), tcp("b")},
         .out = "{banner}##exit\n"},
        {.name = "limit_counts_empty_payloads_with_show_empty",
         .arguments = {"-e", "-n", "1"},
         .frames = {tcp(""), tcp("b")},
         .out = "{banner}#" + std::string(tcp_line) + "#exit\n"},

        // A first fragment keeps its transport header in the payload; a
        // later one has no ports, flags, type or code; Don't Fragment alone
        // is no fragment.
        {.name = "fragments",
         .arguments = {"-q"},
         .frames = {frame(fragment(tcp_shown_header("frag"), 4660, ip_more_fragments)),
                    frame(fragment(other_packet(ip_protocol_tcp, "tail"), 4660, 1)),
                    frame(icmp_first_fragment),
                    frame(fragment(other_packet(ip_protocol_icmp, "cd"), 9, 2)),
                    frame(fragment(tcp_packet("df"), 1, ip_dont_fragment)),
                    frame(with_total_length(fragment(other_packet(ip_protocol_udp, "zz"), 5, 3),
                                            16))},
         .out = "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP] 4660@0:24\n" +
                row("...P........P...**..frag") + "\nT 10.0.0.1 -> 10.0.0.2 +4660@8:4\n" +
                row("tail") + "\nI 10.0.0.1 -> 10.0.0.2 8:0 9@0:10\n" + row("..AB....ab") +
                "\nI 10.0.0.1 -> 10.0.0.2 +9@16:2\n" + row("cd") + shown("df") +
                "\nU 10.0.0.1 -> 10.0.0.2 +5@24:-4\n" + "{end}"},

        // Frames that are not IPv4: a version nibble other than 4, a header
        // length below five words, ARP, IPv6. No mark, no report.
        {.name = "frames_that_are_not_ipv4_are_passed_over",
         .frames = {frame(with_version_and_length(tcp_packet("v6"), 0x65)),
                    frame(with_version_and_length(tcp_packet("v0"), 0x05)),
                    frame(with_version_and_length(tcp_packet("ihl4"), 0x44)),
                    frame(with_version_and_length(tcp_packet("ihl0"), 0x40)),
                    arp_request({10, 0, 0, 1}, {10, 0, 0, 2}), ipv6_udp(bytes_of("six")),
                    tcp("four")},
         .out = "{banner}#" + shown("four") + "{end}"},

        // Headers that run past the captured bytes: the IPv4 header, its
        // options, the TCP header and its options, the UDP and ICMP headers,
        // and what a first fragment's header line prints. All dropped.
        {.name = "headers_cut_short_are_passed_over",
         .frames =
             {cut_short(tcp("x"), ethernet + ip - 1),
              cut_short(frame(ip_options), ethernet + ip + 3),
              cut_short(tcp("x"), ethernet + ip + 19),
              cut_short(frame(tcp_options), ethernet + ip + 23), frame(tcp_shown_header("x", 15)),
              cut_short(udp("x"), ethernet + ip + 7), cut_short(icmp(8, 0, "x"), ethernet + ip + 3),
              cut_short(frame(fragment(tcp_packet("x"), 7, ip_more_fragments)), ethernet + ip + 13),
              cut_short(frame(fragment(udp_packet("x"), 8, ip_more_fragments)), ethernet + ip + 3),
              cut_short(frame(fragment(icmp_packet(8, 0, "x"), 9, ip_more_fragments)),
                        ethernet + ip + 1),
              tcp("whole")},
         .out = "{banner}#" + shown("whole") + "{end}"},

        // The captured bytes bound the payload when the total length claims
        // more; Ethernet padding beyond the total length is no payload.
        {.name = "captured_bytes_bound_the_payload",
         .arguments = {"-q"},
         .frames = {cut_short(frame(fragment(tcp_shown_header("x"), 7, ip_more_fragments)),
                              ethernet + ip + 14),
                    cut_short(frame(fragment(udp_packet("x"), 8, ip_more_fragments)),
                              ethernet + ip + 4),
                    cut_short(frame(fragment(icmp_packet(8, 0, "x"), 9, ip_more_fragments)),
                              ethernet + ip + 2),
                    cut_short(tcp("0123456789 and more"), ethernet + ip + 20 + 10), frame(padded)},
         .out = "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP] 7@0:14\n" + row("...P........P.") +
                "\nU 10.0.0.1:514 -> 10.0.0.2:53 8@0:4\n" + row("...5") +
                "\nI 10.0.0.1 -> 10.0.0.2 8:0 9@0:2\n" + row("..") + shown("0123456789") +
                std::string(udp_line) + row("pad") + "{end}"},
        // Headers captured whole but no payload bytes: the payload is empty.
        {.name = "payload_cut_to_nothing_is_empty",
         .arguments = {"-e"},
         .frames = {cut_short(tcp("lost"), ethernet + ip + 20),
                    cut_short(udp("lost"), ethernet + ip + 8),
                    cut_short(icmp(0, 0), ethernet + ip + 4)},
         .out = "{banner}#" + std::string(tcp_line) + "#" + std::string(udp_line) + "#" +
                "\nI 10.0.0.1 -> 10.0.0.2 0:0\n" + "{end}"},
        // A data offset below five words skips that many bytes, though the
        // whole 20-byte header must be captured: with 0 the payload begins
        // with the header (byte 12 is then 0x00, byte 13 the flags 0x18),
        // with 3 at byte 12 (0x30 is "0").
        {.name = "tcp_data_offset_below_five_words",
         .arguments = {"-q"},
         .frames = {frame(tcp_shown_header("d0", 0)), frame(tcp_shown_header("d3", 3)),
                    cut_short(frame(tcp_shown_header("", 3)), ethernet + ip + 19)},
         .out = std::string(tcp_line) + row("...P............**..d0") + std::string(tcp_line) +
                row("0...**..d3") + "{end}"},
        // A data offset beyond the total length, all of it captured: the
        // payload length is negative.
        {.name = "tcp_data_offset_beyond_the_total_length",
         .arguments = {"-q"},
         .frames = {frame(with_total_length(tcp_shown_header(std::string(40, 'o'), 15), 40))},
         .out = std::string(tcp_line) + "{end}"},
    };
}

} // namespace sifta_test
