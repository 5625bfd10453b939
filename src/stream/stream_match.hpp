// --stream: the pattern searched over the byte stream of each TCP
// connection and direction rather than over each packet alone. A match is
// shown as the packets that hold its bytes.
//
// A packet that may hold bytes of a match not yet decided is kept (a copy
// of its frame, its header for -O and its PacketView) until its fate is
// known, and then released to the caller: at once when it holds no bytes of
// the stream (SYN, pure ACK, FIN), otherwise in capture order within its
// direction, as soon as it and every packet of the direction before it are
// decided. A match is decided when the bytes after its start leave no room
// for an earlier or longer one: with a pattern whose matches have a bound on
// their length, one byte past that bound; otherwise the window's length
// (a match longer than the window is cut there or not found), or the end of
// the stream. What is kept per direction is bounded: the bytes that wait out
// of order, and the bytes (and packets) not yet decided, at most a window
// or a match's bound plus a segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <pcap/pcap.h>

#include "base/run_state.hpp"
#include "decode/decode.hpp"
#include "match/matcher.hpp"
#include "stream/stream_decode.hpp"

struct StreamLimits {
    // Connections followed at once; when the table is full, the one that
    // has been idle longest is ended to make room.
    std::size_t max_streams = 65536;
    // Bytes per direction that wait for a gap before them to fill; past
    // this the stream goes on after the first gap.
    std::size_t out_of_order_bytes = 262144;
    // A connection that carried nothing for this many seconds of capture
    // time is ended.
    std::int64_t idle_seconds = 300;
    // Bytes of a direction searched together for a pattern without a bound
    // on the length of its matches.
    std::size_t window = 65536;
};

// A packet as the stream matcher hands it back.
struct HeldPacket {
    // The payload points into `frame`.
    PacketView view;
    // As the capture library handed it over, for the -O file.
    pcap_pkthdr header = {};
    // The frame's captured bytes: the capture buffer while the packet is
    // the one being handled, `copy` once it is kept past that.
    const std::uint8_t *frame = nullptr;
    std::vector<std::uint8_t> copy;
    // It holds at least one byte of a match (or, for a pattern that matches
    // the empty string, the position of an empty match); `spans` are the
    // parts of matches it holds, in payload offsets.
    bool holds_match = false;
    std::vector<MatchSpan> spans;
    // --decode: the decoded units whose matches this packet is the last of
    // (they are shown after it), and the first stream offset of its bytes.
    std::vector<std::shared_ptr<const SearchedUnit>> units;
    std::uint64_t stream_start = 0;

    // The matcher's own bookkeeping.
    bool in_use = false;
    bool kept = false;
    std::int32_t waiting_pieces = 0;
    std::uint64_t undecided_until = 0;
};

// Where released packets go.
class StreamRelease {
public:
    virtual ~StreamRelease() = default;
    // The packet's fate is known. It may end the process.
    virtual void release(const HeldPacket &packet) = 0;
};

class StreamMatcher {
public:
    // Searches with `matcher`, which must outlive it.
    StreamMatcher(const StreamLimits &limits, Matcher &matcher, StreamCounts &counts,
                  StreamRelease &release);
    ~StreamMatcher();
    StreamMatcher(const StreamMatcher &) = delete;
    StreamMatcher &operator=(const StreamMatcher &) = delete;

    // A TCP segment (the view has ports and a sequence number), its pcap
    // header and frame bytes, which are valid only during the call. The
    // packet is released during this call or a later one.
    void add(const PacketView &view, const pcap_pkthdr &header, const std::uint8_t *frame);
    // --decode: the connections' bytes also go to the decoders chosen, and
    // a match in a unit they hand on marks the packets that carry its
    // bytes; a packet is held while a unit under way may still claim its
    // bytes (at most the message bound behind the stream's end).
    void decode(unsigned decoders, const DecodeLimits &limits, DecodeCounts &counts);
    // The input ended: every connection ends, and what it held is searched
    // and released.
    void end_all();
    // Connections followed now.
    std::size_t streams() const noexcept;
    // Packets kept now (copied, waiting for their fate).
    std::size_t packets_kept() const noexcept;
    // A search failed inside the library: nothing more is searched or
    // released, and the caller ends the run.
    bool search_failed() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
