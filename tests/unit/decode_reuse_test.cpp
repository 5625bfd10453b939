// The packet path decodes every frame into one reused view: whatever frame
// the view held before, decoding the next one into it must give exactly the
// view that a fresh decode of that frame gives.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pcap/dlt.h>

#include <gtest/gtest.h>

#include "decode/decode.hpp"
#include "frames.hpp"

namespace {

using namespace sifta_test;

struct NamedFrame {
    std::string name;
    Frame frame;
};

Ipv4Packet first_fragment(Ipv4Packet packet)
{
    packet.ip.flags_and_offset = ip_more_fragments;
    packet.ip.identification = 77;
    return packet;
}

Ipv4Packet later_fragment(std::uint8_t protocol, std::string_view payload)
{
    Ipv4Packet packet = other_packet(protocol, payload);
    packet.ip.flags_and_offset = 3; // 24 bytes in
    packet.ip.identification = 77;
    return packet;
}

Ipv6Extension options_header()
{
    Ipv6Extension header;
    header.kind = ipv6_destination_options;
    header.data = {1, 4, 0, 0, 0, 0}; // PadN over the rest
    return header;
}

// Every kind of frame the decoder tells apart, with sequence numbers,
// ports, flags and ICMP kinds that differ from frame to frame, so that a
// field left over from the frame before shows.
std::vector<NamedFrame> frames()
{
    Ipv4Packet segment = tcp_packet("a whole segment", tcp_ack | tcp_psh);
    std::get<TcpHeader>(segment.transport).sequence = 123456789u;
    std::get<TcpHeader>(segment.transport).source_port = 4000;

    Ipv4Packet fragment_of_it = first_fragment(tcp_packet("first fragment", tcp_ack));
    std::get<TcpHeader>(fragment_of_it.transport).source_port = 4000;

    Ipv6Packet segment6 = tcp6_packet("segment over IPv6", tcp_syn);
    std::get<TcpHeader>(segment6.transport).sequence = 987654321u;
    segment6.ip.extensions = {options_header()};

    Ipv6Packet first6 = tcp6_packet("first IPv6 fragment", tcp_fin);
    first6.ip.extensions = {fragment_header(0, true, 3000000000u), options_header()};

    Ipv6Packet later6;
    later6.ip.extensions = {fragment_header(1448, false, 5)};
    later6.ip.protocol = ip_protocol_tcp;
    later6.payload = bytes_of("the rest");

    Ipv4Packet vlan_segment = tagged(tcp_packet("tagged"), {VlanTag{ethertype_vlan, 42}});
    std::get<TcpHeader>(vlan_segment.transport).sequence = 55u;

    return {
        {"TCP segment", build_frame(segment)},
        {"TCP first fragment", build_frame(fragment_of_it)},
        {"TCP later fragment", build_frame(later_fragment(ip_protocol_tcp, "later"))},
        {"UDP", udp("datagram")},
        {"UDP first fragment", build_frame(first_fragment(udp_packet("udp start")))},
        {"ICMP", icmp(3, 1, "unreachable")},
        {"ICMP later fragment", build_frame(later_fragment(ip_protocol_icmp, "ping rest"))},
        {"IPv6 TCP with extension headers", build_frame(segment6)},
        {"IPv6 TCP first fragment", build_frame(first6)},
        {"IPv6 later fragment", build_frame(later6)},
        {"IPv6 UDP", ipv6_udp(bytes_of("six"))},
        {"IPv6 ICMPv6", build_frame(icmp6_packet(128, 0, "echo"))},
        {"VLAN-tagged TCP segment", build_frame(vlan_segment)},
        {"cut frame", cut_short(tcp("cut off here"), 30)},
        {"ARP", arp_request({10, 0, 0, 1}, {10, 0, 0, 2})},
    };
}

struct Decoded {
    bool ok = false;
    SkipReason skipped = SkipReason::none;
    PacketView view;
};

Decoded decode_into(const Frame &frame, const LinkDecoder &link, PacketView &view,
                    std::uint64_t number)
{
    CapturedFrame captured;
    captured.bytes = frame.bytes;
    captured.wire_length = static_cast<std::uint32_t>(frame.wire_length);
    captured.number = number;
    captured.time.seconds = static_cast<std::int64_t>(number) * 10;
    captured.time.fraction = static_cast<std::uint32_t>(number);
    Decoded result;
    result.ok = decode_frame_into(captured, link, view, result.skipped);
    result.view = view;
    return result;
}

TEST(DecodeReuse, AFrameDecodedIntoAReusedViewEqualsTheFrameDecodedFresh)
{
    const std::vector<NamedFrame> table = frames();
    const std::pair<const char *, const LinkDecoder *> links[] = {
        {"default table", link_decoder_for(DLT_EN10MB)},
        {"all traffic", all_traffic_link_decoder_for(DLT_EN10MB)},
    };
    for (const auto &[link_name, link] : links) {
        ASSERT_NE(link, nullptr);
        for (const NamedFrame &before : table) {
            for (const NamedFrame &after : table) {
                SCOPED_TRACE(std::string(link_name) + ": " + before.name + ", then " + after.name);
                PacketView reused;
                decode_into(before.frame, *link, reused, 1);
                const Decoded again = decode_into(after.frame, *link, reused, 2);
                PacketView fresh_view;
                const Decoded fresh = decode_into(after.frame, *link, fresh_view, 2);
                EXPECT_EQ(again.ok, fresh.ok);
                EXPECT_EQ(again.skipped, fresh.skipped);
                if (fresh.ok && again.ok) {
                    EXPECT_TRUE(again.view == fresh.view);
                    EXPECT_EQ(again.view.has_tcp_sequence, fresh.view.has_tcp_sequence);
                    EXPECT_EQ(again.view.tcp_sequence, fresh.view.tcp_sequence);
                    EXPECT_EQ(again.view.has_ports, fresh.view.has_ports);
                    EXPECT_EQ(again.view.vlan_tag_count, fresh.view.vlan_tag_count);
                }
            }
        }
    }
}

// The table's frames are what they say: the segments carry a sequence
// number, fragments do not, so the pairs above test what they mean to.
TEST(DecodeReuse, OnlyWholeSegmentsCarryASequenceNumber)
{
    const LinkDecoder *link = all_traffic_link_decoder_for(DLT_EN10MB);
    ASSERT_NE(link, nullptr);
    for (const NamedFrame &entry : frames()) {
        SCOPED_TRACE(entry.name);
        CapturedFrame captured;
        captured.bytes = entry.frame.bytes;
        std::optional<PacketView> view = decode_frame(captured, *link);
        const bool is_segment = entry.name.find("segment") != std::string::npos ||
                                entry.name.find("extension headers") != std::string::npos;
        const bool decodes = entry.name != "cut frame" && entry.name != "ARP";
        ASSERT_EQ(view.has_value(), decodes);
        if (view) {
            EXPECT_EQ(view->has_tcp_sequence, is_segment);
        }
    }
}

} // namespace
