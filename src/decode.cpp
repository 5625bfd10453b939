#include "decode.hpp"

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

std::optional<TransportHeader> transport_header(std::uint8_t protocol, bool fragmented,
                                                std::uint32_t fragment_offset,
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

IpAddress ipv4_address(std::span<const std::uint8_t> ip, std::size_t at) noexcept
{
    IpAddress address;
    address.version = IpVersion::v4;
    for (std::size_t index = 0; index < 4; ++index) {
        address.bytes[index] = ip[at + index];
    }
    return address;
}

// The fields of the header line that the transport header (or, in a first
// fragment, the payload's first bytes) holds. The caller has made sure that
// the bytes are there.
void read_transport_fields(PacketView &view, std::span<const std::uint8_t> transport) noexcept
{
    if (view.fragment_offset != 0) {
        return;
    }
    if (view.protocol == protocol_icmp) {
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

std::optional<PacketView> decode_ipv4(std::span<const std::uint8_t> ip,
                                      SkipReason &skipped) noexcept
{
    if (ip.empty()) {
        skipped = SkipReason::cut_short;
        return std::nullopt;
    }
    const std::uint8_t version_and_length = ip[0];
    if (version_and_length >> 4 != 4) {
        skipped = version_and_length >> 4 == 6 ? SkipReason::ipv6 : SkipReason::not_ip;
        return std::nullopt;
    }
    const std::size_t ip_header_length = static_cast<std::size_t>(version_and_length & 0x0f) * 4;
    if (ip_header_length < ipv4_minimum_header) {
        skipped = SkipReason::not_ip;
        return std::nullopt;
    }
    if (ip.size() < ipv4_minimum_header || ip_header_length > ip.size()) {
        skipped = SkipReason::cut_short;
        return std::nullopt;
    }
    const std::uint8_t protocol = ip[ipv4_protocol_at];
    if (protocol != protocol_tcp && protocol != protocol_udp && protocol != protocol_icmp) {
        skipped = SkipReason::other_protocol;
        return std::nullopt;
    }
    const unsigned fragment_field = *read_u16(ip, ipv4_fragment_at);
    const bool fragmented = (fragment_field & ipv4_more_fragments_and_offset) != 0;
    const std::uint32_t fragment_offset = fragmented ? (fragment_field & ipv4_offset_mask) * 8 : 0;

    std::span<const std::uint8_t> transport = ip.subspan(ip_header_length);
    std::optional<TransportHeader> header =
        transport_header(protocol, fragmented, fragment_offset, transport);
    if (!header || header->needed > transport.size() || header->skipped > transport.size()) {
        skipped = SkipReason::cut_short;
        return std::nullopt;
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

    PacketView view;
    view.source = ipv4_address(ip, ipv4_source_at);
    view.destination = ipv4_address(ip, ipv4_destination_at);
    view.protocol = protocol;
    view.fragmented = fragmented;
    view.fragment_identification = *read_u16(ip, ipv4_identification_at);
    view.fragment_offset = fragment_offset;
    view.ip_header_length = static_cast<std::uint32_t>(ip_header_length);
    view.transport_header_length = static_cast<std::uint32_t>(header->skipped);
    view.payload = payload.data();
    view.payload_length = payload_length;
    read_transport_fields(view, transport);
    return view;
}

} // namespace

const LinkDecoder *link_decoder_for(int data_link_type) noexcept
{
    return find_link_decoder(data_link_type);
}

std::optional<std::int32_t> link_header_length_for(int data_link_type) noexcept
{
    const LinkDecoder *link = find_link_decoder(data_link_type);
    if (link == nullptr) {
        return std::nullopt;
    }
    return link->header_length;
}

std::optional<PacketView> decode_frame(const CapturedFrame &frame, const LinkDecoder &link,
                                       SkipReason *skipped) noexcept
{
    SkipReason reason = SkipReason::none;
    std::optional<NetworkStart> network = link.find_network(link, frame.bytes);
    std::optional<PacketView> view;
    if (!network || network->offset > frame.bytes.size()) {
        reason = SkipReason::cut_short;
    } else {
        view = decode_ipv4(frame.bytes.subspan(network->offset), reason);
    }
    if (skipped != nullptr) {
        *skipped = reason;
    }
    if (view) {
        view->frame_number = frame.number;
        view->time = frame.time;
        view->data_link_type = link.data_link_type;
    }
    return view;
}
