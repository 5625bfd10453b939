#include "cases.hpp"

#include <utility>

namespace sifta_test {

namespace {

constexpr std::size_t row_width = 72;
constexpr std::size_t hex_text_column = 56;

std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

} // namespace

std::string expected_from(std::string_view expected, const PacketSource &source)
{
    std::string text(expected);
    for (const auto &[stand_in, value] :
         {std::pair{banner, source.banner}, std::pair{end_of_packets, source.end_of_packets}}) {
        const std::size_t at = text.find(stand_in);
        if (at != std::string::npos) {
            text.replace(at, stand_in.size(), value);
        }
    }
    return text;
}

std::string row(std::string_view shown)
{
    return padded("  " + std::string(shown), row_width) + "\n";
}

std::string hex_row(std::string_view groups, std::string_view text)
{
    return padded(padded("  " + std::string(groups), hex_text_column) + std::string(text),
                  row_width) +
           "\n";
}

Ipv4Packet tcp_packet(std::string_view payload, std::uint8_t flags)
{
    Ipv4Packet packet;
    TcpHeader header;
    header.flags = flags;
    packet.transport = header;
    packet.payload = bytes_of(payload);
    return packet;
}

Ipv4Packet udp_packet(std::string_view payload)
{
    Ipv4Packet packet;
    packet.transport = UdpHeader{};
    packet.payload = bytes_of(payload);
    return packet;
}

Ipv4Packet icmp_packet(std::uint8_t type, std::uint8_t code, std::string_view payload)
{
    Ipv4Packet packet;
    IcmpHeader header;
    header.type = type;
    header.code = code;
    packet.transport = header;
    packet.payload = bytes_of(payload);
    return packet;
}

Ipv4Packet other_packet(std::uint8_t protocol, std::string_view payload)
{
    Ipv4Packet packet;
    packet.ip.protocol = protocol;
    packet.payload = bytes_of(payload);
    return packet;
}

Frame tcp(std::string_view payload, std::uint8_t flags)
{
    return build_frame(tcp_packet(payload, flags));
}

Frame udp(std::string_view payload)
{
    return build_frame(udp_packet(payload));
}

Frame icmp(std::uint8_t type, std::uint8_t code, std::string_view payload)
{
    return build_frame(icmp_packet(type, code, payload));
}

Frame frame(const Ipv4Packet &packet)
{
    return build_frame(packet);
}

} // namespace sifta_test
