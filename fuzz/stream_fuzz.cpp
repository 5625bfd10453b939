// Fuzz target: the TCP reassembly and the stream matcher together.
//
// Input layout:
//   byte 0  bits 0-3  the pattern, from the table below
//           bit 4     -i
//           bit 5     -w
//           bit 6     hostile: the segments are taken as they are written
//                     (sequence numbers, flags, bytes, directions); clear,
//                     they cut one stream that the rest of the input spells
//           bit 7     small bounds: out-of-order bytes 16, table 2, window 8
//   then    hostile: records of [flags][direction and port][sequence, 2
//           bytes][length][bytes...]; otherwise [cut length][order swap]
//           pairs up to a zero byte, then the stream itself.
//
// Always: every packet is released exactly once, spans lie inside their
// payloads, nothing is kept after the end. In the cut mode, with roomy
// bounds, the packets marked and their spans are those that the spans of
// re_search over the whole stream give (see the unit test).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/run_state.hpp"
#include "match/pattern.hpp"
#include "stream/stream_match.hpp"

namespace {

constexpr const char *patterns[] = {
    "ab",       "a|ab|abc", "b$", "^a",   "(a|b)\\1",      "\\<ab",  "x*",   "a[^b]*b",
    "\\bab\\b", "a+b",      "^$", "b\\'", "(ab|a)(c|bcd)", "ba|aba", "\\Bb", "",
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "stream_fuzz: %s\n", what);
    std::abort();
}

struct Input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

struct Fed {
    std::vector<std::uint8_t> payload;
    std::uint32_t sequence = 0;
    std::uint8_t flags = 0;
    bool reverse = false;
    std::uint16_t port = 40000;
};

class Checker final : public StreamRelease {
public:
    std::map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> marks;
    std::vector<int> released;

    bool release(const HeldPacket &packet) override
    {
        const std::uint64_t number = packet.view.frame_number;
        if (number >= released.size() || released[number]++ != 0) {
            fail("a packet released twice or never fed");
        }
        const auto length = static_cast<std::size_t>(std::max(0, packet.view.payload_length));
        if (packet.holds_match != !packet.spans.empty()) {
            fail("holds_match without spans");
        }
        for (const MatchSpan &span : packet.spans) {
            if (span.start > span.end || span.end > length) {
                fail("a span outside its payload");
            }
            marks[number].emplace_back(span.start, span.end);
        }
        return true;
    }
};

PacketView view_of(const Fed &fed, std::uint64_t number)
{
    PacketView view;
    view.frame_number = number;
    view.time.seconds = 1000 + static_cast<std::int64_t>(number);
    view.source.bytes = {10, 0, 0, 1};
    view.destination.bytes = {10, 0, 0, 2};
    if (fed.reverse) {
        std::swap(view.source, view.destination);
    }
    view.protocol = protocol_tcp;
    view.has_ports = true;
    view.source_port = fed.reverse ? 80 : fed.port;
    view.destination_port = fed.reverse ? fed.port : 80;
    view.has_tcp_flags = true;
    view.tcp_flags = fed.flags;
    view.has_tcp_sequence = true;
    view.tcp_sequence = fed.sequence;
    view.payload = fed.payload.data();
    view.payload_length = static_cast<std::int32_t>(fed.payload.size());
    return view;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    Input input{data, size};
    const std::uint8_t choice = input.byte();
    const bool hostile = (choice & 0x40) != 0;
    const bool small = (choice & 0x80) != 0;

    PatternOptions options;
    options.text = patterns[choice & 0x0f];
    options.ignore_case = (choice & 0x10) != 0;
    options.word_mode = (choice & 0x20) != 0;
    options.for_streams = true;
    PreparedPattern prepared = prepare_pattern(options);
    if (!prepared.matcher) {
        fail("a pattern of the table does not compile");
    }
    PatternMatcher &pattern = *prepared.matcher;

    std::vector<Fed> segments;
    std::vector<std::uint8_t> stream;
    constexpr std::uint32_t first = 0xfffffff0u;
    if (hostile) {
        while (input.more() && segments.size() < 64) {
            Fed fed;
            fed.flags = input.byte();
            const std::uint8_t where = input.byte();
            fed.reverse = (where & 1) != 0;
            fed.port = static_cast<std::uint16_t>(40000 + (where >> 1) % 4);
            fed.sequence = first + static_cast<std::uint32_t>(input.byte() << 8 | input.byte());
            const std::size_t length = input.byte() % 32;
            for (std::size_t index = 0; index < length && input.more(); ++index) {
                fed.payload.push_back(input.byte());
            }
            segments.push_back(fed);
        }
    } else {
        std::vector<std::pair<std::size_t, std::uint8_t>> cuts;
        while (input.more() && cuts.size() < 64) {
            const std::uint8_t length = input.byte();
            if (length == 0) {
                break;
            }
            cuts.emplace_back(length % 16 + 1, input.byte());
        }
        stream.assign(data + input.at, data + size);
        if (stream.size() > 512) {
            stream.resize(512);
        }
        Fed open;
        open.flags = 0x02;
        open.sequence = first - 1;
        segments.push_back(open);
        std::size_t at = 0;
        for (std::size_t index = 0; at < stream.size(); ++index) {
            const auto [length, order] =
                index < cuts.size() ? cuts[index] : std::pair<std::size_t, std::uint8_t>{16, 0};
            Fed fed;
            fed.flags = 0x10;
            fed.sequence = first + static_cast<std::uint32_t>(at);
            const std::size_t stop = std::min(stream.size(), at + length);
            fed.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                               stream.begin() + static_cast<std::ptrdiff_t>(stop));
            segments.push_back(fed);
            // Now and then a neighbour swap, or a copy of the one before.
            if ((order & 3) == 1 && segments.size() > 2) {
                std::swap(segments[segments.size() - 1], segments[segments.size() - 2]);
            } else if ((order & 3) == 2) {
                segments.push_back(segments[segments.size() - 1]);
            }
            at = stop;
        }
    }

    StreamLimits limits;
    if (small) {
        limits.out_of_order_bytes = 16;
        limits.max_streams = 2;
        limits.window = 8;
    }
    Checker checker;
    checker.released.assign(segments.size() + 1, 0);
    StreamCounts counts;
    {
        StreamMatcher matcher(limits, pattern, counts, checker);
        for (std::size_t index = 0; index < segments.size(); ++index) {
            // A copy that is wiped afterwards, as the capture buffer is reused.
            Fed fed = segments[index];
            pcap_pkthdr header = {};
            header.caplen = static_cast<bpf_u_int32>(fed.payload.size());
            header.len = header.caplen;
            matcher.add(view_of(fed, index + 1), header, fed.payload.data());
            std::fill(fed.payload.begin(), fed.payload.end(), 0xee);
        }
        matcher.end_all();
        if (matcher.packets_kept() != 0 || matcher.streams() != 0) {
            fail("something kept after the end");
        }
    }
    for (std::size_t index = 1; index < checker.released.size(); ++index) {
        if (checker.released[index] != 1) {
            fail("a packet never released");
        }
    }
    if (hostile || small || stream.empty()) {
        return 0;
    }
    // The first copy of each byte owns it; spans of re_search over the
    // whole stream, cut to what each packet owns.
    std::vector<MatchSpan> spans;
    find_match_spans(pattern.buffer(), stream.data(), static_cast<std::int32_t>(stream.size()),
                     options.word_mode ? 2 : 0, spans);
    std::vector<std::uint64_t> owner(stream.size(), 0);
    std::vector<std::size_t> payload_at(stream.size(), 0);
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const std::uint32_t start = segments[index].sequence - first;
        for (std::size_t byte = 0; byte < segments[index].payload.size(); ++byte) {
            if (start + byte < stream.size() && owner[start + byte] == 0) {
                owner[start + byte] = index + 1;
                payload_at[start + byte] = byte;
            }
        }
    }
    std::map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> want;
    for (const MatchSpan &span : spans) {
        if (span.start == span.end) {
            const std::size_t at = span.start < stream.size() ? span.start : stream.size() - 1;
            const std::size_t offset = payload_at[at] + (span.start < stream.size() ? 0 : 1);
            want[owner[at]].emplace_back(offset, offset);
            continue;
        }
        for (std::size_t at = span.start; at < span.end;) {
            std::size_t run = at + 1;
            while (run < span.end && owner[run] == owner[at] &&
                   payload_at[run] == payload_at[run - 1] + 1) {
                ++run;
            }
            want[owner[at]].emplace_back(payload_at[at], payload_at[run - 1] + 1);
            at = run;
        }
    }
    if (want != checker.marks) {
        fail("the stream's spans differ from re_search over the whole stream");
    }
    return 0;
}
