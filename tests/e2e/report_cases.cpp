// The packet report: header lines (protocol, endpoints, TCP flags, ICMP
// type and code, fragment notes) and payload rows of text or of hex and
// text, each row filled out to 72 characters. Most cases run with -q and
// so without progress marks between the reports.
#include "cases.hpp"

namespace sifta_test {

namespace {

const std::string http_request = "GET / HTTP/1.0\r\n\r\n";

Ipv4Packet with_ip(Ipv4Packet packet, std::uint16_t identification, std::uint16_t flags_and_offset)
{
    packet.ip.identification = identification;
    packet.ip.flags_and_offset = flags_and_offset;
    return packet;
}

Ipv4Packet reversed(Ipv4Packet packet)
{
    std::swap(packet.ip.source, packet.ip.destination);
    auto &header = std::get<TcpHeader>(packet.transport);
    std::swap(header.source_port, header.destination_port);
    return packet;
}

// The first fragment of a UDP datagram with identification 777: the UDP
// header (length 652 for the whole datagram, no checksum) and 544 bytes,
// 552 in all behind the IPv4 header. Its second and last fragment carries
// 100 bytes at offset 552.
Ipv4Packet first_udp_fragment()
{
    UdpHeader header;
    header.length = 652;
    header.checksum = 0;
    Ipv4Packet packet = udp_packet(std::string(544, 'x'));
    packet.transport = header;
    return with_ip(packet, 777, ip_more_fragments);
}

Ipv4Packet second_udp_fragment()
{
    return with_ip(other_packet(ip_protocol_udp, std::string(100, 'y')), 777, 552 / 8);
}

std::string repeated(char c, std::size_t count)
{
    return std::string(count, c);
}

} // namespace

std::vector<Case> report_cases()
{
    // The first fragment's rows begin with its UDP header: ports 514 and
    // 53, length 652, checksum 0.
    std::string first_fragment_rows = row("...5...." + repeated('x', 62));
    for (int full = 0; full < 6; ++full) {
        first_fragment_rows += row(repeated('x', 70));
    }
    first_fragment_rows += row(repeated('x', 62));

    Ipv4Packet echo = icmp_packet(8, 0, "ping");
    Ipv4Packet syn_ack = reversed(tcp_packet("", tcp_syn | tcp_ack));
    Ipv4Packet no_flags = reversed(tcp_packet("", 0));

    Ipv4Packet edge_ports = udp_packet("p");
    std::get<UdpHeader>(edge_ports.transport).source_port = 0;
    std::get<UdpHeader>(edge_ports.transport).destination_port = 65535;

    return {
        {.name = "text_example",
         .arguments = {"-q"},
         .frames = {tcp(http_request)},
         .out = std::string(tcp_line) + row("GET / HTTP/1.0....") + "{end}"},
        {.name = "hex_example",
         .arguments = {"-q", "-x"},
         .frames = {tcp(http_request)},
         .out = std::string(tcp_line) +
                "  47 45 54 20 2f 20 48 54    54 50 2f 31 2e 30 0d 0a    GET / HTTP/1.0..\n" +
                "  0d 0a                                                 ..              \n" +
                "{end}"},
        // -e shows the two segments without payload.
        {.name = "header_line_examples",
         .arguments = {"-q", "-e"},
         .frames = {frame(echo), frame(first_udp_fragment()), frame(second_udp_fragment()),
                    frame(syn_ack), frame(no_flags)},
         .out = std::string(echo_line) + row("....ping") +
                "\nU 10.0.0.1:514 -> 10.0.0.2:53 777@0:552\n" + first_fragment_rows +
                "\nU 10.0.0.1 -> 10.0.0.2 +777@552:100\n" + row(repeated('y', 70)) +
                row(repeated('y', 30)) + "\nT 10.0.0.2:80 -> 10.0.0.1:999 [AS]\n" +
                "\nT 10.0.0.2:80 -> 10.0.0.1:999 []\n" + "{end}"},
        {.name = "text_rows_of_70_and_71_bytes",
         .arguments = {"-q"},
         .frames = {tcp(repeated('a', 70)), tcp(repeated('b', 71))},
         .out = std::string(tcp_line) + row(repeated('a', 70)) + std::string(tcp_line) +
                row(repeated('b', 70)) + row("b") + "{end}"},
        {.name = "hex_rows_of_16_and_17_bytes",
         .arguments = {"-q", "-x"},
         .frames = {tcp("0123456789abcdef"), tcp("0123456789abcdefg")},
         .out = std::string(tcp_line) +
                hex_row("30 31 32 33 34 35 36 37    38 39 61 62 63 64 65 66", "0123456789abcdef") +
                std::string(tcp_line) +
                hex_row("30 31 32 33 34 35 36 37    38 39 61 62 63 64 65 66", "0123456789abcdef") +
                hex_row("67", "g") + "{end}"},
        // Printable is 0x20 to 0x7e, whatever the locale.
        {.name = "unprintable_bytes_in_text",
         .arguments = {"-q"},
         .frames = {tcp(std::string("\x00\x1f\x20\x7e\x7f\x80\xff\x41\n\r\t", 11))},
         .out = std::string(tcp_line) + row(".. ~...A...") + "{end}"},
        {.name = "unprintable_bytes_in_hex",
         .arguments = {"-q", "-x"},
         .frames = {tcp(std::string("\x00\x1f\x20\x7e\x7f\x80\xff\x41\n", 9))},
         .out = std::string(tcp_line) + hex_row("00 1f 20 7e 7f 80 ff 41    0a", ".. ~...A.") +
                "{end}"},
        // The six letters in their order; the bits 0x40 and 0x80 are not
        // shown.
        {.name = "tcp_flag_letters",
         .arguments = {"-q", "-e"},
         .frames = {tcp("", 0x3f), tcp("", tcp_fin), tcp("", tcp_rst | tcp_ack), tcp("", tcp_urg),
                    tcp("", tcp_psh), tcp("", tcp_syn), tcp("", 0xc0), tcp("", 0xff)},
         .out = "\nT 10.0.0.1:999 -> 10.0.0.2:80 [ASRFUP]\n"
                "\nT 10.0.0.1:999 -> 10.0.0.2:80 [F]\n"
                "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AR]\n"
                "\nT 10.0.0.1:999 -> 10.0.0.2:80 [U]\n"
                "\nT 10.0.0.1:999 -> 10.0.0.2:80 [P]\n"
                "\nT 10.0.0.1:999 -> 10.0.0.2:80 [S]\n"
                "\nT 10.0.0.1:999 -> 10.0.0.2:80 []\n"
                "\nT 10.0.0.1:999 -> 10.0.0.2:80 [ASRFUP]\n"
                "{end}"},
        // The four bytes after type, code and checksum are payload.
        {.name = "icmp_type_and_code",
         .arguments = {"-q"},
         .frames = {icmp(0, 0), icmp(3, 3), icmp(11, 1, "ttl"), icmp(255, 255)},
         .out = "\nI 10.0.0.1 -> 10.0.0.2 0:0\n" + row("....") + "\nI 10.0.0.1 -> 10.0.0.2 3:3\n" +
                row("....") + "\nI 10.0.0.1 -> 10.0.0.2 11:1\n" + row("....ttl") +
                "\nI 10.0.0.1 -> 10.0.0.2 255:255\n" + row("....") + "{end}"},
        {.name = "edge_ports_and_identification",
         .arguments = {"-q"},
         .frames = {frame(edge_ports), frame(with_ip(other_packet(ip_protocol_udp, "id0"), 0, 1))},
         .out = "\nU 10.0.0.1:0 -> 10.0.0.2:65535\n" + row("p") +
                "\nU 10.0.0.1 -> 10.0.0.2 +0@8:3\n" + row("id0") + "{end}"},
    };
}

} // namespace sifta_test
