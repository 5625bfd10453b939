// Decoding a captured frame: the link-layer decoders, and the typed packet
// that the rest of the program works with. This is the only code that reads
// frame bytes; everything after it reads the PacketView.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// When a frame was captured: seconds since 1970 and the fraction of a second
// in the capture's own precision (6 digits for microseconds, 9 for
// nanoseconds).
struct CaptureTime {
    std::int64_t seconds = 0;
    std::uint32_t fraction = 0;
    std::uint8_t fraction_digits = 6;

    friend bool operator==(const CaptureTime &, const CaptureTime &) = default;
};

// A frame as the capture library hands it over: the captured bytes, the
// length it had on the wire, when it was captured, and its number in the
// input (the first frame is 1).
struct CapturedFrame {
    std::span<const std::uint8_t> bytes;
    std::uint32_t wire_length = 0;
    CaptureTime time;
    std::uint64_t number = 0;
};

enum class IpVersion : std::uint8_t { v4 = 4, v6 = 6 };

// An IP address as it stands in the header: 4 bytes for IPv4 (the rest of
// the array zero), 16 for IPv6.
struct IpAddress {
    IpVersion version = IpVersion::v4;
    std::array<std::uint8_t, 16> bytes = {};

    friend bool operator==(const IpAddress &, const IpAddress &) = default;
};

inline constexpr std::uint8_t protocol_icmp = 1;
inline constexpr std::uint8_t protocol_tcp = 6;
inline constexpr std::uint8_t protocol_udp = 17;
// ICMPv6 (RFC 4443), the ICMP of IPv6 packets.
inline constexpr std::uint8_t protocol_icmpv6 = 58;

// A decoded TCP, UDP or ICMP packet: what the header line shows and where
// the payload lies. The payload pointer points into the capture buffer of
// the current frame and is valid only during the callback; every other
// field is a copy.
struct PacketView {
    std::uint64_t frame_number = 0;
    CaptureTime time;
    int data_link_type = 0;

    IpAddress source;
    IpAddress destination;
    // The VLAN identifiers of the frame's 802.1Q and 802.1ad tags, outer
    // first; only decoded with all traffic on.
    static constexpr std::size_t max_vlan_tags = 8;
    std::array<std::uint16_t, max_vlan_tags> vlan_ids = {};
    std::uint8_t vlan_tag_count = 0;
    // 1 ICMP, 6 TCP, 17 UDP, 58 ICMPv6 (the upper-layer header of an IPv6
    // packet, or the next header of a later fragment).
    std::uint8_t protocol = 0;

    // The transport fields that were read: ports for TCP and UDP, the flags
    // byte for TCP, type and code for ICMP. A later fragment carries none.
    bool has_ports = false;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    bool has_tcp_flags = false;
    std::uint8_t tcp_flags = 0;
    // The sequence number of a TCP segment that is not a fragment.
    bool has_tcp_sequence = false;
    std::uint32_t tcp_sequence = 0;
    bool has_icmp_kind = false;
    std::uint8_t icmp_type = 0;
    std::uint8_t icmp_code = 0;

    // More Fragments is set or the offset is not 0. The offset is in bytes.
    // IPv4 identifications are 16 bits, IPv6 ones (a fragment header) 32.
    bool fragmented = false;
    std::uint32_t fragment_identification = 0;
    std::uint32_t fragment_offset = 0;

    // Bytes of IP header (for IPv6 the fixed header and the extension
    // headers up to the transport header, or up to the end of the fragment
    // header in a fragment) and of transport header before the payload; a
    // fragment skips no transport header.
    std::uint32_t ip_header_length = 0;
    std::uint32_t transport_header_length = 0;

    // The payload starts here. Its length follows the stated IP length, so
    // that link-layer padding is never payload; it is 0 or negative when
    // the stated length leaves none, and never more than the captured bytes.
    const std::uint8_t *payload = nullptr;
    std::int32_t payload_length = 0;

    // The payload's captured bytes: empty when the length is 0 or negative.
    std::span<const std::uint8_t> payload_bytes() const noexcept
    {
        return payload_length > 0 ? std::span<const std::uint8_t>(
                                        payload, static_cast<std::size_t>(payload_length))
                                  : std::span<const std::uint8_t>();
    }

    // Field by field, the payload by where it lies: two decodes of one
    // frame are equal.
    friend bool operator==(const PacketView &, const PacketView &) = default;
};

// How a link layer says what its frame carries.
enum class NetworkType : std::uint8_t {
    // The network header's version nibble decides, and only IPv4 is read
    // (the link layers of the default table).
    by_version,
    // The version nibble decides between IPv4 and IPv6 (all traffic).
    ip_by_version,
    // The link layer's type field says IPv4 or IPv6.
    ipv4,
    ipv6,
    // The type field names another protocol.
    not_ip,
    // More VLAN tags than a packet has room for.
    too_many_tags,
};

// Where the network-layer header of a frame begins, and the VLAN tags that
// stand in front of it.
struct NetworkStart {
    std::size_t offset = 0;
    NetworkType type = NetworkType::by_version;
    std::array<std::uint16_t, PacketView::max_vlan_tags> vlan_ids = {};
    std::uint8_t vlan_tag_count = 0;
};

// One link layer: its data-link type and how to find the network header in
// its frames. A new link layer is one entry of the table.
struct LinkDecoder {
    int data_link_type;
    // Bytes of link-layer header in front of the network header.
    std::int32_t header_length;
    // Finds the network header; nothing when the frame cannot hold one.
    std::optional<NetworkStart> (*find_network)(const LinkDecoder &link,
                                                std::span<const std::uint8_t> frame) noexcept;
};

// The decoder for a data-link type, or null for a type that is not
// supported.
const LinkDecoder *link_decoder_for(int data_link_type) noexcept;

// The decoder of a data-link type when all traffic is decoded (-a): more
// link types (Linux cooked captures, raw IPv4 and IPv6, DLT_LOOP), VLAN
// tags and IPv6; null for a type that is not supported.
const LinkDecoder *all_traffic_link_decoder_for(int data_link_type) noexcept;

// Bytes of link-layer header in front of the IPv4 header for a data-link
// type, or nothing for a type that is not supported.
std::optional<std::int32_t> link_header_length_for(int data_link_type) noexcept;

// Why a frame was not decoded into a packet.
enum class SkipReason : std::uint8_t {
    none,
    // The network header is not IP.
    not_ip,
    // IPv6, which the IPv4 decoder does not read.
    ipv6,
    // A header runs past the captured bytes.
    cut_short,
    // IP, but neither TCP, UDP nor ICMP; for IPv6 also an extension chain
    // that ends in ESP, in "no next header" or in a header not known.
    other_protocol,
    // More VLAN tags, or a longer IPv6 extension chain, than the decoder
    // follows.
    long_chain,
};

// Decodes the TCP, UDP or ICMP packet that the frame carries: IPv4, and
// with a decoder of the all-traffic table also IPv6 (ICMPv6 included).
// Returns nothing for a frame that is not handled: not IP, another
// protocol, or headers that run past the captured bytes; `skipped`, when
// given, then says which. A payload whose stated length runs past the
// captured bytes is cut to them.
std::optional<PacketView> decode_frame(const CapturedFrame &frame, const LinkDecoder &link,
                                       SkipReason *skipped = nullptr) noexcept;

// The same into `view`, for the packet path, which reuses one view for
// every frame: returns whether the frame was decoded; `view` is then
// wholly written, else it holds nothing of use and `skipped` says why.
bool decode_frame_into(const CapturedFrame &frame, const LinkDecoder &link, PacketView &view,
                       SkipReason &skipped) noexcept;

// What the EtherType of an Ethernet frame says it carries, for counting the
// frames that were not decoded: IPv6, IPv4 or IPv6 behind 802.1Q or
// 802.1ad tags, or anything else (every other link type too).
enum class EthernetContent : std::uint8_t { other, ipv6, vlan_tagged_ip };

// Reads only the EtherTypes of the frame; decides nothing about decoding.
EthernetContent ethernet_content(std::span<const std::uint8_t> frame, int data_link_type) noexcept;
