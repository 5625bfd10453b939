// -a: IPv6 (ICMPv6 and the extension chain, fragments first and later, a
// jumbo payload, padding), VLAN tags, and filter words compiled as they
// stand; IPv4 prints as without it, and without it IPv6 and tagged frames
// pass unseen. Every frame is an Ethernet frame, so that the table runs
// live as well as from a file.
#include "cases.hpp"

namespace sifta_test {

namespace {

// A std::string, unlike the string_view tcp_line, so that the table can join it to row() with a
// plain +. It is built at start-up, so all_traffic_cases must not be called from another file's
// static initializer, where this string may not exist yet.
const std::string v6_tcp_line = "\nT [2001:db8::1]:999 -> [2001:db8::2]:80 [AP]\n";
const std::string v6_udp_line = "\nU [2001:db8::1]:514 -> [2001:db8::2]:53\n";

Frame frame6(const Ipv6Packet &packet)
{
    return build_frame(packet);
}

// A destination-options header padded out with PadN: 8 bytes, none of them
// printable.
Ipv6Extension options_header(std::uint8_t kind = ipv6_destination_options, std::size_t data = 6)
{
    Ipv6Extension header;
    header.kind = kind;
    // The size leaves out the two bytes of next header and length, and together with them must
    // fill units of 8: 6 gives an 8-byte header, 14 gives 16.
    header.data = Bytes(data, 0);
    // Routing and authentication headers hold fixed fields, not options, so their data stays zero.
    // Elsewhere byte 0 is the option type, PadN, and byte 1 counts what follows these two: 4 for 6
    // bytes of data. Both are written, so `data` must be at least 2.
    if (kind != ipv6_routing && kind != ipv6_authentication) {
        header.data[0] = 1;
        header.data[1] = static_cast<std::uint8_t>(data - 2);
    }
    return header;
}

// Replaces the packet's chain rather than adding to it. The packet is taken by value, so the
// caller's own is unchanged.
Ipv6Packet chained(Ipv6Packet packet, std::vector<Ipv6Extension> chain)
{
    packet.ip.extensions = std::move(chain);
    return packet;
}

// For payloads that go out as raw bytes under a protocol number set by hand: a later fragment,
// ESP, or a protocol the program does not know.
Ipv6Packet with_protocol(std::uint8_t protocol, std::string_view payload,
                         std::vector<Ipv6Extension> chain = {})
{
    Ipv6Packet packet = chained(Ipv6Packet{}, std::move(chain));
    packet.ip.protocol = protocol;
    packet.payload = bytes_of(payload);
    return packet;
}

// Changes UDP packets alone: get_if gives null for another transport, and the packet comes back as
// it was.
Ipv4Packet to_port(Ipv4Packet packet, std::uint16_t port)
{
    if (auto *udp = std::get_if<UdpHeader>(&packet.transport)) {
        udp->destination_port = port;
    }
    return packet;
}

} // namespace

// Without -q the expected text has the banner and one "#" for each packet searched, so a frame
// that is filtered out or skipped shows as a missing "#"; with -q only the reports and the end
// remain. Cases leave standard error and status at their defaults, empty and 0.
std::vector<Case> all_traffic_cases()
{
    // The first fragment of a UDP datagram whose destination options
    // follow the fragment header: the payload shows them and the UDP header
    // (ports 514 and 53, length 16, no checksum).
    Ipv6Packet first_fragment = udp6_packet("start!!!");
    // Length 16 is the 8-byte UDP header plus "start!!!". The row shows 8 dots for the options,
    // then the header, where only the low byte of port 53 is printable ("5"): 8 + 8 + 8 bytes,
    // hence "@0:24".
    first_fragment.transport =
        UdpHeader{.source_port = 514, .destination_port = 53, .length = 16, .checksum = 0};
    // The identification is above 2147483647, so printing it as a signed number would fail the
    // case.
    first_fragment.ip.extensions = {fragment_header(0, true, 3000000000u), options_header()};
    // Offset 1448 is a multiple of 8, as fragment offsets must be. A later fragment carries no UDP
    // header, so its line has no ports and all 8 bytes are payload.
    const Ipv6Packet later_fragment =
        with_protocol(ip_protocol_udp, "the rest", {fragment_header(1448, false, 3000000000u)});

    Ipv6Extension jumbo_option = options_header(ipv6_hop_by_hop);
    // Overwrites the PadN with a jumbo payload option: type 0xc2, 4 bytes of value, 65536. That is
    // the smallest length a jumbo may state and far more than the frame holds, so the captured end
    // must bound the payload.
    jumbo_option.data = {0xc2, 4, 0, 1, 0, 0};
    Ipv6Packet jumbo = chained(udp6_packet("jumbo"), {jumbo_option});
    // A jumbo option goes with a payload length of 0; the real length is in the option.
    jumbo.ip.payload_length = 0;
    // Nothing but the captured end bounds the payload here, so these two bytes are expected in the
    // row, unlike the trailer of `padded`.
    jumbo.trailer = bytes_of("++");
    Ipv6Packet padded = udp6_packet("abc");
    // These zeros lie past the IPv6 payload length. Taken for payload, they would add ten dots
    // after "abc".
    padded.trailer = Bytes(10, 0);

    Ipv4Packet later_v4 = tagged(other_packet(ip_protocol_udp, "rest"), {{ethertype_vlan, 7}});
    later_v4.ip.identification = 777;
    // The field counts in units of 8 bytes: 552 / 8 = 69, with the flag bits clear, so this is a
    // last fragment. It prints as "+777@552:4", again without ports.
    later_v4.ip.flags_and_offset = 552 / 8;

    // Outer tag first, the order in which the report joins them: "vlan 200.20".
    const std::vector<VlanTag> q_in_q = {{ethertype_service_vlan, 200}, {ethertype_vlan, 20}};

    return {
        {.name = "ipv6_tcp",
         .arguments = {"-a", "-q"},
         .frames = {frame6(tcp6_packet("GET / HTTP/1.0\r\n\r\n"))},
         .out = v6_tcp_line + row("GET / HTTP/1.0....") + "{end}"},
        {.name = "long_option_is_the_same",
         .arguments = {"--all-traffic", "-q"},
         .frames = {frame6(udp6_packet("q"))},
         .out = v6_udp_line + row("q") + "{end}"},
        {.name = "without_it_ipv6_and_tags_pass_unseen",
         .frames = {frame6(tcp6_packet("six")),
                    frame(tagged(tcp_packet("tag"), {{ethertype_vlan, 100}})), tcp("x")},
         .out = "{banner}#" + std::string(tcp_line) + row("x") + "{end}"},
        {.name = "ipv4_prints_as_without_it",
         .arguments = {"-a", "-q"},
         .frames = {tcp("x"), udp("y"), icmp(8, 0)},
         .out = std::string(tcp_line) + row("x") + std::string(udp_line) + row("y") +
                std::string(echo_line) + row("....") + "{end}"},
        {.name = "icmpv6_header_is_four_bytes",
         .arguments = {"-a", "-q"},
         .frames = {frame6(icmp6_packet(128, 0, "ping")), frame6(icmp6_packet(135, 0))},
         .out = "\nI [2001:db8::1] -> [2001:db8::2] 128:0\n" + row("....ping") +
                "\nI [2001:db8::1] -> [2001:db8::2] 135:0\n" + row("....") + "{end}"},
        {.name = "every_extension_header_to_udp",
         .arguments = {"-a", "-q"},
         .frames = {frame6(chained(udp6_packet("query"),
                                   {options_header(ipv6_hop_by_hop),
                                    options_header(ipv6_routing, 14), fragment_header(0, false, 1),
                                    options_header(ipv6_authentication, 14), options_header()}))},
         .out = v6_udp_line + row("query") + "{end}"},
        {.name = "fragments_first_and_later",
         .arguments = {"-a", "-q"},
         .frames = {frame6(first_fragment), frame6(later_fragment)},
         .out = "\nU [2001:db8::1]:514 -> [2001:db8::2]:53 3000000000@0:24\n" +
                row("...........5....start!!!") +
                "\nU [2001:db8::1] -> [2001:db8::2] +3000000000@1448:8\n" + row("the rest") +
                "{end}"},
        {.name = "esp_no_next_header_and_unknown_are_not_searched",
         .arguments = {"-a"},
         .frames = {frame6(with_protocol(ipv6_esp, "secret")),
                    frame6(with_protocol(ipv6_no_next_header, "")),
                    frame6(with_protocol(253, "unknown...", {options_header()})),
                    frame6(udp6_packet("x"))},
         .out = "{banner}#" + v6_udp_line + row("x") + "{end}"},
        {.name = "jumbo_payload_runs_to_the_captured_end",
         .arguments = {"-a", "-q"},
         .frames = {frame6(jumbo)},
         .out = v6_udp_line + row("jumbo++") + "{end}"},
        {.name = "padding_is_never_payload",
         .arguments = {"-a", "-q"},
         .frames = {frame6(padded)},
         .out = v6_udp_line + row("abc") + "{end}"},
        {.name = "vlan_tags_outer_first",
         .arguments = {"-a", "-q"},
         .frames = {frame(tagged(tcp_packet("x"), {{ethertype_vlan, 100}})),
                    frame6(tagged(icmp6_packet(129, 0, "pong"), q_in_q)), frame(later_v4)},
         .out = "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP] vlan 100\n" + row("x") +
                "\nI [2001:db8::1] -> [2001:db8::2] 129:0 vlan 200.20\n" + row("....pong") +
                "\nU 10.0.0.1 -> 10.0.0.2 vlan 7 +777@552:4\n" + row("rest") + "{end}"},
        {.name = "filter_words_as_they_stand",
         .arguments = {"-a", "", "ip6", "and", "tcp"},
         .frames = {tcp("four"), frame6(udp6_packet("udp")), frame6(tcp6_packet("six"))},
         .out = "{banner}filter: ip6 and tcp\n#" + v6_tcp_line + row("six") + "{end}"},
        {.name = "vlan_filter",
         .arguments = {"-a", "", "vlan", "100", "and", "udp"},
         .frames = {frame(tagged(udp_packet("200"), {{ethertype_vlan, 200}})),
                    frame(tagged(udp_packet("100"), {{ethertype_vlan, 100}})), udp("none")},
         .out = "{banner}filter: vlan 100 and udp\n#\nU 10.0.0.1:514 -> 10.0.0.2:53 vlan 100\n" +
                row("100") + "{end}"},
        // "and udp" does not compile; "ip6 and udp" does, and then no
        // pattern is in force.
        {.name = "retry_takes_the_pattern_word_as_it_stands",
         .arguments = {"-a", "ip6", "and", "udp"},
         .frames = {frame(to_port(udp_packet("four"), 53)), frame6(udp6_packet("six"))},
         .out = "{banner}filter: ip6 and udp\n#" + v6_udp_line + row("six") + "{end}"},
        {.name = "without_it_the_filter_is_wrapped",
         .arguments = {"", "ip6"},
         .frames = {frame6(udp6_packet("six"))},
         .out = "{banner}filter: ip and ( ip6 )\n{end}"},
    };
}

} // namespace sifta_test
