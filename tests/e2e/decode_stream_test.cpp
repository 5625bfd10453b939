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

namespace sifta_test {
namespace {

// --decode-memory: many gzip bodies under way at once, one per connection,
// their segments interleaved. Each body holds its marker at its end, so a
// body found is a body decoded whole; a body the budget could not serve is
// counted as "memory budget" instead. Connections one after the other take
// the budget in turn and all get it; the outcome depends only on the input.
struct BudgetCase {
    std::string name;
    // Bodies under way at once (0: one connection after the other).
    bool interleaved = true;
    std::vector<std::string> options;
    // Bodies found, and bodies counted as memory budget; -1 for "some, and
    // found plus counted is every body".
    int found = 0;
    int failed = 0;
};

constexpr int budget_bodies = 24;

std::vector<Frame> budget_frames(bool interleaved)
{
    // A body of about 24 KB of varied text that gzip keeps at a few KB.
    std::vector<std::vector<Frame>> connections;
    std::size_t most = 0;
    for (int i = 0; i < budget_bodies; ++i) {
        std::string body;
        std::uint32_t state = 7 + static_cast<std::uint32_t>(i);
        for (int word = 0; word < 3000; ++word) {
            state = state * 1103515245u + 12345u;
            body += std::to_string(state >> 20) + (word % 12 == 11 ? "\n" : " ");
        }
        body += "BUDGET-MARKER-" + std::to_string(i) + "\n";
        const std::string encoded = test_encode::gzip(body);
        const std::string message =
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
            std::to_string(encoded.size()) + "\r\n\r\n" + encoded;
        const auto port = static_cast<std::uint16_t>(8000 + i);
        std::vector<Frame> frames = {segment_frame(server_syn, port)};
        for (std::size_t at = 0; at < message.size(); at += 1000) {
            frames.push_back(segment_frame({static_cast<std::uint32_t>(1 + at),
                                            message.substr(at, 1000), tcp_ack | tcp_psh, true},
                                           port));
        }
        frames.push_back(segment_frame(
            {static_cast<std::uint32_t>(1 + message.size()), "", tcp_ack | tcp_fin, true}, port));
        most = std::max(most, frames.size());
        connections.push_back(std::move(frames));
    }
    std::vector<Frame> frames;
    if (interleaved) {
        for (std::size_t at = 0; at < most; ++at) {
            for (const std::vector<Frame> &connection : connections) {
                if (at < connection.size()) {
                    frames.push_back(connection[at]);
                }
            }
        }
    } else {
        for (const std::vector<Frame> &connection : connections) {
            frames.insert(frames.end(), connection.begin(), connection.end());
        }
    }
    return frames;
}

// The number on a --stats line, or 0 when the line is not there.
int stats_count(const std::string &err, const std::string &name)
{
    const std::string line = name + ": ";
    const std::size_t at = err.find(line);
    return at == std::string::npos ? 0 : std::stoi(err.substr(at + line.size()));
}

TEST(DecodeStream, TheMemoryOfAllConnectionsTogether)
{
    const std::vector<BudgetCase> cases = {
        {"the default budget serves them all", true, {}, budget_bodies, 0},
        {"a budget past what they need", true, {"--decode-memory", "100000000"}, budget_bodies, 0},
        {"a budget for a few at once", true, {"--decode-memory", "400000"}, -1, -1},
        {"the same budget, one after the other",
         false,
         {"--decode-memory", "400000"},
         budget_bodies,
         0},
        {"a budget too small for any body", true, {"--decode-memory", "2000"}, 0, budget_bodies},
    };
    for (const bool interleaved : {true, false}) {
        TemporaryFile input(interleaved ? "budget-interleaved.pcap" : "budget-sequential.pcap");
        write_capture_file(input.path(), capture_of(budget_frames(interleaved)));
        for (const BudgetCase &test : cases) {
            if (test.interleaved != interleaved) {
                continue;
            }
            SCOPED_TRACE(test.name);
            std::vector<std::string> arguments = {"-q", "--stats", "--decode=http"};
            arguments.insert(arguments.end(), test.options.begin(), test.options.end());
            arguments.emplace_back("BUDGET-MARKER-[0-9]+");
            const RunResult result = run_on_file(input.path(), arguments);
            EXPECT_EQ(result.status, "exit 0");
            // Each body found is shown once, after its last packet.
            int found = 0;
            for (std::size_t at = result.out.find("http response body (gzip)");
                 at != std::string::npos;
                 at = result.out.find("http response body (gzip)", at + 1)) {
                ++found;
            }
            const int failed = stats_count(result.err, "decode failed, memory budget");
            if (test.found >= 0) {
                EXPECT_EQ(found, test.found) << result.err;
                EXPECT_EQ(failed, test.failed) << result.err;
            } else {
                EXPECT_GT(found, 0) << result.err;
                EXPECT_GT(failed, 0) << result.err;
                EXPECT_EQ(found + failed, budget_bodies) << result.err;
            }
            // The same input, the same outcome, byte for byte; the JSON end
            // object counts the same failures.
            const RunResult again = run_on_file(input.path(), arguments);
            EXPECT_EQ(again.out, result.out);
            EXPECT_EQ(again.err, result.err);
            std::vector<std::string> json = arguments;
            json[1] = "--json";
            const RunResult objects = run_on_file(input.path(), json);
            if (failed > 0) {
                EXPECT_NE(objects.out.find("\"memory_budget\":" + std::to_string(failed) + "}"),
                          std::string::npos)
                    << objects.out.substr(objects.out.rfind("\n{"));
            } else {
                EXPECT_EQ(objects.out.find("memory_budget"), std::string::npos);
            }
        }
    }
}

} // namespace
} // namespace sifta_test

namespace sifta_test {
namespace {

// --decode-memory takes a number of bytes from 1 up to 1 TiB (memory is not
// searched as one text, so it is not held to the stream bounds' limit);
// anything else is a usage error.
TEST(DecodeOptions, TheMemoryBudgetTakesBytesUpToATebibyte)
{
    const std::string usage =
        "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";
    for (const char *value : {"0", "-1", "x", "", "1099511627777", "1G"}) {
        SCOPED_TRACE(value);
        expect_run(run(program_request({"--decode-memory", value, "x"})), usage,
                   "sifta: --decode-memory needs a number from 1 to 1099511627776\n", 255);
    }
    TemporaryFile input("decode-memory.pcap");
    write_capture_file(input.path(), capture_of(budget_frames(true)));
    for (const char *value : {"1099511627776", "4294967296"}) {
        SCOPED_TRACE(value);
        const RunResult result =
            run_on_file(input.path(), {"-q", "-c", "--decode=http", "--decode-memory", value,
                                       "BUDGET-MARKER-[0-9]+"});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, "exit 0");
    }
}

} // namespace
} // namespace sifta_test

namespace sifta_test {
namespace {

// A gzip body over many segments, decoded in one call: a marker in its
// middle selects only the segments whose decompression gave its bytes out
// (at most two), not every segment of the body, and the unit follows the
// last of them.
TEST(DecodeStream, AMarkerInALongGzipBodyShowsItsSegmentsOnly)
{
    std::string body;
    std::uint32_t state = 99;
    for (int word = 0; word < 6000; ++word) {
        state = state * 1103515245u + 12345u;
        body += std::to_string(state >> 18) + (word % 10 == 9 ? "\n" : " ");
        if (word == 3000) {
            body += "MIDDLE-MARKER ";
        }
    }
    const std::string encoded = test_encode::gzip(body);
    const std::string message = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(encoded.size()) + "\r\n\r\n" + encoded;
    ASSERT_GT(encoded.size(), 8u * 1448);
    ASSERT_LT(encoded.size(), 65536u);
    std::vector<Segment> segments = {client_syn, server_syn, {1, "GET / HTTP/1.1\r\n\r\n"}};
    for (std::size_t at = 0; at < message.size(); at += 1448) {
        segments.push_back({static_cast<std::uint32_t>(1 + at), message.substr(at, 1448),
                            tcp_ack | tcp_psh, true});
    }
    std::string out;
    EXPECT_EQ(run_segments(segments, 80, {"-q", "--decode=http", "MIDDLE-MARKER"}, out), "");
    std::size_t shown_packets = 0;
    for (std::size_t at = out.find("\nT "); at != std::string::npos;
         at = out.find("\nT ", at + 1)) {
        ++shown_packets;
    }
    EXPECT_GE(shown_packets, 1u);
    EXPECT_LE(shown_packets, 2u);
    // Numbers in groups of three digits.
    const auto grouped = [](std::size_t number) {
        std::string digits = std::to_string(number);
        for (std::size_t at = digits.size(); at > 3; at -= 3) {
            digits.insert(at - 3, ",");
        }
        return digits;
    };
    EXPECT_NE(out.find("  http response body (gzip), " + grouped(body.size()) +
                       " bytes, match at " + grouped(body.find("MIDDLE-MARKER")) + ":\n"),
              std::string::npos)
        << out;
    // The rows of the unit come last, after the packets.
    EXPECT_GT(out.find("  http response body"), out.rfind("\nT "));
}

} // namespace
} // namespace sifta_test
