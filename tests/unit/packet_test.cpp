// The frame decoder: which frames are handled, where the payload lies and
// how long it is, and that no byte past the captured ones is ever read.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/decode.hpp"
#include "frames.hpp"
#include "output/report.hpp"

namespace {

using namespace sifta_test;

constexpr int ethernet = 1;

// A fixed-length link layer of `header_length` bytes, for frames that claim
// more link-layer header than they have.
LinkDecoder fixed_link(std::int32_t header_length)
{
    // Changes a copy of the Ethernet decoder, so every field but the header length keeps its
    // Ethernet value.
    LinkDecoder link = *link_decoder_for(ethernet);
    link.header_length = header_length;
    return link;
}

// The bytes are borrowed, not copied: the span goes into the frame, and the view's payload pointer
// points into the same storage, which must outlive any use of that pointer.
std::optional<PacketView> decode_bytes(std::span<const std::uint8_t> bytes,
                                       const LinkDecoder &link = *link_decoder_for(ethernet))
{
    CapturedFrame frame;
    frame.bytes = bytes;
    return decode_frame(frame, link);
}

std::optional<PacketView> decode(const Frame &frame, std::int32_t link_header_length = 14)
{
    return decode_bytes(frame.bytes, fixed_link(link_header_length));
}

// A frame whose IPv4 header is made to say something else.
Frame with_ip(Ipv4Packet packet, auto change)
{
    change(packet.ip);
    return build_frame(packet);
}

TEST(DecodeFrame, NotHandled)
{
    struct Row {
        const char *name;
        Frame frame;
        SkipReason reason;
        std::int32_t link = 14;
    };
    // The version byte holds the version in its high nibble and the header length in 4-byte words
    // in its low one. So 0x44 claims 16 bytes, under the 20-byte minimum, while 0x4f claims 60
    // where 20 of IPv4 and 20 of TCP header follow the link header. The header rows are each cut
    // one byte early: 19 of 20 bytes for IPv4 and TCP, 7 of 8 for UDP.
    const std::vector<Row> rows = {
        {"version 6 nibble",
         with_ip(tcp_packet("x"), [](Ipv4Header &ip) { ip.version_and_length = 0x65; }),
         SkipReason::ipv6},
        {"version 0 nibble",
         with_ip(tcp_packet("x"), [](Ipv4Header &ip) { ip.version_and_length = 0x05; }),
         SkipReason::not_ip},
        {"header length 4 words",
         with_ip(tcp_packet("x"), [](Ipv4Header &ip) { ip.version_and_length = 0x44; }),
         SkipReason::not_ip},
        {"header length 15 words, 20 bytes there",
         with_ip(tcp_packet(""), [](Ipv4Header &ip) { ip.version_and_length = 0x4f; }),
         SkipReason::cut_short},
        {"IGMP", with_ip(tcp_packet("x"), [](Ipv4Header &ip) { ip.protocol = ip_protocol_igmp; }),
         SkipReason::other_protocol},
        {"GRE", with_ip(tcp_packet("x"), [](Ipv4Header &ip) { ip.protocol = ip_protocol_gre; }),
         SkipReason::other_protocol},
        {"ARP", arp_request({10, 0, 0, 1}, {10, 0, 0, 2}), SkipReason::not_ip},
        {"IPv6", ipv6_udp(bytes_of("query")), SkipReason::ipv6},
        {"IPv4 header cut short", cut_short(build_frame(tcp_packet("x")), 14 + 19),
         SkipReason::cut_short},
        {"TCP header cut short", cut_short(build_frame(tcp_packet("x")), 14 + 20 + 19),
         SkipReason::cut_short},
        {"UDP header cut short", cut_short(build_frame(udp_packet("x")), 14 + 20 + 7),
         SkipReason::cut_short},
        {"link header longer than the frame", build_frame(tcp_packet("x")), SkipReason::cut_short,
         2000},
    };
    for (const Row &row : rows) {
        CapturedFrame frame;
        frame.bytes = row.frame.bytes;
        // Starts as none, so a decoder that turned the frame down without giving a reason would
        // fail the comparison below.
        SkipReason reason = SkipReason::none;
        EXPECT_FALSE(decode_frame(frame, fixed_link(row.link), &reason)) << row.name;
        EXPECT_EQ(reason, row.reason) << row.name;
    }
}

TEST(DecodeFrame, PayloadBoundsAndLengths)
{
    struct Row {
        const char *name;
        Frame frame;
        unsigned transport_header_length;
        std::int32_t payload_length;
        bool fragmented = false;
        unsigned fragment_offset = 0;
    };
    // Twelve option bytes make the TCP header 20 + 12 = 32 bytes, and eight make the IPv4 header
    // 28, so the payload is found only if both lengths are read from the headers.
    Ipv4Packet options = tcp_packet("abc");
    std::get<TcpHeader>(options.transport).options = Bytes(12, 1);
    options.ip.options = Bytes(8, 1);
    // The frame is 14 + 20 + 8 + 1 + 17 = 60 bytes long, but the IPv4 total length covers just 29
    // of them, which leaves 1 byte of payload after the headers.
    Ipv4Packet padded = udp_packet("x");
    padded.trailer = Bytes(17, 0);
    // A total length of 30 minus 20 bytes of IPv4 and 20 of TCP header gives -10. The decoder
    // passes that on rather than clamping it to 0, so code that uses the length has to expect
    // negative values.
    Ipv4Packet short_total = tcp_packet("");
    short_total.ip.total_length = 30;
    // With a data offset of 0 the transport header counts as 0 bytes long, so its 20 bytes come
    // out as payload in front of the 4 real ones: 24.
    Ipv4Packet no_data_offset = tcp_packet("abcd");
    std::get<TcpHeader>(no_data_offset.transport).data_offset = 0;
    // A first fragment reports a transport header of length 0, so the 8 UDP header bytes and the 6
    // of data together are the payload of 14.
    Ipv4Packet first_fragment = udp_packet("abcdef");
    first_fragment.ip.flags_and_offset = ip_more_fragments;
    Ipv4Packet later_fragment;
    later_fragment.ip.protocol = ip_protocol_udp;
    later_fragment.ip.flags_and_offset = 69; // 552 bytes
    later_fragment.payload = bytes_of("rest");
    Ipv4Packet dont_fragment = udp_packet("df");
    dont_fragment.ip.flags_and_offset = ip_dont_fragment;
    // Only the first 4 bytes of the ICMP header count as header, so the payload of 8 is the other
    // 4 header bytes followed by "ping".
    Ipv4Packet icmp;
    icmp.transport = IcmpHeader{};
    icmp.payload = bytes_of("ping");
    // These 4 bytes are the ports 0x0202 = 514 and 0x0035 = 53 and nothing more. A full UDP header
    // needs 8, yet the fragment is still handled.
    Ipv4Packet first_fragment_ports;
    first_fragment_ports.ip.protocol = ip_protocol_udp;
    first_fragment_ports.ip.flags_and_offset = ip_more_fragments;
    first_fragment_ports.payload = {0x02, 0x02, 0x00, 0x35};

    // In the row cut at 14 + 40 + 2 the total length promises 6 payload bytes but 2 were captured,
    // and the smaller number wins.
    const std::vector<Row> rows = {
        {"TCP", build_frame(tcp_packet("GET / HTTP/1.0\r\n\r\n")), 20, 18},
        {"IPv4 and TCP options", build_frame(options), 32, 3},
        {"Ethernet padding stays out", build_frame(padded), 8, 1},
        {"total length below the headers", build_frame(short_total), 20, -10},
        {"TCP data offset 0", build_frame(no_data_offset), 0, 24},
        {"total length past the captured bytes",
         cut_short(build_frame(tcp_packet("abcdef")), 14 + 40 + 2), 20, 2},
        {"first fragment keeps its transport header", build_frame(first_fragment), 0, 14, true, 0},
        {"first fragment with just the ports", build_frame(first_fragment_ports), 0, 4, true, 0},
        {"later fragment", build_frame(later_fragment), 0, 4, true, 552},
        {"Don't Fragment alone", build_frame(dont_fragment), 8, 2},
        {"ICMP", build_frame(icmp), 4, 8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<PacketView> view = decode(row.frame);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->transport_header_length, row.transport_header_length);
        // Comparing pointers, not contents, shows that the view refers to the frame's own bytes.
        // The frame stays in the table for as long as the view is used.
        EXPECT_EQ(view->payload, row.frame.bytes.data() + 14 + view->ip_header_length +
                                     view->transport_header_length);
        EXPECT_EQ(view->payload_length, row.payload_length);
        EXPECT_EQ(view->fragmented, row.fragmented);
        EXPECT_EQ(view->fragment_offset, row.fragment_offset);
    }
}

// What the header line shows comes from the decoded value: addresses,
// ports, flags, ICMP type and code, fragment data, and the frame's number,
// time and link type from the capture.
TEST(DecodeFrame, NamesWhatItFound)
{
    struct Row {
        const char *name;
        Frame frame;
        std::uint8_t protocol;
        bool has_ports;
        bool has_tcp_flags;
        bool has_icmp_kind;
        std::uint16_t source_port = 0;
        std::uint16_t destination_port = 0;
        std::uint8_t tcp_flags = 0;
        std::uint8_t icmp_type = 0;
        std::uint8_t icmp_code = 0;
        std::uint32_t identification = 0;
    };
    Ipv4Packet first = udp_packet("abcdef");
    first.ip.flags_and_offset = ip_more_fragments;
    first.ip.identification = 65535;
    // An offset of 1 is 8 bytes into the datagram, so this data lies past the ports and must not
    // be read as ports or flags, though the protocol says TCP.
    Ipv4Packet later = other_packet(ip_protocol_tcp, "rest");
    later.ip.flags_and_offset = 1;
    later.ip.identification = 777;
    const std::vector<Row> rows = {
        {"TCP", build_frame(tcp_packet("x", tcp_syn | tcp_fin | 0xc0)), ip_protocol_tcp, true, true,
         false, 999, 80, tcp_syn | tcp_fin | 0xc0},
        {"UDP", build_frame(udp_packet("x")), ip_protocol_udp, true, false, false, 514, 53},
        {"ICMP", build_frame(icmp_packet(3, 1, "x")), ip_protocol_icmp, false, false, true, 0, 0, 0,
         3, 1},
        {"first fragment", build_frame(first), ip_protocol_udp, true, false, false, 514, 53, 0, 0,
         0, 65535},
        {"later fragment", build_frame(later), ip_protocol_tcp, false, false, false, 0, 0, 0, 0, 0,
         777},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CapturedFrame frame;
        frame.bytes = row.frame.bytes;
        frame.number = 42;
        // A negative second count and a full nine-digit fraction show that the time is carried
        // over with its sign and without rounding.
        frame.time = {-1, 999999999, 9};
        std::optional<PacketView> view = decode_frame(frame, *link_decoder_for(ethernet));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->frame_number, 42u);
        EXPECT_EQ(view->time.seconds, -1);
        EXPECT_EQ(view->time.fraction, 999999999u);
        EXPECT_EQ(view->data_link_type, ethernet);
        EXPECT_EQ(view->source.version, IpVersion::v4);
        // An IPv4 address fills the first 4 of the 16 bytes, and the other 12 must be 0, as the
        // array's missing initialisers are.
        EXPECT_EQ(view->source.bytes, (std::array<std::uint8_t, 16>{10, 0, 0, 1}));
        EXPECT_EQ(view->destination.bytes, (std::array<std::uint8_t, 16>{10, 0, 0, 2}));
        EXPECT_EQ(view->protocol, row.protocol);
        EXPECT_EQ(view->has_ports, row.has_ports);
        EXPECT_EQ(view->source_port, row.source_port);
        EXPECT_EQ(view->destination_port, row.destination_port);
        EXPECT_EQ(view->has_tcp_flags, row.has_tcp_flags);
        EXPECT_EQ(view->tcp_flags, row.tcp_flags);
        EXPECT_EQ(view->has_icmp_kind, row.has_icmp_kind);
        EXPECT_EQ(view->icmp_type, row.icmp_type);
        EXPECT_EQ(view->icmp_code, row.icmp_code);
        EXPECT_EQ(view->fragment_identification, row.identification);
    }
}

TEST(DecodeFrame, FirstFragmentNeedsTheBytesItsHeaderLinePrints)
{
    struct Row {
        std::uint8_t protocol;
        std::size_t printed;
    };
    // The counts reach the last field that is printed: the TCP flags are byte 13 of the header, so
    // 14 bytes are needed; the ports take 4, and the ICMP type and code 2.
    for (const Row row :
         {Row{ip_protocol_tcp, 14}, Row{ip_protocol_udp, 4}, Row{ip_protocol_icmp, 2}}) {
        Ipv4Packet packet;
        packet.ip.protocol = row.protocol;
        packet.ip.flags_and_offset = ip_more_fragments;
        packet.payload = Bytes(row.printed, 7);
        Frame frame = build_frame(packet);
        EXPECT_TRUE(decode(frame)) << int(row.protocol);
        // One byte less and the frame is turned down. The shortened frame is gone after this
        // statement, so nothing but the presence of a view is looked at.
        EXPECT_FALSE(decode(cut_short(frame, frame.bytes.size() - 1))) << int(row.protocol);
    }
}

// Every prefix of every frame, each in an allocation of exactly its size so
// that the sanitizer build catches a read past it: either the frame is not
// handled, or the view and everything the report reads lie within it.
TEST(DecodeFrame, EveryPrefixOfAFrameStaysWithinItsBytes)
{
    Ipv4Packet options = tcp_packet("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::get<TcpHeader>(options.transport).options = Bytes(12, 1);
    options.ip.options = Bytes(4, 1);
    Ipv4Packet fragment = udp_packet("fragment");
    fragment.ip.flags_and_offset = ip_more_fragments;
    Ipv4Packet icmp;
    icmp.transport = IcmpHeader{};
    icmp.payload = Bytes(100, 0xff);
    // Claims 60000 bytes while the frame holds a handful, so the payload's end has to come from
    // the captured size.
    Ipv4Packet long_total = udp_packet("abc");
    long_total.ip.total_length = 60000;
    const std::vector<Frame> frames = {
        build_frame(options),
        build_frame(fragment),
        build_frame(icmp),
        build_frame(long_total),
        build_frame(udp_packet(std::string(200, 'u'))),
    };
    for (const Frame &frame : frames) {
        for (std::size_t size = 0; size <= frame.bytes.size(); ++size) {
            // The empty prefix gets a one-byte block, but the span handed to the decoder still has
            // size 0. For every other prefix the block ends where the captured bytes end.
            auto bytes = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
            std::copy_n(frame.bytes.begin(), size, bytes.get());
            const std::uint8_t *begin = bytes.get();
            const std::uint8_t *end = begin + size;
            std::optional<PacketView> view = decode_bytes({begin, size});
            if (!view) {
                continue;
            }
            SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes");
            ASSERT_GE(view->payload, begin + 14 + view->ip_header_length);
            ASSERT_LE(view->payload, end);
            // A payload length of 0 or less has no last byte to check, and the hex loop below does
            // not run for it either.
            if (view->payload_length > 0) {
                ASSERT_LE(view->payload + view->payload_length, end);
            }
            char line[header_line_capacity];
            format_header_line(*view, line);
            char row[row_length];
            for (std::int32_t offset = 0; offset < view->payload_length; offset += hex_row_width) {
                format_hex_row(view->payload + offset, view->payload_length - offset, row);
            }
        }
    }
}

// Full hex rows take a vector path and short ones a plain loop: every byte
// value in every column of a full row, and rows of every length, must read
// as "%02x " columns with three more blanks after the 8th and the 16th and
// the text column after them.
TEST(HexRow, EveryByteInEveryColumnAsPrintfWritesIt)
{
    const auto expected_row = [](const std::uint8_t *bytes, std::int32_t count) {
        std::string row = "  ";
        for (std::int32_t column = 0; column < hex_row_width; ++column) {
            char hex[4];
            if (column < count) {
                std::snprintf(hex, sizeof hex, "%02x ", bytes[column]);
            } else {
                std::snprintf(hex, sizeof hex, "   ");
            }
            row += hex;
            if (column == 7 || column == 15) {
                row += "   ";
            }
        }
        for (std::int32_t column = 0; column < hex_row_width; ++column) {
            // Columns past the end count as blanks, which are printable, so a short row's text is
            // padded with spaces and not with dots.
            const std::uint8_t byte = column < count ? bytes[column] : ' ';
            row += byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
        }
        return row + "\n";
    };
    std::uint8_t bytes[hex_row_width];
    char row[row_length];
    for (int first = 0; first < 256; ++first) {
        for (std::int32_t column = 0; column < hex_row_width; ++column) {
            // Steps of 17 give neighbouring columns different values, so swapped columns show up;
            // from first = 0 they run 0x00, 0x11, 0x22. The cast wraps: 255 + 17 = 272 becomes 16.
            // As first goes from 0 to 255, each column sees each byte value once.
            bytes[column] = static_cast<std::uint8_t>(first + column * 17);
        }
        for (std::int32_t count = 1; count <= hex_row_width; ++count) {
            ASSERT_EQ(format_hex_row(bytes, count, row), row_length);
            ASSERT_EQ(std::string(row, row_length), expected_row(bytes, count))
                << "first byte " << first << ", " << count << " bytes";
        }
    }
}

} // namespace
