#include "decode/decode.hpp"

#include <cstring>

#include <pcap/dlt.h>

namespace {

// Reads of a span: a byte or a 16- or 32-bit field in network byte order,
// nothing when it does not lie wholly inside.
std::optional<std::uint8_t> read_u8(std::span<const std::uint8_t> bytes, std::size_t at) noexcept
{
    if (at >= bytes.size()) {
        return std::nullopt;
    }
    return bytes[at];
}

std::optional<std::uint16_t> read_u16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept
{
    if (at >= bytes.size() || bytes.size() - at < 2) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::optional<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept
{
    if (at >= bytes.size() || bytes.size() - at < 4) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(bytes[at]) << 24 |
           static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 3]);
}

// The link layers whose header has a fixed length: the network header
// follows it, and its version nibble says what it is.
std::optional<NetworkStart> skip_fixed_header(const LinkDecoder &link,
                                              std::span<const std::uint8_t> frame) noexcept
{
    const auto length = static_cast<std::size_t>(link.header_length);
    if (frame.size() < length) {
        return std::nullopt;
    }
    return NetworkStart{length, NetworkType::by_version};
}

// Data-link type number to link-layer decoder. The numbers decide,
// whatever names a platform gives them.
constexpr LinkDecoder link_decoders[] = {
    {0, 4, skip_fixed_header},   // DLT_NULL: the address family, 4 bytes
    {1, 14, skip_fixed_header},  // DLT_EN10MB: addresses and EtherType
    {6, 14, skip_fixed_header},  // DLT_IEEE802
    {8, 16, skip_fixed_header},  // DLT_SLIP: direction and compressed header
    {9, 4, skip_fixed_header},   // DLT_PPP: address, control, protocol
    {10, 21, skip_fixed_header}, // DLT_FDDI: frame control, addresses, LLC, SNAP
    {12, 0, skip_fixed_header},  // DLT_RAW: no header
};

constexpr const LinkDecoder *find_link_decoder(int data_link_type) noexcept
{
    for (const LinkDecoder &link : link_decoders) {
        if (link.data_link_type == data_link_type) {
            return &link;
        }
    }
    return nullptr;
}

static_assert(find_link_decoder(DLT_NULL)->header_length == 4);
static_assert(find_link_decoder(DLT_EN10MB)->header_length == 14);
static_assert(find_link_decoder(DLT_RAW)->header_length == 0);
static_assert(find_link_decoder(DLT_ATM_RFC1483) == nullptr);

// With all traffic on, the link layer's own type field says what a frame
// carries where it has one: an EtherType (IEEE 802.3; IPv4 0x0800, IPv6
// 0x86DD) behind any number of 802.1Q (0x8100) and 802.1ad (0x88A8) tags, up
// to the room the packet has for them. Each tag is a tag control field,
// whose low 12 bits are the VLAN identifier, and the next EtherType.
constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_ipv6 = 0x86dd;
constexpr std::uint16_t ethertype_vlan = 0x8100;
constexpr std::uint16_t ethertype_service_vlan = 0x88a8;
constexpr std::size_t vlan_tag_length = 4;
constexpr std::uint16_t vlan_id_mask = 0x0fff;

// Follows the type field at `type_at` and the tags that the header ending
// at `header_end` is followed by.
std::optional<NetworkStart> follow_type_field(std::span<const std::uint8_t> frame,
                                              std::size_t type_at, std::size_t header_end) noexcept
{
    std::optional<std::uint16_t> type = read_u16(frame, type_at);
    if (!type || frame.size() < header_end) {
        return std::nullopt;
    }
    NetworkStart start;
    while (*type == ethertype_vlan || *type == ethertype_service_vlan) {
        if (start.vlan_tag_count == start.vlan_ids.size()) {
            start.type = NetworkType::too_many_tags;
            return start;
        }
        std::optional<std::uint16_t> control = read_u16(frame, header_end);
        type = read_u16(frame, header_end + 2);
        if (!control || !type) {
            return std::nullopt;
        }
        start.vlan_ids[start.vlan_tag_count++] =
            static_cast<std::uint16_t>(*control & vlan_id_mask);
        header_end += vlan_tag_length;
    }
    start.offset = header_end;
    start.type = *type == ethertype_ipv4   ? NetworkType::ipv4
                 : *type == ethertype_ipv6 ? NetworkType::ipv6
                                           : NetworkType::not_ip;
    return start;
}

// Ethernet II: destination, source, EtherType at 12.
std::optional<NetworkStart> ethernet_type(const LinkDecoder &link,
                                          std::span<const std::uint8_t> frame) noexcept
{
    return follow_type_field(frame, 12, static_cast<std::size_t>(link.header_length));
}

// Linux cooked capture v1 (DLT_LINUX_SLL): packet type, ARPHRD type,
// address length, 8 bytes of address, protocol at 14. libpcap puts the VLAN
// tag of a frame back behind that header.
std::optional<NetworkStart> cooked_type(const LinkDecoder &link,
                                        std::span<const std::uint8_t> frame) noexcept
{
    return follow_type_field(frame, 14, static_cast<std::size_t>(link.header_length));
}

// Linux cooked capture v2 (DLT_LINUX_SLL2): protocol at 0, reserved,
// interface index, ARPHRD type, packet type, address length and 8 bytes of
// address; 20 bytes.
std::optional<NetworkStart> cooked_v2_type(const LinkDecoder &link,
                                           std::span<const std::uint8_t> frame) noexcept
{
    return follow_type_field(frame, 0, static_cast<std::size_t>(link.header_length));
}

// The other link layers of the table: the network header follows a header
// of fixed length, and its version nibble says IPv4 or IPv6.
std::optional<NetworkStart> fixed_header_any_ip(const LinkDecoder &link,
                                                std::span<const std::uint8_t> frame) noexcept
{
    std::optional<NetworkStart> start = skip_fixed_header(link, frame);
    if (start) {
        start->type = NetworkType::ip_by_version;
    }
    return start;
}

// DLT_NULL and DLT_LOOP: a 4-byte address family, in the capturing host's
// byte order (DLT_NULL) or in network byte order (DLT_LOOP), so both orders
// are taken. AF_INET is 2 everywhere; AF_INET6 is 24, 28 or 30 depending on
// the system that captured.
std::optional<NetworkStart> loopback_family(const LinkDecoder &link,
                                            std::span<const std::uint8_t> frame) noexcept
{
    std::optional<NetworkStart> start = fixed_header_any_ip(link, frame);
    if (!start) {
        return start;
    }
    const std::uint32_t big = static_cast<std::uint32_t>(frame[0]) << 24 |
                              static_cast<std::uint32_t>(frame[1]) << 16 |
                              static_cast<std::uint32_t>(frame[2]) << 8 | frame[3];
    const std::uint32_t little = static_cast<std::uint32_t>(frame[3]) << 24 |
                                 static_cast<std::uint32_t>(frame[2]) << 16 |
                                 static_cast<std::uint32_t>(frame[1]) << 8 | frame[0];
    bool ip = false;
    for (std::uint32_t family : {2u, 24u, 28u, 30u}) {
        ip = ip || big == family || little == family;
    }
    if (!ip) {
        start->type = NetworkType::not_ip;
    }
    return start;
}

// DLT_PPP (RFC 1661, 1662): address, control, then the protocol field at
// 2: 0x0021 for IPv4 (RFC 1332), 0x0057 for IPv6 (RFC 5072).
std::optional<NetworkStart> ppp_protocol(const LinkDecoder &link,
                                         std::span<const std::uint8_t> frame) noexcept
{
    std::optional<NetworkStart> start = fixed_header_any_ip(link, frame);
    if (start) {
        const std::uint16_t protocol = *read_u16(frame, 2);
        if (protocol != 0x0021 && protocol != 0x0057) {
            start->type = NetworkType::not_ip;
        }
    }
    return start;
}

// The link layers read with all traffic on: those of the table above, and
// the ones that carry IPv6 or name their payload's type. The numbers are
// those of the capture files and of Linux.
constexpr LinkDecoder all_traffic_link_decoders[] = {
    {0, 4, loopback_family},       // DLT_NULL: the address family, host order
    {1, 14, ethernet_type},        // DLT_EN10MB: EtherType and VLAN tags
    {6, 14, fixed_header_any_ip},  // DLT_IEEE802
    {8, 16, fixed_header_any_ip},  // DLT_SLIP
    {9, 4, ppp_protocol},          // DLT_PPP: the protocol field
    {10, 21, fixed_header_any_ip}, // DLT_FDDI
    {12, 0, fixed_header_any_ip},  // DLT_RAW
    {108, 4, loopback_family},     // DLT_LOOP: the address family, network order
    {113, 16, cooked_type},        // DLT_LINUX_SLL
    {228, 0, fixed_header_any_ip}, // DLT_IPV4
    {229, 0, fixed_header_any_ip}, // DLT_IPV6
    {276, 20, cooked_v2_type},     // DLT_LINUX_SLL2
};

constexpr const LinkDecoder *find_all_traffic_link_decoder(int data_link_type) noexcept
{
    for (const LinkDecoder &link : all_traffic_link_decoders) {
        if (link.data_link_type == data_link_type) {
            return &link;
        }
    }
    return nullptr;
}

// Every link type of the default table is read with all traffic on too,
// with the same header length.
constexpr bool all_traffic_covers_default_table() noexcept
{
    for (const LinkDecoder &link : link_decoders) {
        const LinkDecoder *wider = find_all_traffic_link_decoder(link.data_link_type);
        if (wider == nullptr || wider->header_length != link.header_length) {
            return false;
        }
    }
    return true;
}

static_assert(all_traffic_covers_default_table());
static_assert(find_all_traffic_link_decoder(DLT_LINUX_SLL)->header_length == 16);
static_assert(find_all_traffic_link_decoder(DLT_LINUX_SLL2)->header_length == 20);
static_assert(find_all_traffic_link_decoder(DLT_LOOP)->header_length == 4);
static_assert(find_all_traffic_link_decoder(DLT_IPV6)->header_length == 0);
static_assert(find_link_decoder(DLT_LINUX_SLL) == nullptr);

// IPv4 header (RFC 791): version and header length at 0, total length at 2,
// identification at 4, flags and fragment offset at 6, protocol at 9,
// source at 12, destination at 16; 20 bytes without options.
constexpr std::size_t ipv4_minimum_header = 20;
constexpr std::size_t ipv4_total_length_at = 2;
constexpr std::size_t ipv4_identification_at = 4;
constexpr std::size_t ipv4_fragment_at = 6;
constexpr std::size_t ipv4_protocol_at = 9;
constexpr std::size_t ipv4_source_at = 12;
constexpr std::size_t ipv4_destination_at = 16;
constexpr unsigned ipv4_more_fragments_and_offset = 0x3fff;
constexpr unsigned ipv4_offset_mask = 0x1fff;

// TCP (RFC 793): ports at 0 and 2, the sequence number at 4, data offset in
// the high nibble of byte 12, flags at 13. UDP (RFC 768): ports at 0 and 2, an 8-byte header.
// ICMP (RFC 792): type at 0, code at 1, then the checksum; the bytes after
// those four belong to the payload.
constexpr std::size_t source_port_at = 0;
constexpr std::size_t destination_port_at = 2;
constexpr std::size_t tcp_sequence_at = 4;
constexpr std::size_t tcp_data_offset_at = 12;
constexpr std::size_t tcp_flags_at = 13;
constexpr std::size_t tcp_minimum_header = 20;
constexpr std::size_t udp_header = 8;
constexpr std::size_t icmp_type_at = 0;
constexpr std::size_t icmp_code_at = 1;
constexpr std::size_t icmp_header = 4;

// Bytes of a first fragment that the header line shows: both ports and
// the TCP flags, both UDP ports, the ICMP type and code.
constexpr std::size_t tcp_shown_bytes = tcp_flags_at + 1;
constexpr std::size_t udp_shown_bytes = destination_port_at + 2;
constexpr std::size_t icmp_shown_bytes = icmp_code_at + 1;

// Header bytes that must be captured before anything of the transport
// header is read, and the header length that is skipped before the payload.
struct TransportHeader {
    std::size_t needed;
    std::size_t skipped;
};

[[gnu::always_inline]] inline std::optional<TransportHeader>
transport_header(std::uint8_t protocol, bool fragmented, std::uint32_t fragment_offset,
                 std::span<const std::uint8_t> transport) noexcept
{
    if (fragmented) {
        // Fragments carry no header of their own to skip; only a first
        // fragment has the ports, flags, type and code that are shown.
        if (fragment_offset != 0) {
            return TransportHeader{0, 0};
        }
        switch (protocol) {
        case protocol_tcp:
            return TransportHeader{tcp_shown_bytes, 0};
        case protocol_udp:
            return TransportHeader{udp_shown_bytes, 0};
        default:
            return TransportHeader{icmp_shown_bytes, 0};
        }
    }
    switch (protocol) {
    case protocol_tcp: {
        std::optional<std::uint8_t> data_offset = read_u8(transport, tcp_data_offset_at);
        if (!data_offset) {
            return std::nullopt;
        }
        const std::size_t length = static_cast<std::size_t>(*data_offset >> 4) * 4;
        return TransportHeader{length < tcp_minimum_header ? tcp_minimum_header : length, length};
    }
    case protocol_udp:
        return TransportHeader{udp_header, udp_header};
    default:
        return TransportHeader{icmp_header, icmp_header};
    }
}

// The address at `at`; the caller has made sure that its bytes are there.
void set_ipv4_address(IpAddress &address, std::span<const std::uint8_t> ip, std::size_t at) noexcept
{
    address.version = IpVersion::v4;
    std::memcpy(address.bytes.data(), ip.data() + at, 4);
    std::memset(address.bytes.data() + 4, 0, address.bytes.size() - 4);
}

// The fields of the header line that the transport header (or, in a first
// fragment, the payload's first bytes) holds. The caller has made sure that
// the bytes are there.
[[gnu::always_inline]] inline void
read_transport_fields(PacketView &view, std::span<const std::uint8_t> transport) noexcept
{
    view.has_ports = false;
    view.source_port = 0;
    view.destination_port = 0;
    view.has_tcp_flags = false;
    view.tcp_flags = 0;
    view.has_tcp_sequence = false;
    view.tcp_sequence = 0;
    view.has_icmp_kind = false;
    view.icmp_type = 0;
    view.icmp_code = 0;
    if (view.fragment_offset != 0) {
        return;
    }
    if (view.protocol == protocol_icmp || view.protocol == protocol_icmpv6) {
        view.has_icmp_kind = true;
        view.icmp_type = transport[icmp_type_at];
        view.icmp_code = transport[icmp_code_at];
        return;
    }
    view.has_ports = true;
    view.source_port = *read_u16(transport, source_port_at);
    view.destination_port = *read_u16(transport, destination_port_at);
    if (view.protocol == protocol_tcp) {
        view.has_tcp_flags = true;
        view.tcp_flags = transport[tcp_flags_at];
        // A first fragment may stop before the whole header; only a whole
        // segment has a sequence number to put its payload in order by.
        if (!view.fragmented) {
            view.has_tcp_sequence = true;
            view.tcp_sequence = *read_u32(transport, tcp_sequence_at);
        }
    }
}

[[gnu::always_inline]] inline bool decode_ipv4(std::span<const std::uint8_t> ip, PacketView &view,
                                               SkipReason &skipped) noexcept
{
    if (ip.empty()) {
        skipped = SkipReason::cut_short;
        return false;
    }
    const std::uint8_t version_and_length = ip[0];
    if (version_and_length >> 4 != 4) {
        skipped = version_and_length >> 4 == 6 ? SkipReason::ipv6 : SkipReason::not_ip;
        return false;
    }
    const std::size_t ip_header_length = static_cast<std::size_t>(version_and_length & 0x0f) * 4;
    if (ip_header_length < ipv4_minimum_header) {
        skipped = SkipReason::not_ip;
        return false;
    }
    if (ip.size() < ipv4_minimum_header || ip_header_length > ip.size()) {
        skipped = SkipReason::cut_short;
        return false;
    }
    const std::uint8_t protocol = ip[ipv4_protocol_at];
    if (protocol != protocol_tcp && protocol != protocol_udp && protocol != protocol_icmp) {
        skipped = SkipReason::other_protocol;
        return false;
    }
    const unsigned fragment_field = *read_u16(ip, ipv4_fragment_at);
    const bool fragmented = (fragment_field & ipv4_more_fragments_and_offset) != 0;
    const std::uint32_t fragment_offset = fragmented ? (fragment_field & ipv4_offset_mask) * 8 : 0;

    std::span<const std::uint8_t> transport = ip.subspan(ip_header_length);
    std::optional<TransportHeader> header =
        transport_header(protocol, fragmented, fragment_offset, transport);
    if (!header || header->needed > transport.size() || header->skipped > transport.size()) {
        skipped = SkipReason::cut_short;
        return false;
    }
    std::span<const std::uint8_t> payload = transport.subspan(header->skipped);

    // The stated total length decides the payload length, so that link-layer
    // padding is never payload; a length beyond the captured bytes is cut.
    const auto total_length = static_cast<std::int32_t>(*read_u16(ip, ipv4_total_length_at));
    std::int32_t payload_length = total_length - static_cast<std::int32_t>(ip_header_length) -
                                  static_cast<std::int32_t>(header->skipped);
    if (payload_length > 0 && static_cast<std::size_t>(payload_length) > payload.size()) {
        payload_length = static_cast<std::int32_t>(payload.size());
    }

    set_ipv4_address(view.source, ip, ipv4_source_at);
    set_ipv4_address(view.destination, ip, ipv4_destination_at);
    view.protocol = protocol;
    view.fragmented = fragmented;
    view.fragment_identification = *read_u16(ip, ipv4_identification_at);
    view.fragment_offset = fragment_offset;
    view.ip_header_length = static_cast<std::uint32_t>(ip_header_length);
    view.transport_header_length = static_cast<std::uint32_t>(header->skipped);
    view.payload = payload.data();
    view.payload_length = payload_length;
    read_transport_fields(view, transport);
    return true;
}

// IPv6 header (RFC 8200): version in the high nibble of byte 0, payload
// length at 4, next header at 6, source at 8, destination at 24; 40 bytes.
constexpr std::size_t ipv6_header = 40;
constexpr std::size_t ipv6_payload_length_at = 4;
constexpr std::size_t ipv6_next_header_at = 6;
constexpr std::size_t ipv6_source_at = 8;
constexpr std::size_t ipv6_destination_at = 24;

// Next-header values of the extension headers that are followed (RFC 8200
// section 4; AH, RFC 4302) and of those that end the chain unread (ESP,
// RFC 4303; no next header).
constexpr std::uint8_t next_hop_by_hop = 0;
constexpr std::uint8_t next_routing = 43;
constexpr std::uint8_t next_fragment = 44;
constexpr std::uint8_t next_authentication = 51;
constexpr std::uint8_t next_destination_options = 60;

// Hop-by-hop, routing and destination options: next header at 0, length at
// 1 in 8-byte units not counting the first 8. AH: its length at 1 in 4-byte
// units not counting the first 8 bytes (RFC 4302 section 2.2).
constexpr std::size_t extension_length_at = 1;
// Fragment header (RFC 8200 section 4.5): next header at 0, the offset in
// 8-byte units in the high 13 bits of the 16 bits at 2 and More Fragments in
// the lowest, the 32-bit identification at 4; 8 bytes.
constexpr std::size_t fragment_header = 8;
constexpr std::size_t fragment_field_at = 2;
constexpr std::size_t fragment_identification_at = 4;
constexpr unsigned fragment_offset_mask = 0xfff8;
constexpr unsigned fragment_more = 0x0001;

// The chain of extension headers followed before a packet is given up: a
// hostile chain of thousands of empty headers costs no more than this.
constexpr std::size_t max_extension_headers = 16;

constexpr bool is_upper_layer(std::uint8_t next_header) noexcept
{
    return next_header == protocol_tcp || next_header == protocol_udp ||
           next_header == protocol_icmpv6 || next_header == protocol_icmp;
}

void set_ipv6_address(IpAddress &address, std::span<const std::uint8_t> ip, std::size_t at) noexcept
{
    address.version = IpVersion::v6;
    std::memcpy(address.bytes.data(), ip.data() + at, address.bytes.size());
}

// Where the extension chain of an IPv6 packet led: the upper-layer
// protocol and where its header begins, and the fragment header's fields.
// A fragment's payload begins right after the fragment header.
struct ChainEnd {
    std::uint8_t protocol = 0;
    std::size_t transport_at = 0;
    bool fragmented = false;
    std::uint32_t fragment_identification = 0;
    std::uint32_t fragment_offset = 0;
    std::size_t fragment_end = 0;
};

// Follows the extension headers from the fixed header to TCP, UDP, ICMPv6
// or ICMP. Every header must lie wholly inside the captured bytes. A later
// fragment (offset not 0) ends the chain at its fragment header: what
// follows is the middle of a datagram. A first fragment's chain goes on to
// the upper-layer header, whose first bytes the header line shows.
std::optional<ChainEnd> follow_extension_chain(std::span<const std::uint8_t> ip,
                                               SkipReason &skipped) noexcept
{
    ChainEnd end;
    std::uint8_t next = ip[ipv6_next_header_at];
    std::size_t at = ipv6_header;
    for (std::size_t count = 0; !is_upper_layer(next); ++count) {
        if (count == max_extension_headers) {
            skipped = SkipReason::long_chain;
            return std::nullopt;
        }
        std::size_t length = 0;
        switch (next) {
        case next_hop_by_hop:
        case next_routing:
        case next_destination_options:
        case next_authentication: {
            std::optional<std::uint8_t> units = read_u8(ip, at + extension_length_at);
            if (!units) {
                skipped = SkipReason::cut_short;
                return std::nullopt;
            }
            length = next == next_authentication ? (static_cast<std::size_t>(*units) + 2) * 4
                                                 : (static_cast<std::size_t>(*units) + 1) * 8;
            break;
        }
        case next_fragment:
            length = fragment_header;
            break;
        default:
            // ESP, no next header, or a header not known: nothing to read.
            skipped = SkipReason::other_protocol;
            return std::nullopt;
        }
        if (ip.size() - at < length) {
            skipped = SkipReason::cut_short;
            return std::nullopt;
        }
        const std::uint8_t following = ip[at];
        if (next == next_fragment && !end.fragmented) {
            const unsigned field = *read_u16(ip, at + fragment_field_at);
            const std::uint32_t offset = field & fragment_offset_mask;
            // An atomic fragment (offset 0, More Fragments clear) is a
            // whole datagram.
            if (offset != 0 || (field & fragment_more) != 0) {
                end.fragmented = true;
                end.fragment_offset = offset;
                end.fragment_identification =
                    static_cast<std::uint32_t>(*read_u16(ip, at + fragment_identification_at))
                        << 16 |
                    *read_u16(ip, at + fragment_identification_at + 2);
                end.fragment_end = at + length;
                if (offset != 0) {
                    if (!is_upper_layer(following)) {
                        // The header behind the offset is not at hand.
                        skipped = SkipReason::other_protocol;
                        return std::nullopt;
                    }
                    end.protocol = following;
                    end.transport_at = at + length;
                    return end;
                }
            }
        }
        next = following;
        at += length;
    }
    end.protocol = next;
    end.transport_at = at;
    return end;
}

bool decode_ipv6(std::span<const std::uint8_t> ip, PacketView &view, SkipReason &skipped) noexcept
{
    if (!ip.empty() && ip[0] >> 4 != 6) {
        skipped = SkipReason::not_ip;
        return false;
    }
    if (ip.size() < ipv6_header) {
        skipped = SkipReason::cut_short;
        return false;
    }
    std::optional<ChainEnd> chain = follow_extension_chain(ip, skipped);
    if (!chain) {
        return false;
    }
    std::span<const std::uint8_t> transport = ip.subspan(chain->transport_at);
    std::optional<TransportHeader> header =
        transport_header(chain->protocol, chain->fragmented, chain->fragment_offset, transport);
    if (!header || header->needed > transport.size() || header->skipped > transport.size()) {
        skipped = SkipReason::cut_short;
        return false;
    }
    // A fragment is searched from the first byte after its fragment header.
    const std::size_t payload_at =
        chain->fragmented ? chain->fragment_end : chain->transport_at + header->skipped;
    std::span<const std::uint8_t> payload = ip.subspan(payload_at);

    // The payload length field decides, as IPv4's total length does. A
    // jumbo payload (RFC 2675: length 0, its true length in a hop-by-hop
    // option) runs to the captured end.
    const std::uint16_t stated = *read_u16(ip, ipv6_payload_length_at);
    const bool jumbo = stated == 0 && ip[ipv6_next_header_at] == next_hop_by_hop;
    constexpr std::size_t int32_max = 0x7fffffff;
    const std::int32_t datagram_length =
        jumbo ? static_cast<std::int32_t>(ip.size() < int32_max ? ip.size() : int32_max)
              : static_cast<std::int32_t>(ipv6_header) + stated;
    std::int32_t payload_length = datagram_length - static_cast<std::int32_t>(payload_at);
    if (payload_length > 0 && static_cast<std::size_t>(payload_length) > payload.size()) {
        payload_length = static_cast<std::int32_t>(payload.size());
    }

    set_ipv6_address(view.source, ip, ipv6_source_at);
    set_ipv6_address(view.destination, ip, ipv6_destination_at);
    view.protocol = chain->protocol;
    view.fragmented = chain->fragmented;
    view.fragment_identification = chain->fragment_identification;
    view.fragment_offset = chain->fragment_offset;
    view.ip_header_length =
        static_cast<std::uint32_t>(chain->fragmented ? chain->fragment_end : chain->transport_at);
    view.transport_header_length = static_cast<std::uint32_t>(header->skipped);
    view.payload = payload.data();
    view.payload_length = payload_length;
    read_transport_fields(view, transport);
    return true;
}

// With all traffic on: the network header as the link layer typed it.
bool decode_network(NetworkType type, std::span<const std::uint8_t> network, PacketView &view,
                    SkipReason &skipped) noexcept
{
    switch (type) {
    case NetworkType::by_version:
        return decode_ipv4(network, view, skipped);
    case NetworkType::ip_by_version:
        if (!network.empty() && network[0] >> 4 == 6) {
            return decode_ipv6(network, view, skipped);
        }
        if (!network.empty() && network[0] >> 4 != 4) {
            skipped = SkipReason::not_ip;
            return false;
        }
        return decode_ipv4(network, view, skipped);
    case NetworkType::ipv4:
        if (!network.empty() && network[0] >> 4 != 4) {
            skipped = SkipReason::not_ip;
            return false;
        }
        return decode_ipv4(network, view, skipped);
    case NetworkType::ipv6:
        return decode_ipv6(network, view, skipped);
    case NetworkType::not_ip:
        skipped = SkipReason::not_ip;
        return false;
    case NetworkType::too_many_tags:
        skipped = SkipReason::long_chain;
        return false;
    }
    skipped = SkipReason::not_ip;
    return false;
}
} // namespace

const LinkDecoder *link_decoder_for(int data_link_type) noexcept
{
    return find_link_decoder(data_link_type);
}

const LinkDecoder *all_traffic_link_decoder_for(int data_link_type) noexcept
{
    return find_all_traffic_link_decoder(data_link_type);
}

std::optional<std::int32_t> link_header_length_for(int data_link_type) noexcept
{
    const LinkDecoder *link = find_link_decoder(data_link_type);
    if (link == nullptr) {
        return std::nullopt;
    }
    return link->header_length;
}

bool decode_frame_into(const CapturedFrame &frame, const LinkDecoder &link, PacketView &view,
                       SkipReason &skipped) noexcept
{
    skipped = SkipReason::none;
    std::optional<NetworkStart> network = link.find_network(link, frame.bytes);
    if (!network || network->offset > frame.bytes.size()) {
        skipped = SkipReason::cut_short;
        return false;
    }
    if (!decode_network(network->type, frame.bytes.subspan(network->offset), view, skipped)) {
        return false;
    }
    // Field by field: the frame was just filled in the same way, and a copy
    // of the whole record would read it back in other widths than it was
    // written, which costs more than the rest of the decoding.
    view.frame_number = frame.number;
    view.time.seconds = frame.time.seconds;
    view.time.fraction = frame.time.fraction;
    view.time.fraction_digits = frame.time.fraction_digits;
    view.data_link_type = link.data_link_type;
    view.vlan_tag_count = network->vlan_tag_count;
    if (network->vlan_tag_count == 0) {
        view.vlan_ids = {};
    } else {
        view.vlan_ids = network->vlan_ids;
    }
    return true;
}

std::optional<PacketView> decode_frame(const CapturedFrame &frame, const LinkDecoder &link,
                                       SkipReason *skipped) noexcept
{
    PacketView view;
    SkipReason reason = SkipReason::none;
    const bool decoded = decode_frame_into(frame, link, view, reason);
    if (skipped != nullptr) {
        *skipped = reason;
    }
    if (!decoded) {
        return std::nullopt;
    }
    return view;
}

namespace {

// Ethernet II (IEEE 802.3): the EtherType follows both addresses. An
// 802.1Q or 802.1ad tag puts its own type there and is followed by two
// bytes of tag control and the next EtherType.
constexpr std::size_t ethernet_type_at = 12;

constexpr bool is_vlan_ethertype(std::uint16_t type) noexcept
{
    return type == ethertype_vlan || type == ethertype_service_vlan;
}

} // namespace

EthernetContent ethernet_content(std::span<const std::uint8_t> frame, int data_link_type) noexcept
{
    if (data_link_type != DLT_EN10MB) {
        return EthernetContent::other;
    }
    std::size_t at = ethernet_type_at;
    std::optional<std::uint16_t> type = read_u16(frame, at);
    if (type && *type == ethertype_ipv6) {
        return EthernetContent::ipv6;
    }
    bool tagged = false;
    // Each tag moves the EtherType on by four bytes; the read fails at the
    // end of the captured bytes, which ends the loop.
    while (type && is_vlan_ethertype(*type)) {
        tagged = true;
        at += vlan_tag_length;
        type = read_u16(frame, at);
    }
    if (tagged && type && (*type == ethertype_ipv4 || *type == ethertype_ipv6)) {
        return EthernetContent::vlan_tagged_ip;
    }
    return EthernetContent::other;
}
