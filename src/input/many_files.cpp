#include "input/many_files.hpp"

// Each file is read by a worker process forked from the run once the first
// file is set up, so that it starts with a copy of the run's records: the
// settings, the compiled pattern and its fast decider, the filter. A
// worker's standard output and error become frames on a pipe to the run,
// which writes the frames of one file after another in file order.
//
// Frames: one byte of kind, four bytes of length (host order), the bytes.
//   out_whole  a Boundary (the worker's counts and after-context where the
//              output ends), then standard output ending between two
//              packets; sent with no output too, to mark a boundary after
//              a packet that ended inside a frame, and now and then under
//              -c, which writes nothing
//   out_part   standard output, ending inside a packet
//   out_whole_held, out_part_held
//              the same with the output in the worker's memory file: a
//              Boundary (whole only), then a HeldBytes saying how much
//   out_whole_direct, out_part_direct
//              the same with a HeldBytes before the output, which the run
//              moves from the pipe to standard output unread (splice)
//   out_whole_written, out_part_written
//              the same for output the worker wrote to standard output
//              itself: a Boundary (whole only) and a HeldBytes
//   turn       the worker asks for the turn to write standard output
//   write_failed
//              the worker's own write failed: the reason (errno)
//   err        standard error
//   match      a match is about to be counted toward the limit (only with
//              -n): the
//              worker's counts before it
//   dump       records for the -O file, in its format
//   done       the worker ends: its exit status and its counts
//   line_start the output that follows starts on a line of its own (the
//              "input:" banner after the marks of the file before)
//   tallies    before done, with a pattern set counted per pattern: the
//              packets each pattern matched in the file, 8 bytes each
//
// Large pieces of output (64 KiB, as much as one run writes at once) are
// never copied through the run: while another file is written a worker
// puts them into its memory file (memfd), which the kernel hands to
// standard output when their turn comes (sendfile); while its own file is
// written, the worker writes them itself once it has the turn, or (with
// -n, where the run decides where the output ends) sends them through the
// pipe for the kernel to move on (splice). A worker may hold its share of
// the memory ceiling in its memory file, and waits beyond it. When
// standard output is /dev/null the frames say only where the output ends.
// Smaller pieces travel in the frames, and the run's buffer passes them on
// when one run's would. The run and each worker share a page: how much of
// the memory file the run has written, the turn, the end of the run.
//
// The match limit counts over all files in order: a worker counts its own
// matches and tells the run where each falls; the run counts them in file
// order and ends at the one past the limit, as one run would. A worker
// stops once its own count passes the limit, since the run ends there or
// earlier. A signal ends the run between two packets of the file being
// written, after whole reports and records, with "exit"; the counts of the
// end (the end object, -c, --stats, --grep-status) are those of the files
// written and of the file being written up to that boundary.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/run_state.hpp"
#include "input/capture.hpp"
#include "input/worker_pipe.hpp"
#include "output/dump_file.hpp"
#include "output/output.hpp"
#include "output/rotation.hpp"
#include "output/visible_text.hpp"
#include "packet/packet.hpp"
#include "run/run_end.hpp"

namespace {

enum class FrameKind : std::uint8_t {
    out_whole = 1,
    out_part,
    err,
    match,
    dump,
    done,
    line_start,
    tallies,
    out_whole_held,
    out_part_held,
    out_whole_direct,
    out_part_direct,
    out_whole_written,
    out_part_written,
    turn,
    write_failed,
};

constexpr std::size_t frame_header_length = 5;

// A worker sends its standard output once this much has gathered, at the
// next boundary between packets.
constexpr std::size_t worker_frame_size = 64 * 1024;
constexpr std::size_t large_frame_size = 512 * 1024;
// The run keeps at most this much of a worker's finished output waiting
// (plus one read); a worker further ahead waits on its pipe. A file's
// output up to this size does not hold its worker back, so that files with
// many reports (-x) are still read side by side.
constexpr std::size_t waiting_output_bound = 16 * 1024 * 1024;
// The pipe of each worker.
constexpr int worker_pipe_size = 1024 * 1024;
// Output of at least this much (standard output's buffer: one run writes
// as much at once) goes through the worker's memory file while another
// file is written, and from the pipe straight to standard output while its
// own file is.
constexpr std::size_t held_output_least = 64 * 1024;
// The run frees what it has written of a memory file in steps of at least
// this much.
constexpr std::uint64_t held_free_step = 8 * 1024 * 1024;
// The run passes on what it has written at most this often while it waits
// for the next worker's output.
constexpr long flush_interval_ns = 100'000'000;

struct DoneRecord {
    std::int32_t status;
    RunCounts counts;
};

// Where a worker's output reaches a boundary between packets: its counts
// there, and the after-context still to show.
struct Boundary {
    RunCounts counts;
    std::int32_t after_remaining;
};

// -c writes nothing: its workers tell the run their counts this often.
constexpr long count_interval_ns = 20'000'000;

// Output held in a worker's memory file: its length, and its last byte
// (whether it ends a line).
struct HeldBytes {
    std::uint64_t length;
    std::uint64_t last;
};

// Shared by the run and one worker (a page mapped by both): how far the
// run has written the worker's memory file, and a word for the worker to
// wait on when it holds as much as it may.
struct HeldShare {
    std::atomic<std::uint64_t> written_out;
    std::atomic<std::uint32_t> wakes;
    std::atomic<std::uint32_t> waiting;
    // The run writes this worker's file now.
    std::atomic<std::uint32_t> being_written;
    // The worker asks for the turn to write standard output itself (a turn
    // frame); the run, once it has handled every frame before and written
    // out its buffer, sets `granted` to the frames it has handled and
    // counts `grants` up, the word the worker waits on.
    std::atomic<std::uint64_t> granted;
    std::atomic<std::uint32_t> grants;
    // The run ends: the worker writes nothing more itself. While it writes,
    // `writing` is set (the word the run waits on when it ends); the
    // written frames it has sent are counted in `written_frames`.
    std::atomic<std::uint32_t> stop;
    std::atomic<std::uint32_t> writing;
    std::atomic<std::uint32_t> run_waits;
    std::atomic<std::uint64_t> written_frames;
    // The run ends and asks for a boundary at the next packet (set); the
    // worker, once it has sent it, says how many frames it had sent then.
    std::atomic<std::uint32_t> boundary_wanted;
    std::atomic<std::uint64_t> boundary_sent_at;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// The run's standard output is /dev/null: the workers' output goes nowhere
// and is not sent at all, only where it ends.
bool output_discarded = false;
// Each worker may hold this much output the run has not written yet.
std::uint64_t held_bound = 0;

std::vector<std::string> input_paths;
// The -O file holds the first file's link type, snap length and time
// precision.
int output_link_type = 0;
int output_snap_length = 0;
std::uint8_t output_fraction_digits = 9;
std::string kept_filter_text;
bool have_filter_text = false;

// ---------------------------------------------------------------- worker

int worker_fd = -1;
// Standard output not yet sent (or its length alone, when the run's
// discards it), and where its last packet began.
std::vector<char> pending_output;
std::size_t pending_discarded = 0;
std::size_t packet_start = 0;
// The worker's memory file for its output, what it put there so far, and
// what it shares with the run.
int held_fd = -1;
std::uint64_t held_written = 0;
HeldShare *held_share = nullptr;

// The run's standard output, which the worker writes itself while its
// file is written and it has the turn; -1 when it may not (with -n, where
// the run decides where the output ends, or after a failed write).
int own_standard_output = -1;

void send_written_group() noexcept;

std::size_t pending_length() noexcept
{
    return output_discarded ? pending_discarded : pending_output.size();
}
// The counts and after-context when the last packet began.
Boundary packet_start_boundary = {};
// A frame that ends inside a packet (output, -O records) went last: the
// run learns where that packet ends from the next boundary.
bool sent_inside_packet = false;
timespec last_counts_sent = {};
// Sends a frame whose payload is `first` followed by `second`.
// Frames sent so far; whether one went (other than a written frame) that
// the run may write output for, so that the worker needs the turn again
// before it writes itself.
std::uint64_t frames_sent = 0;
bool turn_needed = true;

void send_frame(FrameKind kind, const void *first, std::size_t first_size,
                const void *second = nullptr, std::size_t second_size = 0) noexcept
{
    if (kind != FrameKind::out_whole_written && kind != FrameKind::out_part_written) {
        // What the worker wrote itself comes before this.
        send_written_group();
        turn_needed = true;
    }
    ++frames_sent;
    char header[frame_header_length];
    header[0] = static_cast<char>(kind);
    const auto length = static_cast<std::uint32_t>(first_size + second_size);
    std::memcpy(header + 1, &length, sizeof length);
    iovec parts[3] = {{header, sizeof header},
                      {const_cast<void *>(first), first_size},
                      {const_cast<void *>(second), second_size}};
    iovec *part = parts;
    int left = 3;
    for (;;) {
        const ssize_t count = writev(worker_fd, part, left);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The run went away: nobody reads what this worker finds.
            _exit(1);
        }
        // A short write: the rest goes on from where it stopped.
        auto done = static_cast<std::size_t>(count);
        while (left > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --left;
        }
        if (left == 0) {
            return;
        }
        part->iov_base = static_cast<char *>(part->iov_base) + done;
        part->iov_len -= done;
    }
}

// Waits until the run has written enough of what this worker holds that
// `size` more fits the bound; a worker holding nothing never waits.
void wait_for_room(std::size_t size) noexcept
{
    HeldShare &share = *held_share;
    for (;;) {
        const std::uint32_t seen = share.wakes.load();
        const auto room = [&] {
            const std::uint64_t held = held_written - share.written_out.load();
            return held == 0 || held + size <= held_bound;
        };
        if (room()) {
            return;
        }
        share.waiting.store(1);
        if (room()) {
            return;
        }
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&share.wakes), FUTEX_WAIT, seen,
                nullptr, nullptr, 0);
    }
}

// Puts output into the worker's memory file, for the run to write from
// there; false when it cannot (the output then goes through the pipe).
bool hold_output(const char *bytes, std::size_t size) noexcept
{
    if (held_fd < 0 || size < held_output_least) {
        return false;
    }
    wait_for_room(size);
    // At its own offsets: a write that fails half way leaves nothing the
    // run will read.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count =
            pwrite(held_fd, bytes + done, size - done, static_cast<off_t>(held_written + done));
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            close(held_fd);
            held_fd = -1;
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    held_written += size;
    return true;
}

bool being_written() noexcept
{
    return held_share != nullptr && held_share->being_written.load(std::memory_order_relaxed) != 0;
}

// Whether output of `size` goes through the pipe for the run to hand on
// without reading it: the run writes this worker's file now.
bool send_direct(std::size_t size) noexcept
{
    return size >= held_output_least && being_written();
}

// How much output gathers before it is sent. Large pieces go another way
// than through the frames, and in fewer of them the run and the worker
// wake each other less often.
std::size_t frame_size_now() noexcept
{
    if (output_discarded && settings.match_limit == 0) {
        // Only where the output ends goes; the run needs it at its end, for
        // which it asks (with -n it ends at the boundary after the limit).
        return waiting_output_bound;
    }
    return held_share != nullptr && !output_discarded &&
                   (own_standard_output < 0 || !being_written())
               ? large_frame_size
               : worker_frame_size;
}

void futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t seen) noexcept
{
    const timespec timeout = {0, 100'000'000};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT, seen, &timeout,
            nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t> &word) noexcept
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE, INT32_MAX, nullptr,
            nullptr, 0);
}

// Output the worker wrote itself and has not yet told the run of: its
// length, its last byte, and whether it ends at a boundary (which).
// While there is such output, `writing` is set in the page shared with the
// run, so that a run that ends waits for the frame that tells it.
struct WrittenGroup {
    bool open = false;
    std::uint64_t bytes = 0;
    std::uint64_t last = 0;
    bool whole = false;
    Boundary boundary = {};
};
WrittenGroup written_group;

// Tells the run of the output written itself, in one frame.
void send_written_group() noexcept
{
    WrittenGroup &group = written_group;
    if (!group.open) {
        return;
    }
    group.open = false;
    const HeldBytes written = {group.bytes, group.last};
    if (group.whole) {
        send_frame(FrameKind::out_whole_written, &group.boundary, sizeof group.boundary, &written,
                   sizeof written);
    } else {
        send_frame(FrameKind::out_part_written, &written, sizeof written);
    }
    HeldShare &share = *held_share;
    share.written_frames.fetch_add(1);
    share.writing.store(0);
    if (share.run_waits.load() != 0) {
        futex_wake(share.writing);
    }
}

// The run ends: what the worker wrote itself is told at once.
void tell_written_if_stopping() noexcept
{
    if (written_group.open && held_share->stop.load() != 0) {
        send_written_group();
    }
}

// Writes output to standard output itself (with one copy, as one run
// writes it) and tells the run where it ends, in a frame for many such
// pieces: `boundary` for a piece that ends between packets. False when it
// may not now; the output then goes another way.
bool write_myself(const Boundary *boundary, const char *bytes, std::size_t size) noexcept
{
    if (own_standard_output < 0 || size < held_output_least || !being_written()) {
        return false;
    }
    HeldShare &share = *held_share;
    if (turn_needed) {
        // Everything sent before goes out first.
        send_frame(FrameKind::turn, nullptr, 0);
        for (;;) {
            const std::uint32_t seen = share.grants.load();
            if (share.stop.load() != 0) {
                return false;
            }
            if (share.granted.load() >= frames_sent) {
                break;
            }
            futex_wait(share.grants, seen);
        }
        turn_needed = false;
    }
    WrittenGroup &group = written_group;
    if (share.stop.load() != 0) {
        send_written_group();
        return false;
    }
    if (!group.open) {
        // Set before the look at `stop`, as the run sets `stop` before it
        // looks at this.
        share.writing.store(1);
        if (share.stop.load() != 0) {
            share.writing.store(0);
            futex_wake(share.writing);
            return false;
        }
        group = WrittenGroup{};
        group.open = true;
    }
    int error = 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t count = write(own_standard_output, bytes + done, size - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            error = count < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    group.bytes += size;
    group.last = static_cast<unsigned char>(bytes[size - 1]);
    group.whole = boundary != nullptr;
    if (boundary != nullptr) {
        group.boundary = *boundary;
    }
    if (group.bytes >= large_frame_size || error != 0) {
        send_written_group();
    }
    if (error != 0) {
        // The run counts the failure as its own write's; what follows
        // goes through the run, which fails the same way.
        const std::int32_t reason = error;
        send_frame(FrameKind::write_failed, &reason, sizeof reason);
        own_standard_output = -1;
    }
    return true;
}

// Sends output ending inside a packet: written by the worker itself,
// through the pipe, the memory file, or (discarded) as its place alone.
void send_part(const char *bytes, std::size_t size) noexcept
{
    if (output_discarded) {
        send_frame(FrameKind::out_part, nullptr, 0);
    } else if (write_myself(nullptr, bytes, size)) {
    } else if (send_direct(size)) {
        const HeldBytes direct = {size, static_cast<unsigned char>(bytes[size - 1])};
        send_frame(FrameKind::out_part_direct, &direct, sizeof direct, bytes, size);
    } else if (hold_output(bytes, size)) {
        const HeldBytes held = {size, static_cast<unsigned char>(bytes[size - 1])};
        send_frame(FrameKind::out_part_held, &held, sizeof held);
    } else {
        send_frame(FrameKind::out_part, bytes, size);
    }
}

// The packet path of this worker's capture, whose after-context the
// boundaries carry.
const PacketPath *watched_path = nullptr;

Boundary boundary_now() noexcept
{
    return {state.counts, watched_path != nullptr ? watched_path->after_remaining() : 0};
}

// Sends output ending between packets, with its boundary.
void send_whole(const Boundary &boundary, const char *bytes, std::size_t size) noexcept
{
    if (output_discarded) {
        send_frame(FrameKind::out_whole, &boundary, sizeof boundary);
    } else if (write_myself(&boundary, bytes, size)) {
    } else if (send_direct(size)) {
        // The boundary and the place of the bytes, then the bytes.
        char prefix[sizeof boundary + sizeof(HeldBytes)];
        const HeldBytes direct = {size, static_cast<unsigned char>(bytes[size - 1])};
        std::memcpy(prefix, &boundary, sizeof boundary);
        std::memcpy(prefix + sizeof boundary, &direct, sizeof direct);
        send_frame(FrameKind::out_whole_direct, prefix, sizeof prefix, bytes, size);
    } else if (size > 0 && hold_output(bytes, size)) {
        const HeldBytes held = {size, static_cast<unsigned char>(bytes[size - 1])};
        send_frame(FrameKind::out_whole_held, &boundary, sizeof boundary, &held, sizeof held);
    } else {
        send_frame(FrameKind::out_whole, &boundary, sizeof boundary, bytes, size);
    }
}

// Sends the pending output: what lies before the last packet's start as
// ending between packets, the rest as ending inside one. At a boundary a
// frame goes even without output when the last one ended inside a packet.
void send_pending_output(bool at_boundary) noexcept
{
    const std::size_t length = pending_length();
    const std::size_t whole = at_boundary ? length : packet_start;
    if (whole > 0 || (at_boundary && sent_inside_packet)) {
        send_whole(at_boundary ? boundary_now() : packet_start_boundary, pending_output.data(),
                   whole);
        sent_inside_packet = false;
    }
    if (length > whole) {
        send_part(pending_output.data() + whole, length - whole);
        sent_inside_packet = true;
    }
    pending_output.clear();
    pending_discarded = 0;
    packet_start = 0;
}

ssize_t gather_output(void *, const char *bytes, std::size_t size)
{
    if (output_discarded) {
        pending_discarded += size;
    } else {
        pending_output.insert(pending_output.end(), bytes, bytes + size);
    }
    return static_cast<ssize_t>(size);
}

ssize_t send_error_text(void *, const char *bytes, std::size_t size)
{
    send_pending_output(false);
    send_frame(FrameKind::err, bytes, size);
    return static_cast<ssize_t>(size);
}

// The -O records of a worker go to the run in order with the reports.
void send_records(const char *bytes, std::size_t size)
{
    send_pending_output(false);
    send_frame(FrameKind::dump, bytes, size);
    sent_inside_packet = true;
}

// The -O file of a worker: a dumper on the frames, for this file's capture.
void dump_to_the_run()
{
    if (state.dumper == nullptr) {
        return;
    }
    state.dumper = forward_records(state.capture, send_records);
    if (state.dumper == nullptr) {
        pcap_perror_visible(state.capture, "pcap dump");
        end_process(-1);
    }
}

// A later file must fit the -O file: its records are written as they are.
void check_fits_output_file()
{
    if (settings.output_file == nullptr) {
        return;
    }
    if (pcap_datalink(state.capture) != output_link_type ||
        pcap_snapshot(state.capture) > output_snap_length) {
        std::fprintf(stderr, "%s: the -O file takes only the link type and snap length of %s\n",
                     visible_text(settings.input_file).c_str(),
                     visible_text(input_paths.front()).c_str());
        end_process(-1);
    }
    // Finer time stamps than the file's would lose their last digits.
    if (state.time_fraction_digits > output_fraction_digits) {
        std::fprintf(stderr, "%s: the -O file takes only the time precision of %s\n",
                     visible_text(settings.input_file).c_str(),
                     visible_text(input_paths.front()).c_str());
        end_process(-1);
    }
}

void worker_match_counted()
{
    send_pending_output(false);
    send_frame(FrameKind::match, &state.counts, sizeof state.counts);
}

void worker_exit(int status, void *)
{
    std::fflush(stdout);
    send_pending_output(true);
    if (!state.pattern_tallies.empty()) {
        send_frame(FrameKind::tallies, state.pattern_tallies.data(),
                   state.pattern_tallies.size() * sizeof state.pattern_tallies[0]);
    }
    const DoneRecord done = {status, state.counts};
    send_frame(FrameKind::done, &done, sizeof done);
}

// The printer of a worker: the run's printer, with the output cut into
// frames between packets. A packet's events begin with its progress mark.
class WorkerPrinter final : public Printer {
public:
    explicit WorkerPrinter(Printer &inner) : inner_(inner) {}

    void interface_banner(const char *device, std::uint32_t network, std::uint32_t netmask) override
    {
        inner_.interface_banner(device, network, netmask);
    }
    void input_banner(const char *path) override
    {
        if (!settings.quiet) {
            std::fflush(stdout);
            send_pending_output(true);
            send_frame(FrameKind::line_start, nullptr, 0);
        }
        inner_.input_banner(path);
    }
    void filter_banner(const char *filter_text) override { inner_.filter_banner(filter_text); }
    void pattern_banner(std::string_view compiled_text, bool invert) override
    {
        inner_.pattern_banner(compiled_text, invert);
    }
    // The run starts and ends the output once, for every file; each file
    // starts its own input.
    void capture_started(int data_link_type) override
    {
        inner_.input_started(settings.input_file, data_link_type);
    }
    // The packet before is over: its report and record went out.
    void progress_mark() override
    {
        std::fflush(stdout);
        tell_written_if_stopping();
        if (held_share != nullptr && held_share->boundary_wanted.load() != 0) {
            // The packet before is over: the run ends here, with every
            // packet so far counted and shown.
            held_share->boundary_wanted.store(0);
            send_pending_output(true);
            send_whole(boundary_now(), nullptr, 0);
            held_share->boundary_sent_at.store(frames_sent);
        }
        if (pending_length() >= frame_size_now() || sent_inside_packet) {
            send_pending_output(true);
        } else if (settings.count_only) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
            if ((now.tv_sec - last_counts_sent.tv_sec) * 1'000'000'000L +
                    (now.tv_nsec - last_counts_sent.tv_nsec) >=
                count_interval_ns) {
                last_counts_sent = now;
                send_whole(boundary_now(), nullptr, 0);
            }
        }
        packet_start = pending_length();
        packet_start_boundary = boundary_now();
        inner_.progress_mark();
    }
    bool wants_match_spans() const noexcept override { return inner_.wants_match_spans(); }
    void packet(const PacketView &view, std::span<const MatchSpan> spans,
                Selection selection) override
    {
        inner_.packet(view, spans, selection);
    }
    void packet_decoded(const PacketView &view, std::span<const MatchSpan> spans,
                        Selection selection, std::span<const DecodedView> decoded) override
    {
        inner_.packet_decoded(view, spans, selection, decoded);
    }
    void packet_decrypted(const PacketView &view, std::span<const MatchSpan> spans,
                          Selection selection, std::span<const PlaintextView> plaintext,
                          std::span<const DecodedView> decoded) override
    {
        inner_.packet_decrypted(view, spans, selection, plaintext, decoded);
    }
    void end_of_run(const RunCounts &, RunEnd) override {}
    // A piped input waits for its writer: what was found so far goes to the
    // run, which passes it on by its own rules.
    void input_quiet() override
    {
        inner_.input_quiet();
        std::fflush(stdout);
        send_pending_output(true);
        // Between packets, with every packet read so far counted.
        send_whole(boundary_now(), nullptr, 0);
    }
    // Called between packets: before an error text, at the end.
    void flush() override
    {
        inner_.flush();
        std::fflush(stdout);
        send_pending_output(true);
    }

private:
    Printer &inner_;
};

// Compiles and puts in force the first file's filter on this file's
// capture, with nothing printed: the run announced it once.
Stop install_kept_filter()
{
    if (have_filter_text) {
        return install_filter_text(kept_filter_text.c_str());
    }
    return Stop::none;
}

// What a worker runs once its file is set up (the run's capture of it), and
// what ends a worker whose set-up failed.
void (*worker_run_file)() = nullptr;
void (*worker_end_with)(Stop) = nullptr;

[[noreturn]] void run_worker(std::size_t index, int fd, int memory, HeldShare *share)
{
    worker_fd = fd;
    held_fd = memory;
    held_share = share;
    // Only the run acts on signals; this process ends with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int signal_number : termination_signals) {
        std::signal(signal_number, SIG_IGN);
    }
    // While its file is written the worker may write large pieces of
    // output itself; without -n, where the run decides where the output
    // ends. Nothing else reaches the run's own standard output and error
    // but through the frames.
    if (settings.match_limit == 0 && held_share != nullptr && !output_discarded) {
        own_standard_output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    }
    gather_worker_output(gather_output, send_error_text);
    pending_output.reserve(2 * worker_frame_size);
    static WorkerPrinter printer(run_printer());
    install_printer(&printer);
    state.match_counted = worker_match_counted;
    // The run prints the counts of all files once, at its end, and sets the
    // status: a worker counts its own file only and ends with the plain
    // status of its run.
    settings.statistics = false;
    // The run alone writes the -O files, and rotates them.
    settings.rotate_size_bytes = 0;
    settings.rotate_seconds = 0;
    settings.passed_over_hint = false;
    settings.grep_status = false;
    state.counts = RunCounts{};
    std::fill(state.pattern_tallies.begin(), state.pattern_tallies.end(), 0);
    on_exit(worker_exit, nullptr);

    // The first file's capture is the run's, opened before -Z switched the
    // user: under -Z its worker opens it again, so that every input is
    // opened as that user (standard input stays as it is).
    const bool reopen_first = settings.run_as_user != nullptr && input_paths[0] != "-";
    if (index > 0 || reopen_first) {
        // This worker reads another file than the run's.
        pcap_close(state.capture);
        state.capture = nullptr;
        settings.input_file = input_paths[index].c_str();
        Stop stop = open_capture();
        if (stop == Stop::none) {
            stop = install_kept_filter();
        }
        if (stop == Stop::none) {
            stop = choose_link_layer();
        }
        if (stop != Stop::none) {
            worker_end_with(stop);
        }
        check_fits_output_file();
    }
    dump_to_the_run();
    worker_run_file();
    end_process(0);
}

// ---------------------------------------------------------------- the run

// Makes room for `wanted` bytes read from a worker, or ends the run.
void reserve_or_end(ByteBuffer &bytes, std::size_t wanted)
{
    if (!bytes.reserve(wanted)) {
        std::perror("sifta");
        end_process(-1);
    }
}

struct Job {
    std::size_t index = 0;
    pid_t pid = -1;
    int fd = -1;
    // Bytes read from the worker and not yet handled, from `consumed` on.
    ByteBuffer bytes;
    std::size_t consumed = 0;
    bool end_of_pipe = false;
    // The worker's memory file, shared with it: how much of it the run has
    // written out, and up to where it has freed it.
    int held_fd = -1;
    HeldShare *share = nullptr;
    std::uint64_t held_out = 0;
    std::uint64_t held_freed = 0;
    // Frames handled, and of them those the worker wrote itself; once the
    // run ends, the written frames the worker had sent by then.
    std::uint64_t frames_handled = 0;
    std::uint64_t written_handled = 0;
    bool writing_stopped = false;
    std::uint64_t written_sent = 0;

    std::size_t waiting() const noexcept { return bytes.size - consumed; }
};

// Releases a worker's memory file and the page shared with it.
void release_held(int memory, HeldShare *share) noexcept
{
    if (memory >= 0) {
        close(memory);
    }
    if (share != nullptr) {
        munmap(share, sizeof *share);
    }
}

// -O bytes of the worker being written, up to a whole record: the run
// writes them as records of its own file.
ForwardedRecords dump_bytes;

void add_dump_bytes(const char *bytes, std::size_t size)
{
    dump_bytes.add(bytes, size, [](const pcap_pkthdr &header, const u_char *data) {
        if (rotate_before_record(header.ts.tv_sec) && dump_record(&header, data)) {
            if (settings.packet_buffered) {
                flush_dump_file();
            }
        }
    });
}

std::deque<Job> jobs;
std::size_t next_file = 0;
// The counts of the files written whole, and of the file being written up
// to its last boundary written: the run's counts are their sum, at every
// moment, whatever ends the run.
RunCounts finished_counts;
RunCounts current_counts;
bool current_counts_known = false;
// --grep-status with -n: the run's count reached the limit; it ends at the
// next boundary with no after-context left.
bool limit_reached = false;

void count_current_file(const RunCounts &counts) noexcept
{
    current_counts = counts;
    current_counts_known = true;
    state.counts = finished_counts;
    add_counts(state.counts, current_counts);
}

void count_finished_file(const RunCounts &counts) noexcept
{
    add_counts(finished_counts, counts);
    current_counts = RunCounts{};
    current_counts_known = false;
    state.counts = finished_counts;
}

// The workers still running end with the run, and are reaped.
void end_workers() noexcept
{
    for (Job &job : jobs) {
        if (job.pid > 0) {
            kill(job.pid, SIGKILL);
            waitpid(job.pid, nullptr, 0);
            job.pid = -1;
        }
    }
}

// Ends the run in order between two packets of the file being written:
// -c names that file with its count up to here.
[[noreturn]] void finish_at_a_boundary(int signal_number)
{
    if (current_counts_known && !jobs.empty()) {
        run_printer().input_ended(input_paths[jobs.front().index].c_str(), current_counts);
    }
    end_workers();
    finish_run(signal_number);
}
// The last output written ended inside a packet.
bool inside_packet = false;
// The last byte of standard output written by the run ended a line (or
// nothing was written yet).
bool at_line_start = true;
timespec last_flush = {};

std::size_t worker_count() noexcept
{
    std::size_t count = static_cast<std::size_t>(settings.workers);
    if (count == 0) {
        cpu_set_t cpus;
        count = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                    ? static_cast<std::size_t>(CPU_COUNT(&cpus))
                    : static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
    }
    return std::max<std::size_t>(1, count);
}

// Starts the worker of the next file. When the system gives no pipe or
// process (a limit on descriptors or processes), the run goes on with the
// workers it has and tries again when one ends; with none, it ends with
// one line and 255.
bool start_job()
{
    // What the run has buffered must not be copied into the worker.
    run_printer().flush();
    std::fflush(stderr);
    flush_dump_file();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (!jobs.empty()) {
            return false;
        }
        std::perror("pipe");
        end_process(-1);
    }
    fcntl(fds[0], F_SETPIPE_SZ, worker_pipe_size);
    // The worker's memory file for its output; without one, its output
    // comes through the pipe.
    int memory = -1;
    HeldShare *share = nullptr;
    void *page =
        mmap(nullptr, sizeof(HeldShare), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        share = new (page) HeldShare{};
        // The first worker's file is written from the start.
        share->being_written.store(jobs.empty() ? 1 : 0);
        if (!output_discarded) {
            memory = memfd_create("sifta-output", MFD_CLOEXEC);
        }
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int saved_errno = errno;
        close(fds[0]);
        close(fds[1]);
        release_held(memory, share);
        if (!jobs.empty()) {
            return false;
        }
        errno = saved_errno;
        std::perror("fork");
        end_process(-1);
    }
    if (pid == 0) {
        close(fds[0]);
        for (const Job &job : jobs) {
            close(job.fd);
            release_held(job.held_fd, job.share);
        }
        run_worker(next_file, fds[1], memory, share);
    }
    close(fds[1]);
    Job job;
    job.index = next_file++;
    job.pid = pid;
    job.fd = fds[0];
    job.held_fd = memory;
    job.share = share;
    reserve_or_end(job.bytes, worker_frame_size * 4);
    jobs.push_back(std::move(job));
    return true;
}

void write_output(const char *bytes, std::size_t size) noexcept
{
    OutputHold hold;
    check_write(fwrite_unlocked(bytes, 1, size, stdout) == size);
    if (size > 0) {
        at_line_start = bytes[size - 1] == '\n';
    }
}

// Standard output takes what the kernel hands it from a file (sendfile);
// a terminal, for one, does not, and then the run copies.
bool standard_output_takes_files = true;
// The memory files are freed in pieces aligned to this, so that no large
// page of one is cut in two (which would clear part of a page a pipe may
// still hold).
std::uint64_t held_free_alignment = 2 * 1024 * 1024;

// Copies `left` bytes of the memory file from `offset` to standard output
// through the run's buffer; false when the file holds fewer.
bool copy_held(int memory, off_t offset, std::uint64_t left) noexcept
{
    static char buffer[64 * 1024];
    while (left > 0) {
        const ssize_t count =
            pread(memory, buffer,
                  static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)), offset);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        const auto size = static_cast<std::size_t>(count);
        check_write(fwrite_unlocked(buffer, 1, size, stdout) == size);
        offset += count;
        left -= size;
    }
    return true;
}

// Writes output that a worker holds in its memory file: the kernel hands
// it from there to standard output, after what the run's buffer holds.
// False when the file holds less than the frame said.
bool write_held_output(Job &job, const HeldBytes &held) noexcept
{
    {
        OutputHold hold;
        check_write(std::fflush(stdout) == 0);
        auto offset = static_cast<off_t>(job.held_out);
        std::uint64_t left = held.length;
        while (left > 0 && standard_output_takes_files) {
            const ssize_t count =
                sendfile(STDOUT_FILENO, job.held_fd, &offset,
                         static_cast<std::size_t>(std::min<std::uint64_t>(left, 1U << 30)));
            if (count > 0) {
                left -= static_cast<std::uint64_t>(count);
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else if (count < 0 && (errno == EINVAL || errno == ENOSYS)) {
                standard_output_takes_files = false;
            } else if (count == 0) {
                return false;
            } else {
                // A failed write, as a failed fwrite counts it; the rest of
                // the output is not tried.
                check_write(false);
                left = 0;
            }
        }
        if (left > 0 && !copy_held(job.held_fd, offset, left)) {
            return false;
        }
    }
    job.held_out += held.length;
    at_line_start = held.last == '\n';
    // The worker may hold more now: wake it if it waits.
    HeldShare &share = *job.share;
    share.written_out.store(job.held_out);
    if (share.waiting.exchange(0) != 0) {
        share.wakes.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&share.wakes), FUTEX_WAKE, 1, nullptr,
                nullptr, 0);
    }
    const std::uint64_t freed_end = job.held_out / held_free_alignment * held_free_alignment;
    if (freed_end >= job.held_freed + held_free_step) {
        // Whole pages leave the file; a pipe that still holds some keeps
        // them as they are.
        if (fallocate(job.held_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(job.held_freed),
                      static_cast<off_t>(freed_end - job.held_freed)) == 0) {
            job.held_freed = freed_end;
        }
    }
    return true;
}

// While it waits for a worker, the run passes on what it has written, at a
// limited rate, when progress marks are on: as one run flushes its marks
// (and the reports before them). Under -q only -l or a full buffer pass
// output on before the end, as in one run.
void flush_now_and_then() noexcept
{
    if (settings.quiet) {
        return;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const long elapsed =
        (now.tv_sec - last_flush.tv_sec) * 1'000'000'000L + (now.tv_nsec - last_flush.tv_nsec);
    if (elapsed >= flush_interval_ns) {
        last_flush = now;
        run_printer().flush();
    }
}

// Standard output takes what the kernel moves to it from a pipe (splice);
// a terminal, or a file opened for appending, does not, and then the run
// copies.
bool standard_output_takes_pipes = true;

// Hands the next `left` bytes of the worker's pipe (the rest of a frame
// the worker is writing) to standard output, after what the run's buffer
// holds; after a failed write the bytes are read and dropped. False when
// the pipe ends first.
bool splice_from_pipe(Job &job, std::uint64_t left) noexcept
{
    OutputHold hold;
    check_write(std::fflush(stdout) == 0);
    bool failed = false;
    while (left > 0) {
        if (standard_output_takes_pipes && !failed) {
            const ssize_t count = splice(
                job.fd, nullptr, STDOUT_FILENO, nullptr,
                static_cast<std::size_t>(std::min<std::uint64_t>(left, 1U << 20)), SPLICE_F_MOVE);
            if (count > 0) {
                left -= static_cast<std::uint64_t>(count);
            } else if (count == 0) {
                return false;
            } else if (errno == EINVAL) {
                standard_output_takes_pipes = false;
            } else if (errno != EINTR) {
                // A failed write, as a failed fwrite counts it.
                check_write(false);
                failed = true;
            }
            continue;
        }
        static char buffer[64 * 1024];
        const ssize_t count = read(
            job.fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)));
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        const auto size = static_cast<std::size_t>(count);
        if (!failed) {
            check_write(fwrite_unlocked(buffer, 1, size, stdout) == size);
        }
        left -= size;
    }
    return true;
}

bool is_direct(FrameKind kind) noexcept
{
    return kind == FrameKind::out_whole_direct || kind == FrameKind::out_part_direct;
}

// The bytes before the output in a direct frame: the boundary (of a whole
// one) and the place of the bytes.
std::size_t direct_prefix(FrameKind kind) noexcept
{
    return (kind == FrameKind::out_whole_direct ? sizeof(Boundary) : 0) + sizeof(HeldBytes);
}

// The run ends: the worker being written writes nothing more itself, and
// the run learns how many written frames it sent, which it handles before
// it ends. Standard output stays held meanwhile, so that the watchdog's
// end never lands inside the worker's write.
void stop_the_writer(Job &job) noexcept
{
    if (job.share == nullptr || job.writing_stopped) {
        return;
    }
    job.writing_stopped = true;
    HeldShare &share = *job.share;
    share.stop.store(1);
    share.grants.fetch_add(1);
    futex_wake(share.grants);
    OutputHold hold;
    share.run_waits.store(1);
    while (share.writing.load() != 0) {
        futex_wait(share.writing, 1);
    }
    job.written_sent = share.written_frames.load();
}

// Whether the worker of the file being written has answered the run's
// request for a boundary (or can send nothing more).
// The file whose worker the run asked for a boundary; a later file is
// not begun.
std::size_t asked_for_a_boundary = SIZE_MAX;

bool boundary_came(const Job &job) noexcept
{
    if (job.index != asked_for_a_boundary || job.share == nullptr || job.end_of_pipe) {
        return true;
    }
    const std::uint64_t sent_at = job.share->boundary_sent_at.load();
    return sent_at != 0 && job.frames_handled >= sent_at;
}

// After a signal the run ends at the next boundary of the file being
// written: the worker is asked for one at its next packet, so that the
// packets it has read are counted and shown however little it has sent
// (the watchdog ends a run whose worker stays inside one packet).
void stop_at_a_boundary()
{
    if (pending_signal == 0) {
        return;
    }
    if (!jobs.empty()) {
        Job &job = jobs.front();
        stop_the_writer(job);
        if (asked_for_a_boundary == SIZE_MAX && job.share != nullptr) {
            asked_for_a_boundary = job.index;
            job.share->boundary_wanted.store(1);
        }
    }
    if (!inside_packet &&
        (jobs.empty() || (jobs.front().written_handled >= jobs.front().written_sent &&
                          boundary_came(jobs.front())))) {
        finish_at_a_boundary(pending_signal);
    }
}

[[noreturn]] void unreadable_output(const Job &job)
{
    std::fprintf(stderr, "sifta: %s: unreadable output of its worker\n",
                 visible_text(input_paths[job.index]).c_str());
    end_workers();
    end_process(-1);
}

// Handles the whole frames the first job has; true when its worker is done
// and the next file is due.
bool handle_first_job_frames()
{
    Job &job = jobs.front();
    for (;;) {
        stop_at_a_boundary();
        if (job.waiting() < frame_header_length) {
            break;
        }
        const char *frame = job.bytes.data() + job.consumed;
        std::uint32_t length;
        std::memcpy(&length, frame + 1, sizeof length);
        const auto kind = static_cast<FrameKind>(frame[0]);
        const char *payload = frame + frame_header_length;
        if (is_direct(kind)) {
            // The output of a direct frame goes from where it is: what was
            // read of it from the run's buffer, the rest from the pipe.
            const std::size_t prefix = direct_prefix(kind);
            if (job.waiting() < frame_header_length + prefix) {
                break;
            }
            Boundary boundary = {};
            HeldBytes direct;
            if (kind == FrameKind::out_whole_direct) {
                std::memcpy(&boundary, payload, sizeof boundary);
            }
            std::memcpy(&direct, payload + prefix - sizeof direct, sizeof direct);
            if (length < prefix || length - prefix != direct.length || direct.length == 0) {
                unreadable_output(job);
            }
            const std::size_t read_already =
                std::min<std::size_t>(job.waiting() - frame_header_length - prefix, direct.length);
            job.consumed += frame_header_length + prefix + read_already;
            ++job.frames_handled;
            write_output(payload + prefix, read_already);
            if (read_already < direct.length) {
                if (!splice_from_pipe(job, direct.length - read_already)) {
                    unreadable_output(job);
                }
                at_line_start = direct.last == '\n';
            }
            if (kind == FrameKind::out_part_direct) {
                inside_packet = true;
                continue;
            }
            count_current_file(boundary.counts);
            inside_packet = false;
            if (limit_reached && boundary.after_remaining == 0) {
                finish_at_a_boundary(0);
            }
            continue;
        }
        if (job.waiting() < frame_header_length + length) {
            break;
        }
        job.consumed += frame_header_length + length;
        ++job.frames_handled;
        switch (kind) {
        case FrameKind::out_whole_written:
        case FrameKind::out_part_written: {
            // Output the worker wrote itself: only where it ends.
            const bool whole = kind == FrameKind::out_whole_written;
            Boundary boundary = {};
            HeldBytes written;
            if (length != (whole ? sizeof boundary : 0) + sizeof written) {
                unreadable_output(job);
            }
            if (whole) {
                std::memcpy(&boundary, payload, sizeof boundary);
            }
            std::memcpy(&written, payload + (whole ? sizeof boundary : 0), sizeof written);
            ++job.written_handled;
            at_line_start = written.last == '\n';
            if (!whole) {
                inside_packet = true;
                break;
            }
            count_current_file(boundary.counts);
            inside_packet = false;
            break;
        }
        case FrameKind::turn: {
            // The worker writes next: everything before it goes out first.
            {
                OutputHold hold;
                check_write(std::fflush(stdout) == 0);
            }
            if (job.share != nullptr) {
                job.share->granted.store(job.frames_handled);
                job.share->grants.fetch_add(1);
                futex_wake(job.share->grants);
            }
            break;
        }
        case FrameKind::write_failed: {
            std::int32_t reason = EIO;
            std::memcpy(&reason, payload, std::min<std::size_t>(sizeof reason, length));
            errno = reason;
            check_write(false);
            if (reason == EPIPE) {
                // As the write of the run itself would have raised it.
                std::raise(SIGPIPE);
            }
            break;
        }
        case FrameKind::out_whole:
        case FrameKind::out_whole_held: {
            Boundary boundary;
            if (length < sizeof boundary) {
                unreadable_output(job);
            }
            std::memcpy(&boundary, payload, sizeof boundary);
            if (kind == FrameKind::out_whole) {
                write_output(payload + sizeof boundary, length - sizeof boundary);
            } else {
                HeldBytes held;
                if (length != sizeof boundary + sizeof held || job.held_fd < 0) {
                    unreadable_output(job);
                }
                std::memcpy(&held, payload + sizeof boundary, sizeof held);
                if (!write_held_output(job, held)) {
                    unreadable_output(job);
                }
            }
            count_current_file(boundary.counts);
            inside_packet = false;
            if (limit_reached && boundary.after_remaining == 0) {
                finish_at_a_boundary(0);
            }
            break;
        }
        case FrameKind::out_part:
            write_output(payload, length);
            inside_packet = true;
            break;
        case FrameKind::out_part_held: {
            HeldBytes held;
            if (length != sizeof held || job.held_fd < 0) {
                unreadable_output(job);
            }
            std::memcpy(&held, payload, sizeof held);
            if (!write_held_output(job, held)) {
                unreadable_output(job);
            }
            inside_packet = true;
            break;
        }
        case FrameKind::err:
            run_printer().flush();
            std::fwrite(payload, 1, length, stderr);
            break;
        case FrameKind::dump:
            add_dump_bytes(payload, length);
            break;
        case FrameKind::match:
            // The run's own count, in file order; past the limit it ends
            // here, before the packet's report, with this file's counts
            // so far added to those of the files before it.
            if (state.match_count >= settings.match_limit) {
                RunCounts partial;
                std::memcpy(&partial, payload, std::min<std::size_t>(sizeof partial, length));
                count_current_file(partial);
                run_printer().input_ended(input_paths[job.index].c_str(), partial);
                end_workers();
            }
            // Past the limit the run ends here, before the match is
            // counted, so that the count itself never overflows.
            if (settings.match_limit != 0) {
                if (state.match_count >= settings.match_limit) {
                    finish_run(0);
                }
                ++state.match_count;
            }
            // As grep -m: the run ends after the last match it allows and
            // its after-context, not at the next match, which may never
            // come.
            limit_reached = settings.grep_status && state.match_count >= settings.match_limit;
            break;
        case FrameKind::line_start:
            if (!at_line_start) {
                write_output("\n", 1);
            }
            break;
        case FrameKind::tallies:
            for (std::size_t index = 0;
                 index < state.pattern_tallies.size() && (index + 1) * 8 <= length; ++index) {
                std::uint64_t packets = 0;
                std::memcpy(&packets, payload + index * 8, 8);
                state.pattern_tallies[index] += packets;
            }
            break;
        case FrameKind::done: {
            DoneRecord done;
            std::memcpy(&done, payload, std::min<std::size_t>(sizeof done, length));
            count_finished_file(done.counts);
            if (done.status != 0) {
                // The file's error is reported in order and ends the run.
                end_workers();
                end_process(done.status);
            }
            run_printer().input_ended(input_paths[job.index].c_str(), done.counts);
            inside_packet = false;
            if (limit_reached) {
                // The after-context stays inside its file.
                end_workers();
                finish_run(0);
            }
            return true;
        }
        default:
            unreadable_output(job);
        }
    }
    if (job.consumed > job.bytes.size / 2) {
        std::memmove(job.bytes.data(), job.bytes.data() + job.consumed, job.waiting());
        job.bytes.size -= job.consumed;
        job.consumed = 0;
    }
    if (job.end_of_pipe) {
        std::fprintf(stderr, "sifta: %s: its worker ended before the end of the file\n",
                     visible_text(input_paths[job.index]).c_str());
        end_process(-1);
    }
    return false;
}

void read_from(Job &job, std::size_t read_size = 256 * 1024)
{
    const std::size_t old_size = job.bytes.size;
    if (job.bytes.capacity < old_size + read_size) {
        // Grow by doubling, but never far past the bound.
        reserve_or_end(job.bytes, std::min(std::max(2 * job.bytes.capacity, old_size + read_size),
                                           std::max(waiting_output_bound + 2 * read_size,
                                                    old_size + read_size)));
    }
    const ssize_t count = read(job.fd, job.bytes.data() + old_size, read_size);
    if (count > 0) {
        job.bytes.size += static_cast<std::size_t>(count);
    }
    if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
        job.end_of_pipe = true;
    }
}

// Reads from the worker whose file is written now: up to the end of the
// next frame's header and, for a direct frame, of its prefix, so that its
// output stays in the pipe for the kernel to hand on.
void read_from_the_first(Job &job)
{
    // Direct frames come only where the worker may not write itself.
    if (job.share == nullptr || settings.match_limit == 0) {
        read_from(job);
        return;
    }
    const std::size_t have = job.waiting();
    std::size_t end = frame_header_length;
    if (have >= frame_header_length) {
        const char *frame = job.bytes.data() + job.consumed;
        std::uint32_t length;
        std::memcpy(&length, frame + 1, sizeof length);
        const auto kind = static_cast<FrameKind>(frame[0]);
        end += is_direct(kind) ? direct_prefix(kind) : length;
    }
    read_from(job, end > have ? end - have : 1);
}

// Waits for output of the workers that may send more; a signal ends the
// wait.
void wait_for_output()
{
    if (pending_signal != 0 && !jobs.empty() && !jobs.front().end_of_pipe) {
        // The run ends at the next boundary of the file being written,
        // which its worker is about to send: read it, and nothing else
        // (the wait below would end at once, for the signal already come).
        pollfd wait = {jobs.front().fd, POLLIN, 0};
        if (poll(&wait, 1, 100) > 0) {
            read_from_the_first(jobs.front());
        }
        return;
    }
    std::vector<pollfd> waits;
    std::vector<Job *> waiting_jobs;
    for (Job &job : jobs) {
        if (!job.end_of_pipe && (&job == &jobs.front() || job.waiting() < waiting_output_bound)) {
            waits.push_back({job.fd, POLLIN, 0});
            waiting_jobs.push_back(&job);
        }
    }
    const timespec timeout = {0, flush_interval_ns};
    const std::optional<int> polled = poll_until_signal(waits.data(), waits.size(), &timeout);
    if (!polled) {
        return;
    }
    const int ready = *polled;
    if (ready <= 0) {
        flush_now_and_then();
        return;
    }
    for (std::size_t at = 0; at < waits.size(); ++at) {
        if ((waits[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (waiting_jobs[at] == &jobs.front()) {
                read_from_the_first(*waiting_jobs[at]);
            } else {
                read_from(*waiting_jobs[at]);
            }
        }
    }
}

// How the workers' output reaches standard output. When it is /dev/null,
// where what is written goes nowhere, the workers send none. Into a pipe
// the kernel passes on the pages of a memory file as they are, so each
// worker may hold its share of the run's memory ceiling (--max-memory,
// else a quarter of the memory and at most 4 GiB) in output not yet
// written, 16 MiB at least. Into a regular file the kernel copies
// whatever it is handed: output held in memory costs a second copy from
// memory gone cold, and a worker ahead holds 16 MiB, so that most of its
// output is written by the worker itself when its turn comes, as one run
// writes it.
void choose_output_path(std::size_t workers) noexcept
{
    struct stat output = {};
    struct stat null = {};
    const bool known = fstat(STDOUT_FILENO, &output) == 0;
    output_discarded = known && S_ISCHR(output.st_mode) && stat("/dev/null", &null) == 0 &&
                       S_ISCHR(null.st_mode) && output.st_rdev == null.st_rdev;
    std::uint64_t ceiling = settings.max_memory;
    if (ceiling == 0) {
        constexpr std::uint64_t largest = std::uint64_t{4} << 30;
        struct sysinfo info = {};
        const std::uint64_t physical =
            sysinfo(&info) == 0 ? std::uint64_t{info.totalram} * info.mem_unit : 0;
        ceiling = physical == 0 ? largest : std::min(physical / 4, largest);
    }
    held_bound = known && S_ISREG(output.st_mode)
                     ? waiting_output_bound
                     : std::max<std::uint64_t>(waiting_output_bound, ceiling / workers);
    // The largest page a memory file may be made of.
    if (std::FILE *size = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re")) {
        unsigned long long bytes = 0;
        if (std::fscanf(size, "%llu", &bytes) == 1 && bytes >= 4096 && bytes <= (1ULL << 30)) {
            held_free_alignment = std::max<std::uint64_t>(held_free_alignment, bytes);
        }
        std::fclose(size);
    }
}

std::vector<std::string> regular_files_in(const char *folder)
{
    std::vector<std::string> paths;
    DIR *directory = opendir(folder);
    if (directory == nullptr) {
        perror_visible(folder);
        end_process(-1);
    }
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(directory)) {
        names.emplace_back(entry->d_name);
    }
    closedir(directory);
    // Name order is byte order: the program sets no locale.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat status;
        const std::string path = prefix + name;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            paths.push_back(path);
        }
    }
    return paths;
}

} // namespace

bool is_many_file_run() noexcept
{
    return settings.input_files.size() > 1 ||
           (settings.workers != 0 && !settings.input_files.empty());
}

void list_input_files()
{
    for (const char *word : settings.input_files) {
        struct stat status;
        if (std::strcmp(word, "-") != 0 && stat(word, &status) == 0 && S_ISDIR(status.st_mode)) {
            for (std::string &path : regular_files_in(word)) {
                input_paths.push_back(std::move(path));
            }
        } else {
            input_paths.emplace_back(word);
        }
    }
    if (input_paths.empty()) {
        end_process(0);
    }
    // The -O file must be none of the inputs: the first is checked when the
    // file is opened, as in a run over one file, the others here, before
    // anything is opened for writing.
    if (settings.output_file != nullptr) {
        for (std::size_t at = 1; at < input_paths.size(); ++at) {
            if (names_the_same_file(input_paths[at].c_str(), settings.output_file)) {
                std::fprintf(stderr, "sifta: %s: is the -I file; -O would overwrite it\n",
                             visible_text(settings.output_file).c_str());
                end_process(-1);
            }
        }
    }
    settings.input_file = input_paths.front().c_str();
}

void keep_filter_text()
{
    if (state.filter_text != nullptr) {
        kept_filter_text = state.filter_text;
        have_filter_text = true;
    }
}

void watch_packet_path(const PacketPath &path) noexcept
{
    watched_path = &path;
}

void run_many_files(void (*run_file)(), void (*end_with)(Stop))
{
    worker_run_file = run_file;
    worker_end_with = end_with;
    // What the run counted before its files (the key log's malformed
    // lines, read once before the workers) stays in the total.
    finished_counts.tls.keylog_malformed = state.counts.tls.keylog_malformed;
    output_link_type = pcap_datalink(state.capture);
    output_snap_length = pcap_snapshot(state.capture);
    output_fraction_digits = state.time_fraction_digits <= 6 ? 6 : 9;
    if (input_paths.size() > 1) {
        count_each_input();
    }
    run_printer().capture_started(output_link_type);
    end_if_a_write_failed();
    const std::size_t workers = worker_count();
    choose_output_path(workers);
    while (next_file < input_paths.size() && jobs.size() < workers && start_job()) {
    }
    for (;;) {
        end_if_a_write_failed();
        if (handle_first_job_frames()) {
            // The worker ends right after its last frame: reap it, so that a
            // run over many files leaves no processes behind.
            close(jobs.front().fd);
            waitpid(jobs.front().pid, nullptr, 0);
            release_held(jobs.front().held_fd, jobs.front().share);
            jobs.pop_front();
            if (!jobs.empty() && jobs.front().share != nullptr) {
                jobs.front().share->being_written.store(1);
            }
            while (next_file < input_paths.size() && jobs.size() < workers && start_job()) {
            }
            if (jobs.empty()) {
                claim_the_end();
                close_run(RunEnd::input_ended);
                end_process(0);
            }
            continue;
        }
        flush_now_and_then();
        wait_for_output();
    }
}
