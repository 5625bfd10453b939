#include "fanout.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fanout {

namespace {

// libpcap's cooked header (DLT_LINUX_SLL): packet type, link-layer address
// type, address length, eight bytes of address, protocol; all in network
// byte order.
constexpr std::size_t cooked_header_length = 16;
constexpr std::uint32_t cooked_protocol_offset = 14;
constexpr std::size_t vlan_tag_length = 4;

// libpcap's block size for TPACKET_V3: room for one frame of its largest
// snapshot length, a page multiple.
constexpr std::size_t block_bytes = 262144;

std::string system_error(const std::string &device, const char *call, int error_number)
{
    return device + ": " + call + ": " + std::strerror(error_number);
}

std::uint32_t ring_packet_count(const tpacket_block_desc *block) noexcept
{
    return block->hdr.bh1.num_pkts;
}

} // namespace

bool move_to_cooked_offsets(std::vector<bpf_insn> &program) noexcept
{
    for (bpf_insn &instruction : program) {
        const std::uint16_t load_class = BPF_CLASS(instruction.code);
        if (load_class != BPF_LD && load_class != BPF_LDX) {
            continue;
        }
        const std::uint16_t mode = BPF_MODE(instruction.code);
        if (mode != BPF_ABS && mode != BPF_IND && mode != BPF_MSH) {
            continue;
        }
        // The kernel's own fields lie at SKF_AD_OFF and above.
        if (instruction.k >= static_cast<std::uint32_t>(SKF_AD_OFF)) {
            continue;
        }
        if (instruction.k >= cooked_header_length) {
            instruction.k -= cooked_header_length;
        } else if (instruction.k == 0) {
            instruction.k = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE);
        } else if (instruction.k == cooked_protocol_offset) {
            instruction.k = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL);
        } else {
            return false;
        }
    }
    return true;
}

namespace {

bool attach_filter(int fd, std::vector<bpf_insn> &program) noexcept
{
    sock_fprog attached = {};
    attached.len = static_cast<unsigned short>(program.size());
    attached.filter = reinterpret_cast<sock_filter *>(program.data());
    static_assert(sizeof(sock_filter) == sizeof(bpf_insn));
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached) == 0;
}

std::vector<bpf_insn> refuse_everything()
{
    bpf_insn refuse = {};
    refuse.code = BPF_RET | BPF_K;
    refuse.k = 0;
    return {refuse};
}

} // namespace

OpenResult open_sockets(const SourceOptions &options)
{
    OpenResult result;
    const bool cooked = options.link_type == DLT_LINUX_SLL;
    if (!cooked && options.link_type != DLT_EN10MB && options.link_type != DLT_RAW) {
        result.error = options.device + ": " +
                       (pcap_datalink_val_to_name(options.link_type) != nullptr
                            ? pcap_datalink_val_to_name(options.link_type)
                            : "this link type") +
                       " cannot be captured by several workers";
        return result;
    }
    if (options.workers == 0 || options.workers > 65535) {
        result.error = options.device + ": the number of workers is out of range";
        return result;
    }
    const bool any_device = options.device == "any";
    int interface_index = 0;
    if (!any_device) {
        interface_index = static_cast<int>(if_nametoindex(options.device.c_str()));
        if (interface_index == 0) {
            result.error = system_error(options.device, "if_nametoindex", errno);
            return result;
        }
    }
    const unsigned loopback = if_nametoindex("lo");

    // The real filter, moved to what a cooked socket's kernel filter sees.
    std::vector<bpf_insn> program;
    bool filter_in_user_space = false;
    if (options.filter != nullptr && options.filter->bf_len > 0) {
        program.assign(options.filter->bf_insns, options.filter->bf_insns + options.filter->bf_len);
        if (cooked && !move_to_cooked_offsets(program)) {
            filter_in_user_space = true;
        }
    }

    std::size_t blocks = (options.ring_bytes + block_bytes - 1) / block_bytes;
    if (blocks == 0) {
        blocks = 1;
    }
    std::uint32_t group = 0;
    for (unsigned worker = 0; worker < options.workers; ++worker) {
        std::unique_ptr<Socket> made(new Socket());
        Socket &socket = *made;
        socket.link_type_ = options.link_type;
        socket.snap_length_ = options.snap_length;
        socket.vlan_offset_ = options.link_type == DLT_EN10MB ? 12 : cooked ? 14 : -1;
        socket.loopback_index_ = loopback == 0 ? -1 : static_cast<int>(loopback);
        // Protocol 0: the socket receives nothing until it is bound.
        socket.fd_ = ::socket(AF_PACKET, (cooked ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC, 0);
        if (socket.fd_ < 0) {
            result.error = system_error(options.device, "socket", errno);
            result.sockets.clear();
            return result;
        }
        // Keep what is captured until every socket has joined the group.
        std::vector<bpf_insn> refuse = refuse_everything();
        if (!attach_filter(socket.fd_, refuse)) {
            result.error = system_error(options.device, "SO_ATTACH_FILTER", errno);
            result.sockets.clear();
            return result;
        }
        int version = TPACKET_V3;
        // Room in front of each frame to put a VLAN tag back.
        unsigned reserve = vlan_tag_length;
        if (setsockopt(socket.fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
            setsockopt(socket.fd_, SOL_PACKET, PACKET_RESERVE, &reserve, sizeof reserve) != 0) {
            result.error = system_error(options.device, "PACKET_VERSION", errno);
            result.sockets.clear();
            return result;
        }
        tpacket_req3 request = {};
        request.tp_block_size = static_cast<unsigned>(block_bytes);
        request.tp_block_nr = static_cast<unsigned>(blocks);
        request.tp_frame_size = static_cast<unsigned>(block_bytes);
        request.tp_frame_nr = static_cast<unsigned>(blocks);
        request.tp_retire_blk_tov = options.block_timeout_ms;
        if (setsockopt(socket.fd_, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) {
            result.error = system_error(options.device, "PACKET_RX_RING", errno);
            result.sockets.clear();
            return result;
        }
        void *ring =
            mmap(nullptr, block_bytes * blocks, PROT_READ | PROT_WRITE, MAP_SHARED, socket.fd_, 0);
        if (ring == MAP_FAILED) {
            result.error = system_error(options.device, "mmap", errno);
            result.sockets.clear();
            return result;
        }
        socket.ring_ = static_cast<std::uint8_t *>(ring);
        socket.block_size_ = block_bytes;
        socket.block_count_ = blocks;
        sockaddr_ll address = {};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = interface_index;
        if (bind(socket.fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            result.error = system_error(options.device, "bind", errno);
            result.sockets.clear();
            return result;
        }
        if (options.promiscuous && !any_device) {
            packet_mreq membership = {};
            membership.mr_ifindex = interface_index;
            membership.mr_type = PACKET_MR_PROMISC;
            if (setsockopt(socket.fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership,
                           sizeof membership) != 0) {
                result.error = system_error(options.device, "PACKET_ADD_MEMBERSHIP", errno);
                result.sockets.clear();
                return result;
            }
        }
        if (options.workers > 1) {
            // The first socket asks the kernel for a group of its own; the
            // others join it by its number.
            const std::uint32_t join =
                worker == 0 ? (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_UNIQUEID) << 16
                            : (group | PACKET_FANOUT_HASH << 16);
            if (setsockopt(socket.fd_, SOL_PACKET, PACKET_FANOUT, &join, sizeof join) != 0) {
                result.error = system_error(options.device, "PACKET_FANOUT", errno);
                result.sockets.clear();
                return result;
            }
            if (worker == 0) {
                std::uint32_t joined = 0;
                socklen_t size = sizeof joined;
                if (getsockopt(socket.fd_, SOL_PACKET, PACKET_FANOUT, &joined, &size) != 0) {
                    result.error = system_error(options.device, "PACKET_FANOUT", errno);
                    result.sockets.clear();
                    return result;
                }
                group = joined & 0xffff;
            }
        }
        if (filter_in_user_space) {
            socket.filter_in_user_space_ = true;
            socket.user_filter_.bf_len = options.filter->bf_len;
            socket.user_filter_.bf_insns = new bpf_insn[options.filter->bf_len];
            std::memcpy(socket.user_filter_.bf_insns, options.filter->bf_insns,
                        sizeof(bpf_insn) * options.filter->bf_len);
        }
        result.sockets.push_back(std::move(made));
    }
    // Every socket is in the group: the frames may come.
    for (std::unique_ptr<Socket> &socket : result.sockets) {
        const int fd = socket->descriptor();
        bool attached = false;
        if (!program.empty() && !filter_in_user_space) {
            attached = attach_filter(fd, program);
        } else {
            const int unused = 0;
            attached = setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
        }
        if (!attached) {
            result.error = system_error(options.device, "SO_ATTACH_FILTER", errno);
            result.sockets.clear();
            return result;
        }
    }
    return result;
}

Socket::~Socket()
{
    close();
}

void Socket::close() noexcept
{
    if (ring_ != nullptr) {
        munmap(ring_, block_size_ * block_count_);
        ring_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    delete[] user_filter_.bf_insns;
    user_filter_ = {};
    holding_ = false;
    left_ = 0;
}

void Socket::release() noexcept
{
    if (!holding_) {
        return;
    }
    auto *block = reinterpret_cast<tpacket_block_desc *>(ring_ + block_ * block_size_);
    // Every read of the block happens before the kernel may fill it again.
    std::atomic_thread_fence(std::memory_order_release);
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    holding_ = false;
    left_ = 0;
    block_ = (block_ + 1) % block_count_;
}

bool Socket::next(Frame &frame) noexcept
{
    if (ring_ == nullptr) {
        return false;
    }
    for (;;) {
        if (holding_ && left_ == 0) {
            release();
        }
        if (!holding_) {
            auto *block = reinterpret_cast<tpacket_block_desc *>(ring_ + block_ * block_size_);
            if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) &
                 TP_STATUS_USER) == 0) {
                return false;
            }
            holding_ = true;
            left_ = ring_packet_count(block);
            const std::uint32_t first = block->hdr.bh1.offset_to_first_pkt;
            packet_ = first < block_size_ ? ring_ + block_ * block_size_ + first : nullptr;
            if (packet_ == nullptr) {
                left_ = 0;
            }
            continue;
        }
        const std::uint8_t *packet = packet_;
        --left_;
        const auto *header = reinterpret_cast<const tpacket3_hdr *>(packet);
        const std::uint8_t *block_start = ring_ + block_ * block_size_;
        const std::size_t at = static_cast<std::size_t>(packet - block_start);
        const std::uint32_t step = header->tp_next_offset;
        if (left_ > 0 && (step == 0 || step > block_size_ - at)) {
            // A block that does not chain as it should: give it back whole.
            left_ = 0;
        } else {
            packet_ = packet + step;
        }
        if (frame_at(packet, frame)) {
            return true;
        }
    }
}

bool Socket::frame_at(const std::uint8_t *packet, Frame &frame) noexcept
{
    const std::uint8_t *block_start = ring_ + block_ * block_size_;
    const std::size_t at = static_cast<std::size_t>(packet - block_start);
    if (at + sizeof(tpacket3_hdr) > block_size_) {
        return false;
    }
    auto *header = reinterpret_cast<tpacket3_hdr *>(const_cast<std::uint8_t *>(packet));
    const std::size_t address_at = at + TPACKET_ALIGN(sizeof(tpacket3_hdr));
    if (address_at + sizeof(sockaddr_ll) > block_size_) {
        return false;
    }
    const auto *address = reinterpret_cast<const sockaddr_ll *>(block_start + address_at);
    const std::size_t header_end = address_at + sizeof(sockaddr_ll);
    const std::size_t mac = at + header->tp_mac;
    std::uint32_t captured = header->tp_snaplen;
    std::uint32_t length = header->tp_len;
    if (header->tp_mac < header_end - at || mac > block_size_ || captured > block_size_ - mac) {
        return false;
    }
    std::uint8_t *bytes = const_cast<std::uint8_t *>(block_start + mac);
    if (link_type_ == DLT_LINUX_SLL) {
        if (mac < header_end + cooked_header_length) {
            ++refused_;
            return false;
        }
        bytes -= cooked_header_length;
        const std::uint16_t packet_type = htons(address->sll_pkttype);
        const std::uint16_t address_type = htons(address->sll_hatype);
        const std::uint16_t address_length = htons(address->sll_halen);
        std::memcpy(bytes, &packet_type, 2);
        std::memcpy(bytes + 2, &address_type, 2);
        std::memcpy(bytes + 4, &address_length, 2);
        std::memcpy(bytes + 6, address->sll_addr, 8);
        std::memcpy(bytes + 14, &address->sll_protocol, 2);
        captured += cooked_header_length;
        length += cooked_header_length;
    }
    const bool vlan_valid =
        header->hv1.tp_vlan_tci != 0 || (header->tp_status & TP_STATUS_VLAN_VALID) != 0;
    if (filter_in_user_space_) {
        // What the kernel could not run sees the frame as libpcap's own
        // user-space filter does: before the VLAN tag is put back.
        pcap_pkthdr filtered = {};
        filtered.caplen = captured;
        filtered.len = length;
        if (pcap_offline_filter(&user_filter_, &filtered, bytes) == 0) {
            ++refused_;
            return false;
        }
    }
    if (address->sll_pkttype == PACKET_OUTGOING && address->sll_ifindex == loopback_index_) {
        // Seen again as it comes in on the loopback device.
        ++refused_;
        return false;
    }
    if (vlan_valid && vlan_offset_ >= 0 && captured >= static_cast<std::uint32_t>(vlan_offset_) &&
        static_cast<std::size_t>(bytes - block_start) >= header_end + vlan_tag_length) {
        const std::uint16_t tpid =
            header->hv1.tp_vlan_tpid != 0 || (header->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0
                ? header->hv1.tp_vlan_tpid
                : ETH_P_8021Q;
        bytes -= vlan_tag_length;
        std::memmove(bytes, bytes + vlan_tag_length, static_cast<std::size_t>(vlan_offset_));
        const std::uint16_t tag_protocol = htons(tpid);
        const std::uint16_t tag = htons(static_cast<std::uint16_t>(header->hv1.tp_vlan_tci));
        std::memcpy(bytes + vlan_offset_, &tag_protocol, 2);
        std::memcpy(bytes + vlan_offset_ + 2, &tag, 2);
        captured += vlan_tag_length;
        length += vlan_tag_length;
    }
    frame.header.ts.tv_sec = static_cast<time_t>(header->tp_sec);
    frame.header.ts.tv_usec = static_cast<suseconds_t>(header->tp_nsec / 1000);
    frame.header.caplen = captured > snap_length_ ? snap_length_ : captured;
    frame.header.len = length;
    frame.data = bytes;
    return true;
}

WaitResult Socket::wait(int timeout_ms) noexcept
{
    pollfd wait = {fd_, POLLIN, 0};
    const int ready = poll(&wait, 1, timeout_ms);
    if (ready < 0) {
        return errno == EINTR ? WaitResult::interrupted : WaitResult::failed;
    }
    if (ready == 0) {
        return WaitResult::timed_out;
    }
    if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        check_failure(wait.revents);
        if (!error_.empty()) {
            return WaitResult::failed;
        }
    }
    return WaitResult::ready;
}

void Socket::check_failure(short revents) noexcept
{
    if ((revents & POLLNVAL) != 0) {
        error_ = "Invalid polling request on packet socket";
        return;
    }
    if ((revents & POLLHUP) != 0) {
        error_ = "Hangup on packet socket";
        return;
    }
    if ((revents & POLLERR) == 0) {
        return;
    }
    int error_number = 0;
    socklen_t size = sizeof error_number;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error_number, &size) != 0) {
        error_ = std::string("getsockopt: ") + std::strerror(errno);
        return;
    }
    if (error_number == ENETDOWN || error_number == ENODEV || error_number == ENXIO) {
        error_ = "The interface disappeared";
    } else if (error_number != 0) {
        error_ = std::string("Error condition on packet socket: ") + std::strerror(error_number);
    }
}

KernelCounts Socket::counts() noexcept
{
    if (fd_ >= 0) {
        tpacket_stats_v3 statistics = {};
        socklen_t size = sizeof statistics;
        if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &statistics, &size) == 0) {
            counts_.received += statistics.tp_packets;
            counts_.dropped += statistics.tp_drops;
        }
    }
    return counts_;
}

} // namespace fanout
