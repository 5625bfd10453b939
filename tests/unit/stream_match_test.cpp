// --stream against re_search over the whole stream: generated streams are
// cut into segments at random places, delivered out of order and with
// retransmissions, and the packets the stream matcher marks, with the part
// of each match they hold, must be those that the spans of find_match_spans
// over the reassembled bytes give. Then the reassembly's own cases: wrap of
// the sequence number, overlapping copies that differ, gaps, a missing
// start, RST, idle time-out and a full table.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/run_state.hpp"
#include "match/pattern.hpp"
#include "matcher_double.hpp"
#include "stream/stream_match.hpp"
#include "stream/tcp_reassembly.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr std::uint8_t fin = 0x01;
constexpr std::uint8_t syn = 0x02;
constexpr std::uint8_t rst = 0x04;
constexpr std::uint8_t ack = 0x10;

// The pattern of the test, prepared as the program does for --stream.
std::unique_ptr<PatternMatcher> stream_pattern;

void prepare(std::string_view pattern, bool ignore_case = false, bool word_mode = false)
{
    PatternOptions options;
    options.text = pattern;
    options.ignore_case = ignore_case;
    options.word_mode = word_mode;
    options.for_streams = true;
    PreparedPattern prepared = prepare_pattern(options);
    ASSERT_EQ(prepared.error, nullptr);
    stream_pattern = std::move(prepared.matcher);
}

// What find_match_spans finds in the whole stream.
Spans reference_spans(const Bytes &stream, bool word_mode)
{
    std::vector<MatchSpan> spans;
    find_match_spans(stream_pattern->buffer(), stream.data(),
                     static_cast<std::int32_t>(stream.size()), word_mode ? 2 : 0, spans);
    Spans result;
    for (const MatchSpan &span : spans) {
        result.emplace_back(span.start, span.end);
    }
    return result;
}

// One segment to hand over: its frame (the payload alone stands for it).
struct Segment {
    std::uint64_t number = 0;
    std::uint32_t sequence = 0;
    std::uint8_t flags = ack;
    Bytes payload;
    bool reverse = false;
    std::int64_t second = 1000;
    std::uint16_t client_port = 40000;
};

// Records what the matcher releases.
struct Released {
    bool holds_match = false;
    Spans spans;
};

class Recorder final : public StreamRelease {
public:
    std::map<std::uint64_t, Released> released;
    std::vector<std::uint64_t> order;

    bool release(const HeldPacket &packet) override
    {
        Released &entry = released[packet.view.frame_number];
        EXPECT_TRUE(order.end() == std::find(order.begin(), order.end(), packet.view.frame_number))
            << "frame " << packet.view.frame_number << " released twice";
        order.push_back(packet.view.frame_number);
        entry.holds_match = packet.holds_match;
        for (const MatchSpan &span : packet.spans) {
            entry.spans.emplace_back(span.start, span.end);
        }
        // The payload is still readable, whether kept or not.
        const std::span<const std::uint8_t> payload = packet.view.payload_bytes();
        payloads[packet.view.frame_number] = Bytes(payload.begin(), payload.end());
        return true;
    }
    std::map<std::uint64_t, Bytes> payloads;
};

PacketView view_of(const Segment &segment)
{
    PacketView view;
    view.frame_number = segment.number;
    view.time.seconds = segment.second;
    IpAddress client;
    client.bytes = {10, 0, 0, 1};
    IpAddress server;
    server.bytes = {10, 0, 0, 2};
    view.source = segment.reverse ? server : client;
    view.destination = segment.reverse ? client : server;
    view.protocol = protocol_tcp;
    view.has_ports = true;
    view.source_port = segment.reverse ? 80 : segment.client_port;
    view.destination_port = segment.reverse ? segment.client_port : 80;
    view.has_tcp_flags = true;
    view.tcp_flags = segment.flags;
    view.has_tcp_sequence = true;
    view.tcp_sequence = segment.sequence;
    view.payload = segment.payload.data();
    view.payload_length = static_cast<std::int32_t>(segment.payload.size());
    return view;
}

void feed(StreamMatcher &matcher, const Segment &segment)
{
    // A fresh copy that is wiped afterwards, as libpcap reuses its buffer.
    Segment copy = segment;
    const PacketView view = view_of(copy);
    pcap_pkthdr header = {};
    header.caplen = static_cast<bpf_u_int32>(copy.payload.size());
    header.len = header.caplen;
    matcher.add(view, header, copy.payload.data());
    std::fill(copy.payload.begin(), copy.payload.end(), 0xee);
}

// The spans each packet should hold: every byte belongs to the first copy
// handed over, and a span's part in a packet is cut to the bytes it owns;
// an empty span belongs to the owner of the byte at it (of the last byte
// at the end).
std::map<std::uint64_t, Released> expected_marks(const std::vector<Segment> &arrival,
                                                 std::uint32_t first_sequence,
                                                 std::size_t stream_length, const Spans &spans)
{
    std::vector<std::uint64_t> owner(stream_length, 0);
    std::vector<std::size_t> payload_at(stream_length, 0);
    for (const Segment &segment : arrival) {
        const std::uint32_t start = segment.sequence - first_sequence;
        for (std::size_t index = 0; index < segment.payload.size(); ++index) {
            const std::size_t at = start + index;
            if (at < stream_length && owner[at] == 0) {
                owner[at] = segment.number;
                payload_at[at] = index;
            }
        }
    }
    std::map<std::uint64_t, Released> marks;
    for (const auto &[start, stop] : spans) {
        if (start == stop) {
            const std::size_t at = start < stream_length ? start : stream_length - 1;
            Released &entry = marks[owner[at]];
            entry.holds_match = true;
            const std::size_t offset = payload_at[at] + (start < stream_length ? 0 : 1);
            entry.spans.emplace_back(offset, offset);
            continue;
        }
        for (std::size_t at = start; at < stop;) {
            const std::uint64_t number = owner[at];
            std::size_t run = at + 1;
            while (run < stop && owner[run] == number &&
                   payload_at[run] == payload_at[run - 1] + 1) {
                ++run;
            }
            Released &entry = marks[number];
            entry.holds_match = true;
            entry.spans.emplace_back(payload_at[at], payload_at[run - 1] + 1);
            at = run;
        }
    }
    return marks;
}

struct StreamRow {
    const char *pattern;
    bool ignore_case = false;
    bool word_mode = false;
};

void PrintTo(const StreamRow &row, std::ostream *os)
{
    *os << (row.ignore_case ? "-i " : "") << (row.word_mode ? "-w " : "") << row.pattern;
}

// Bounded and unbounded forms, anchors, word edges, back-references, empty
// matches, -i and -w.
const std::vector<StreamRow> stream_rows = {
    {"ab"},
    {"a|ab|abc"},
    {"b$"},
    {"^a"},
    {"(a|b)\\1"},
    {"\\<ab"},
    {"ab\\>"},
    {"x*"},
    {"a[^b]*b"},
    {"ba|aba"},
    {"\\bab\\b"},
    {"a+b"},
    {"\\Bb"},
    {"^$"},
    {"ab", true},
    {"ab", false, true},
    {"a|b", false, true},
    {"(ab|a)(c|bcd)"},
    {"x\nab"},
    {"\\`a"},
    {"b\\'"},
};

// A stream over a small alphabet, so that every pattern finds something.
Bytes random_stream(std::mt19937 &random, std::size_t length)
{
    static constexpr std::string_view alphabet = "abcx \nAB";
    Bytes stream(length);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (std::uint8_t &byte : stream) {
        byte = static_cast<std::uint8_t>(alphabet[pick(random)]);
    }
    return stream;
}

// Cuts the stream into segments, moves some later and repeats some, with
// or without a SYN before and a FIN after.
std::vector<Segment> cut(std::mt19937 &random, const Bytes &stream, std::uint32_t first_sequence,
                         bool with_syn)
{
    std::vector<Segment> segments;
    std::uint64_t number = 10;
    std::uniform_int_distribution<std::size_t> piece(1, 9);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t length = std::min(piece(random), stream.size() - at);
        Segment segment;
        segment.number = number++;
        segment.sequence = first_sequence + static_cast<std::uint32_t>(at);
        segment.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                               stream.begin() + static_cast<std::ptrdiff_t>(at + length));
        segments.push_back(segment);
        at += length;
    }
    // Out of order: swap neighbours now and then. Without a SYN the stream
    // starts at the first segment seen, so that one stays first.
    std::uniform_int_distribution<int> percent(0, 99);
    for (std::size_t index = with_syn ? 1 : 2; index < segments.size(); ++index) {
        if (percent(random) < 20) {
            std::swap(segments[index - 1], segments[index]);
        }
    }
    // Retransmissions: an earlier segment again, or one that overlaps two.
    std::vector<Segment> arrival;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        arrival.push_back(segments[index]);
        if (index > 0 && percent(random) < 15) {
            Segment again = segments[index - 1];
            again.number = number++;
            if (percent(random) < 50) {
                const std::uint32_t start = std::min(again.sequence, segments[index].sequence);
                const std::size_t offset = start - first_sequence;
                const std::size_t length = std::min<std::size_t>(12, stream.size() - offset);
                again.sequence = start;
                again.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                                     stream.begin() + static_cast<std::ptrdiff_t>(offset + length));
            }
            arrival.push_back(again);
        }
    }
    if (with_syn) {
        Segment open;
        open.number = 1;
        open.sequence = first_sequence - 1;
        open.flags = syn;
        arrival.insert(arrival.begin(), open);
    }
    Segment close;
    close.number = number;
    close.sequence = first_sequence + static_cast<std::uint32_t>(stream.size());
    close.flags = fin | ack;
    arrival.push_back(close);
    return arrival;
}

std::string shown(const Bytes &stream)
{
    std::string text;
    for (std::uint8_t byte : stream) {
        text += byte == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(byte));
    }
    return text;
}

void check_stream(const StreamRow &row, const Bytes &stream, const std::vector<Segment> &arrival,
                  std::uint32_t first_sequence, const StreamLimits &limits)
{
    const Spans spans = reference_spans(stream, row.word_mode);
    const std::map<std::uint64_t, Released> expected =
        expected_marks(arrival, first_sequence, stream.size(), spans);
    Recorder recorder;
    StreamCounts counts;
    {
        StreamMatcher matcher(limits, *stream_pattern, counts, recorder);
        for (const Segment &segment : arrival) {
            feed(matcher, segment);
        }
        // The FIN ended the direction: nothing of it is left to release,
        // while the connection waits for the other direction.
        EXPECT_EQ(0u, matcher.packets_kept());
        EXPECT_EQ(1u, matcher.streams());
        matcher.end_all();
        EXPECT_EQ(0u, matcher.streams());
    }
    EXPECT_EQ(arrival.size(), recorder.order.size());
    for (const Segment &segment : arrival) {
        const auto found = expected.find(segment.number);
        const Released want = found == expected.end() ? Released{} : found->second;
        const Released &got = recorder.released[segment.number];
        EXPECT_EQ(want.holds_match, got.holds_match)
            << row.pattern << " in \"" << shown(stream) << "\", frame " << segment.number;
        EXPECT_EQ(want.spans, got.spans)
            << row.pattern << " in \"" << shown(stream) << "\", frame " << segment.number;
        EXPECT_EQ(segment.payload, recorder.payloads[segment.number]);
    }
    if (::testing::Test::HasFailure()) {
        std::string trace;
        for (const Segment &segment : arrival) {
            trace += std::to_string(segment.number) + "@" +
                     std::to_string(segment.sequence - first_sequence) + ":" +
                     shown(segment.payload) + " ";
        }
        ADD_FAILURE() << "arrival: " << trace;
    }
}

class StreamDifferential : public ::testing::TestWithParam<StreamRow> {};

TEST_P(StreamDifferential, SpansEqualReSearchOverTheWholeStream)
{
    const StreamRow &row = GetParam();
    prepare(row.pattern, row.ignore_case, row.word_mode);
    std::mt19937 random(12345);
    for (int round = 0; round < 60; ++round) {
        const std::size_t length = 1 + static_cast<std::size_t>(round) * 7 % 200;
        const Bytes stream = random_stream(random, length);
        // Across the wrap of the 32-bit sequence numbers now and then.
        const std::uint32_t first = round % 3 == 0 ? 0xffffff00u + static_cast<std::uint32_t>(round)
                                                   : static_cast<std::uint32_t>(random());
        const std::vector<Segment> arrival = cut(random, stream, first, round % 2 == 0);
        check_stream(row, stream, arrival, first, StreamLimits{});
        if (HasFailure()) {
            return;
        }
    }
}

// Longer streams with a small window: every pattern with a bound on its
// matches still gets exactly re_search's spans, since it never needs more
// than its bound. The rows without a bound are no case for this.
TEST(StreamDifferentialBounded, BoundedPatternsNeedNoWindow)
{
    std::size_t bounded = 0;
    for (const StreamRow &row : stream_rows) {
        SCOPED_TRACE(row.pattern);
        prepare(row.pattern, row.ignore_case, row.word_mode);
        if (stream_pattern->longest_match() < 0) {
            continue;
        }
        ++bounded;
        std::mt19937 random(777);
        StreamLimits limits;
        limits.window = 3;
        for (int round = 0; round < 10; ++round) {
            const Bytes stream = random_stream(random, 2000 + static_cast<std::size_t>(round));
            const std::vector<Segment> arrival = cut(random, stream, 5000, true);
            check_stream(row, stream, arrival, 5000, limits);
            if (HasFailure()) {
                return;
            }
        }
    }
    EXPECT_GE(bounded, 10u);
}

INSTANTIATE_TEST_SUITE_P(Patterns, StreamDifferential, ::testing::ValuesIn(stream_rows));

Segment data(std::uint32_t sequence, std::string_view text, std::uint16_t port = 40000,
             std::int64_t second = 1000, std::uint8_t flags = ack)
{
    Segment segment;
    segment.sequence = sequence;
    segment.payload.assign(text.begin(), text.end());
    segment.client_port = port;
    segment.second = second;
    segment.flags = flags;
    return segment;
}

Segment control(std::uint32_t sequence, std::uint8_t flags, bool reverse = false)
{
    Segment segment;
    segment.sequence = sequence;
    segment.flags = flags;
    segment.reverse = reverse;
    return segment;
}

struct CountRow {
    const char *name;
    std::vector<Segment> segments;
    StreamCounts want;
    std::size_t max_streams = 65536;
    std::size_t out_of_order_bytes = 262144;
    // Connections still followed before the end of the input.
    std::size_t open_at_end = 0;
};

std::string counts_text(const StreamCounts &counts)
{
    return "opened " + std::to_string(counts.opened) + " closed " + std::to_string(counts.closed) +
           " expired " + std::to_string(counts.expired) + " evicted " +
           std::to_string(counts.evicted) + " gaps " + std::to_string(counts.gaps) + " conflicts " +
           std::to_string(counts.conflicts);
}

// What --stats reports for each way a stream begins and ends.
TEST(StreamCountsTest, EveryWayAStreamEnds)
{
    prepare("zz");
    const std::vector<CountRow> rows = {
        {"fin-both-ways",
         {control(0, syn), data(1, "abc"), control(3, fin | ack), control(9, fin | ack, true)},
         {.opened = 1, .closed = 1}},
        {"rst", {data(1, "abc"), control(4, rst)}, {.opened = 1, .closed = 1}},
        {"new-syn-on-the-tuple",
         {control(0, syn), data(1, "abc"), control(5000, syn)},
         {.opened = 2, .closed = 1},
         65536,
         262144,
         1},
        {"retransmitted-syn",
         {control(0, syn), control(0, syn), data(1, "abc")},
         {.opened = 1},
         65536,
         262144,
         1},
        {"idle",
         {data(1, "abc", 40000, 1000), data(1, "abc", 40001, 1400)},
         {.opened = 2, .expired = 1},
         65536,
         262144,
         1},
        {"table-full",
         {data(1, "abc", 40000), data(1, "abc", 40001)},
         {.opened = 2, .evicted = 1},
         1,
         262144,
         1},
        {"gap-past-the-bound",
         {data(1, "abc"), data(100, "xyz")},
         {.opened = 1, .gaps = 1},
         65536,
         2,
         1},
        {"gap-at-the-end",
         {data(1, "abc"), data(100, "xyz")},
         {.opened = 1, .gaps = 1},
         65536,
         262144,
         1},
        // A copy of waiting bytes that differs, and one that does not.
        {"conflict",
         {data(1, "abc"), data(7, "ghi"), data(7, "gXi"), data(7, "ghi"), data(4, "def")},
         {.opened = 1, .conflicts = 1},
         65536,
         262144,
         1},
        {"no-connection-for-a-lone-ack", {control(5, ack)}, {}},
    };
    for (const CountRow &row : rows) {
        StreamLimits limits;
        limits.max_streams = row.max_streams;
        limits.out_of_order_bytes = row.out_of_order_bytes;
        Recorder recorder;
        StreamCounts counts;
        StreamMatcher matcher(limits, *stream_pattern, counts, recorder);
        std::uint64_t number = 1;
        for (Segment segment : row.segments) {
            segment.number = number++;
            feed(matcher, segment);
        }
        EXPECT_EQ(row.open_at_end, matcher.streams()) << row.name;
        matcher.end_all();
        EXPECT_EQ(counts_text(row.want), counts_text(counts)) << row.name;
        EXPECT_EQ(row.segments.size(), recorder.order.size()) << row.name;
    }
}

// A flood of retransmissions behind a gap adds no byte that waits, but each
// copy is kept until the gap's fate is known: what the kept packets cost is
// bounded too, and past it the gap is given up (a gap in the counts) and
// they are released, in order, the match behind the gap found. So are
// 1-byte segments, which cost far more to keep than their one byte. With no
// gap left, copies kept behind the undecided end of the stream end the run
// there, as a gap would.
TEST(StreamHeldPackets, CostBoundedBehindAGap)
{
    prepare("yyyy");
    for (const bool one_byte : {false, true}) {
        SCOPED_TRACE(one_byte ? "1-byte segments" : "retransmissions");
        StreamLimits limits;
        Recorder recorder;
        StreamCounts counts;
        StreamMatcher matcher(limits, *stream_pattern, counts, recorder);
        Segment first = control(0, syn);
        first.number = 1;
        feed(matcher, first);
        std::size_t most_kept = 0;
        constexpr std::uint64_t segments = 20000;
        for (std::uint64_t number = 2; number < 2 + segments; ++number) {
            // Sequence 1 to 100 never comes.
            Segment segment = one_byte ? data(static_cast<std::uint32_t>(100 + number), "y")
                                       : data(101, std::string(100, 'y'));
            segment.number = number;
            feed(matcher, segment);
            most_kept = std::max(most_kept, matcher.packets_kept());
        }
        // 1 MiB of kept frames and bookkeeping at most: well under 10000
        // packets of 100 bytes or of 1 byte.
        EXPECT_LT(most_kept, 10000u);
        // The retransmissions go on piling up behind the packet that holds
        // the end of the stream, which a match may yet take: the run is
        // cut there once, as at a gap.
        EXPECT_EQ(one_byte ? 1u : 2u, counts.gaps);
        ASSERT_FALSE(recorder.order.empty());
        EXPECT_EQ(2u, recorder.order[1]);
        EXPECT_TRUE(recorder.released[2].holds_match);
        matcher.end_all();
        EXPECT_EQ(segments + 1, recorder.order.size());
    }
}

// With the test double: the spans a released packet holds carry the id of
// the pattern they are a match of, one span per pattern where matches of
// two patterns meet, and the part of a match in each packet.
TEST(StreamWithMatcherDouble, SpansCarryThePatternIds)
{
    sifta_test::LiteralMatcher matcher({"ab", "cd", "xyz"});
    struct IdRecorder final : StreamRelease {
        std::map<std::uint64_t, std::vector<MatchSpan>> spans;
        bool release(const HeldPacket &packet) override
        {
            spans[packet.view.frame_number] = packet.spans;
            return true;
        }
    } recorder;
    StreamCounts counts;
    StreamMatcher streams(StreamLimits{}, matcher, counts, recorder);
    auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    feed(streams, {1, 0, syn, {}});
    feed(streams, {2, 1, ack, bytes("-ab")});
    feed(streams, {3, 4, ack, bytes("cd-x")});
    feed(streams, {4, 8, ack | fin, bytes("yz")});
    streams.end_all();
    EXPECT_FALSE(streams.search_failed());
    auto as_tuples = [](const std::vector<MatchSpan> &spans) {
        std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>> tuples;
        for (const MatchSpan &span : spans) {
            tuples.emplace_back(span.start, span.end, span.pattern);
        }
        return tuples;
    };
    using Tuples = std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>>;
    EXPECT_EQ(as_tuples(recorder.spans[2]), (Tuples{{1, 3, 0}}));
    EXPECT_EQ(as_tuples(recorder.spans[3]), (Tuples{{0, 2, 1}, {3, 4, 2}}));
    EXPECT_EQ(as_tuples(recorder.spans[4]), (Tuples{{0, 2, 2}}));
}

// A search that fails inside the library stops the stream matcher: it
// searches and releases nothing more, and says so, for the caller to end
// the run; it never ends the process itself.
TEST(StreamWithMatcherDouble, AFailedSearchStopsTheReleases)
{
    sifta_test::LiteralMatcher matcher({"ab"});
    Recorder recorder;
    StreamCounts counts;
    StreamMatcher streams(StreamLimits{}, matcher, counts, recorder);
    auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    feed(streams, {1, 0, syn, {}});
    feed(streams, {2, 1, ack, bytes("xaby")});
    const std::size_t released_before = recorder.order.size();
    EXPECT_FALSE(streams.search_failed());
    matcher.fail_searches();
    feed(streams, {3, 5, ack, bytes("zab")});
    EXPECT_TRUE(streams.search_failed());
    const std::size_t searches = matcher.searches();
    feed(streams, {4, 8, ack, bytes("abab")});
    streams.end_all();
    EXPECT_EQ(matcher.searches(), searches);
    EXPECT_EQ(recorder.order.size(), released_before);
}

// A decoder between reassembly and search: it drops every "-" and passes
// on whole lines only, holding the packets whose bytes wait in an
// unfinished line. The search sees the decoded stream; a match in it marks
// the packet that completed the line, with no span in its payload, and no
// packet whose bytes the decoder still holds is released before its line.
class LineDecoder final : public StreamDecoder {
public:
    void deliver(const OrderedPiece &piece) override
    {
        for (std::uint8_t byte : piece.bytes) {
            if (byte != '-') {
                line_.push_back(byte);
            }
            if (byte == '\n') {
                pass_on(piece.owner, offset_, line_);
                offset_ += line_.size();
                line_.clear();
                for (void *held : held_) {
                    let_go(held);
                }
                held_.clear();
            }
        }
        if (!line_.empty() && (held_.empty() || held_.back() != piece.owner)) {
            keep(piece.owner);
            held_.push_back(piece.owner);
        }
    }
    void gap(std::uint64_t) override { next().gap(offset_); }
    void end_of_stream() override
    {
        for (void *held : held_) {
            let_go(held);
        }
        held_.clear();
    }

private:
    Bytes line_;
    std::uint64_t offset_ = 0;
    std::vector<void *> held_;
};

class LineDecoders final : public StreamDecoders {
public:
    std::unique_ptr<StreamDecoder> make(const StreamKey &, unsigned) override
    {
        return std::make_unique<LineDecoder>();
    }
};

TEST(StreamDecoderChain, TheSearchSeesDecodedBytesAndPacketsWaitForThem)
{
    sifta_test::LiteralMatcher matcher({"abc"});
    Recorder recorder;
    StreamCounts counts;
    LineDecoders decoders;
    StreamMatcher streams(StreamLimits{}, matcher, counts, recorder, &decoders);
    auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    feed(streams, {1, 0, syn, {}});
    feed(streams, {2, 1, ack, bytes("a-b")});
    // Its bytes wait in the decoder's unfinished line: not yet released.
    EXPECT_EQ(recorder.released.count(2), 0u);
    feed(streams, {3, 4, ack, bytes("-c\nxyz")});
    feed(streams, {4, 10, ack, bytes("\n")});
    streams.end_all();
    ASSERT_EQ(recorder.order, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_FALSE(recorder.released[2].holds_match);
    EXPECT_TRUE(recorder.released[3].holds_match);
    EXPECT_TRUE(recorder.released[3].spans.empty());
    EXPECT_FALSE(recorder.released[4].holds_match);
}

} // namespace
