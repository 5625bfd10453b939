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
#include "output/decrypted_rows.hpp"
#include "stream/stream_decode.hpp"
#include "stream/tcp_reassembly.hpp"

// The bounds of --stream; by default those of the settings' defaults, the
// one place they are written.
struct StreamLimits {
    // Connections followed at once; when the table is full, the one that
    // has been idle longest is ended to make room.
    std::size_t max_streams = RunSettings{}.stream_max_streams;
    // Bytes per direction that wait for a gap before them to fill; past
    // this the stream goes on after the first gap.
    std::size_t out_of_order_bytes = RunSettings{}.stream_out_of_order_bytes;
    // A connection that carried nothing for this many seconds of capture
    // time is ended.
    std::int64_t idle_seconds = RunSettings{}.stream_idle_seconds;
    // Bytes of a direction searched together for a pattern without a bound
    // on the length of its matches.
    std::size_t window = RunSettings{}.stream_window;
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
    // A decoder that shows what it decoded in place of the payload (the
    // plaintext of --tls-keylog): the pieces its bytes gave, in order, their
    // bytes in `shown_bytes` from `start`; and the parts of matches in
    // decoded bytes the packet carried, in the decoded stream's offsets.
    struct ShownPiece {
        PlaintextView info;
        std::size_t start = 0;
        std::size_t length = 0;
    };
    std::vector<ShownPiece> shown;
    std::vector<std::uint8_t> shown_bytes;
    std::vector<MatchSpan> decoded_spans;
    // The bytes as captured that it carried to the --decode ClientHello
    // reader beside a decrypting decoder (OrderedPiece::clear_only), in
    // the stream offsets of the bytes as captured; empty when none.
    std::uint64_t clear_start = 0;
    std::uint64_t clear_end = 0;

    // The matcher's own bookkeeping.
    bool in_use = false;
    bool kept = false;
    std::int32_t waiting_pieces = 0;
    std::uint64_t undecided_until = 0;
};

// Where released packets go: the last link of the stream chain.
class StreamRelease {
public:
    virtual ~StreamRelease() = default;
    // The packet's fate is known. Returns false when the run stops with it:
    // the stream matcher then searches and releases nothing more.
    virtual bool release(const HeldPacket &packet) = 0;
};

// A decoder between the reassembly and the search of one direction: a link
// of the stream chain. It receives the direction's bytes in order (and its
// gaps) as a PieceSink, and passes on what it decodes from them to the next
// link, the searcher. The bytes it receives point into the capture buffer
// or the reassembly's copies and are valid only during the call: what it
// keeps, it copies. A match in decoded bytes marks the packet that carried
// them (pass_on names it) as holding a match, with no span in its payload;
// while the decoder keeps bytes of a packet back (a chunk not yet whole),
// it holds the packet with keep() until it has passed their decoding on,
// so that the packet is not released before its fate is known.
class StreamDecoder : public PieceSink {
public:
    // The link after this one. Set by the stream matcher before any bytes.
    void connect(PieceSink &next) noexcept { next_ = &next; }
    // The direction ends (FIN, RST, the end of the input, an eviction):
    // pass on what can still be decoded. After this, nothing more comes.
    virtual void end_of_stream() {}
    // Something the decoder waits for from outside the packets may have
    // come (the keys of a connection): it passes on what it now can. The
    // stream matcher then decides what that settles.
    virtual void refresh() {}
    // Bytes already received are compared by whoever keeps them; a decoder
    // that keeps none says that they do not differ.
    bool differs_from_delivered(std::uint64_t, std::span<const std::uint8_t>) const override
    {
        return false;
    }

protected:
    // Hands decoded bytes to the next link: `carrier` is the owner token
    // of a piece this decoder received (the packet they were decoded
    // from), `offset` where they stand in the decoded stream, which starts
    // at 0 and runs without holes until the decoder calls next().gap().
    // `content` false for bytes that the --decode decoders beside the chain
    // do not read (OrderedPiece::not_content).
    void pass_on(void *carrier, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                 bool content = true);
    PieceSink &next() noexcept { return *next_; }
    // Holds the packet `carrier` until as many let_go calls have come.
    static void keep(void *carrier) noexcept;
    static void let_go(void *carrier) noexcept;
    // Shows `bytes`, decoded from what `carrier` carried, with the packet
    // in place of its payload (`info` without bytes or matches; its offset
    // where the bytes stand in the decoded stream).
    static void show(void *carrier, const PlaintextView &info, std::span<const std::uint8_t> bytes);

private:
    PieceSink *next_ = nullptr;
};

// Makes the decoder of each direction of a connection that the stream
// matcher starts to follow; null for a direction that is searched as it
// stands.
class StreamDecoders {
public:
    virtual ~StreamDecoders() = default;
    virtual std::unique_ptr<StreamDecoder> make(const StreamKey &key, unsigned direction) = 0;
    // Looks, without blocking, for what the decoders wait for from outside
    // the packets (a key log that grew); true when something came, and the
    // stream matcher should then be refreshed.
    virtual bool poll() { return false; }
};

class StreamMatcher {
public:
    // Searches with `matcher`, which must outlive it, as do `release` and
    // `decoders` (when given: the decoders between reassembly and search).
    StreamMatcher(const StreamLimits &limits, Matcher &matcher, StreamCounts &counts,
                  StreamRelease &release, StreamDecoders *decoders = nullptr);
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
    // The decoders may pass on more than their bytes gave so far
    // (StreamDecoder::refresh): each is asked to, and what that decides is
    // released.
    void refresh();
    // Connections followed now.
    std::size_t streams() const noexcept;
    // Packets kept now (copied, waiting for their fate).
    std::size_t packets_kept() const noexcept;
    // A search failed inside the library: nothing more is searched or
    // released, and the caller ends the run.
    bool search_failed() const noexcept;
    // The release stopped the run, or a search failed: nothing more is
    // searched or released.
    bool stopped() const noexcept;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
