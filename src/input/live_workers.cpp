#include "live_workers.hpp"

// The workers are processes forked from the run once the interface, the
// filter, the pattern, the link layer and the -O file are set up, so that
// each starts with a copy of the run: its own compiled pattern and fast
// decider with their scratch space, its own --stream table, its own -A and
// -B state; nothing is shared and nothing is locked. Each reads the ring
// of one socket of the fanout group. A worker writes nothing itself: what
// it writes for a frame (the progress mark, the report, the -O record, the
// match it counts) becomes an item stamped with the frame's capture time,
// copied into a ring of memory it shares with the run (worker_ring), which
// writes the items of all workers merged in capture order (capture_merge: a
// quiet worker holds them back by the merge bound at most) straight from
// the rings, many at a time. A worker whose ring is full waits until the
// run has written enough of it: its socket's ring fills meanwhile, as one
// capture's does while it writes. The run learns that a worker has ended,
// in order or not, when the pipe whose write end only the worker holds
// reads as closed.
//
// Pieces in a worker's ring: one byte of kind, four bytes of length (host
// order), the bytes.
//   time    an item begins: the frame's capture time in microseconds
//   out     standard output of the item
//   match   the item counts a match here (only with -n)
//   dump    -O records of the item, in the file's format
//   mark    an item of one progress mark alone: its capture time
//   passed  every later item has this capture time or a later one
//   err     standard error, written by the run at once
//   failed  the worker's capture failed: the words for it
//   tallies before done, with a pattern set counted per pattern: the
//           packets each pattern matched, 8 bytes each
//   done    the worker ends: its exit status, its counts and its socket's
//           kernel counts
//   shown   under -t delta and relative: the time of the header line at
//           this place of the item's output, which the run writes (the
//           times depend on what the other workers show and see)
//   first   under -t relative: the worker's first frame's time, before
//           the frame's item
//
// The match limit counts in the merged order: the run counts the matches
// as it writes the items and ends at the one past the limit, as one capture
// would. A signal stops every worker; each ends its streams, sends what it
// has and its counts, and the run writes everything in order before the
// one "exit". A worker that fails stops the others the same way; the run
// writes what they found and then the failure, and ends with status 255.

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/run_state.hpp"
#include "input/capture.hpp"
#include "input/capture_merge.hpp"
#include "input/fanout.hpp"
#include "input/worker_pipe.hpp"
#include "input/worker_ring.hpp"
#include "output/dump_file.hpp"
#include "output/output.hpp"
#include "output/time_format.hpp"
#include "packet/packet.hpp"
#include "run/run_end.hpp"

namespace {

enum class Piece : std::uint8_t {
    time = 1,
    out,
    match,
    dump,
    mark,
    passed,
    err,
    failed,
    done,
    tallies,
    shown,
    first,
};

constexpr std::size_t piece_header_length = 5;

// The kernel's block time-out, as for one capture: it bounds how late a
// lone packet reaches its worker.
constexpr unsigned ring_timeout_ms = 20;
// How long a worker waits for a block before it passes on what it holds.
constexpr int worker_wait_ms = 40;
// The longest an item waits for quiet workers: with the ring's time-out,
// a lone packet's report is written within 100 ms.
constexpr std::int64_t merge_bound_ns = 50'000'000;
// A worker sends what it gathered once this much is there, or at the end
// of each block.
constexpr std::size_t worker_send_size = 64 * 1024;
// A piece of standard output grows up to this, so that a piece always
// fits in the ring with room to spare.
constexpr std::size_t longest_out_piece = 64 * 1024;
// The smallest ring of a worker.
constexpr std::size_t least_ring_size = 1024 * 1024;
// The run's nap while the workers are busy: what a worker writes meanwhile
// (a few hundred KB at the highest rates) fits its ring many times over.
constexpr std::int64_t busy_nap_ns = 200'000;
// The run writes this much at most in one call, and lets go of it then.
constexpr std::size_t write_batch_size = 1024 * 1024;
// A worker with nothing to send says how far it has come at most this
// often: what the others sent waits for it that long at most (well within
// the merge bound), and a busy link wakes the run a few dozen times a
// second per worker.
constexpr std::int64_t passed_interval_ns = 25'000'000;
// While items come, the run passes on what it wrote this often when
// progress marks are on.
constexpr std::int64_t flush_interval_ns = 40'000'000;

struct DoneRecord {
    std::int32_t status;
    RunCounts counts;
    fanout::KernelCounts kernel;
};

std::vector<std::unique_ptr<fanout::Socket>> sockets;
std::size_t worker_total = 0;
// One ring per worker, made before the workers are forked; the workers
// wake the run through one eventfd.
std::vector<std::unique_ptr<WorkerRing>> rings;
int wake_fd = -1;

// Set by the run when the workers are to stop; a page shared with them.
volatile std::sig_atomic_t *stop_flag = nullptr;
// The run keeps the write end; closing it wakes every worker.
int stop_pipe[2] = {-1, -1};

std::int64_t monotonic_ns() noexcept
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t microseconds_of(const timeval &time) noexcept
{
    return std::int64_t{time.tv_sec} * 1'000'000 + time.tv_usec;
}

// ---------------------------------------------------------------- worker

WorkerRing *worker_ring = nullptr;
std::size_t worker_index = 0;

void publish_in_part() noexcept;

// What the worker has written and not yet sent, as pieces: in its ring,
// past what the run may read, so that nothing is copied on the way.
class Outgoing {
public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The bytes written, one after another.
    char *data() const noexcept { return worker_ring->write_position(); }
    // Whether `more` bytes fit after them without a wait.
    bool fits(std::size_t more) noexcept
    {
        if (size_ + more <= room_) {
            return true;
        }
        room_ = worker_ring->room();
        return size_ + more <= room_;
    }
    // Room for `more` bytes after them (at most the ring's size), and where
    // it is. Without room, what was written goes first and the worker waits.
    char *grow(std::size_t more) noexcept
    {
        if (!fits(more)) {
            publish_in_part();
            worker_ring->wait_for_room_of(more);
            room_ = worker_ring->room();
        }
        char *at = data() + size_;
        size_ += more;
        return at;
    }
    void shrink(std::size_t smaller) noexcept { size_ = smaller; }
    // Everything written becomes the run's to read.
    void publish(bool worth_a_wake) noexcept
    {
        worker_ring->publish(size_, worth_a_wake);
        room_ -= size_;
        size_ = 0;
    }

private:
    std::size_t size_ = 0;
    std::size_t room_ = 0;
};

Outgoing outgoing;
// What it has not sent holds more than how far it came: worth waking the
// run for.
bool outgoing_worth_a_wake = false;
// The capture time of the frame being handled, and of the last one.
std::int64_t frame_time = 0;
bool item_open = false;
// Where the item being written begins, and its last out piece (to extend).
std::size_t item_start = 0;
std::size_t last_out_piece = SIZE_MAX;
// The item holds nothing but progress marks so far.
bool item_only_marks = true;

// The worker dies with the run (PR_SET_PDEATHSIG), so a ring that stays
// full ends with it.
void send_outgoing() noexcept
{
    if (!outgoing.empty()) {
        outgoing.publish(outgoing_worth_a_wake);
    }
    outgoing_worth_a_wake = false;
    last_out_piece = SIZE_MAX;
    item_start = 0;
}

// The ring has no room for the next piece of an item: what is written goes
// now (the run takes pieces only whole), and the item's start with it, so
// that nothing sent is changed afterwards.
void publish_in_part() noexcept
{
    outgoing.publish(outgoing_worth_a_wake);
    outgoing_worth_a_wake = false;
    last_out_piece = SIZE_MAX;
    item_start = SIZE_MAX;
}

std::size_t append_one_piece(Piece kind, const char *bytes, std::size_t size)
{
    const auto length = static_cast<std::uint32_t>(size);
    char *to = outgoing.grow(piece_header_length + size);
    outgoing_worth_a_wake = outgoing_worth_a_wake || kind != Piece::passed;
    to[0] = static_cast<char>(kind);
    std::memcpy(to + 1, &length, sizeof length);
    if (size > 0) {
        std::memcpy(to + piece_header_length, bytes, size);
    }
    return outgoing.size() - piece_header_length - size;
}

// Appends a piece; output, -O bytes and error text longer than a piece
// holds go as several pieces of their kind. Where the last one begins.
std::size_t append_piece(Piece kind, const void *bytes, std::size_t size)
{
    const char *from = static_cast<const char *>(bytes);
    if (kind == Piece::out || kind == Piece::dump || kind == Piece::err) {
        while (size > longest_out_piece) {
            append_one_piece(kind, from, longest_out_piece);
            from += longest_out_piece;
            size -= longest_out_piece;
        }
    }
    return append_one_piece(kind, from, size);
}

void open_item() noexcept
{
    if (item_open) {
        return;
    }
    item_open = true;
    item_only_marks = true;
    item_start = append_piece(Piece::time, &frame_time, sizeof frame_time);
    last_out_piece = SIZE_MAX;
}

void append_out(const char *bytes, std::size_t size)
{
    open_item();
    for (std::size_t at = 0; at < size && item_only_marks; ++at) {
        item_only_marks = bytes[at] == '#';
    }
    if (last_out_piece != SIZE_MAX && last_out_piece + piece_header_length <= outgoing.size()) {
        std::uint32_t length;
        std::memcpy(&length, outgoing.data() + last_out_piece + 1, sizeof length);
        if (last_out_piece + piece_header_length + length == outgoing.size() &&
            size <= longest_out_piece - length && outgoing.fits(size)) {
            length += static_cast<std::uint32_t>(size);
            std::memcpy(outgoing.data() + last_out_piece + 1, &length, sizeof length);
            std::memcpy(outgoing.grow(size), bytes, size);
            return;
        }
    }
    last_out_piece = append_piece(Piece::out, bytes, size);
}

// The frame's item is complete. An item of one progress mark and nothing
// else, the most common by far, goes as a piece of its own.
void close_item() noexcept
{
    if (!item_open) {
        return;
    }
    item_open = false;
    last_out_piece = SIZE_MAX;
    constexpr std::size_t time_piece = piece_header_length + sizeof(std::int64_t);
    if (item_only_marks && item_start != SIZE_MAX &&
        outgoing.size() == item_start + time_piece + piece_header_length + 1 &&
        static_cast<Piece>(outgoing.data()[item_start + time_piece]) == Piece::out) {
        outgoing.shrink(item_start);
        append_piece(Piece::mark, &frame_time, sizeof frame_time);
    }
}

// Under -t delta and relative the header lines hold marks of their times
// (a header line is written whole, with its mark), each made a piece.
bool times_marked = false;

ssize_t gather_output(void *, const char *bytes, std::size_t size)
{
    const char *at = bytes;
    const char *const end = bytes + size;
    while (times_marked && at < end) {
        const void *mark = std::memchr(at, shown_time_mark, static_cast<std::size_t>(end - at));
        if (mark == nullptr || static_cast<std::size_t>(end - static_cast<const char *>(mark)) <
                                   shown_time_mark_size) {
            break;
        }
        const char *time = static_cast<const char *>(mark);
        if (time > at) {
            append_out(at, static_cast<std::size_t>(time - at));
        }
        open_item();
        item_only_marks = false;
        append_piece(Piece::shown, time + 1, shown_time_mark_size - 1);
        last_out_piece = SIZE_MAX;
        at = time + shown_time_mark_size;
    }
    if (at < end) {
        append_out(at, static_cast<std::size_t>(end - at));
    }
    return static_cast<ssize_t>(size);
}

ssize_t gather_error_text(void *, const char *bytes, std::size_t size)
{
    append_piece(Piece::err, bytes, size);
    last_out_piece = SIZE_MAX;
    return static_cast<ssize_t>(size);
}

// The -O records of a worker go to the run with its items.
void gather_records(const char *bytes, std::size_t size)
{
    open_item();
    item_only_marks = false;
    append_piece(Piece::dump, bytes, size);
    last_out_piece = SIZE_MAX;
}

void dump_to_the_run()
{
    if (state.dumper == nullptr) {
        return;
    }
    state.dumper = forward_records(state.capture, gather_records);
    if (state.dumper == nullptr) {
        pcap_perror(state.capture, "pcap dump");
        end_process(-1);
    }
}

void worker_match_counted()
{
    open_item();
    item_only_marks = false;
    append_piece(Piece::match, nullptr, 0);
    last_out_piece = SIZE_MAX;
}

void worker_exit(int status, void *)
{
    std::fflush(stdout);
    close_item();
    DoneRecord done = {};
    done.status = status;
    done.counts = state.counts;
    done.kernel = sockets[worker_index]->counts();
    if (!state.pattern_tallies.empty()) {
        append_piece(Piece::tallies, state.pattern_tallies.data(),
                     state.pattern_tallies.size() * sizeof state.pattern_tallies[0]);
    }
    append_piece(Piece::done, &done, sizeof done);
    send_outgoing();
}

// The printer of a worker: the run's printer, with its output gathered
// into items. The run starts and ends the output once for all workers.
class WorkerPrinter final : public Printer {
public:
    explicit WorkerPrinter(Printer &inner) : inner_(inner) {}

    void interface_banner(const char *device, std::uint32_t network, std::uint32_t netmask) override
    {
        inner_.interface_banner(device, network, netmask);
    }
    void input_banner(const char *path) override { inner_.input_banner(path); }
    void filter_banner(const char *filter_text) override { inner_.filter_banner(filter_text); }
    void pattern_banner(std::string_view compiled_text, bool invert) override
    {
        inner_.pattern_banner(compiled_text, invert);
    }
    void capture_started(int) override {}
    void progress_mark() override { inner_.progress_mark(); }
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
    void flush() override
    {
        inner_.flush();
        std::fflush(stdout);
    }
    void input_quiet() override { inner_.input_quiet(); }

private:
    Printer &inner_;
};

bool stop_requested() noexcept
{
    return *stop_flag != 0;
}

[[noreturn]] void fail_in_worker(const std::string &reason)
{
    close_item();
    const std::string text = "pcap loop: " + reason + "\n";
    append_piece(Piece::failed, text.data(), text.size());
    end_process(-1);
}

// How a worker builds its packet path, and ends when the path stops the
// run.
std::unique_ptr<PacketPath> (*worker_make_path)() = nullptr;
void (*worker_end_with)(Stop) = nullptr;

// A frame's time as the run reads it from a shown or first piece.
std::array<char, shown_time_mark_size - 1> time_bytes(const timeval &stamp) noexcept
{
    const TimeValue time = {stamp.tv_sec, static_cast<std::uint32_t>(stamp.tv_usec),
                            state.time_fraction_digits};
    std::array<char, shown_time_mark_size - 1> bytes;
    std::memcpy(bytes.data(), &time.seconds, 8);
    std::memcpy(bytes.data() + 8, &time.fraction, 4);
    bytes[12] = static_cast<char>(time.fraction_digits);
    return bytes;
}

[[noreturn]] void run_worker(std::size_t index)
{
    worker_ring = rings[index].get();
    worker_index = index;
    // Only the run acts on signals; this process ends with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int signal_number : termination_signals) {
        std::signal(signal_number, SIG_IGN);
    }
    if (getppid() == 1) {
        _exit(1);
    }
    for (std::size_t other = 0; other < sockets.size(); ++other) {
        if (other != index) {
            sockets[other]->close();
        }
    }
    gather_worker_output(gather_output, gather_error_text);
    static WorkerPrinter printer(run_printer());
    install_printer(&printer);
    if (settings.match_limit != 0) {
        state.match_counted = worker_match_counted;
    }
    // The run prints the counts once, summed, and sets the status.
    settings.statistics = false;
    settings.grep_status = false;
    state.counts = RunCounts{};
    std::fill(state.pattern_tallies.begin(), state.pattern_tallies.end(), 0);
    on_exit(worker_exit, nullptr);
    dump_to_the_run();
    times_marked =
        settings.time_format == TimeFormat::delta || settings.time_format == TimeFormat::relative;
    if (times_marked) {
        mark_shown_times();
    }
    bool first_frame_sent = settings.time_format != TimeFormat::relative;
    const std::unique_ptr<PacketPath> path = worker_make_path();

    fanout::Socket &socket = *sockets[index];
    std::int64_t last_passed_ns = 0;
    // Frames were handled since the worker last said how far it came.
    bool passed_pending = false;
    for (;;) {
        fanout::Frame frame;
        bool handled = false;
        while (!stop_requested() && socket.next(frame)) {
            frame_time = microseconds_of(frame.header.ts);
            if (!first_frame_sent) {
                // -t relative counts from the run's first frame, the
                // earliest of the workers' first frames.
                first_frame_sent = true;
                append_piece(Piece::first, time_bytes(frame.header.ts).data(),
                             shown_time_mark_size - 1);
            }
            const Stop stop = path->handle(frame.header, frame.data);
            if (stop != Stop::none) {
                worker_end_with(stop);
            }
            close_item();
            handled = true;
            if (outgoing.size() >= worker_send_size) {
                append_piece(Piece::passed, &frame_time, sizeof frame_time);
                send_outgoing();
            }
        }
        // Keys that came for records that wait: what they open is shown
        // with the time of the last frame.
        if (const Stop stop = path->poll_stream_decoders(); stop != Stop::none) {
            worker_end_with(stop);
        }
        close_item();
        if (handled) {
            // Only the time passed, nothing else: at a limited rate.
            const std::int64_t now = monotonic_ns();
            passed_pending = true;
            if (!outgoing.empty() || now - last_passed_ns >= passed_interval_ns) {
                append_piece(Piece::passed, &frame_time, sizeof frame_time);
                send_outgoing();
                last_passed_ns = now;
                passed_pending = false;
            }
        }
        if (stop_requested()) {
            break;
        }
        pollfd waits[2] = {{socket.descriptor(), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        const int ready = poll(waits, 2,
                               passed_pending ? static_cast<int>(passed_interval_ns / 1'000'000)
                                              : worker_wait_ms);
        if (ready < 0 && errno != EINTR) {
            fail_in_worker(std::string("poll: ") + std::strerror(errno));
        }
        if (ready == 0) {
            if (passed_pending) {
                append_piece(Piece::passed, &frame_time, sizeof frame_time);
                last_passed_ns = monotonic_ns();
                passed_pending = false;
                send_outgoing();
                continue;
            }
            run_printer().input_quiet();
            send_outgoing();
            continue;
        }
        if (ready > 0 && (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            socket.check_failure(waits[0].revents);
            if (!socket.error().empty()) {
                fail_in_worker(socket.error());
            }
        }
    }
    // What the streams still hold is searched and shown first.
    const Stop stop = path->end_streams();
    if (stop != Stop::none) {
        worker_end_with(stop);
    }
    close_item();
    end_process(0);
}

// ---------------------------------------------------------------- the run

// An item is written from where it lies in its worker's ring: the run
// copies nothing between a worker's ring and the output.
struct Item {
    // An item of one progress mark alone, which needs nothing more.
    bool mark = false;
    // A part of an item whose next part is the worker's next item: written
    // before anything else.
    bool continues = false;
    // Where its pieces lie in the worker's ring (counts of bytes from the
    // ring's start).
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct Job {
    pid_t pid = -1;
    WorkerRing *ring = nullptr;
    // The read end of a pipe whose write end only the worker holds: it
    // reads as closed once the worker has ended.
    int ended_fd = -1;
    // How far the pieces are taken, and how much the ring held then.
    std::uint64_t taken = 0;
    std::uint64_t seen = 0;
    bool ended = false;
    bool done = false;
    // The item being read: where its pieces begin, and its time.
    bool item_open = false;
    std::uint64_t item_begin = 0;
    std::int64_t item_time = 0;
    // Where the items handed to the merge and not yet let go of begin, in
    // the order they are written.
    std::deque<std::uint64_t> waiting;
};

std::vector<Job> jobs;
std::unique_ptr<CaptureMerge<Item>> merge;
bool stopping = false;
// After the match limit: what the workers still send is only read for
// their counts.
bool discarding = false;
// The worker whose item was written in part: its next item comes next.
std::optional<std::size_t> continuing;
// The first failure of a worker, in its words; the run ends with it.
std::string failure;
std::int64_t last_flush_ns = 0;
fanout::KernelCounts kernel_counts;

// -O bytes of the items written, up to a whole record: the run writes them
// as records of its own file.
ForwardedRecords dump_bytes;

void add_dump_bytes(const char *bytes, std::size_t size)
{
    dump_bytes.add(bytes, size, [](const pcap_pkthdr &header, const u_char *data) {
        OutputHold hold;
        if (dump_record(&header, data) && settings.packet_buffered) {
            flush_dump_file();
        }
    });
}

// Lets go of what worker `index` no longer needs: what is taken, up to the
// first item not yet written and the item being read.
void release(std::size_t index) noexcept
{
    Job &job = jobs[index];
    std::uint64_t keep = job.taken;
    if (!discarding) {
        if (!job.waiting.empty()) {
            keep = std::min(keep, job.waiting.front());
        }
        if (job.item_open) {
            keep = std::min(keep, job.item_begin);
        }
    }
    job.ring->release(keep);
}

// -t delta: the time of the header line written before; -t relative: the
// earliest first frame of the workers so far.
std::optional<TimeValue> previous_shown_time;
std::optional<TimeValue> first_frame_time;
// The texts of those times, kept until they are written.
std::deque<std::array<char, time_text_capacity>> time_texts;

TimeValue time_value_from(const char *bytes) noexcept
{
    TimeValue time;
    std::memcpy(&time.seconds, bytes, 8);
    std::memcpy(&time.fraction, bytes + 8, 4);
    time.fraction_digits = static_cast<std::uint8_t>(bytes[12]);
    return time;
}

bool earlier(const TimeValue &one, const TimeValue &other) noexcept
{
    return one.seconds < other.seconds ||
           (one.seconds == other.seconds && one.fraction < other.fraction);
}

// The output of the items written, not yet passed on: standard output
// straight from the rings, a batch at a time. The items' bytes are let go
// of once written.
std::vector<iovec> unwritten;
std::size_t unwritten_bytes = 0;
// The workers of the items in `unwritten`, in order.
std::vector<std::size_t> unwritten_items;

void write_unwritten() noexcept
{
    if (!unwritten.empty()) {
        OutputHold hold;
        iovec *at = unwritten.data();
        std::size_t left = unwritten.size();
        while (left > 0 && standard_output_error() == 0) {
            const int count = static_cast<int>(std::min<std::size_t>(left, IOV_MAX));
            const ssize_t written = writev(STDOUT_FILENO, at, count);
            if (written < 0) {
                if (errno != EINTR) {
                    check_write(false);
                }
                continue;
            }
            // Past what went through, on to the rest.
            auto through = static_cast<std::size_t>(written);
            while (left > 0 && through >= at->iov_len) {
                through -= at->iov_len;
                ++at;
                --left;
            }
            if (left > 0) {
                at->iov_base = static_cast<char *>(at->iov_base) + through;
                at->iov_len -= through;
            }
        }
        unwritten.clear();
        unwritten_bytes = 0;
        time_texts.clear();
    }
    // Each ring is let go of once: its tail is a line the worker reads.
    std::uint64_t released = 0;
    for (std::size_t index : unwritten_items) {
        jobs[index].waiting.pop_front();
        released |= std::uint64_t{1} << (index % 64);
    }
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        if ((released >> (index % 64) & 1) != 0) {
            release(index);
        }
    }
    unwritten_items.clear();
}

void write_output(const char *bytes, std::size_t size) noexcept
{
    if (size == 0) {
        return;
    }
    unwritten.push_back({const_cast<char *>(bytes), size});
    unwritten_bytes += size;
}

void stop_workers() noexcept
{
    if (stopping) {
        return;
    }
    stopping = true;
    *stop_flag = 1;
    if (stop_pipe[1] >= 0) {
        close(stop_pipe[1]);
        stop_pipe[1] = -1;
    }
}

// When the pieces being taken reached the run: one look at the clock for
// all that came at once.
std::int64_t arrival_ns = 0;

// The item being read ends where the piece at `end` begins; `continues`:
// it is a part, and the rest follows.
void close_job_item(std::size_t index, std::uint64_t end, bool continues = false)
{
    Job &job = jobs[index];
    if (!job.item_open) {
        return;
    }
    job.item_open = false;
    Item item;
    item.continues = continues;
    item.begin = job.item_begin;
    item.end = end;
    job.waiting.push_back(item.begin);
    merge->add(index, job.item_time, arrival_ns, item);
}

void collect_the_rest();

// The time of a header line, as one capture writes it.
void write_shown_time(const TimeValue &time)
{
    TimeValue shown = time;
    if (settings.time_format == TimeFormat::delta) {
        shown = time_difference(time, previous_shown_time.value_or(time));
        previous_shown_time = time;
    } else {
        shown = time_difference(time, first_frame_time.value_or(time));
    }
    std::array<char, time_text_capacity> &text = time_texts.emplace_back();
    write_output(text.data(), format_seconds(shown, text.data()));
}

// Writes one item of worker `index`: its output, the match it counts, its
// -O records.
void write_item(std::size_t index, const Item &item)
{
    if (item.mark) {
        static const char mark = '#';
        write_output(&mark, 1);
        return;
    }
    Job &job = jobs[index];
    std::uint64_t at = item.begin;
    while (at + piece_header_length <= item.end) {
        const char *piece = job.ring->at(at);
        const auto kind = static_cast<Piece>(piece[0]);
        std::uint32_t length;
        std::memcpy(&length, piece + 1, sizeof length);
        const char *bytes = piece + piece_header_length;
        at += piece_header_length + length;
        switch (kind) {
        case Piece::out:
            write_output(bytes, length);
            break;
        case Piece::match:
            if (settings.match_limit != 0 && state.match_count >= settings.match_limit) {
                // This match ends the run: what the items before it wrote
                // goes out, then the workers' counts come, for --stats and
                // the end of the output.
                write_unwritten();
                collect_the_rest();
            }
            // Past the limit the run ends here, before the match is
            // counted, so that the count itself never overflows.
            if (settings.match_limit != 0) {
                if (state.match_count >= settings.match_limit) {
                    finish_run(0);
                }
                ++state.match_count;
            }
            break;
        case Piece::dump:
            add_dump_bytes(bytes, length);
            break;
        case Piece::shown:
            if (length + 1 == shown_time_mark_size) {
                write_shown_time(time_value_from(bytes));
            }
            break;
        default:
            break;
        }
    }
    unwritten_items.push_back(index);
    if (unwritten_bytes >= write_batch_size || unwritten.size() >= IOV_MAX) {
        write_unwritten();
    }
}

void record_done(std::size_t index, const char *bytes, std::size_t length)
{
    Job &job = jobs[index];
    DoneRecord done = {};
    std::memcpy(&done, bytes, std::min(sizeof done, length));
    add_counts(state.counts, done.counts);
    kernel_counts.received += done.kernel.received;
    kernel_counts.dropped += done.kernel.dropped;
    job.done = true;
    merge->finish(index);
    if (done.status != 0 && failure.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "sifta: live worker %zu of %zu failed\n", index + 1,
                      worker_total);
        failure = text;
    }
    if (done.status != 0) {
        stop_workers();
    }
}

// The worker is gone without its last word: killed, or crashed.
void ended_unexpectedly(std::size_t index)
{
    Job &job = jobs[index];
    arrival_ns = monotonic_ns();
    close_job_item(index, job.taken);
    job.done = true;
    merge->finish(index);
    if (failure.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "sifta: live worker %zu of %zu ended unexpectedly\n",
                      index + 1, worker_total);
        failure = text;
    }
    stop_workers();
}

// Takes the whole pieces that worker `index` has written.
void take_pieces(std::size_t index)
{
    Job &job = jobs[index];
    arrival_ns = monotonic_ns();
    job.seen = job.ring->written();
    while (!job.done && job.seen - job.taken >= piece_header_length) {
        const std::uint64_t offset = job.taken;
        const char *piece = job.ring->at(offset);
        std::uint32_t length;
        std::memcpy(&length, piece + 1, sizeof length);
        if (length > job.ring->size() / 2) {
            // The worker never writes a piece this long: its ring is not
            // what it wrote.
            ended_unexpectedly(index);
            break;
        }
        if (job.seen - job.taken - piece_header_length < length) {
            break;
        }
        const auto kind = static_cast<Piece>(piece[0]);
        const char *bytes = piece + piece_header_length;
        const std::uint64_t after = offset + piece_header_length + length;
        switch (kind) {
        case Piece::time:
            close_job_item(index, offset);
            job.item_open = true;
            job.item_begin = after;
            std::memcpy(&job.item_time, bytes, std::min<std::size_t>(length, 8));
            break;
        case Piece::out:
        case Piece::match:
        case Piece::dump:
        case Piece::shown:
            if (!job.item_open) {
                job.item_open = true;
                job.item_begin = offset;
            } else if (after - job.item_begin > job.ring->size() / 4) {
                // A long item goes in parts, so that it never fills the
                // ring while the merge waits for its end.
                close_job_item(index, offset, true);
                job.item_open = true;
                job.item_begin = offset;
            }
            break;
        case Piece::mark: {
            close_job_item(index, offset);
            std::int64_t time = 0;
            std::memcpy(&time, bytes, std::min<std::size_t>(length, 8));
            Item mark;
            mark.mark = true;
            merge->add(index, time, arrival_ns, mark);
            break;
        }
        case Piece::passed: {
            close_job_item(index, offset);
            std::int64_t passed = 0;
            std::memcpy(&passed, bytes, std::min<std::size_t>(length, 8));
            merge->pass(index, passed);
            break;
        }
        case Piece::first:
            close_job_item(index, offset);
            if (length + 1 == shown_time_mark_size) {
                const TimeValue first = time_value_from(bytes);
                if (!first_frame_time || earlier(first, *first_frame_time)) {
                    first_frame_time = first;
                }
            }
            break;
        case Piece::err:
            write_unwritten();
            std::fflush(stdout);
            std::fwrite(bytes, 1, length, stderr);
            break;
        case Piece::failed:
            close_job_item(index, offset);
            if (failure.empty()) {
                failure.assign(bytes, length);
            }
            stop_workers();
            break;
        case Piece::tallies:
            for (std::size_t at = 0; at < state.pattern_tallies.size() && (at + 1) * 8 <= length;
                 ++at) {
                std::uint64_t packets = 0;
                std::memcpy(&packets, bytes + at * 8, 8);
                state.pattern_tallies[at] += packets;
            }
            break;
        case Piece::done:
            close_job_item(index, offset);
            record_done(index, bytes, length);
            break;
        }
        job.taken = after;
    }
    release(index);
}

bool all_done() noexcept
{
    return std::all_of(jobs.begin(), jobs.end(), [](const Job &job) { return job.done; });
}

// Takes what the workers have written; whether anything came.
bool take_what_came()
{
    bool came = false;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        Job &job = jobs[index];
        if (!job.done && job.ring->written() != job.seen) {
            take_pieces(index);
            came = true;
        }
    }
    return came;
}

// Takes the workers' pieces, or waits for them until `deadline_ns` at
// most; a signal ends the wait while the workers run. The run sleeps for
// every piece while items wait for other workers, and only for items
// otherwise.
// Pieces came at the last look: the workers are busy.
bool recently_busy = false;

void wait_for_pieces(std::int64_t deadline_ns)
{
    if (take_what_came()) {
        recently_busy = true;
        return;
    }
    // While the workers write a lot, the run looks again after a short nap
    // instead of asking each of them to wake it: a wake is a system call on
    // both sides, and they come many thousands of times a second.
    const bool nap = recently_busy;
    recently_busy = false;
    const bool for_all = merge->waiting() > 0 || continuing.has_value() || stopping;
    std::vector<pollfd> waits;
    std::vector<std::size_t> waiting;
    waits.push_back({wake_fd, POLLIN, 0});
    waiting.push_back(SIZE_MAX);
    bool may_sleep = true;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        Job &job = jobs[index];
        if (!job.done) {
            waits.push_back({job.ended_fd, POLLIN, 0});
            waiting.push_back(index);
            may_sleep = may_sleep && (nap || job.ring->reader_sleeps(job.seen, for_all));
        }
    }
    int ready = 0;
    if (may_sleep) {
        std::int64_t left = std::max<std::int64_t>(0, deadline_ns - monotonic_ns());
        if (nap) {
            left = std::min(left, busy_nap_ns);
        }
        const timespec timeout = {static_cast<time_t>(left / 1'000'000'000),
                                  static_cast<long>(left % 1'000'000'000)};
        if (!stopping) {
            const std::optional<int> polled =
                poll_until_signal(waits.data(), waits.size(), &timeout);
            ready = polled ? *polled : 0;
        } else {
            ready = ppoll(waits.data(), waits.size(), &timeout, nullptr);
        }
    }
    for (Job &job : jobs) {
        if (!job.done) {
            job.ring->reader_awake();
        }
    }
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
        std::uint64_t wakes;
        static_cast<void>(!read(wake_fd, &wakes, sizeof wakes));
    }
    take_what_came();
    for (std::size_t at = 1; ready > 0 && at < waits.size(); ++at) {
        if ((waits[at].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const std::size_t index = waiting[at];
        Job &job = jobs[index];
        job.ended = true;
        // What it wrote before it ended is all there now.
        take_pieces(index);
        if (!job.done) {
            ended_unexpectedly(index);
        }
    }
}

// The run ends: stop the workers and take their last pieces and counts,
// writing nothing more of their items.
void collect_the_rest()
{
    stop_workers();
    discarding = true;
    for (std::size_t index = 0; index < jobs.size(); ++index) {
        release(index);
    }
    while (!all_done()) {
        wait_for_pieces(monotonic_ns() + 1'000'000'000);
    }
    state.counts.has_capture_statistics = true;
    state.counts.capture_received = kernel_counts.received;
    state.counts.capture_dropped = kernel_counts.dropped;
}

void flush_now_and_then(bool idle) noexcept
{
    if (settings.quiet) {
        return;
    }
    const std::int64_t now = monotonic_ns();
    if (idle || now - last_flush_ns >= flush_interval_ns) {
        last_flush_ns = now;
        OutputHold hold;
        run_printer().flush();
    }
}

// The next item to write: the rest of an item written in part, or what the
// merge gives (at the end, everything in order).
std::optional<std::pair<std::size_t, Item>> next_item(bool at_end, std::int64_t now_ns)
{
    if (continuing) {
        std::optional<Item> rest = merge->next_of(*continuing);
        if (rest) {
            return std::pair<std::size_t, Item>{*continuing, *rest};
        }
        if (!merge->finished(*continuing)) {
            return std::nullopt;
        }
        continuing.reset();
    }
    return at_end ? merge->next_at_end() : merge->next(now_ns);
}

// Writes the items due; whether there were any.
bool write_due(bool at_end)
{
    bool wrote = false;
    // One look at the clock for the items due now.
    const std::int64_t now_ns = monotonic_ns();
    while (auto next = next_item(at_end, now_ns)) {
        if (next->second.continues) {
            continuing = next->first;
        } else if (continuing == next->first) {
            continuing.reset();
        }
        write_item(next->first, next->second);
        wrote = true;
    }
    write_unwritten();
    return wrote;
}

} // namespace

bool is_live_workers_run() noexcept
{
    return settings.workers > 1 && settings.input_files.empty();
}

void open_live_workers()
{
    fanout::SourceOptions options;
    options.device = settings.device_name;
    options.link_type = pcap_datalink(state.capture);
    options.snap_length = static_cast<std::uint32_t>(pcap_snapshot(state.capture));
    options.promiscuous = settings.promiscuous != 0;
    options.ring_bytes = static_cast<std::size_t>(settings.buffer_size_kib) * 1024;
    options.block_timeout_ms = ring_timeout_ms;
    options.filter = state.compiled_filter.bf_len > 0 ? &state.compiled_filter : nullptr;
    options.workers = static_cast<unsigned>(settings.workers);
    // libpcap's capture only set the run up: it goes before the workers'
    // sockets open, so that no frame fills its ring meanwhile. What stays
    // is a handle with its link type and snap length.
    pcap_t *set_up = pcap_open_dead_with_tstamp_precision(
        options.link_type, static_cast<int>(options.snap_length), PCAP_TSTAMP_PRECISION_MICRO);
    if (set_up == nullptr) {
        std::fprintf(stderr, "sifta: out of memory\n");
        end_process(-1);
    }
    pcap_close(state.capture);
    state.capture = set_up;
    fanout::OpenResult opened = fanout::open_sockets(options);
    if (!opened.error.empty()) {
        std::fprintf(stderr, "sifta: %s\n", opened.error.c_str());
        end_process(-1);
    }
    sockets = std::move(opened.sockets);
    worker_total = sockets.size();
}

namespace {

// The ring of each worker: half its kernel ring (8 MiB by default, about
// 1,800 reports under -x); the run writes them as soon as the merge lets
// it, and a full ring makes the worker wait while its kernel ring takes
// the frames. Larger rings cost more than they hold: the worker's reports
// then leave the processor's caches before the run has written them (with
// 32 MiB, two workers under -x spent a tenth more time a frame and lost
// frames more often). At least 1 MiB and four times the longest piece (a
// pattern set's counts), a power of two. An item that grows past a quarter
// of it (the streams' end, a long run of held packets released at once)
// goes to the merge in parts.
std::size_t ring_size() noexcept
{
    std::size_t wanted = static_cast<std::size_t>(settings.buffer_size_kib) * 1024 / 2;
    wanted = std::max(wanted, 4 * (piece_header_length + 8 * state.pattern_tallies.size()));
    std::size_t size = least_ring_size;
    while (size < wanted && size <= SIZE_MAX / 4) {
        size *= 2;
    }
    return size;
}

} // namespace

void run_live_workers(std::unique_ptr<PacketPath> (*make_path)(), void (*end_with)(Stop))
{
    worker_make_path = make_path;
    worker_end_with = end_with;
    run_printer().capture_started(pcap_datalink(state.capture));
    end_if_a_write_failed();
    void *shared = mmap(nullptr, sizeof(std::sig_atomic_t), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || pipe2(stop_pipe, O_CLOEXEC) != 0) {
        std::perror("sifta");
        end_process(-1);
    }
    stop_flag = static_cast<volatile std::sig_atomic_t *>(shared);
    *stop_flag = 0;
    merge = std::make_unique<CaptureMerge<Item>>(worker_total, merge_bound_ns);
    jobs.resize(worker_total);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        std::perror("sifta: eventfd");
        end_process(-1);
    }
    for (std::size_t index = 0; index < worker_total; ++index) {
        std::string error;
        rings.push_back(WorkerRing::make(ring_size(), wake_fd, error));
        if (rings.back() == nullptr) {
            std::fprintf(stderr, "sifta: %s\n", error.c_str());
            end_process(-1);
        }
        jobs[index].ring = rings.back().get();
    }
    // What the run has buffered must not be copied into the workers.
    run_printer().flush();
    std::fflush(stderr);
    flush_dump_file();
    for (std::size_t index = 0; index < worker_total; ++index) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("pipe");
            end_process(-1);
        }
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            end_process(-1);
        }
        if (pid == 0) {
            // The write end stays open, unused, until the worker ends.
            close(fds[0]);
            close(stop_pipe[1]);
            for (std::size_t other = 0; other < index; ++other) {
                close(jobs[other].ended_fd);
            }
            run_worker(index);
        }
        close(fds[1]);
        jobs[index].pid = pid;
        jobs[index].ended_fd = fds[0];
    }
    // The run reads no ring itself.
    for (std::unique_ptr<fanout::Socket> &socket : sockets) {
        socket->close();
    }
    close(stop_pipe[0]);
    stop_pipe[0] = -1;
    // From here on the run writes standard output itself, from the rings.
    std::fflush(stdout);

    for (;;) {
        end_if_a_write_failed();
        if (pending_signal != 0) {
            stop_workers();
        }
        const bool wrote = write_due(false);
        if (all_done()) {
            break;
        }
        std::int64_t deadline = monotonic_ns() + flush_interval_ns;
        if (const std::optional<std::int64_t> due = merge->deadline()) {
            deadline = std::min(deadline, *due);
        }
        if (wrote) {
            flush_now_and_then(false);
        }
        const std::size_t waiting_before = merge->waiting();
        wait_for_pieces(deadline);
        if (merge->waiting() == waiting_before && !wrote) {
            flush_now_and_then(true);
        }
    }
    write_due(true);
    for (Job &job : jobs) {
        waitpid(job.pid, nullptr, 0);
    }
    state.counts.has_capture_statistics = true;
    state.counts.capture_received = kernel_counts.received;
    state.counts.capture_dropped = kernel_counts.dropped;
    if (!failure.empty()) {
        claim_the_end();
        {
            OutputHold hold;
            run_printer().flush();
        }
        std::fputs(failure.c_str(), stderr);
        end_process(-1);
    }
    finish_run(pending_signal);
}
