// A small frame builder for the tests: named header fields for Ethernet,
// IPv4, TCP, UDP and ICMP, with lengths and checksums filled in unless a
// field is given, so that a wrong total length, a short header or a bad
// version nibble is one argument. Frames come out as bytes for a packet
// socket or as capture-file records (with a captured length that can be
// shorter than the length on the wire).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace sifta_test {

using Bytes = std::vector<std::uint8_t>;
using MacAddress = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

// The bytes of a text, without its terminating zero.
Bytes bytes_of(std::string_view text);
// Bytes of a text followed by more bytes.
Bytes concat(Bytes first, std::span<const std::uint8_t> second);

// RFC 1071: the one's complement of the one's complement sum of the 16-bit
// words, an odd last byte padded with zero.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

inline constexpr std::uint16_t ethertype_ipv4 = 0x0800;
inline constexpr std::uint16_t ethertype_arp = 0x0806;
inline constexpr std::uint16_t ethertype_ipv6 = 0x86dd;
inline constexpr std::uint16_t ethertype_vlan = 0x8100;
inline constexpr std::uint16_t ethertype_service_vlan = 0x88a8;

// An 802.1Q (or, with 0x88A8, 802.1ad) tag: its type and its tag control
// field, whose low 12 bits are the VLAN identifier.
struct VlanTag {
    std::uint16_t type = ethertype_vlan;
    std::uint16_t control = 0;
};

// Ethernet II: destination, source, the tags (outer first), EtherType. The
// destination is nobody's address on the test link, so that a receiving
// kernel never answers. The tags and the EtherType also go into the Linux
// cooked headers, behind their protocol field.
struct EthernetHeader {
    MacAddress destination = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    MacAddress source = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::vector<VlanTag> tags;
    std::uint16_t ethertype = ethertype_ipv4;
};

inline constexpr std::uint8_t ip_protocol_icmp = 1;
inline constexpr std::uint8_t ip_protocol_igmp = 2;
inline constexpr std::uint8_t ip_protocol_tcp = 6;
inline constexpr std::uint8_t ip_protocol_udp = 17;
inline constexpr std::uint8_t ip_protocol_gre = 47;
inline constexpr std::uint8_t ip_protocol_icmpv6 = 58;

// Flags and fragment offset (RFC 791): DF, MF, the offset in 8-byte units.
inline constexpr std::uint16_t ip_dont_fragment = 0x4000;
inline constexpr std::uint16_t ip_more_fragments = 0x2000;

// RFC 791. Every optional field is computed when left empty: the version
// and header length from the options, the total length from what follows
// the header, the protocol from the transport header, the checksum.
struct Ipv4Header {
    std::optional<std::uint8_t> version_and_length;
    std::uint8_t tos = 0;
    std::optional<std::uint16_t> total_length;
    std::uint16_t identification = 0;
    std::uint16_t flags_and_offset = 0;
    std::uint8_t ttl = 64;
    std::optional<std::uint8_t> protocol;
    std::optional<std::uint16_t> checksum;
    Ipv4Address source = {10, 0, 0, 1};
    Ipv4Address destination = {10, 0, 0, 2};
    // Padded with zero bytes (end of options) to a multiple of four.
    Bytes options;
};

inline constexpr std::uint8_t tcp_fin = 0x01;
inline constexpr std::uint8_t tcp_syn = 0x02;
inline constexpr std::uint8_t tcp_rst = 0x04;
inline constexpr std::uint8_t tcp_psh = 0x08;
inline constexpr std::uint8_t tcp_ack = 0x10;
inline constexpr std::uint8_t tcp_urg = 0x20;

// RFC 793. The data offset is in 32-bit words, as it stands in the high
// nibble of byte 12; computed from the options when left empty. The
// checksum covers the pseudo header, the segment and its payload.
struct TcpHeader {
    std::uint16_t source_port = 999;
    std::uint16_t destination_port = 80;
    std::uint32_t sequence = 1;
    std::uint32_t acknowledgment = 1;
    std::optional<std::uint8_t> data_offset;
    std::uint8_t flags = tcp_ack | tcp_psh;
    std::uint16_t window = 65535;
    std::optional<std::uint16_t> checksum;
    std::uint16_t urgent = 0;
    // Padded with zero bytes (end of options) to a multiple of four.
    Bytes options;
};

// RFC 768. The length covers header and payload when left empty.
struct UdpHeader {
    std::uint16_t source_port = 514;
    std::uint16_t destination_port = 53;
    std::optional<std::uint16_t> length;
    std::optional<std::uint16_t> checksum;
};

// RFC 792: type, code, checksum and the four bytes that follow them (the
// identifier and sequence number of an echo).
struct IcmpHeader {
    std::uint8_t type = 8;
    std::uint8_t code = 0;
    std::optional<std::uint16_t> checksum;
    std::array<std::uint8_t, 4> rest = {0, 1, 0, 1};
};

// No transport header: the payload follows the IPv4 header directly, as in
// a later fragment or another protocol (IGMP, GRE). Give the protocol.
struct NoTransport {};

using TransportHeader = std::variant<NoTransport, TcpHeader, UdpHeader, IcmpHeader>;

// An IPv4 packet in an Ethernet frame (or behind another link layer).
struct Ipv4Packet {
    EthernetHeader ethernet;
    Ipv4Header ip;
    TransportHeader transport = NoTransport{};
    Bytes payload;
    // Bytes after the datagram, as Ethernet pads a short frame.
    Bytes trailer;
};

// IPv6 extension header numbers (RFC 8200, AH RFC 4302, ESP RFC 4303).
inline constexpr std::uint8_t ipv6_hop_by_hop = 0;
inline constexpr std::uint8_t ipv6_routing = 43;
inline constexpr std::uint8_t ipv6_fragment = 44;
inline constexpr std::uint8_t ipv6_esp = 50;
inline constexpr std::uint8_t ipv6_authentication = 51;
inline constexpr std::uint8_t ipv6_no_next_header = 59;
inline constexpr std::uint8_t ipv6_destination_options = 60;

// One extension header: its kind (the number that the header before it
// names) and the bytes after its next-header and length fields, padded with
// zero bytes to a whole number of 8-byte units. The length field is
// computed (in 8-byte units, in 4-byte units for AH) unless given. A
// fragment header has a reserved byte where the others have the length;
// use fragment_header for it.
struct Ipv6Extension {
    std::uint8_t kind = ipv6_destination_options;
    Bytes data;
    std::optional<std::uint8_t> length;
};

// A fragment header (RFC 8200 section 4.5): the offset in bytes (a
// multiple of 8), More Fragments, the 32-bit identification.
Ipv6Extension fragment_header(std::uint16_t offset, bool more, std::uint32_t identification);

// RFC 8200. The payload length is computed from what follows the fixed
// header, the next-header fields from the extensions and the transport
// header; `protocol`, when given, is written into the last of them instead.
struct Ipv6Header {
    std::uint8_t version = 6;
    std::optional<std::uint16_t> payload_length;
    std::uint8_t hop_limit = 64;
    Ipv6Address source = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Ipv6Address destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::vector<Ipv6Extension> extensions;
    std::optional<std::uint8_t> protocol;
};

// An IPv6 packet; an IcmpHeader is ICMPv6 here (RFC 4443, its checksum over
// the pseudo header).
EthernetHeader ipv6_ethernet();

struct Ipv6Packet {
    EthernetHeader ethernet = ipv6_ethernet();
    Ipv6Header ip;
    TransportHeader transport = NoTransport{};
    Bytes payload;
    Bytes trailer;
};

// Link layers in front of the IP header, with their data-link types.
enum class LinkLayer {
    null_loopback,   // DLT_NULL: 4 bytes, the address family in host order
    ethernet,        // DLT_EN10MB: 14 bytes, and 4 per VLAN tag
    token_ring,      // DLT_IEEE802: access control, frame control, addresses
    slip,            // DLT_SLIP: 16 bytes, direction and compressed header
    ppp,             // DLT_PPP: address, control, protocol 0x0021 (0x0057)
    fddi,            // DLT_FDDI: frame control, addresses, LLC and SNAP
    raw_ip,          // DLT_RAW: none
    loop,            // DLT_LOOP: 4 bytes, the address family in network order
    linux_cooked,    // DLT_LINUX_SLL: 16 bytes, protocol at 14, tags behind
    linux_cooked_v2, // DLT_LINUX_SLL2: 20 bytes, protocol at 0, tags behind
    ipv4,            // DLT_IPV4 (228): none
    ipv6,            // DLT_IPV6 (229): none
};

int data_link_type(LinkLayer link);
std::size_t link_header_length(LinkLayer link);

// A frame as captured: its bytes, and the length it had on the wire, which
// is larger when the capture cut it short.
struct Frame {
    Bytes bytes;
    std::size_t wire_length = 0;
};

// The IPv4 datagram alone: header, transport header, payload, trailer.
Bytes build_datagram(const Ipv4Packet &packet);
Frame build_frame(const Ipv4Packet &packet, LinkLayer link = LinkLayer::ethernet);
// The IPv6 packet alone, and in a frame. The loopback link layers carry
// AF_INET6 as BSD systems number it (24), PPP the protocol 0x0057.
Bytes build_datagram(const Ipv6Packet &packet);
Frame build_frame(const Ipv6Packet &packet, LinkLayer link = LinkLayer::ethernet);

// The same frame with only its first `captured` bytes captured; the wire
// length stays. Live, only those bytes are sent.
Frame cut_short(Frame frame, std::size_t captured);

// Frames that do not carry IPv4.
Frame ethernet_frame(const EthernetHeader &ethernet, std::span<const std::uint8_t> body);
// An ARP request (RFC 826) for `target` from `sender`. It goes to the
// builder's usual destination, not to the broadcast address, so that no
// kernel on the test link takes it as its own.
Frame arp_request(Ipv4Address sender, Ipv4Address target,
                  MacAddress destination = EthernetHeader{}.destination);
// A UDP datagram in IPv6 (RFC 8200) from fd00::1 port 5000 to fd00::2
// port 53, checksum included.
Frame ipv6_udp(std::span<const std::uint8_t> payload);

// Packets of the usual test conversation, from 10.0.0.1 to 10.0.0.2: TCP
// 999 -> 80 with ACK and PSH, UDP 514 -> 53, an ICMP echo request whose
// identifier and sequence (the bytes "\0\1\0\1") begin the payload.
Ipv4Packet tcp_packet(std::string_view payload, std::uint8_t flags = tcp_ack | tcp_psh);
Ipv4Packet udp_packet(std::string_view payload);
Ipv4Packet icmp_packet(std::uint8_t type, std::uint8_t code, std::string_view payload = "");
// A packet of another protocol (IGMP, GRE): the payload right behind the
// IPv4 header.
Ipv4Packet other_packet(std::uint8_t protocol, std::string_view payload);

// The same in IPv6, from 2001:db8::1 to 2001:db8::2; the ICMPv6 echo
// request is type 128.
Ipv6Packet tcp6_packet(std::string_view payload, std::uint8_t flags = tcp_ack | tcp_psh);
Ipv6Packet udp6_packet(std::string_view payload);
Ipv6Packet icmp6_packet(std::uint8_t type, std::uint8_t code, std::string_view payload = "");

// A packet with its Ethernet (and cooked) header given these tags.
Ipv4Packet tagged(Ipv4Packet packet, std::vector<VlanTag> tags);
Ipv6Packet tagged(Ipv6Packet packet, std::vector<VlanTag> tags);

Frame tcp(std::string_view payload, std::uint8_t flags = tcp_ack | tcp_psh);
Frame udp(std::string_view payload);
Frame icmp(std::uint8_t type, std::uint8_t code, std::string_view payload = "");

} // namespace sifta_test
