// Fuzz target: arbitrary bytes as one captured frame, through the packet
// handler and the report.
//
// Input layout:
//   byte 0  bits 0-2  link type, an index into `link_types`; 7 chooses all
//                     traffic (-a), and then byte 2 is an index into
//                     `all_traffic_link_types` (taken modulo its size) and
//                     the frame begins at byte 3
//           bit 3     -e (show empty payloads)
//           bit 4     -x (hex rows)
//           bit 5     -v (invert)
//           bit 6     -q (quiet)
//           bit 7     write shown frames to a dump file (/dev/null), as -O
//   byte 1  bits 0-2  the after-count, an index into `after_counts`
//           bits 3-4  the pattern: none (all match), "HTTP|a.b", the empty
//                     pattern, or "get" under -i -w
//           bits 5-7  extra bytes on the wire beyond the captured ones
//   rest    the frame, handed over with caplen = its size
//
// Before the packet handler sees it, the frame is decoded into views that
// held other frames (whole TCP segments of IPv4 and IPv6, and the two halves
// of the input), and each must equal a fresh decode: the handler reuses one
// view for every frame.
//
// Standard output goes to /dev/null; the report is still rendered, byte for
// byte, by the same calls a run makes, through a packet path built for the
// input. The match limit stays 0, so no input may stop the run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include <pcap/pcap.h>

#include "base/run_state.hpp"
#include "decode/decode.hpp"
#include "match/pattern.hpp"
#include "packet/packet.hpp"

namespace {

constexpr std::array<int, 7> link_types = {DLT_NULL, DLT_EN10MB, DLT_IEEE802, DLT_SLIP,
                                           DLT_PPP,  DLT_FDDI,   DLT_RAW};
constexpr std::uint8_t all_traffic_choice = 7;

// Every link type of the all-traffic table.
constexpr std::array<int, 12> all_traffic_link_types = {
    DLT_NULL, DLT_EN10MB, DLT_IEEE802,   DLT_SLIP, DLT_PPP,  DLT_FDDI,
    DLT_RAW,  DLT_LOOP,   DLT_LINUX_SLL, DLT_IPV4, DLT_IPV6, DLT_LINUX_SLL2,
};

// The -A value plus one, as the option parser stores it: none, -A 0, -A 1,
// -A 2, -A 7, -A -2 (a countdown that runs away from 0), and both wrapping
// extremes.
constexpr std::array<std::int32_t, 8> after_counts = {
    0, 1, 2, 3, 8, -1, -2147483647 - 1, 2147483647,
};

enum class PatternChoice : unsigned {
    all = 0,
    http_or_a_dot_b = 1,
    empty = 2,
    word_get_ignoring_case = 3
};

// Compiled once, each put in force for the inputs that ask for it.
std::array<std::unique_ptr<PatternMatcher>, 4> patterns;

pcap_t *dead_capture = nullptr;
pcap_dumper_t *dump_file = nullptr;

std::unique_ptr<PatternMatcher> compile_or_die(const char *text, bool ignore_case, bool word_mode)
{
    PatternOptions options;
    options.text = text;
    options.ignore_case = ignore_case;
    options.word_mode = word_mode;
    PreparedPattern prepared = prepare_pattern(options);
    if (!prepared.matcher) {
        std::fprintf(stderr, "frame_fuzz: pattern %s does not compile\n", text);
        std::abort();
    }
    return std::move(prepared.matcher);
}

// The payload must lie inside the frame; the sanitizer catches reads past
// the input buffer, this catches a view that points outside the frame but
// still inside memory we own.
void check_view(const PacketView &view, std::span<const std::uint8_t> frame)
{
    const std::uint8_t *begin = frame.data();
    const std::uint8_t *end = begin + frame.size();
    bool ok = view.payload >= begin && view.payload <= end;
    if (ok && view.payload_length > 0) {
        ok = static_cast<std::size_t>(end - view.payload) >=
             static_cast<std::size_t>(view.payload_length);
    }
    if (!ok) {
        std::fprintf(stderr, "frame_fuzz: decoded view reaches outside the frame\n");
        std::abort();
    }
}

// Whole TCP segments, whose sequence number and ports a frame decoded after
// them must not keep: IPv4 and IPv6 in Ethernet, the IPv6 one behind a
// destination options header.
constexpr std::array<std::uint8_t, 58> ipv4_segment = {
    0x02, 0,    0, 0,  0,    2,    0x02, 0,    0,  0, 0, 1, 0x08, 0x00, // Ethernet
    0x45, 0,    0, 44, 0,    1,    0,    0,    64, 6, 0, 0, 10,   0,    0, 1, 10, 0, 0, 2, // IPv4
    0x12, 0x34, 0, 80, 0xde, 0xad, 0xbe, 0xef, 0,  0, 0, 1, 0x50, 0x18, 1, 0,              // TCP
    0,    0,    0, 0,  'a',  'b',  'c',  'd'};
constexpr std::array<std::uint8_t, 86> ipv6_segment = {
    0x02, 0,    0,    0,    0,    2,    0x02, 0,    0, 0, 0, 1, 0x86, 0xdd, // Ethernet
    0x60, 0,    0,    0,    0,    32,   60,   64,                           // IPv6
    0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,    0, 0, 0, 0, 0,    0,
    0,    1,    0x20, 0x01, 0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0,    0,
    0,    0,    0,    2,    6,    0,    1,    4,    0, 0, 0, 0, // destination options, PadN
    0x43, 0x21, 0,    80,   0xfe, 0xed, 0xfa, 0xce, 0, 0, 0, 1, 0x50, 0x02,
    1,    0,    0,    0,    0,    0, // TCP
    'e',  'f',  'g',  'h'};

void decode_or_not(std::span<const std::uint8_t> bytes, const LinkDecoder &link, PacketView &view,
                   bool &decoded, SkipReason &skipped)
{
    CapturedFrame captured;
    captured.bytes = bytes;
    decoded = decode_frame_into(captured, link, view, skipped);
}

// `second` decoded into a view that held `first` equals `second` decoded
// fresh.
void check_reuse(std::span<const std::uint8_t> first, const LinkDecoder &first_link,
                 std::span<const std::uint8_t> second, const LinkDecoder &second_link)
{
    PacketView reused;
    bool decoded = false;
    SkipReason skipped = SkipReason::none;
    decode_or_not(first, first_link, reused, decoded, skipped);
    decode_or_not(second, second_link, reused, decoded, skipped);
    PacketView fresh;
    bool fresh_decoded = false;
    SkipReason fresh_skipped = SkipReason::none;
    decode_or_not(second, second_link, fresh, fresh_decoded, fresh_skipped);
    if (decoded != fresh_decoded || skipped != fresh_skipped || (decoded && !(reused == fresh))) {
        std::fprintf(stderr, "frame_fuzz: a frame decoded into a reused view differs from a "
                             "fresh decode\n");
        std::abort();
    }
}

void check_reuse_pairs(std::span<const std::uint8_t> frame, const LinkDecoder &link)
{
    const LinkDecoder *ethernet = all_traffic_link_decoder_for(DLT_EN10MB);
    for (std::span<const std::uint8_t> segment : {std::span<const std::uint8_t>(ipv4_segment),
                                                  std::span<const std::uint8_t>(ipv6_segment)}) {
        check_reuse(segment, *ethernet, frame, link);
        check_reuse(frame, link, segment, *ethernet);
    }
    const std::span<const std::uint8_t> head = frame.first(frame.size() / 2);
    const std::span<const std::uint8_t> tail = frame.subspan(frame.size() / 2);
    check_reuse(head, link, tail, link);
    check_reuse(tail, link, head, link);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("frame_fuzz: /dev/null");
        std::abort();
    }
    // As when reading a capture file: progress marks are flushed on a timer.
    state.reading_file = true;
    patterns[1] = compile_or_die("HTTP|a.b", false, false);
    patterns[2] = compile_or_die("", false, false);
    patterns[3] = compile_or_die("GET", true, true);
    dead_capture = pcap_open_dead(DLT_EN10MB, 65535);
    dump_file = dead_capture != nullptr ? pcap_dump_open(dead_capture, "/dev/null") : nullptr;
    if (dump_file == nullptr) {
        std::fprintf(stderr, "frame_fuzz: cannot open a dump file on /dev/null\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint8_t options = data[0];
    const std::uint8_t more = data[1];
    settings.all_traffic = (options & 0x07) == all_traffic_choice;
    if (settings.all_traffic && size < 3) {
        return 0;
    }
    std::span<const std::uint8_t> frame(data + (settings.all_traffic ? 3 : 2),
                                        size - (settings.all_traffic ? 3 : 2));

    state.link_decoder = settings.all_traffic
                             ? all_traffic_link_decoder_for(
                                   all_traffic_link_types[data[2] % all_traffic_link_types.size()])
                             : link_decoder_for(link_types[options & 0x07]);
    if (state.link_decoder == nullptr) {
        std::fprintf(stderr, "frame_fuzz: a supported link type has no decoder\n");
        std::abort();
    }
    settings.show_empty = (options & 0x08) != 0;
    settings.hex_dump = (options & 0x10) != 0;
    settings.invert = (options & 0x20) != 0;
    settings.quiet = (options & 0x40) != 0;
    const bool writes_dump_file = (options & 0x80) != 0;

    settings.after_count = after_counts[more & 0x07];
    settings.match_limit = 0;
    const auto choice = static_cast<PatternChoice>((more >> 3) & 0x03);
    settings.ignore_case = choice == PatternChoice::word_get_ignoring_case;
    settings.word_mode = settings.ignore_case;

    pcap_pkthdr header = {};
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen + static_cast<bpf_u_int32>((more >> 5) * 700);

    CapturedFrame captured;
    captured.bytes = frame;
    captured.wire_length = header.len;
    std::optional<PacketView> view = decode_frame(captured, *state.link_decoder);
    if (view) {
        check_view(*view, frame);
    }
    check_reuse_pairs(frame, *state.link_decoder);

    // A packet path of the input's own, as a run builds it.
    RunCounts counts;
    PacketPathParts parts;
    parts.settings = &settings;
    parts.matcher = patterns[static_cast<unsigned>(choice)].get();
    parts.printer = &run_printer();
    parts.link = state.link_decoder;
    parts.counts = &counts;
    parts.dump_file = writes_dump_file ? dump_file : nullptr;
    PacketPath path(parts);
    // Twice: the second frame sees the after-context that the first one
    // armed, as the next frame of a capture would. Without a match limit
    // and with output that never fails, no frame stops the run.
    for (int round = 0; round < 2; ++round) {
        if (path.handle(header, frame.data()) != Stop::none) {
            std::fprintf(stderr, "frame_fuzz: a frame stopped a run without a limit\n");
            std::abort();
        }
    }
    return 0;
}
