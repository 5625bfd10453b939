// --stream on crafted capture files: a match split across segments, out of
// order, retransmitted copies whose bytes differ, the wrap of the sequence
// number, a connection whose start was not captured, a gap that is given
// up on, a RST in the middle, -v, -A and -O, and a capture with 100,000
// connections open at once against the bound on the table and the idle
// time-out. Whole standard
// output, standard error and exit status, as always.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcap_file.hpp"

namespace sifta_test {
namespace {

constexpr std::uint8_t data_flags = tcp_ack | tcp_psh;

struct Segment {
    std::uint32_t sequence = 1;
    std::string payload;
    std::uint8_t flags = data_flags;
    // From the server (10.0.0.2:80) to the client.
    bool reply = false;
    std::uint16_t client_port = 999;
};

Frame segment_frame(const Segment &segment)
{
    Ipv4Packet packet = tcp_packet(segment.payload, segment.flags);
    TcpHeader &tcp = std::get<TcpHeader>(packet.transport);
    tcp.sequence = segment.sequence;
    tcp.source_port = segment.client_port;
    if (segment.reply) {
        std::swap(packet.ip.source, packet.ip.destination);
        tcp.destination_port = segment.client_port;
        tcp.source_port = 80;
    }
    return frame(packet);
}

// The report of a shown segment under -q.
std::string report(const Segment &segment)
{
    std::string flags;
    // The report's order of the letters.
    for (const auto &[bit, letter] :
         {std::pair{tcp_ack, 'A'}, std::pair{tcp_syn, 'S'}, std::pair{tcp_rst, 'R'},
          std::pair{tcp_fin, 'F'}, std::pair{tcp_urg, 'U'}, std::pair{tcp_psh, 'P'}}) {
        if ((segment.flags & bit) != 0) {
            flags += letter;
        }
    }
    const std::string client = "10.0.0.1:" + std::to_string(segment.client_port);
    const std::string server = "10.0.0.2:80";
    std::string text = "\nT " +
                       (segment.reply ? server + " -> " + client : client + " -> " + server) +
                       " [" + flags + "]\n";
    for (std::size_t at = 0; at < segment.payload.size(); at += 70) {
        std::string shown = segment.payload.substr(at, 70);
        for (char &c : shown) {
            if (c < 0x20 || c > 0x7e) {
                c = '.';
            }
        }
        text += row(shown);
    }
    return text;
}

struct StreamCase {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<Segment> segments;
    // The segments shown, by index, in the order they are shown.
    std::vector<std::size_t> shown;
};

void PrintTo(const StreamCase &test_case, std::ostream *os)
{
    *os << test_case.name;
}

const Segment syn = {.sequence = 0, .payload = "", .flags = tcp_syn};

std::vector<StreamCase> stream_cases()
{
    return {
        // The pattern's bytes lie in two segments: only the stream finds it.
        {"split-across-segments-packet-mode",
         {"-q", "index\\.html"},
         {syn, {1, "GET /inde"}, {10, "x.html HTTP/1.1\r\n"}},
         {}},
        {"split-across-segments",
         {"-q", "--stream", "index\\.html"},
         {syn, {1, "GET /inde"}, {10, "x.html HTTP/1.1\r\n"}},
         {1, 2}},
        // Early segments wait; shown in capture order within the direction.
        {"out-of-order",
         {"-q", "--stream", "abcdef"},
         {syn, {4, "def"}, {1, "abc"}, {7, "ghi"}},
         {1, 2}},
        // The retransmitted copy that overlaps waiting bytes adds only its
        // new bytes: QQQ lost to the first copy "def".
        {"overlap-keeps-first-copy",
         {"-q", "--stream", "cdefg"},
         {syn, {4, "def"}, {1, "abc"}, {4, "QQQghi"}},
         {1, 2, 3}},
        {"overlap-loser-holds-no-match",
         {"-q", "--stream", "QQQ"},
         {syn, {4, "def"}, {1, "abc"}, {4, "QQQghi"}},
         {}},
        {"overlap-loser-under-v",
         {"-q", "-v", "--stream", "cdef"},
         {syn, {4, "def"}, {1, "abc"}, {4, "defghi"}, {4, "def"}},
         {3, 4}},
        // 2^32 - 4: the stream goes on across the wrap to 0.
        {"sequence-wrap",
         {"-q", "--stream", "cdef"},
         {{0xfffffffbu, "", tcp_syn}, {0xfffffffcu, "abcd"}, {0, "efgh"}},
         {1, 2}},
        // No SYN: the stream starts at the first segment seen; a copy of
        // bytes before it is old.
        {"missing-start",
         {"-q", "--stream", "^GET.*1\\.1$"},
         {{5000, "GET / HT"}, {5008, "TP/1.1\n"}, {4990, "0123456789GET"}},
         {0, 1}},
        // The bound on waiting bytes is passed: the stream goes on after
        // the gap, no match spans it, and ^ matches where it resumes.
        {"gap-nothing-spans-it",
         {"-q", "--stream", "--stream-out-of-order", "2", "cx"},
         {syn, {1, "abc"}, {100, "xyz"}},
         {}},
        {"gap-run-starts-again",
         {"-q", "--stream", "--stream-out-of-order", "2", "^xy"},
         {syn, {1, "abc"}, {100, "xyz"}},
         {2}},
        // The gap is never filled: the bytes behind it are searched when the
        // capture ends.
        {"gap-searched-at-the-end",
         {"-q", "--stream", "xyz"},
         {syn, {1, "abc"}, {100, "xyz"}},
         {2}},
        // A RST ends the connection; what follows is a stream of its own.
        {"rst-in-the-middle",
         {"-q", "--stream", "cd"},
         {syn, {1, "abc"}, {4, "", tcp_rst}, {4, "def"}},
         {}},
        {"rst-flushes-held-bytes",
         {"-q", "--stream", "c$"},
         {syn, {1, "abc"}, {4, "", tcp_rst}, {4, "def"}},
         {1}},
        // Directions are searched apart.
        {"directions-apart",
         {"-q", "--stream", "ab"},
         {syn, {1, "xa"}, {100, "bx", data_flags, true}, {3, "b"}},
         {1, 3}},
        // -A counts packets in the order they are shown.
        {"after-context",
         {"-q", "-A", "1", "--stream", "bc"},
         {syn, {1, "ab"}, {3, "cd"}, {5, "ef"}, {7, "gh"}},
         {1, 2, 3}},
        // -B keeps the stream packets that were not shown, and shows them
        // before the next packet with a match, once.
        {"before-context",
         {"-q", "-B", "1", "--stream", "gh"},
         {syn, {1, "ab"}, {3, "cd"}, {5, "ef"}, {7, "gh"}},
         {3, 4}},
        // With -e an empty payload (a SYN, a bare ACK) is decided on its own,
        // as outside --stream: shown when the pattern matches nothing.
        {"empty-payload-packet-mode",
         {"-q", "-e", "x*"},
         {syn, {1, "abc"}, {4, "", tcp_ack}},
         {0, 1, 2}},
        // "abc" waits for what may follow its last byte; the ACK goes out
        // when it comes.
        {"empty-payload",
         {"-q", "-e", "--stream", "x*"},
         {syn, {1, "abc"}, {4, "", tcp_ack}},
         {0, 2, 1}},
        {"empty-payload-pattern-needs-a-byte",
         {"-q", "-e", "--stream", "b"},
         {syn, {1, "abc"}, {4, "", tcp_ack}},
         {1}},
        {"empty-payload-under-v",
         {"-q", "-e", "-v", "--stream", "b"},
         {syn, {1, "abc"}, {4, "", tcp_ack}},
         {0, 2}},
        {"empty-payload-without-e",
         {"-q", "--stream", "x*"},
         {syn, {1, "abc"}, {4, "", tcp_ack}},
         {1}},
        // A pattern set decides the stream with one search: each pattern's
        // match may lie in other segments, and every segment holding a
        // byte of one is shown.
        {"pattern-set-split-across-segments",
         {"-q", "--stream", "--regexp=zzz", "--regexp=/index", "--regexp=HTTP"},
         {syn, {1, "GET /in"}, {8, "dex.html HT"}, {19, "TP/1.1\r\n"}, {27, "Host: x\r\n"}},
         {1, 2, 3}},
        {"pattern-set-split-across-segments-packet-mode",
         {"-q", "--regexp=zzz", "--regexp=/index", "--regexp=HTTP"},
         {syn, {1, "GET /in"}, {8, "dex.html HT"}, {19, "TP/1.1\r\n"}, {27, "Host: x\r\n"}},
         {}},
        // A pattern without a bound on its length (the window decides) next
        // to one with a bound.
        {"pattern-set-unbounded-and-bounded",
         {"-q", "--stream", "--regexp=a.*z", "--regexp=^Q"},
         {syn, {1, "xxa"}, {4, "bbb"}, {7, "z\nQ"}, {10, "rest"}},
         {1, 2, 3}},
        // The FIN ends the direction; bytes after it are not the stream's.
        {"fin-ends-the-direction",
         {"-q", "--stream", "d$"},
         {syn, {1, "abcd", tcp_ack | tcp_fin}, {5, "e"}},
         {1}},
    };
}

class StreamFileCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamFileCases, Run)
{
    const StreamCase &test_case = GetParam();
    std::vector<Frame> frames;
    for (const Segment &segment : test_case.segments) {
        frames.push_back(segment_frame(segment));
    }
    TemporaryFile input("stream.pcap");
    write_capture_file(input.path(), capture_of(frames));
    std::string out;
    for (std::size_t index : test_case.shown) {
        out += report(test_case.segments[index]);
    }
    expect_run(run_on_file(input.path(), test_case.arguments), out, "", 0);
}

std::string stream_case_name(const ::testing::TestParamInfo<StreamCase> &param)
{
    std::string name = param.param.name;
    for (char &c : name) {
        if (c == '-') {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamFileCases, ::testing::ValuesIn(stream_cases()),
                         stream_case_name);

// --stats with a pattern set under --stream: a packet counts once for each
// pattern whose match it holds a byte of, also when the match began in
// another segment; at -n, the packet that ends the run counts for none.
TEST(StreamPatternCounts, EachPatternWhoseMatchAPacketHolds)
{
    const std::vector<Segment> segments = {
        syn, {1, "GET /in"}, {8, "dex.html HT"}, {19, "TP/1.1\r\n"}, {27, "Host: x\r\n"}};
    std::vector<Frame> frames;
    for (const Segment &segment : segments) {
        frames.push_back(segment_frame(segment));
    }
    TemporaryFile input("stream.pcap");
    write_capture_file(input.path(), capture_of(frames));
    const auto statistics = [](int searched, int matched, std::string_view patterns) {
        return "frames received: 5\nIPv4 packets: 5\nIPv6 packets: 0\nskipped, not IP: 0\n"
               "skipped, IPv6 without -a: 0\nskipped, VLAN without -a: 0\n"
               "skipped, header past the captured bytes: 0\nskipped, another protocol: 0\n"
               "skipped, too many VLAN tags or IPv6 extension headers: 0\nsearched: " +
               std::to_string(searched) + "\nmatched: " + std::to_string(matched) +
               "\nshown: " + std::to_string(matched) +
               "\nwritten to -O: 0\nstreams opened: 1\nstreams closed: 0\n"
               "streams expired: 0\nstreams evicted: 0\nstream gaps: 0\n"
               "stream conflicts: 0\n" +
               std::string(patterns);
    };
    const std::vector<std::string> patterns = {"--regexp=zzz", "--regexp=/index", "--regexp=HTTP",
                                               "--regexp=Host"};
    std::vector<std::string> arguments = {"-q", "--stream", "--stats"};
    arguments.insert(arguments.end(), patterns.begin(), patterns.end());
    expect_run(
        run_on_file(input.path(), arguments),
        report(segments[1]) + report(segments[2]) + report(segments[3]) + report(segments[4]),
        statistics(4, 4, "patterns matched: 3 of 4\npattern 2: 2\npattern 3: 2\npattern 4: 1\n"),
        0);
    arguments.insert(arguments.begin() + 1, {"-n", "2"});
    expect_run(run_on_file(input.path(), arguments),
               report(segments[1]) + report(segments[2]) + "exit\n",
               statistics(4, 2, "patterns matched: 2 of 4\npattern 2: 2\npattern 3: 1\n"), 0);
}

// -O writes the shown packets, byte for byte, in the order they are shown.
TEST(StreamOutputFile, WritesTheShownPackets)
{
    const std::vector<Segment> segments = {syn, {4, "def"}, {1, "abc"}, {7, "xyz"}};
    std::vector<Frame> frames;
    for (const Segment &segment : segments) {
        frames.push_back(segment_frame(segment));
    }
    TemporaryFile input("stream-in.pcap");
    TemporaryFile output("stream-out.pcap");
    write_capture_file(input.path(), capture_of(frames));
    expect_run(run_on_file(input.path(), {"-q", "--stream", "-O", output.path(), "cd"}),
               report(segments[1]) + report(segments[2]), "", 0);
    const CaptureFile written = read_capture_file(output.path());
    ASSERT_EQ(2u, written.records.size());
    EXPECT_EQ(frames[1].bytes, written.records[0].bytes);
    EXPECT_EQ(frames[2].bytes, written.records[1].bytes);
}

// A first fragment is no part of the byte stream (it has no sequence number
// to put it in order by): after a whole segment of the same connection it
// is searched on its own, as in packet mode, and shown. (Taken for more
// of the segment's bytes, it would be an old copy of them and lost.)
TEST(StreamFragments, AFirstFragmentAfterASegmentIsSearchedOnItsOwn)
{
    Ipv4Packet fragment = tcp_packet("frag");
    TcpHeader &tcp = std::get<TcpHeader>(fragment.transport);
    tcp.checksum = 0x2a2a;
    fragment.ip.identification = 4660;
    fragment.ip.flags_and_offset = ip_more_fragments;
    const std::vector<Frame> frames = {segment_frame(syn), segment_frame({1, std::string(40, 'a')}),
                                       frame(fragment)};
    TemporaryFile input("fragment.pcap");
    write_capture_file(input.path(), capture_of(frames));
    const std::string out =
        "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP] 4660@0:24\n" + row("...P........P...**..frag");
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{"-q", "frag"},
                                                      {"-q", "--stream", "frag"},
                                                      {"-q", "-a", "--stream", "frag"}}) {
        SCOPED_TRACE(arguments.size());
        expect_run(run_on_file(input.path(), arguments), out, "", 0);
    }
}

// The bounds take numbers from 1 on; anything else is a usage error.
TEST(StreamOptions, RejectBadBounds)
{
    const std::string usage =
        "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";
    for (const char *value : {"0", "-1", "x", "", "268435457"}) {
        expect_run(run(program_request({"--stream-window", value, "x"})), usage,
                   "sifta: --stream-window needs a number from 1 to 268435456\n", 255);
    }
}

// 100,000 connections open at once, a marker split across the two
// segments of every 10,000th: with room for all of them in the table the
// marker is found; with a table of 1,000 the oldest connections are ended
// before their second segment comes, and it is not.
TEST(StreamManyConnections, TheTableBoundHolds)
{
    constexpr std::uint32_t connections = 100000;
    std::vector<Frame> frames;
    std::vector<Segment> marked;
    frames.reserve(2 * connections);
    auto segment_of = [](std::uint32_t index, bool second) {
        Segment segment;
        const bool planted = index % 10000 == 0;
        segment.sequence = second ? 101 : 1;
        segment.payload = planted ? (second ? "RKER-tail" : "head-XMA") : "filler";
        segment.client_port = static_cast<std::uint16_t>(1024 + index % 60000);
        return segment;
    };
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t index = 0; index < connections; ++index) {
            Segment segment = segment_of(index, round == 1);
            Ipv4Packet packet = tcp_packet(segment.payload, segment.flags);
            TcpHeader &tcp = std::get<TcpHeader>(packet.transport);
            tcp.sequence =
                round == 1 ? 1 + static_cast<std::uint32_t>(segment_of(index, false).payload.size())
                           : 1;
            tcp.source_port = segment.client_port;
            packet.ip.source = {10, static_cast<std::uint8_t>(1 + index / 60000), 0, 1};
            frames.push_back(frame(packet));
        }
    }
    TemporaryFile input("many.pcap");
    write_capture_file(input.path(), capture_of(frames));
    std::string found;
    for (std::uint32_t index = 0; index < connections; index += 10000) {
        for (int round = 0; round < 2; ++round) {
            Segment segment = segment_of(index, round == 1);
            std::string text = report(segment);
            const std::string source = "10." + std::to_string(1 + index / 60000) + ".0.1";
            text.replace(text.find("10.0.0.1"), 8, source);
            found += text;
        }
    }
    // The frames are a second apart: the idle time-out must not end them
    // first.
    const std::vector<std::string> options = {"-q", "--stream", "--stream-idle", "1000000"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    expect_run(run_on_file(input.path(), with({"--stream-max", "100000", "XMARKER"})), found, "",
               0);
    expect_run(run_on_file(input.path(), with({"--stream-max", "1000", "XMARKER"})), "", "", 0);
    // With the default time-out the connections expire before their second
    // segment.
    expect_run(run_on_file(input.path(), {"-q", "--stream", "--stream-max", "100000", "XMARKER"}),
               "", "", 0);
}

} // namespace
} // namespace sifta_test
