// Standard output: the printer that receives the run's events in order, the
// text printer that writes today's report, and the few texts written before
// a run starts (usage, version, help). Nothing else writes to standard
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "base/run_state.hpp"
#include "decode/decode.hpp"
#include "output/decoded_rows.hpp"
#include "output/decrypted_rows.hpp"

// Why a shown packet is shown.
enum class Selection : std::uint8_t {
    selected,       // the decision chose it (a match, or no match under -v)
    after_context,  // it follows a match within the -A count
    before_context, // it came just before a match, within the -B count
};

// How a run ended.
enum class RunEnd : std::uint8_t {
    orderly,     // a signal or the match limit: finish_run
    input_ended, // the capture loop returned at the end of the input
};

// One pattern of a set (-f, --regexp), as the start of a run lists it; its
// id is its place in the list, from 1.
struct PatternEntry {
    std::string_view text; // as compiled (folded, wrapped)
    std::string_view file; // the -f file it is a line of; empty for a --regexp
    std::size_t line = 0;  // its line in the file, or which --regexp it is
};

// The run's events, in the order they happen. Banners come during start-up;
// the capture then starts, and every handled packet brings a progress mark
// and, when it is shown, the packet with the spans of its matches.
class Printer {
public:
    virtual ~Printer() = default;

    // The interface opened, with its network and mask (0 when unknown).
    virtual void interface_banner(const char *device, std::uint32_t network,
                                  std::uint32_t netmask) = 0;
    // The capture file opened.
    virtual void input_banner(const char *path) = 0;
    // The filter text that compiled.
    virtual void filter_banner(const char *filter_text) = 0;
    // The pattern as it was compiled; `invert` under -v.
    virtual void pattern_banner(std::string_view compiled_text, bool invert) = 0;
    // A pattern set instead: `summary` is what the banner shows (the one
    // pattern as compiled, or a count and the sources), `patterns` the set.
    virtual void pattern_set_banner(std::string_view summary, std::span<const PatternEntry>,
                                    bool invert)
    {
        pattern_banner(summary, invert);
    }
    // The capture loop is about to start on this data-link type.
    virtual void capture_started(int data_link_type) = 0;
    // A TCP, UDP or ICMP packet was handled.
    virtual void progress_mark() = 0;
    // Whether packet() wants the match spans of a shown packet; they cost a
    // second search, so they are only computed when asked for.
    virtual bool wants_match_spans() const noexcept = 0;
    // A shown packet, with the spans of its matches when asked for.
    virtual void packet(const PacketView &view, std::span<const MatchSpan> spans,
                        Selection selection) = 0;
    // A shown packet with the decoded units it belongs to (--decode): the
    // text printer writes their rows after the packet's, the JSON printer
    // a `decoded` member. By default the packet alone.
    virtual void packet_decoded(const PacketView &view, std::span<const MatchSpan> spans,
                                Selection selection, std::span<const DecodedView> decoded)
    {
        (void)decoded;
        packet(view, spans, selection);
    }
    // A shown stream packet whose ciphertext was decrypted (--tls-keylog):
    // the plaintext it carried takes the place of its payload (the text
    // printer writes its rows after the header line, the JSON printer a
    // `tls` member), the decoded units follow. By default as
    // packet_decoded.
    virtual void packet_decrypted(const PacketView &view, std::span<const MatchSpan> spans,
                                  Selection selection, std::span<const PlaintextView> plaintext,
                                  std::span<const DecodedView> decoded)
    {
        (void)plaintext;
        packet_decoded(view, spans, selection, decoded);
    }
    // The run ends; nothing is printed after this.
    virtual void end_of_run(const RunCounts &counts, RunEnd how) = 0;
    // Passes on what is buffered.
    virtual void flush() = 0;
    // The input has nothing more for now (a quiet link, a pipe waiting for
    // its writer): pass on what a reader watching the run expects to see
    // by now. The text printer passes on a progress mark whose flush the
    // rate limit held back.
    virtual void input_quiet() {}
    // In a run over several inputs: one input's capture is set up on this
    // data-link type and its packets follow; later it ends with its own
    // counts (not called for an input that ends with an error).
    virtual void input_started(const char *, int) {}
    virtual void input_ended(const char *, const RunCounts &) {}
};

// The printer in force: the text printer unless another was installed.
Printer &run_printer() noexcept;
void install_printer(Printer *printer) noexcept;

// The printer of -c: only the number of packets shown, at the end of the run.
Printer &count_printer() noexcept;
// The printer of -O -: nothing at all on standard output, which carries the
// capture stream.
Printer &silent_printer() noexcept;
// -c over several inputs: the count printer prints "NAME:COUNT" for each
// input as it ends, as grep -c does, instead of one number at the end.
void count_each_input() noexcept;

// The packet report: the header line (with the time under -t), then the
// payload rows.
void print_packet_report(const PacketView &view) noexcept;
// The payload rows of text, or of hex and text under -x.
void dump_payload(const std::uint8_t *payload, std::int32_t length) noexcept;

// A worker of a live capture by several cannot write the times of -t delta
// and relative, which depend on the packets the other workers show and
// see: once this is called, the header line holds a mark in their place,
// shown_time_mark and then the packet's time (seconds, 8 bytes; fraction,
// 4 bytes; its digits, 1 byte; host order), which the run replaces with
// the text.
inline constexpr char shown_time_mark = '\x01';
inline constexpr std::size_t shown_time_mark_size = 1 + 8 + 4 + 1;
void mark_shown_times() noexcept;

// -l: standard output passes on each line when it is complete.
void use_line_buffering() noexcept;
// Standard output into a file or pipe gets a large buffer; a terminal, or
// -l, keeps line buffering.
void choose_output_buffering() noexcept;
// --color: whether the text printer colours, from the setting, standard
// output, TERM and NO_COLOR; the colours from SIFTA_COLORS.
void choose_colour() noexcept;
// Writes a text before or outside the run's events (usage, version, help).
void write_out(std::string_view text) noexcept;

// The reason (an errno value) of the first write to standard output that
// failed, or 0 while every write went through. Every write of this unit is
// checked; a closed pipe gives EPIPE.
int standard_output_error() noexcept;
// Every write to standard output reports here whether it went through.
void check_write(bool written) noexcept;

// Holds standard output while one whole piece of output is written: a
// packet's report together with its -O record, a banner of several writes.
// The end of a run from the watchdog thread takes standard output only
// between pieces, so that it never leaves one cut. Nothing that ends the
// run is called while it is held.
class OutputHold {
public:
    OutputHold() noexcept { flockfile(stdout); }
    ~OutputHold() { funlockfile(stdout); }
    OutputHold(const OutputHold &) = delete;
    OutputHold &operator=(const OutputHold &) = delete;
};

// Takes standard output for the rest of the process if no piece is being
// written; the watchdog's side of OutputHold.
bool try_to_hold_output() noexcept;
