// The packet path as an object built in the test from its parts: the
// Matcher double, a printer that records what it is shown, counts of the
// test's own. One on_match counts a match, applies the limit and arms -A
// for packets on their own and released stream packets alike; whatever
// stops the run comes back as a Stop, and the capture callback reaches the
// path through libpcap's user argument.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include "base/run_state.hpp"
#include "base/stop.hpp"
#include "decode/decode.hpp"
#include "frames.hpp"
#include "matcher_double.hpp"
#include "packet/before_context.hpp"
#include "packet/packet.hpp"

namespace {

using namespace sifta_test;

// Records the packets it is shown: the payload, why it was shown and the
// spans; prints nothing.
class RecordingPrinter final : public Printer {
public:
    struct Shown {
        std::string payload;
        Selection selection;
        std::vector<MatchSpan> spans;
    };
    std::vector<Shown> shown;
    std::size_t marks = 0;

    void interface_banner(const char *, std::uint32_t, std::uint32_t) override {}
    void input_banner(const char *) override {}
    void filter_banner(const char *) override {}
    void pattern_banner(std::string_view, bool) override {}
    void capture_started(int) override {}
    void progress_mark() override { ++marks; }
    bool wants_match_spans() const noexcept override { return true; }
    void packet(const PacketView &view, std::span<const MatchSpan> spans,
                Selection selection) override
    {
        const std::span<const std::uint8_t> payload = view.payload_bytes();
        shown.push_back({std::string(payload.begin(), payload.end()), selection,
                         std::vector<MatchSpan>(spans.begin(), spans.end())});
    }
    void end_of_run(const RunCounts &, RunEnd) override {}
    void flush() override {}

    std::vector<std::string> payloads() const
    {
        std::vector<std::string> texts;
        for (const Shown &packet : shown) {
            texts.push_back(packet.payload);
        }
        return texts;
    }
};

// A path of the test's own over Ethernet frames.
struct TestPath {
    RunSettings settings;
    LiteralMatcher matcher{{"ab", "cd"}};
    RecordingPrinter printer;
    RunCounts counts;
    BeforeContext before;
    std::unique_ptr<PacketPath> path;

    void build(bool with_pattern = true)
    {
        PacketPathParts parts;
        parts.settings = &settings;
        parts.matcher = with_pattern ? &matcher : nullptr;
        parts.printer = &printer;
        parts.link = link_decoder_for(DLT_EN10MB);
        parts.counts = &counts;
        if (settings.before_count > 0) {
            EXPECT_TRUE(before.reserve(settings.before_count, 65535));
            parts.before = &before;
        }
        path = std::make_unique<PacketPath>(parts);
    }

    Stop handle(const Frame &frame)
    {
        pcap_pkthdr header = {};
        header.caplen = static_cast<bpf_u_int32>(frame.bytes.size());
        header.len = header.caplen;
        return path->handle(header, frame.bytes.data());
    }
};

Frame segment(std::uint32_t sequence, std::string_view payload)
{
    Ipv4Packet packet = tcp_packet(payload);
    std::get<TcpHeader>(packet.transport).sequence = sequence;
    return build_frame(packet);
}

TEST(PacketPath, MatchesAreCountedShownAndArmTheAfterContext)
{
    TestPath test;
    test.settings.after_count = 2; // -A 1
    test.build();
    for (const char *payload : {"xx", "ab", "yy", "zz", "-cd-"}) {
        EXPECT_EQ(test.handle(udp(payload)), Stop::none) << payload;
    }
    EXPECT_EQ(test.printer.payloads(), (std::vector<std::string>{"ab", "yy", "-cd-"}));
    EXPECT_EQ(test.printer.shown[1].selection, Selection::after_context);
    // The spans carry the pattern id: "cd" is pattern 1.
    ASSERT_EQ(test.printer.shown[2].spans.size(), 1u);
    EXPECT_EQ(test.printer.shown[2].spans[0].start, 1u);
    EXPECT_EQ(test.printer.shown[2].spans[0].pattern, 1u);
    EXPECT_EQ(test.counts.frames, 5u);
    EXPECT_EQ(test.counts.searched, 5u);
    EXPECT_EQ(test.counts.matched, 2u);
    EXPECT_EQ(test.counts.shown, 3u);
    EXPECT_EQ(test.printer.marks, 5u);
}

// The match that passes -n stops the run before it is counted or shown,
// whether the packet is on its own or released from a stream.
TEST(PacketPath, TheMatchPastTheLimitStopsTheRun)
{
    for (const bool streams : {false, true}) {
        SCOPED_TRACE(streams ? "--stream" : "packets");
        TestPath test;
        test.settings.match_limit = 1;
        test.settings.stream = streams;
        test.build();
        EXPECT_EQ(test.handle(segment(1, "ab")), Stop::none);
        EXPECT_EQ(test.handle(segment(3, "xx")), Stop::none);
        Stop stop = test.handle(segment(5, "ab"));
        if (streams) {
            // The stream decides the last match at its end.
            EXPECT_EQ(stop, Stop::none);
            stop = test.path->end_streams();
        }
        EXPECT_EQ(stop, Stop::match_limit);
        EXPECT_EQ(test.counts.matched, 1u);
        EXPECT_EQ(test.printer.payloads(), (std::vector<std::string>{"ab"}));
        EXPECT_EQ(test.path->match_count(), 1);
    }
}

// --grep-status ends the run with the last match the limit allows, once
// its after-context is shown.
TEST(PacketPath, GrepStatusStopsAtTheLimitAfterTheContext)
{
    TestPath test;
    test.settings.match_limit = 1;
    test.settings.grep_status = true;
    test.settings.after_count = 2;
    test.build();
    EXPECT_EQ(test.handle(udp("ab")), Stop::none);
    EXPECT_EQ(test.handle(udp("xx")), Stop::match_limit);
    EXPECT_EQ(test.printer.payloads(), (std::vector<std::string>{"ab", "xx"}));
}

// A search that fails inside the library is a stop, not an exit, on both
// roads.
TEST(PacketPath, AFailedSearchStopsTheRun)
{
    for (const bool streams : {false, true}) {
        SCOPED_TRACE(streams ? "--stream" : "packets");
        TestPath test;
        test.settings.stream = streams;
        test.build();
        EXPECT_EQ(test.handle(segment(1, "xx")), Stop::none);
        test.matcher.fail_searches();
        Stop stop = test.handle(segment(3, "abcdabcd"));
        if (streams && stop == Stop::none) {
            stop = test.path->end_streams();
        }
        EXPECT_EQ(stop, Stop::failed);
        EXPECT_EQ(test.counts.matched, 0u);
    }
}

// -B: the packets before a match come out first, then the match; -v
// selects the packets without a match; without a pattern every packet
// matches and arms no after-context.
TEST(PacketPath, BeforeContextInvertAndNoPattern)
{
    TestPath before;
    before.settings.before_count = 2;
    before.build();
    for (const char *payload : {"1", "2", "3", "ab", "4"}) {
        before.handle(udp(payload));
    }
    EXPECT_EQ(before.printer.payloads(), (std::vector<std::string>{"2", "3", "ab"}));
    EXPECT_EQ(before.printer.shown[0].selection, Selection::before_context);

    TestPath inverted;
    inverted.settings.invert = true;
    inverted.build();
    for (const char *payload : {"ab", "xx", "cd", "yy"}) {
        inverted.handle(udp(payload));
    }
    EXPECT_EQ(inverted.printer.payloads(), (std::vector<std::string>{"xx", "yy"}));
    EXPECT_EQ(inverted.counts.matched, 2u);

    TestPath all;
    all.settings.after_count = 3;
    all.build(false);
    all.handle(udp("ab"));
    EXPECT_EQ(all.path->after_remaining(), 0);
    EXPECT_EQ(all.counts.matched, 1u);
    EXPECT_EQ(all.printer.payloads(), (std::vector<std::string>{"ab"}));
}

// libpcap's callback reaches the path through its user argument; once a
// frame stops the run, the path keeps the reason and takes no more frames.
TEST(PacketPath, TheCaptureCallbackReachesThePathThroughUser)
{
    TestPath test;
    test.settings.match_limit = 1;
    test.build();
    for (const char *payload : {"ab", "ab", "ab"}) {
        const Frame frame = udp(payload);
        pcap_pkthdr header = {};
        header.caplen = static_cast<bpf_u_int32>(frame.bytes.size());
        header.len = header.caplen;
        PacketPath::capture_callback(reinterpret_cast<u_char *>(test.path.get()), &header,
                                     frame.bytes.data());
    }
    EXPECT_EQ(test.path->stop(), Stop::match_limit);
    EXPECT_EQ(test.path->frames_read(), 2u);
    EXPECT_EQ(test.printer.payloads(), (std::vector<std::string>{"ab"}));
}

} // namespace
