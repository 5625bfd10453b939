// Live capture by several workers: one packet socket per worker on the
// interface (or on every interface, "any"), all joined in one fanout group
// that hands each frame to one of them by a hash of its flow, each with its
// own TPACKET_V3 ring mapped into memory and the filter that libpcap
// compiled attached in the kernel.
//
// The sockets hand their frames over as libpcap's live capture of the same
// link type would: the same bytes (a cooked header built in front of the
// network header for DLT_LINUX_SLL, a VLAN tag that the kernel took off put
// back), the same captured and wire lengths, time stamps in microseconds,
// outgoing frames of the loopback device left out. A worker's frames come in
// the order of its ring's blocks.
//
// The fanout hash is the kernel's symmetric flow hash: both directions of a
// connection (the same addresses and ports, swapped) reach the same worker.
// IP fragments are hashed on their addresses alone, so the fragments of a
// datagram stay together but may reach another worker than the whole
// packets of their flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pcap/pcap.h>

namespace fanout {

struct SourceOptions {
    // The interface name, or "any" for every interface.
    std::string device;
    // The data-link type libpcap reported for the device: DLT_EN10MB and
    // DLT_RAW are read as they come, DLT_LINUX_SLL through a cooked socket.
    int link_type = DLT_EN10MB;
    // Bytes kept of each frame, as libpcap's snapshot length.
    std::uint32_t snap_length = 65535;
    bool promiscuous = true;
    // The ring of each worker, in bytes (at least one block).
    std::size_t ring_bytes = 16 * 1024 * 1024;
    // How long the kernel keeps a block that is not full before handing it
    // over, in milliseconds.
    unsigned block_timeout_ms = 20;
    // The filter as pcap_compile made it for `link_type`, or null for none.
    // The program is copied; for a cooked socket its offsets are moved to
    // what the kernel sees (the network header at 0).
    const bpf_program *filter = nullptr;
    // The number of sockets, 1 or more; with one, no fanout group is made.
    unsigned workers = 1;
};

// The kernel's counts of one socket since it was opened.
struct KernelCounts {
    // Frames that passed the filter, those dropped among them included.
    std::uint64_t received = 0;
    // Frames dropped because the ring was full.
    std::uint64_t dropped = 0;
};

struct Frame {
    pcap_pkthdr header;
    const std::uint8_t *data;
};

// What the wait for a socket's next block found.
enum class WaitResult : std::uint8_t { ready, timed_out, interrupted, failed };

struct OpenResult;

class Socket {
public:
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // The next frame of the ring, in block order: true with `frame` filled,
    // or false when no finished block is left for now. The frame's bytes
    // stay valid until the next call.
    bool next(Frame &frame) noexcept;
    // Gives the block in hand back to the kernel (next() does so by itself
    // when it passes the end of a block).
    void release() noexcept;
    // Waits up to `timeout_ms` (negative: without end) for a finished
    // block. On `failed`, error() says why.
    WaitResult wait(int timeout_ms) noexcept;
    // The socket's descriptor, to wait on together with others: POLLIN
    // means a finished block, POLLERR or POLLHUP a failure that
    // check_failure() puts into words.
    int descriptor() const noexcept { return fd_; }
    // After POLLERR or POLLHUP: takes the socket's error and words it as
    // error() returns it.
    void check_failure(short revents) noexcept;
    // Why the socket failed, in libpcap's words for the same failure ("The
    // interface disappeared"); empty while it works.
    const std::string &error() const noexcept { return error_; }
    // The kernel's counts so far (read and summed here: the kernel resets
    // them on every read).
    KernelCounts counts() noexcept;
    // Frames refused in user space: by a filter that the kernel could not
    // run, or outgoing on the loopback device.
    std::uint64_t refused() const noexcept { return refused_; }
    // Closes the socket and unmaps its ring now.
    void close() noexcept;

private:
    friend OpenResult open_sockets(const SourceOptions &options);
    Socket() = default;

    bool frame_at(const std::uint8_t *packet, Frame &frame) noexcept;

    int fd_ = -1;
    std::uint8_t *ring_ = nullptr;
    std::size_t block_size_ = 0;
    std::size_t block_count_ = 0;
    // The block in hand, its packets left and the next one.
    std::size_t block_ = 0;
    bool holding_ = false;
    std::uint32_t left_ = 0;
    const std::uint8_t *packet_ = nullptr;
    int link_type_ = DLT_EN10MB;
    std::uint32_t snap_length_ = 65535;
    // Where a VLAN tag goes back into a frame, or -1 for none.
    int vlan_offset_ = -1;
    int loopback_index_ = -1;
    // The filter run here when the kernel cannot run it.
    bpf_program user_filter_ = {};
    bool filter_in_user_space_ = false;
    KernelCounts counts_;
    std::uint64_t refused_ = 0;
    std::string error_;
};

struct OpenResult {
    std::vector<std::unique_ptr<Socket>> sockets;
    // Why the sockets could not be opened ("cap0: socket: Operation not
    // permitted"); empty when they were.
    std::string error;
};

// Opens `options.workers` sockets on the device. Each starts with a filter
// that refuses every frame, joins the group, and only then takes the real
// filter, so that no frame reaches two of them while the group forms.
OpenResult open_sockets(const SourceOptions &options);

// The filter program for a cooked socket: loads of the cooked header's
// packet type and protocol become the kernel's own fields, loads behind it
// move down by the header's length. False when a load reads another part
// of the cooked header, which the kernel cannot give: the filter must then
// run in user space.
bool move_to_cooked_offsets(std::vector<bpf_insn> &program) noexcept;

} // namespace fanout
