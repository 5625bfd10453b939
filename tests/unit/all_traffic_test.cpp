// The decoder with all traffic on: the link layers that name their
// payload's type, VLAN tag stacks, IPv6 and its extension chain, and the
// header line of such packets. The default table's behaviour is pinned by
// packet_test.cpp.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pcap/dlt.h>

#include <gtest/gtest.h>

#include "decode/decode.hpp"
#include "frames.hpp"
#include "output/report.hpp"

namespace {

using namespace sifta_test;

// Looks up the decoder in the all-traffic table by the link layer's DLT number and runs it over
// the bytes. The view's payload points into the caller's bytes, so a test that reads through it
// keeps the frame in a variable.
std::optional<PacketView> decode_all(std::span<const std::uint8_t> bytes, LinkLayer link,
                                     SkipReason *reason = nullptr)
{
    const LinkDecoder *decoder = all_traffic_link_decoder_for(data_link_type(link));
    // An EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(decoder, nullptr);
    CapturedFrame frame;
    frame.bytes = bytes;
    return decode_frame(frame, *decoder, reason);
}

std::optional<PacketView> decode_all(const Frame &frame, LinkLayer link = LinkLayer::ethernet,
                                     SkipReason *reason = nullptr)
{
    // Hands over the captured bytes alone, without the frame's wire length.
    return decode_all(frame.bytes, link, reason);
}

std::string header_line(const PacketView &view)
{
    char line[header_line_capacity];
    // The returned length bounds the string, so the buffer needs no terminator.
    return std::string(line, format_header_line(view, line));
}

// Builds an extension header with zeroed data. The two bytes for next header and length come on
// top, so the default of 6 makes the smallest header, 8 bytes. The option kinds need at least two
// data bytes for the PadN written below.
Ipv6Extension extension(std::uint8_t kind, std::size_t data_bytes = 6)
{
    Ipv6Extension header;
    header.kind = kind;
    header.data = Bytes(data_bytes, 0);
    // Options of destination and hop-by-hop headers: PadN over the data.
    if (kind == ipv6_hop_by_hop || kind == ipv6_destination_options) {
        header.data[0] = 1;
        // PadN's length leaves out its own type and length bytes: 6 data bytes become 1, 4 and
        // four zeros.
        header.data[1] = static_cast<std::uint8_t>(data_bytes - 2);
    }
    return header;
}

Ipv6Packet with_chain(Ipv6Packet packet, std::vector<Ipv6Extension> chain)
{
    // Replaces a chain the packet already has. The packet came by value, so the caller's own stays
    // as it was.
    packet.ip.extensions = std::move(chain);
    return packet;
}

// The link layers that -a adds, and the ones whose version nibble now also
// lets IPv6 through: each carries the same TCP packet in IPv4 and in IPv6.
TEST(AllTrafficLinks, EveryLinkCarriesBothVersions)
{
    for (LinkLayer link :
         {LinkLayer::null_loopback, LinkLayer::ethernet, LinkLayer::token_ring, LinkLayer::slip,
          LinkLayer::ppp, LinkLayer::fddi, LinkLayer::raw_ip, LinkLayer::loop,
          LinkLayer::linux_cooked, LinkLayer::linux_cooked_v2, LinkLayer::ipv4, LinkLayer::ipv6}) {
        SCOPED_TRACE(data_link_type(link));
        // The two links that are tied to one IP version skip the other version's half.
        if (link != LinkLayer::ipv6) {
            std::optional<PacketView> view =
                decode_all(build_frame(tcp_packet("four"), link), link);
            ASSERT_TRUE(view);
            EXPECT_EQ(header_line(*view), "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP]\n");
            EXPECT_EQ(view->payload_length, 4);
            EXPECT_EQ(view->data_link_type, data_link_type(link));
        }
        if (link != LinkLayer::ipv4) {
            std::optional<PacketView> view =
                decode_all(build_frame(tcp6_packet("six"), link), link);
            ASSERT_TRUE(view);
            EXPECT_EQ(header_line(*view), "\nT [2001:db8::1]:999 -> [2001:db8::2]:80 [AP]\n");
            EXPECT_EQ(view->payload_length, 3);
        }
    }
}

// The type field decides where there is one; the address family and the
// PPP protocol say whether the frame is IP at all.
TEST(AllTrafficLinks, TypeFieldsDecide)
{
    // A row that expects SkipReason::none has to decode; the others have to be dropped for exactly
    // the reason given.
    struct Row {
        const char *name;
        LinkLayer link;
        Bytes bytes;
        SkipReason reason;
    };
    const Bytes v4 = build_datagram(tcp_packet("x"));
    const Bytes v6 = build_datagram(tcp6_packet("x"));
    // Puts hand-written link header bytes before a datagram, for headers that the row wants to
    // spell out itself.
    const auto with_link = [](Bytes link, const Bytes &datagram) {
        return concat(std::move(link), datagram);
    };
    // The next three packets have a sound IP header behind an EtherType that contradicts it, so a
    // decoder that trusted the version nibble alone would let them through.
    Ipv4Packet arp_typed = tcp_packet("x");
    arp_typed.ethernet.ethertype = ethertype_arp;
    Ipv6Packet v6_typed_as_v4 = tcp6_packet("x");
    v6_typed_as_v4.ethernet.ethertype = ethertype_ipv4;
    Ipv4Packet v4_typed_as_v6 = tcp_packet("x");
    v4_typed_as_v6.ethernet.ethertype = ethertype_ipv6;
    // The NULL header holds the address family in the capturing machine's byte order, hence 24, 0,
    // 0, 0 beside 0, 0, 0, 2, and the number for IPv6 differs between systems. The raw row starts
    // with 0x50, version nibble 5. The cooked headers are 16 and 20 bytes long, so 15 and 19 are
    // one byte short.
    const std::vector<Row> rows = {
        {"NULL AF_INET6 of NetBSD", LinkLayer::null_loopback, with_link({24, 0, 0, 0}, v6),
         SkipReason::none},
        {"NULL AF_INET6 of FreeBSD", LinkLayer::null_loopback, with_link({28, 0, 0, 0}, v6),
         SkipReason::none},
        {"NULL AF_INET6 of macOS", LinkLayer::null_loopback, with_link({30, 0, 0, 0}, v6),
         SkipReason::none},
        {"NULL AF_INET big-endian", LinkLayer::null_loopback, with_link({0, 0, 0, 2}, v4),
         SkipReason::none},
        {"NULL another family", LinkLayer::null_loopback, with_link({7, 0, 0, 0}, v4),
         SkipReason::not_ip},
        {"LOOP AF_INET6 of macOS", LinkLayer::loop, with_link({0, 0, 0, 30}, v6), SkipReason::none},
        {"PPP IPv6 protocol", LinkLayer::ppp, with_link({0xff, 3, 0, 0x57}, v6), SkipReason::none},
        {"PPP LCP", LinkLayer::ppp, with_link({0xff, 3, 0xc0, 0x21}, v4), SkipReason::not_ip},
        {"raw version 5", LinkLayer::raw_ip, with_link({}, Bytes{0x50, 0, 0, 0}),
         SkipReason::not_ip},
        {"raw empty", LinkLayer::raw_ip, {}, SkipReason::cut_short},
        {"Ethernet ARP", LinkLayer::ethernet, build_frame(arp_typed).bytes, SkipReason::not_ip},
        {"EtherType IPv4 on an IPv6 header", LinkLayer::ethernet, build_frame(v6_typed_as_v4).bytes,
         SkipReason::not_ip},
        {"EtherType IPv6 on an IPv4 header", LinkLayer::ethernet, build_frame(v4_typed_as_v6).bytes,
         SkipReason::not_ip},
        {"cooked ARP", LinkLayer::linux_cooked,
         build_frame(arp_typed, LinkLayer::linux_cooked).bytes, SkipReason::not_ip},
        {"cooked v2 ARP", LinkLayer::linux_cooked_v2,
         build_frame(arp_typed, LinkLayer::linux_cooked_v2).bytes, SkipReason::not_ip},
        {"cooked header cut", LinkLayer::linux_cooked, Bytes(15, 0), SkipReason::cut_short},
        {"cooked v2 header cut", LinkLayer::linux_cooked_v2, Bytes(19, 0), SkipReason::cut_short},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SkipReason reason = SkipReason::none;
        std::optional<PacketView> view = decode_all(row.bytes, row.link, &reason);
        EXPECT_EQ(view.has_value(), row.reason == SkipReason::none);
        // Checked for decoded rows as well: success has to leave the reason at none.
        EXPECT_EQ(reason, row.reason);
    }
}

TEST(AllTrafficLinks, DefaultTableIsUnchanged)
{
    // These link types are known to the all-traffic table alone; the default lookup answers with a
    // null pointer.
    EXPECT_EQ(link_decoder_for(DLT_LINUX_SLL), nullptr);
    EXPECT_EQ(link_decoder_for(DLT_LINUX_SLL2), nullptr);
    EXPECT_EQ(link_decoder_for(DLT_IPV6), nullptr);
    // IPv6 and tagged frames stay what they were without -a.
    CapturedFrame frame;
    const Frame v6 = build_frame(tcp6_packet("x"));
    frame.bytes = v6.bytes;
    SkipReason reason = SkipReason::none;
    EXPECT_FALSE(decode_frame(frame, *link_decoder_for(DLT_EN10MB), &reason));
    // The default table tells IPv6 apart from other traffic, while the tagged IPv4 frame below
    // counts as not IP. As the two reasons differ, the second check cannot pass on the value left
    // by the first.
    EXPECT_EQ(reason, SkipReason::ipv6);
    const Frame tagged_v4 = build_frame(tagged(tcp_packet("x"), {{ethertype_vlan, 100}}));
    frame.bytes = tagged_v4.bytes;
    EXPECT_FALSE(decode_frame(frame, *link_decoder_for(DLT_EN10MB), &reason));
    EXPECT_EQ(reason, SkipReason::not_ip);
}

// Tags of both kinds, outer first, behind Ethernet and both cooked headers;
// the priority and drop-eligible bits are not part of the identifier.
TEST(VlanTags, StackedTagsAreReadOuterFirst)
{
    // 0xe000 sets the three priority bits above the 12-bit identifier, so the second tag still has
    // to read as 20.
    const std::vector<VlanTag> two = {{ethertype_service_vlan, 200}, {ethertype_vlan, 0xe000 | 20}};
    // Tags of alternating kinds with the identifiers 500 to 4000 in steps of 500, which all fit
    // the 12 bits. Eight is the largest number a view can hold.
    std::vector<VlanTag> eight;
    for (std::uint16_t id = 1; id <= 8; ++id) {
        eight.push_back({id % 2 ? ethertype_service_vlan : ethertype_vlan,
                         static_cast<std::uint16_t>(id * 500)});
    }
    for (LinkLayer link :
         {LinkLayer::ethernet, LinkLayer::linux_cooked, LinkLayer::linux_cooked_v2}) {
        SCOPED_TRACE(data_link_type(link));
        // 0x1064 is the drop-eligible bit 0x1000 plus 0x064, which is 100.
        std::optional<PacketView> one = decode_all(
            build_frame(tagged(udp_packet("q"), {{ethertype_vlan, 0x1064}}), link), link);
        ASSERT_TRUE(one);
        EXPECT_EQ(header_line(*one), "\nU 10.0.0.1:514 -> 10.0.0.2:53 vlan 100\n");
        std::optional<PacketView> both =
            decode_all(build_frame(tagged(icmp6_packet(128, 0, "p"), two), link), link);
        ASSERT_TRUE(both);
        EXPECT_EQ(header_line(*both), "\nI [2001:db8::1] -> [2001:db8::2] 128:0 vlan 200.20\n");
        // One byte of data and the four bytes that follow type, code and checksum in the ICMP
        // header, which count as payload.
        EXPECT_EQ(both->payload_length, 5);
        std::optional<PacketView> most =
            decode_all(build_frame(tagged(tcp_packet("t"), eight), link), link);
        ASSERT_TRUE(most);
        EXPECT_EQ(most->vlan_tag_count, 8);
        EXPECT_EQ(
            header_line(*most),
            "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP] vlan 500.1000.1500.2000.2500.3000.3500.4000\n");
        // One tag more than the view has room for drops the packet; the list is not shortened to
        // fit.
        std::vector<VlanTag> nine = eight;
        nine.push_back({ethertype_vlan, 9});
        SkipReason reason = SkipReason::none;
        EXPECT_FALSE(decode_all(build_frame(tagged(tcp_packet("t"), nine), link), link, &reason));
        EXPECT_EQ(reason, SkipReason::long_chain);
    }
}

// Every extension header is followed to the upper layer; the chain's
// length counts into the IP header, the payload length field into the
// payload.
TEST(Ipv6Chain, EveryExtensionHeaderIsFollowed)
{
    // The expected length is the fixed 40-byte IPv6 header plus the whole chain.
    struct Row {
        const char *name;
        std::vector<Ipv6Extension> chain;
        std::uint32_t ip_header_length;
    };
    Ipv6Extension routing = extension(ipv6_routing, 22); // 24 bytes
    // Also 24 bytes, but with another length field: the routing header counts 8-byte units less
    // one, which gives 2, and this one 4-byte units less two, which gives 4. Read by the routing
    // rule, 4 would mean 40 bytes and the walk would miss the upper layer.
    Ipv6Extension authentication = extension(ipv6_authentication, 22);
    // The longest chain that is still followed; the next test has seventeen and expects a drop.
    std::vector<Ipv6Extension> sixteen;
    for (int at = 0; at < 16; ++at) {
        sixteen.push_back(extension(ipv6_destination_options));
    }
    // The atomic fragment has offset 0 and no fragments after it, so it is a whole packet and must
    // not be marked as fragmented. The row with all kinds adds up to 40 + 8 + 24 + 8 + 24 + 8 =
    // 112.
    const std::vector<Row> rows = {
        {"hop-by-hop", {extension(ipv6_hop_by_hop)}, 48},
        {"routing", {routing}, 64},
        {"destination options", {extension(ipv6_destination_options, 14)}, 56},
        {"authentication, 4-byte units", {authentication}, 64},
        {"atomic fragment", {fragment_header(0, false, 7)}, 48},
        {"all of them",
         {extension(ipv6_hop_by_hop), routing, fragment_header(0, false, 7), authentication,
          extension(ipv6_destination_options)},
         112},
        {"sixteen headers", sixteen, 40 + 16 * 8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each chain is tried before all three upper layers. The payloads are four bytes long to
        // suit the comparison of the last four bytes below.
        for (const Ipv6Packet &packet :
             {tcp6_packet("tcp!"), udp6_packet("udp!"), icmp6_packet(1, 4, "icmp")}) {
            // Kept in a variable because the comparison below reads the payload through the view.
            const Frame frame = build_frame(with_chain(packet, row.chain));
            std::optional<PacketView> view = decode_all(frame);
            ASSERT_TRUE(view);
            EXPECT_EQ(view->ip_header_length, row.ip_header_length);
            EXPECT_FALSE(view->fragmented);
            // For ICMP the second half of its 8-byte header counts as payload, so "icmp" gives 8
            // and not 4.
            EXPECT_EQ(view->payload_length,
                      packet.payload.size() +
                          (std::holds_alternative<IcmpHeader>(packet.transport) ? 4 : 0));
            // Compares from the end, which leaves out the ICMP header bytes in front and shows
            // that the payload stops where it should.
            EXPECT_EQ(std::memcmp(view->payload + view->payload_length - 4,
                                  packet.payload.data() + packet.payload.size() - 4, 4),
                      0);
        }
    }
    std::optional<PacketView> icmp = decode_all(build_frame(icmp6_packet(1, 4, "x")));
    ASSERT_TRUE(icmp);
    EXPECT_EQ(icmp->protocol, ip_protocol_icmpv6);
    EXPECT_EQ(header_line(*icmp), "\nI [2001:db8::1] -> [2001:db8::2] 1:4\n");
}

TEST(Ipv6Chain, EndsThatAreNotSearched)
{
    // Sound frames apart from the last row's version, whose chains end in something that has no
    // ports or payload to show, or run too long.
    struct Row {
        const char *name;
        Ipv6Packet packet;
        SkipReason reason;
    };
    // Behind this header the content is encrypted, so the bytes are mere filler.
    Ipv6Packet esp;
    esp.ip.protocol = ipv6_esp;
    esp.payload = Bytes(24, 0x55);
    Ipv6Packet none;
    none.ip.protocol = ipv6_no_next_header;
    // The protocol set on the packet is what the last extension header names: the decoder first
    // has to get past a valid options header and then meets 253, which it does not know.
    Ipv6Packet unknown = with_chain(Ipv6Packet{}, {extension(ipv6_destination_options)});
    unknown.ip.protocol = 253;
    unknown.payload = Bytes(8, 0);
    // One header more than the sixteen that the previous test sees accepted.
    std::vector<Ipv6Extension> seventeen(17, extension(ipv6_destination_options));
    // Only the version nibble is wrong; the EtherType still says IPv6, and the packet is dropped
    // because the two disagree.
    Ipv6Packet version = udp6_packet("x");
    version.ip.version = 5;
    const std::vector<Row> rows = {
        {"ESP", esp, SkipReason::other_protocol},
        {"no next header", none, SkipReason::other_protocol},
        {"unknown header behind an option header", unknown, SkipReason::other_protocol},
        {"seventeen headers", with_chain(tcp6_packet("x"), seventeen), SkipReason::long_chain},
        {"version 5 behind EtherType IPv6", version, SkipReason::not_ip},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SkipReason reason = SkipReason::none;
        EXPECT_FALSE(decode_all(build_frame(row.packet), LinkLayer::ethernet, &reason));
        EXPECT_EQ(reason, row.reason);
    }
}

// A first fragment is searched from the byte after its fragment header and
// shows the upper-layer header that the chain leads to past it; a later
// fragment shows addresses only and is searched from its first byte.
TEST(Ipv6Chain, Fragments)
{
    // The options header stands behind the fragment header and so belongs to the fragmented part.
    // The identification is above 2147483647, so printing it as a signed number would show.
    Ipv6Packet first = with_chain(tcp6_packet("start"), {fragment_header(0, true, 3000000000u),
                                                         extension(ipv6_destination_options)});
    const Frame first_frame = build_frame(first);
    std::optional<PacketView> view = decode_all(first_frame);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->fragmented);
    // The fixed header and the fragment header, 40 + 8; the options header behind them is not
    // counted.
    EXPECT_EQ(view->ip_header_length, 48u);
    // The payload starts before the TCP header, so no transport header is taken off it.
    EXPECT_EQ(view->transport_header_length, 0u);
    // The options header, the TCP header and "start": 33 bytes, the number at the end of the
    // header line.
    EXPECT_EQ(view->payload_length, 8 + 20 + 5);
    EXPECT_EQ(view->payload[0], ip_protocol_tcp); // the options header's next header
    EXPECT_EQ(header_line(*view),
              "\nT [2001:db8::1]:999 -> [2001:db8::2]:80 [AP] 3000000000@0:33\n");

    // Offsets are stored in units of 8 bytes, and 1448 is 181 of them. The identification is the
    // largest that 32 bits can hold.
    Ipv6Packet later = with_chain(Ipv6Packet{}, {fragment_header(1448, false, 4294967295u)});
    later.ip.protocol = ip_protocol_udp;
    later.payload = bytes_of("the rest");
    const Frame later_frame = build_frame(later);
    view = decode_all(later_frame);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->payload_length, 8);
    EXPECT_EQ(view->payload[0], 't');
    // The fragment header names UDP, but the bytes here are from the middle of the datagram;
    // reading ports from them would give "the " as numbers.
    EXPECT_FALSE(view->has_ports);
    EXPECT_EQ(header_line(*view), "\nU [2001:db8::1] -> [2001:db8::2] +4294967295@1448:8\n");

    // Behind the offset of a later fragment nothing says what the upper
    // layer is when the fragment header names another extension header.
    later.ip.protocol = ipv6_destination_options;
    SkipReason reason = SkipReason::none;
    EXPECT_FALSE(decode_all(build_frame(later), LinkLayer::ethernet, &reason));
    EXPECT_EQ(reason, SkipReason::other_protocol);

    // A first fragment needs the bytes its header line shows: TCP's flags.
    Ipv6Packet short_first = with_chain(Ipv6Packet{}, {fragment_header(0, true, 1)});
    short_first.ip.protocol = ip_protocol_tcp;
    // The flags are in byte 13 counted from 0, so 14 bytes of TCP header are just enough, and the
    // cut below to 13 is one too few.
    short_first.payload = Bytes(14, 0);
    Frame frame = build_frame(short_first);
    EXPECT_TRUE(decode_all(frame));
    EXPECT_FALSE(
        decode_all(cut_short(frame, frame.bytes.size() - 1), LinkLayer::ethernet, &reason));
    EXPECT_EQ(reason, SkipReason::cut_short);
}

TEST(Ipv6Chain, PayloadLengthFieldDecides)
{
    // Ten bytes trail the datagram, as link padding does. The length field covers 8 + 3 = 11
    // bytes, so the payload ends after "abc".
    Ipv6Packet padded = udp6_packet("abc");
    padded.trailer = Bytes(10, 0);
    std::optional<PacketView> view = decode_all(build_frame(padded));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->payload_length, 3);

    Ipv6Packet beyond = tcp6_packet("abcdef");
    // Ethernet, IPv6 and TCP headers and two of the six payload bytes. The length field promises
    // more than was captured, and the captured bytes decide.
    Frame cut = cut_short(build_frame(beyond), 14 + 40 + 20 + 2);
    view = decode_all(cut);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->payload_length, 2);

    Ipv6Packet below = tcp6_packet("");
    // Less than the 20 bytes of the TCP header alone, so 10 - 20 leaves a payload length of -10.
    // The packet is still decoded, and users of the view have to expect negative lengths.
    below.ip.payload_length = 10;
    view = decode_all(build_frame(below));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->payload_length, -10);

    // A jumbo payload (RFC 2675): length 0 and a hop-by-hop header with the
    // jumbo option; the captured bytes are the payload, padding included.
    Ipv6Extension jumbo_option;
    jumbo_option.kind = ipv6_hop_by_hop;
    // The option's type and length, then the 32-bit jumbo length 0x00010000, 65536. With the two
    // leading bytes of the header this makes 8.
    jumbo_option.data = {0xc2, 4, 0, 1, 0, 0};
    Ipv6Packet jumbo = with_chain(udp6_packet("jumbo"), {jumbo_option});
    jumbo.ip.payload_length = 0;
    jumbo.trailer = bytes_of("++");
    view = decode_all(build_frame(jumbo));
    ASSERT_TRUE(view);
    // "jumbo" and the two trailing bytes. The 65536 from the option is far more than was captured
    // and does not show up in the result.
    EXPECT_EQ(view->payload_length, 7);
}

// Every prefix of every frame, each in an allocation of exactly its size:
// dropped as cut short while a header is not whole, and never read past.
TEST(Ipv6Chain, EveryPrefixIsCutShortOrStaysWithinItsBytes)
{
    // The frames cover a chain of four extension headers, a first fragment with a header behind
    // it, and tagged packets behind both cooked headers, so that cuts fall inside each of these
    // kinds of header.
    const std::vector<std::pair<Frame, LinkLayer>> frames = {
        {build_frame(
             with_chain(tcp6_packet("GET / HTTP/1.1\r\n\r\n"),
                        {extension(ipv6_hop_by_hop), extension(ipv6_routing, 22),
                         extension(ipv6_authentication, 14), extension(ipv6_destination_options)})),
         LinkLayer::ethernet},
        {build_frame(with_chain(udp6_packet("first"), {fragment_header(0, true, 9),
                                                       extension(ipv6_destination_options)})),
         LinkLayer::ethernet},
        {build_frame(tagged(icmp6_packet(128, 0, "ping"),
                            {{ethertype_service_vlan, 1}, {ethertype_vlan, 2}}),
                     LinkLayer::linux_cooked),
         LinkLayer::linux_cooked},
        {build_frame(tagged(udp6_packet("dns"), {{ethertype_vlan, 3}}), LinkLayer::linux_cooked_v2),
         LinkLayer::linux_cooked_v2},
    };
    for (const auto &[frame, link] : frames) {
        bool decoded_before = false;
        for (std::size_t size = 0; size <= frame.bytes.size(); ++size) {
            // A copy of exactly this size lets an address sanitizer notice a read one byte past
            // the prefix, which a span into the whole frame would hide. The empty prefix gets one
            // byte of storage but is still passed with size 0.
            auto bytes = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
            std::copy_n(frame.bytes.begin(), size, bytes.get());
            const std::uint8_t *begin = bytes.get();
            SkipReason reason = SkipReason::none;
            std::optional<PacketView> view = decode_all({begin, size}, link, &reason);
            SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes");
            if (!view) {
                // Once the headers are whole, a longer prefix stays decoded.
                EXPECT_FALSE(decoded_before);
                // The frames themselves are sound, so no cut may be taken for another protocol or
                // for a packet that is not IP.
                EXPECT_EQ(reason, SkipReason::cut_short);
                continue;
            }
            decoded_before = true;
            ASSERT_GE(view->payload, begin);
            // The length can be negative when the length field is too small, so it is raised to 0
            // before the end is computed.
            ASSERT_LE(view->payload + std::max(view->payload_length, 0), begin + size);
            // The text is dropped; the call checks that formatting gets by with what a barely
            // complete packet offers.
            header_line(*view);
        }
        // Without this the loop would also pass if nothing were ever decoded; the last prefix is
        // the whole frame.
        EXPECT_TRUE(decoded_before);
    }
}

// The longest header line there can be fits the capacity.
TEST(HeaderLine, LongestLineFits)
{
    // Filled in by hand, because some of these values cannot come from a packet.
    PacketView view;
    view.protocol = protocol_tcp;
    view.source.version = IpVersion::v6;
    // No group is zero, so nothing can be shortened, and the address takes its full eight groups
    // of four digits.
    view.source.bytes = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    view.destination = view.source;
    view.has_ports = true;
    view.source_port = 65535;
    view.destination_port = 65535;
    view.has_tcp_flags = true;
    // All eight bits are set, but the line has letters for six of them, so [ASRFUP] is the longest
    // form.
    view.tcp_flags = 0xff;
    view.vlan_tag_count = PacketView::max_vlan_tags;
    // Above the 4095 that a 12-bit identifier allows, so that each number takes the five digits
    // its 16-bit type can need.
    view.vlan_ids.fill(65535);
    view.fragmented = true;
    view.fragment_identification = 4294967295u;
    view.fragment_offset = 4294967295u;
    // The smallest int, with its sign the longest to print. It is written as a difference because
    // 2147483648 does not fit an int.
    view.payload_length = -2147483647 - 1;
    const std::string line = header_line(view);
    EXPECT_LE(line.size(), header_line_capacity);
    const std::string all_ones = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535";
    // The full text is compared as well, since a line that had been cut to the capacity would pass
    // the size check.
    EXPECT_EQ(line, "\nT " + all_ones + " -> " + all_ones +
                        " [ASRFUP] vlan 65535.65535.65535.65535.65535.65535.65535.65535"
                        " +4294967295@4294967295:-2147483648\n");
}

} // namespace
