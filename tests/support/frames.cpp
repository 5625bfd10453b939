/*
 * Turns packet descriptions into the exact bytes of a captured frame, for tests that need real
 * traffic without a network. A description passes through build_segment for the transport header
 * and payload, build_datagram for the IP header around it, and link_header for what goes in front;
 * build_frame joins the parts and records the length on the wire. Optional fields such as lengths
 * and checksums are computed when unset and written as given when set, so a test can also describe
 * a malformed packet. Checksums come last in each layer, because the bytes they cover must already
 * be in place. No state is kept between calls.
 */
#include "frames.hpp"

#include <algorithm>
#include <stdexcept>

#include <pcap/dlt.h>

namespace sifta_test {

namespace {

// Appends in network byte order whatever the host's own order is: 0x1234 becomes 12 34. The second
// cast keeps only the low byte.
void put_u16(Bytes &out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Bytes &out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

// Overwrites two bytes that are already there, in the same order as put_u16. It fills in checksum
// fields that were first written as zero, so out must already hold at least at + 2 bytes; nothing
// here grows it.
void set_u16(Bytes &out, std::size_t at, std::uint16_t value)
{
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value);
}

// The span must not view out itself, since inserting may move the vector's storage while it is
// being read.
void put_bytes(Bytes &out, std::span<const std::uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Header options are padded with zero bytes to a whole number of words.
Bytes padded_options(const Bytes &options)
{
    Bytes padded = options;
    // Rounds up to a multiple of four: 5 bytes become (5 + 3) / 4 * 4 = 8, while 0 and 4 stay as
    // they are.
    padded.resize((options.size() + 3) / 4 * 4, 0);
    return padded;
}

// The sum behind the checksum, without the final complement, so that a
// pseudo header and a segment can be summed one after the other.
std::uint32_t add_words(std::uint32_t sum, std::span<const std::uint8_t> bytes)
{
    // Reads big-endian 16-bit words. An odd last byte counts as the high half of a word whose low
    // half is zero, so only the last part of a chained sum may have an odd length; the pseudo
    // headers summed first are even. Carries gather in the upper half of the 32-bit sum, which has
    // room for 65537 words of 0xffff, more than a 16-bit length can describe.
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        std::uint32_t word = static_cast<std::uint32_t>(bytes[at]) << 8;
        if (at + 1 < bytes.size()) {
            word |= bytes[at + 1];
        }
        sum += word;
    }
    return sum;
}

std::uint16_t fold(std::uint32_t sum)
{
    // Adding the carries back can itself carry, hence the loop: 0x1ffff gives 0xffff + 1 =
    // 0x10000, then 0 + 1 = 1, and the complement is 0xfffe.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// TCP and UDP checksums cover a pseudo header (RFC 793, 768): source,
// destination, zero, protocol and the segment length.
std::uint16_t transport_checksum(const Ipv4Header &ip, std::uint8_t protocol, std::uint16_t length,
                                 std::span<const std::uint8_t> segment)
{
    Bytes pseudo;
    put_bytes(pseudo, ip.source);
    put_bytes(pseudo, ip.destination);
    pseudo.push_back(0);
    pseudo.push_back(protocol);
    // The length is the caller's and not segment.size(): for UDP it is the value of the header's
    // length field, which a packet may set to something other than the bytes present. The sum
    // still runs over the whole segment.
    put_u16(pseudo, length);
    return fold(add_words(add_words(0, pseudo), segment));
}

// The transport header and the payload behind it, checksum included, and
// the protocol number that goes with it.
struct Segment {
    Bytes bytes;
    // Empty when the packet has no transport header; build_datagram then needs the protocol from
    // the IP header's description.
    std::optional<std::uint8_t> protocol;
};

// Each branch writes its header with a zero checksum field, appends the payload, and only then
// sums the result and patches the field. Summing earlier would miss the payload, and a field that
// is not zero would be counted in its own checksum.
Segment build_segment(const Ipv4Packet &packet)
{
    Segment segment;
    Bytes &out = segment.bytes;
    if (const auto *tcp = std::get_if<TcpHeader>(&packet.transport)) {
        const Bytes options = padded_options(tcp->options);
        // Counted in 32-bit words: 20 bytes without options give 5, and 3 bytes of options, padded
        // to 4, give 6. A value set by the packet goes out even if it disagrees with the options,
        // which are still written in full.
        const std::uint8_t data_offset =
            tcp->data_offset.value_or(static_cast<std::uint8_t>((20 + options.size()) / 4));
        put_u16(out, tcp->source_port);
        put_u16(out, tcp->destination_port);
        put_u32(out, tcp->sequence);
        put_u32(out, tcp->acknowledgment);
        // The offset is the upper half of the byte, so 5 becomes 0x50. Four bits hold at most 15
        // words, which leaves room for 40 bytes of options.
        out.push_back(static_cast<std::uint8_t>(data_offset << 4));
        out.push_back(tcp->flags);
        put_u16(out, tcp->window);
        put_u16(out, 0);
        put_u16(out, tcp->urgent);
        put_bytes(out, options);
        put_bytes(out, packet.payload);
        // The checksum sits at byte 16, after the ports (4), sequence (4), acknowledgment (4),
        // offset and flags (2) and window (2).
        set_u16(out, 16,
                tcp->checksum.value_or(transport_checksum(
                    packet.ip, ip_protocol_tcp, static_cast<std::uint16_t>(out.size()), out)));
        segment.protocol = ip_protocol_tcp;
    } else if (const auto *udp = std::get_if<UdpHeader>(&packet.transport)) {
        // The UDP length counts its own 8-byte header: a 3-byte payload gives 11.
        const std::uint16_t length =
            udp->length.value_or(static_cast<std::uint16_t>(8 + packet.payload.size()));
        put_u16(out, udp->source_port);
        put_u16(out, udp->destination_port);
        put_u16(out, length);
        put_u16(out, 0);
        put_bytes(out, packet.payload);
        std::uint16_t checksum =
            udp->checksum.value_or(transport_checksum(packet.ip, ip_protocol_udp, length, out));
        // Only a computed zero is replaced. A packet that sets its checksum to zero asks for "no
        // checksum" and gets it.
        if (!udp->checksum && checksum == 0) {
            // A computed zero is sent as all ones: zero means "no checksum".
            checksum = 0xffff;
        }
        set_u16(out, 6, checksum);
        segment.protocol = ip_protocol_udp;
    } else if (const auto *icmp = std::get_if<IcmpHeader>(&packet.transport)) {
        out.push_back(icmp->type);
        out.push_back(icmp->code);
        put_u16(out, 0);
        put_bytes(out, icmp->rest);
        put_bytes(out, packet.payload);
        // ICMP over IPv4 has no pseudo header: the sum covers just the message, with the field at
        // byte 2.
        set_u16(out, 2, icmp->checksum.value_or(internet_checksum(out)));
        segment.protocol = ip_protocol_icmp;
    } else {
        // Without a transport header the payload is the whole segment, and the protocol stays
        // unset.
        put_bytes(out, packet.payload);
    }
    return segment;
}

// The type field of a link header: the first tag's type, or the EtherType
// when there is no tag.
std::uint16_t first_type(const EthernetHeader &ethernet)
{
    return ethernet.tags.empty() ? ethernet.ethertype : ethernet.tags.front().type;
}

// What follows the first type field: each tag's control field and the
// type after it.
void put_tags(Bytes &out, const EthernetHeader &ethernet)
{
    // The first type is already written by first_type. With tag types 0x88a8 and 0x8100 in front
    // of EtherType 0x0800, the bytes are 88a8 from there, then control 1, 8100, control 2, 0800
    // from this loop. No tags add nothing.
    for (std::size_t at = 0; at < ethernet.tags.size(); ++at) {
        put_u16(out, ethernet.tags[at].control);
        put_u16(out,
                at + 1 < ethernet.tags.size() ? ethernet.tags[at + 1].type : ethernet.ethertype);
    }
}

// Tags are written for Ethernet and the two cooked headers; the other link layers ignore them. The
// EtherType also picks the address family or protocol number in the null, loop and PPP headers,
// where anything but IPv6 counts as IPv4.
Bytes link_header(LinkLayer link, const EthernetHeader &ethernet)
{
    const bool ipv6 = ethernet.ethertype == ethertype_ipv6;
    Bytes out;
    switch (link) {
    case LinkLayer::null_loopback:
        // AF_INET (or BSD's AF_INET6, 24) in the byte order of the
        // capturing host (little-endian).
        out = {static_cast<std::uint8_t>(ipv6 ? 24 : 2), 0, 0, 0};
        break;
    case LinkLayer::loop:
        // The same family numbers as for null_loopback, but in network byte order, so the value is
        // in the last byte.
        out = {0, 0, 0, static_cast<std::uint8_t>(ipv6 ? 24 : 2)};
        break;
    case LinkLayer::ethernet:
        put_bytes(out, ethernet.destination);
        put_bytes(out, ethernet.source);
        put_u16(out, first_type(ethernet));
        put_tags(out, ethernet);
        break;
    case LinkLayer::linux_cooked:
        // Packet type (to us), ARPHRD_ETHER, address length, the source
        // address in 8 bytes, protocol.
        put_u16(out, 0);
        put_u16(out, 1);
        put_u16(out, 6);
        put_bytes(out, ethernet.source);
        // Two zero bytes fill the 6-byte address up to the fixed 8-byte field.
        put_u16(out, 0);
        put_u16(out, first_type(ethernet));
        put_tags(out, ethernet);
        break;
    case LinkLayer::linux_cooked_v2:
        // Protocol, reserved, interface index 1, ARPHRD_ETHER, packet type
        // (to us), address length, the source address in 8 bytes.
        put_u16(out, first_type(ethernet));
        put_u16(out, 0);
        put_u32(out, 1);
        put_u16(out, 1);
        out.push_back(0);
        out.push_back(6);
        put_bytes(out, ethernet.source);
        put_u16(out, 0);
        put_tags(out, ethernet);
        break;
    // The datagram is the whole frame here, as it is for raw_ip, so the header stays empty.
    case LinkLayer::ipv4:
    case LinkLayer::ipv6:
        break;
    case LinkLayer::token_ring:
        // Access control, frame control (LLC frame), destination, source.
        out = {0x10, 0x40};
        put_bytes(out, ethernet.destination);
        put_bytes(out, ethernet.source);
        break;
    case LinkLayer::slip:
        // Direction (received), then the 15 bytes of a compressed header.
        out.assign(16, 0);
        out[1] = 0x40;
        break;
    case LinkLayer::ppp:
        // All-stations address, unnumbered information, protocol IP (or
        // IPv6).
        out = {0xff, 0x03, 0x00, static_cast<std::uint8_t>(ipv6 ? 0x57 : 0x21)};
        break;
    case LinkLayer::fddi:
        // Frame control (asynchronous LLC), addresses, LLC SNAP, EtherType.
        out = {0x50};
        put_bytes(out, ethernet.destination);
        put_bytes(out, ethernet.source);
        put_bytes(out, std::array<std::uint8_t, 6>{0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00});
        put_u16(out, ethernet.ethertype);
        break;
    case LinkLayer::raw_ip:
        break;
    }
    return out;
}

} // namespace

// Copies by the view's length, so zero bytes inside the text are kept and no terminator is added.
Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The first part is taken by value and extended, so a caller's own vector changes only if it is
// moved in.
Bytes concat(Bytes first, std::span<const std::uint8_t> second)
{
    put_bytes(first, second);
    return first;
}

// The checksum field inside the bytes must be zero when a checksum is being made. Over data that
// already carries its correct checksum, the result is 0.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes)
{
    return fold(add_words(0, bytes));
}

int data_link_type(LinkLayer link)
{
    // There is no default case, so a compiler can warn when a new link layer is missing here; the
    // throw catches values outside the enumeration.
    switch (link) {
    case LinkLayer::null_loopback:
        return DLT_NULL;
    case LinkLayer::ethernet:
        return DLT_EN10MB;
    case LinkLayer::token_ring:
        return DLT_IEEE802;
    case LinkLayer::slip:
        return DLT_SLIP;
    case LinkLayer::ppp:
        return DLT_PPP;
    case LinkLayer::fddi:
        return DLT_FDDI;
    case LinkLayer::raw_ip:
        return DLT_RAW;
    case LinkLayer::loop:
        return DLT_LOOP;
    case LinkLayer::linux_cooked:
        return DLT_LINUX_SLL;
    case LinkLayer::linux_cooked_v2:
        return DLT_LINUX_SLL2;
    case LinkLayer::ipv4:
        return DLT_IPV4;
    case LinkLayer::ipv6:
        return DLT_IPV6;
    }
    throw std::invalid_argument("unknown link layer");
}

// Measured by building a header from a default EthernetHeader, so it does not know a given
// packet's tags; each adds four bytes where tags are written.
std::size_t link_header_length(LinkLayer link)
{
    return link_header(link, EthernetHeader{}).size();
}

Bytes build_datagram(const Ipv4Packet &packet)
{
    const Segment segment = build_segment(packet);
    // A protocol set in the IP header wins over the one that goes with the transport header, so a
    // packet can announce one protocol and carry another.
    const std::optional<std::uint8_t> protocol =
        packet.ip.protocol ? packet.ip.protocol : segment.protocol;
    if (!protocol) {
        throw std::invalid_argument("a packet without a transport header needs a protocol");
    }
    const Bytes options = padded_options(packet.ip.options);
    const std::size_t header_length = 20 + options.size();
    Bytes out;
    // The version is in the upper half and the header length, in 32-bit words, in the lower: 20
    // bytes give 0x45, and 4 bytes of options give 0x46. Options must stay within 40 bytes, or the
    // length would run into the version bits.
    out.push_back(
        packet.ip.version_and_length.value_or(static_cast<std::uint8_t>(0x40 | header_length / 4)));
    out.push_back(packet.ip.tos);
    put_u16(out, packet.ip.total_length.value_or(
                     static_cast<std::uint16_t>(header_length + segment.bytes.size())));
    put_u16(out, packet.ip.identification);
    put_u16(out, packet.ip.flags_and_offset);
    out.push_back(packet.ip.ttl);
    out.push_back(*protocol);
    put_u16(out, 0);
    put_bytes(out, packet.ip.source);
    put_bytes(out, packet.ip.destination);
    put_bytes(out, options);
    // The IPv4 checksum covers the header and its options only, so it is taken before the segment
    // is appended. The field is at byte 10.
    set_u16(out, 10, packet.ip.checksum.value_or(internet_checksum(out)));
    put_bytes(out, segment.bytes);
    // The trailer lies behind the datagram and is not counted in the total length, as with
    // link-layer padding.
    put_bytes(out, packet.trailer);
    return out;
}

Frame build_frame(const Ipv4Packet &packet, LinkLayer link)
{
    Frame frame;
    frame.bytes = concat(link_header(link, packet.ethernet), build_datagram(packet));
    // The frame starts out fully captured; cut_short makes the two lengths differ.
    frame.wire_length = frame.bytes.size();
    return frame;
}

EthernetHeader ipv6_ethernet()
{
    EthernetHeader ethernet;
    ethernet.ethertype = ethertype_ipv6;
    return ethernet;
}

Ipv6Extension fragment_header(std::uint16_t offset, bool more, std::uint32_t identification)
{
    Ipv6Extension extension;
    extension.kind = ipv6_fragment;
    extension.length = 0; // the reserved byte
    // The field holds the offset in units of 8 bytes in its upper 13 bits, so a byte offset with
    // its low three bits cleared is already in place: 1480 with more fragments to come gives
    // 0x05c8 | 1 = 0x05c9. Other offsets are rounded down to a multiple of 8.
    put_u16(extension.data, static_cast<std::uint16_t>((offset & 0xfff8) | (more ? 1 : 0)));
    put_u32(extension.data, identification);
    return extension;
}

Bytes build_datagram(const Ipv6Packet &packet)
{
    // The transport header as IPv4's builder makes it; the checksums are
    // then computed anew over the IPv6 pseudo header (RFC 8200 section
    // 8.1): addresses, upper-layer length, next header.
    Ipv4Packet carrier;
    carrier.transport = packet.transport;
    carrier.payload = packet.payload;
    // Unset checksums become zero in the copy, so that build_segment leaves the field zero instead
    // of filling it from the carrier's IPv4 addresses. The original packet keeps its unset value,
    // which later tells which checksums to compute.
    if (auto *tcp = std::get_if<TcpHeader>(&carrier.transport)) {
        tcp->checksum = tcp->checksum.value_or(0);
    } else if (auto *udp = std::get_if<UdpHeader>(&carrier.transport)) {
        udp->checksum = udp->checksum.value_or(0);
    } else if (auto *icmp = std::get_if<IcmpHeader>(&carrier.transport)) {
        icmp->checksum = icmp->checksum.value_or(0);
    }
    Segment segment = build_segment(carrier);
    std::optional<std::uint8_t> upper = segment.protocol;
    // build_segment knows ICMP by its IPv4 number; behind IPv6 the protocol is ICMPv6, in the
    // header as well as in the pseudo header.
    if (upper == ip_protocol_icmp) {
        upper = ip_protocol_icmpv6;
    }
    const std::optional<std::uint8_t> protocol = packet.ip.protocol ? packet.ip.protocol : upper;
    if (!protocol) {
        throw std::invalid_argument("a packet without a transport header needs a protocol");
    }
    // Called only when there is a transport header, so upper is set. It uses upper and not
    // protocol: overriding the IP header's protocol leaves the checksum that of the real
    // transport. The length is that of the bytes built, even if the UDP length field was set to
    // something else.
    const auto sum_with_pseudo_header = [&](std::size_t checksum_at) {
        Bytes pseudo;
        put_bytes(pseudo, packet.ip.source);
        put_bytes(pseudo, packet.ip.destination);
        put_u32(pseudo, static_cast<std::uint32_t>(segment.bytes.size()));
        put_u32(pseudo, *upper);
        std::uint16_t checksum = fold(add_words(add_words(0, pseudo), segment.bytes));
        if (*upper == ip_protocol_udp && checksum == 0) {
            checksum = 0xffff;
        }
        set_u16(segment.bytes, checksum_at, checksum);
    };
    if (const auto *tcp = std::get_if<TcpHeader>(&packet.transport); tcp && !tcp->checksum) {
        sum_with_pseudo_header(16);
    } else if (const auto *udp = std::get_if<UdpHeader>(&packet.transport); udp && !udp->checksum) {
        sum_with_pseudo_header(6);
    } else if (const auto *icmp = std::get_if<IcmpHeader>(&packet.transport);
               icmp && !icmp->checksum) {
        sum_with_pseudo_header(2);
    }

    Bytes extensions;
    const auto &chain = packet.ip.extensions;
    for (std::size_t at = 0; at < chain.size(); ++at) {
        const Ipv6Extension &extension = chain[at];
        // The next-header fields form a chain: with extensions A and B in front of TCP, the fixed
        // header names A, A names B, and B names TCP.
        extensions.push_back(at + 1 < chain.size() ? chain[at + 1].kind : *protocol);
        Bytes data = extension.data;
        // The extension's two leading bytes and its data together fill a multiple of 8 bytes: 6
        // data bytes stay 6, and 7 grow to 16 - 2 = 14.
        data.resize((data.size() + 2 + 7) / 8 * 8 - 2, 0);
        const std::size_t total = data.size() + 2;
        // The authentication header counts 4-byte words less two, the others 8-byte units less the
        // first. For 24 bytes that is 24 / 4 - 2 = 4 against 24 / 8 - 1 = 2.
        const auto length = static_cast<std::uint8_t>(
            extension.kind == ipv6_authentication ? total / 4 - 2 : total / 8 - 1);
        extensions.push_back(extension.length.value_or(length));
        put_bytes(extensions, data);
    }
    Bytes out;
    // The version takes the top four bits, leaving the traffic class and flow label zero: 6 gives
    // 0x60000000.
    put_u32(out, static_cast<std::uint32_t>(packet.ip.version) << 28);
    // Unlike IPv4's total length, this leaves out the fixed header but counts the extensions. The
    // trailer is outside it too.
    put_u16(out, packet.ip.payload_length.value_or(
                     static_cast<std::uint16_t>(extensions.size() + segment.bytes.size())));
    out.push_back(chain.empty() ? *protocol : chain.front().kind);
    out.push_back(packet.ip.hop_limit);
    put_bytes(out, packet.ip.source);
    put_bytes(out, packet.ip.destination);
    put_bytes(out, extensions);
    put_bytes(out, segment.bytes);
    put_bytes(out, packet.trailer);
    return out;
}

Frame build_frame(const Ipv6Packet &packet, LinkLayer link)
{
    Frame frame;
    frame.bytes = concat(link_header(link, packet.ethernet), build_datagram(packet));
    frame.wire_length = frame.bytes.size();
    return frame;
}

// The usual packets in either IP version: the same transport header and
// payload behind an IPv4 or an IPv6 header.
template <typename Packet> Packet tcp_in(std::string_view payload, std::uint8_t flags)
{
    Packet packet;
    TcpHeader header;
    header.flags = flags;
    packet.transport = header;
    packet.payload = bytes_of(payload);
    return packet;
}

template <typename Packet> Packet udp_in(std::string_view payload)
{
    Packet packet;
    packet.transport = UdpHeader{};
    packet.payload = bytes_of(payload);
    return packet;
}

template <typename Packet>
Packet icmp_in(std::uint8_t type, std::uint8_t code, std::string_view payload)
{
    Packet packet;
    IcmpHeader header;
    header.type = type;
    header.code = code;
    packet.transport = header;
    packet.payload = bytes_of(payload);
    return packet;
}

Ipv6Packet tcp6_packet(std::string_view payload, std::uint8_t flags)
{
    return tcp_in<Ipv6Packet>(payload, flags);
}

Ipv6Packet udp6_packet(std::string_view payload)
{
    return udp_in<Ipv6Packet>(payload);
}

// The type and code are written as given, so they must be ICMPv6 numbers: an echo request is 128
// here, and 8 in icmp_packet.
Ipv6Packet icmp6_packet(std::uint8_t type, std::uint8_t code, std::string_view payload)
{
    return icmp_in<Ipv6Packet>(type, code, payload);
}

// Tags go from the outermost inwards. The packet's EtherType is untouched and ends up behind the
// last tag.
Ipv4Packet tagged(Ipv4Packet packet, std::vector<VlanTag> tags)
{
    packet.ethernet.tags = std::move(tags);
    return packet;
}

Ipv6Packet tagged(Ipv6Packet packet, std::vector<VlanTag> tags)
{
    packet.ethernet.tags = std::move(tags);
    return packet;
}

Frame cut_short(Frame frame, std::size_t captured)
{
    // The wire length stays, as in a capture with a snapshot length: 60 bytes cut to 20 still
    // report 60. The minimum keeps a larger limit from growing the frame with zeros.
    frame.bytes.resize(std::min(captured, frame.bytes.size()));
    return frame;
}

Frame ethernet_frame(const EthernetHeader &ethernet, std::span<const std::uint8_t> body)
{
    Frame frame;
    frame.bytes = concat(link_header(LinkLayer::ethernet, ethernet), body);
    frame.wire_length = frame.bytes.size();
    return frame;
}

// The sender's hardware address in the body is the frame's own source address. The target's is
// zero, since it is what the request asks for.
Frame arp_request(Ipv4Address sender, Ipv4Address target, MacAddress destination)
{
    EthernetHeader ethernet;
    ethernet.destination = destination;
    ethernet.ethertype = ethertype_arp;
    Bytes body;
    put_u16(body, 1);              // hardware type: Ethernet
    put_u16(body, ethertype_ipv4); // protocol type
    body.push_back(6);             // hardware address length
    body.push_back(4);             // protocol address length
    put_u16(body, 1);              // operation: request
    put_bytes(body, ethernet.source);
    put_bytes(body, sender);
    put_bytes(body, MacAddress{});
    put_bytes(body, target);
    return ethernet_frame(ethernet, body);
}

Frame ipv6_udp(std::span<const std::uint8_t> payload)
{
    const std::array<std::uint8_t, 16> source = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<std::uint8_t, 16> destination = {0xfd, 0, 0, 0, 0, 0, 0, 0,
                                                      0,    0, 0, 0, 0, 0, 0, 2};
    // With no extension headers, one number serves as the UDP length, the pseudo header's length
    // and the IPv6 payload length.
    const auto length = static_cast<std::uint16_t>(8 + payload.size());
    Bytes udp;
    put_u16(udp, 5000);
    put_u16(udp, 53);
    put_u16(udp, length);
    put_u16(udp, 0);
    put_bytes(udp, payload);
    // The IPv6 pseudo header: addresses, upper-layer length, next header.
    Bytes pseudo;
    put_bytes(pseudo, source);
    put_bytes(pseudo, destination);
    put_u32(pseudo, length);
    put_u32(pseudo, ip_protocol_udp);
    std::uint16_t checksum = fold(add_words(add_words(0, pseudo), udp));
    // Zero is not used for a computed UDP checksum, so it is sent as all ones. The field was zero
    // while the sum was taken.
    set_u16(udp, 6, checksum == 0 ? 0xffff : checksum);

    Bytes body;
    put_u32(body, 0x60000000); // version 6, traffic class and flow label 0
    put_u16(body, length);
    body.push_back(ip_protocol_udp);
    body.push_back(64); // hop limit
    put_bytes(body, source);
    put_bytes(body, destination);
    put_bytes(body, udp);
    EthernetHeader ethernet;
    ethernet.ethertype = ethertype_ipv6;
    return ethernet_frame(ethernet, body);
}

Ipv4Packet tcp_packet(std::string_view payload, std::uint8_t flags)
{
    return tcp_in<Ipv4Packet>(payload, flags);
}

Ipv4Packet udp_packet(std::string_view payload)
{
    return udp_in<Ipv4Packet>(payload);
}

Ipv4Packet icmp_packet(std::uint8_t type, std::uint8_t code, std::string_view payload)
{
    return icmp_in<Ipv4Packet>(type, code, payload);
}

Ipv4Packet other_packet(std::uint8_t protocol, std::string_view payload)
{
    Ipv4Packet packet;
    // build_datagram takes the protocol from here, before looking at the transport header.
    packet.ip.protocol = protocol;
    packet.payload = bytes_of(payload);
    return packet;
}

// Builds the frame in one step. To change a header field first, take the packet from tcp_packet,
// alter it and pass it to build_frame.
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

} // namespace sifta_test
