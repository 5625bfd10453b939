// --decode on TCP connections: a marker inside a gzip'd body, one split by
// a chunk boundary across two segments, a ClientHello's server name over
// two segments; the packets shown are those that carry the bytes the match
// came from, and the unit's rows follow the last of them. Without the
// option the marker is not found. Whole standard output, standard error and
// exit status, as always.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "encode.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcap_file.hpp"

namespace sifta_test {
namespace {

struct Segment {
    std::uint32_t sequence = 1;
    std::string payload;
    std::uint8_t flags = tcp_ack | tcp_psh;
    // From the server (10.0.0.2:PORT) to the client (10.0.0.1:999).
    bool reply = false;
};

Frame segment_frame(const Segment &segment, std::uint16_t port)
{
    Ipv4Packet packet = tcp_packet(segment.payload, segment.flags);
    TcpHeader &tcp = std::get<TcpHeader>(packet.transport);
    tcp.sequence = segment.sequence;
    tcp.destination_port = port;
    if (segment.reply) {
        std::swap(packet.ip.source, packet.ip.destination);
        tcp.destination_port = 999;
        tcp.source_port = port;
    }
    return frame(packet);
}

std::string shown(std::string_view bytes)
{
    std::string text(bytes);
    for (char &c : text) {
        if (c < 0x20 || c > 0x7e) {
            c = '.';
        }
    }
    return text;
}

// The report of a shown segment under -q.
std::string report(const Segment &segment, std::uint16_t port)
{
    const std::string client = "10.0.0.1:999";
    const std::string server = "10.0.0.2:" + std::to_string(port);
    std::string text =
        "\nT " + (segment.reply ? server + " -> " + client : client + " -> " + server) + " [AP]\n";
    for (std::size_t at = 0; at < segment.payload.size(); at += 70) {
        text += row(shown(std::string_view(segment.payload).substr(at, 70)));
    }
    return text;
}

std::string run_segments(const std::vector<Segment> &segments, std::uint16_t port,
                         const std::vector<std::string> &arguments, std::string &out)
{
    std::vector<Frame> frames;
    for (const Segment &segment : segments) {
        frames.push_back(segment_frame(segment, port));
    }
    TemporaryFile input("decode-stream.pcap");
    write_capture_file(input.path(), capture_of(frames));
    const RunResult result = run_on_file(input.path(), arguments);
    out = result.out;
    return result.err;
}

const Segment client_syn = {0, "", tcp_syn, false};
const Segment server_syn = {0, "", tcp_syn | tcp_ack, true};

TEST(DecodeStream, AMarkerInAGzipBody)
{
    std::string body;
    for (int i = 0; i < 40; ++i) {
        body += "line " + std::to_string(i) + " of the page\n";
    }
    body += "HIDDEN-MARKER here\n";
    const std::string encoded = test_encode::gzip(body);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(encoded.size()) + "\r\n\r\n";
    const std::vector<Segment> segments = {
        client_syn,
        server_syn,
        {1, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
        {1, head, tcp_ack | tcp_psh, true},
        {static_cast<std::uint32_t>(1 + head.size()), encoded, tcp_ack | tcp_psh, true},
    };
    std::string out;
    EXPECT_EQ(run_segments(segments, 80, {"-q", "HIDDEN-MARKER"}, out), "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(run_segments(segments, 80, {"-q", "--decode", "HIDDEN-MARKER"}, out), "");
    const std::size_t at = body.find("HIDDEN-MARKER");
    ASSERT_LT(body.size(), 1000u);
    std::string rows;
    for (std::size_t line = at / 70 - 1; line <= (body.size() - 1) / 70; ++line) {
        rows += row(shown(body.substr(line * 70, 70)));
    }
    EXPECT_EQ(out, report(segments[4], 80) + "  http response body (gzip), " +
                       std::to_string(body.size()) + " bytes, match at " + std::to_string(at) +
                       ":\n" + rows);
}

TEST(DecodeStream, AMarkerSplitByAChunkAcrossSegments)
{
    const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "9;name=x\r\nSPLIT-MAR\r\n";
    const std::string second = "5\r\nKER!!\r\n0\r\nTrailer: t\r\n\r\n";
    const std::vector<Segment> segments = {
        client_syn,
        server_syn,
        {1, "GET / HTTP/1.1\r\n\r\n"},
        {1, first, tcp_ack | tcp_psh, true},
        {static_cast<std::uint32_t>(1 + first.size()), second, tcp_ack | tcp_psh, true},
    };
    std::string out;
    EXPECT_EQ(run_segments(segments, 8080, {"-q", "--decode=http", "SPLIT-MARKER"}, out), "");
    EXPECT_EQ(out, report(segments[3], 8080) + report(segments[4], 8080) +
                       "  http response body (chunked), 14 bytes, match at 0:\n" +
                       row("SPLIT-MARKER!!"));
}

std::string u16(unsigned value)
{
    return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

TEST(DecodeStream, AServerNameOverTwoSegments)
{
    const std::string host = "secret.example.com";
    const std::string entry = std::string(1, '\0') + u16(host.size()) + host;
    const std::string extensions = u16(51) + u16(1004) + u16(1002) + u16(0x0100) + u16(998) +
                                   std::string(998, 'k') + u16(0) + u16(entry.size() + 2) +
                                   u16(entry.size()) + entry;
    const std::string body = u16(0x0303) + std::string(32, 'r') + std::string(1, '\0') + u16(2) +
                             u16(0x1301) + std::string("\x01\x00", 2) + u16(extensions.size()) +
                             extensions;
    const std::string hello = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
    const std::string record = "\x16\x03\x01" + u16(hello.size()) + hello;
    const std::vector<Segment> segments = {
        client_syn,
        {1, record.substr(0, 600)},
        {601, record.substr(600)},
    };
    std::string out;
    EXPECT_EQ(run_segments(segments, 443, {"-q", "--decode=sni", "^sni secret\\."}, out), "");
    EXPECT_EQ(out, report(segments[1], 443) + report(segments[2], 443) +
                       "  tls client hello: sni secret.example.com\n");
}

} // namespace
} // namespace sifta_test

namespace sifta_test {
namespace {

// A body past --decode-message is searched up to the bound and counted; a
// bad gzip body ends its unit, counted by reason, and the run goes on.
TEST(DecodeStream, TheMessageBoundAndBadData)
{
    const std::string body = std::string(5000, 'z') + "LATE-MARKER";
    const std::string encoded = test_encode::gzip(body);
    std::string broken = test_encode::gzip(std::string(3000, 'q') + "EARLY-MARKER");
    broken.replace(broken.size() - 8, 8, "\xde\xad\xbe\xef\xde\xad\xbe\xef");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(encoded.size()) + "\r\n\r\n";
    const std::string bad_head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(broken.size()) + "\r\n\r\n";
    const std::string first = head + encoded;
    const std::vector<Segment> segments = {
        client_syn,
        server_syn,
        {1, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
        {1, first, tcp_ack | tcp_psh, true},
        {static_cast<std::uint32_t>(1 + first.size()), bad_head + broken, tcp_ack | tcp_psh, true},
    };
    std::string out;
    const std::string err =
        run_segments(segments, 80,
                     {"-q", "-c", "--stats", "--decode=http", "--decode-message", "4096",
                      "LATE-MARKER|zzzz|EARLY-MARKER"},
                     out);
    // The first body matches (zzzz before the bound), the second too (its
    // bytes before the bad data): both response segments.
    EXPECT_EQ(out, "2\n");
    EXPECT_NE(err.find("decoded http-request: 2\ndecoded http-response: 2\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("decode failed, bad gzip: 1\ndecode failed, bomb bound: 1\n"),
              std::string::npos)
        << err;
    // LATE-MARKER lies past the bound: not found.
    run_segments(segments, 80,
                 {"-q", "-c", "--decode=http", "--decode-message", "4096", "LATE-MARKER"}, out);
    EXPECT_EQ(out, "0\n");
}

} // namespace
} // namespace sifta_test
