// The fanout sockets on a live link, in a namespace of the test's own: each
// frame reaches exactly one socket, both directions of every flow reach the
// same one, the frames over several sockets are the frames that libpcap's
// own capture of the same link type sees (cooked headers, VLAN tags put
// back, the filter in the kernel and in user space), and the kernel's
// counts add up.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "input/fanout.hpp"
#include "support/frames.hpp"
#include "support/netns.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

// Runs `work` on a thread that has joined the namespace, so that the
// sockets it opens belong there; this thread stays where it is.
template <typename Work> auto in_namespace(const NetworkNamespace &network, Work work)
{
    std::optional<decltype(work())> result;
    std::thread thread([&] {
        const std::string path = "/run/netns/" + network.name();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot join " << path;
        }
        if (fd >= 0) {
            close(fd);
        }
        result.emplace(work());
    });
    thread.join();
    return std::move(*result);
}

struct Seen {
    Bytes bytes;
    std::uint32_t caplen;
    std::uint32_t len;

    bool operator<(const Seen &other) const
    {
        return std::tie(bytes, caplen, len) < std::tie(other.bytes, other.caplen, other.len);
    }
    bool operator==(const Seen &other) const = default;
};

// ldh [6]; jeq #0x0200; ret #65535; ret #0.
bpf_program address_program()
{
    static bpf_insn instructions[] = {
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, 6},
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x0200},
        {BPF_RET | BPF_K, 0, 0, 65535},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    return {4, instructions};
}

// libpcap's own live capture, set up as the program sets up its ring.
struct LibpcapCapture {
    pcap_t *handle = nullptr;
    bpf_program filter = {};
    bool has_filter = false;

    ~LibpcapCapture()
    {
        if (has_filter) {
            pcap_freecode(&filter);
        }
        if (handle != nullptr) {
            pcap_close(handle);
        }
    }
};

std::unique_ptr<LibpcapCapture> open_libpcap(const char *device, const char *filter_text,
                                             bool hand_made = false)
{
    auto capture = std::make_unique<LibpcapCapture>();
    char error[PCAP_ERRBUF_SIZE];
    capture->handle = pcap_create(device, error);
    if (capture->handle == nullptr) {
        ADD_FAILURE() << error;
        return capture;
    }
    pcap_set_snaplen(capture->handle, 65535);
    pcap_set_promisc(capture->handle, 1);
    pcap_set_timeout(capture->handle, 20);
    pcap_set_immediate_mode(capture->handle, 0);
    pcap_set_buffer_size(capture->handle, 2 * 1024 * 1024);
    if (pcap_activate(capture->handle) < 0) {
        ADD_FAILURE() << pcap_geterr(capture->handle);
        return capture;
    }
    if (std::strcmp(device, "any") == 0) {
        pcap_set_datalink(capture->handle, DLT_LINUX_SLL);
    }
    if (filter_text != nullptr) {
        if (pcap_compile(capture->handle, &capture->filter, filter_text, 0, PCAP_NETMASK_UNKNOWN) !=
                0 ||
            pcap_setfilter(capture->handle, &capture->filter) != 0) {
            ADD_FAILURE() << pcap_geterr(capture->handle);
        }
        capture->has_filter = true;
    }
    if (hand_made) {
        capture->filter = address_program();
        if (pcap_setfilter(capture->handle, &capture->filter) != 0) {
            ADD_FAILURE() << pcap_geterr(capture->handle);
        }
    }
    return capture;
}

std::vector<Seen> drain_libpcap(pcap_t *handle)
{
    std::vector<Seen> seen;
    char error[PCAP_ERRBUF_SIZE];
    pcap_setnonblock(handle, 1, error);
    auto keep = [](u_char *user, const pcap_pkthdr *header, const u_char *bytes) {
        reinterpret_cast<std::vector<Seen> *>(user)->push_back(
            {Bytes(bytes, bytes + header->caplen), header->caplen, header->len});
    };
    // A call hands over one block at most, and says 0 for a block whose
    // frames its user-space filter refused: go through more blocks than
    // the ring holds.
    for (int block = 0; block < 64; ++block) {
        pcap_dispatch(handle, -1, keep, reinterpret_cast<u_char *>(&seen));
    }
    return seen;
}

std::vector<Seen> drain(fanout::Socket &socket)
{
    std::vector<Seen> seen;
    fanout::Frame frame;
    while (socket.next(frame)) {
        seen.push_back({Bytes(frame.data, frame.data + frame.header.caplen), frame.header.caplen,
                        frame.header.len});
    }
    return seen;
}

fanout::OpenResult open_fanout(const char *device, int link_type, unsigned workers,
                               const bpf_program *filter, std::size_t ring_bytes = 1024 * 1024)
{
    fanout::SourceOptions options;
    options.device = device;
    options.link_type = link_type;
    options.workers = workers;
    options.ring_bytes = ring_bytes;
    options.filter = filter;
    return fanout::open_sockets(options);
}

// After the frames were sent, every block holding them is handed over
// within the ring's time-out.
void let_the_blocks_retire()
{
    std::this_thread::sleep_for(200ms);
}

class FanoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::optional<std::string> reason = live_capture_unavailable()) {
            GTEST_SKIP() << *reason;
        }
        network_.emplace(true);
    }
    const NetworkNamespace &network() const { return *network_; }

    std::optional<NetworkNamespace> network_;
};

// Frames of many kinds: what the link layer and the VLAN tag do to them
// is what the comparison with libpcap is about.
std::vector<Frame> assorted_frames()
{
    Frame cut = cut_short(udp("cut short by the sender"), 30);
    return {tcp("x"),
            udp("y"),
            icmp(8, 0, "ping"),
            build_frame(tagged(udp_packet("tagged"), {{ethertype_vlan, 100}})),
            build_frame(tagged(tcp_packet("tagged tcp"), {{ethertype_vlan, 7}})),
            arp_request({10, 0, 0, 1}, {10, 0, 0, 2}),
            ipv6_udp(bytes_of("six")),
            cut};
}

struct SameAsLibpcap {
    const char *name;
    const char *device;
    int link_type;
    const char *filter;
    // Instead of a filter text, a program that reads the first two bytes
    // of the cooked header's address directly, which the kernel cannot.
    bool address_program = false;
};

class FanoutMatchesLibpcap : public FanoutTest,
                             public ::testing::WithParamInterface<SameAsLibpcap> {};

TEST_P(FanoutMatchesLibpcap, OverOneAndOverFourSockets)
{
    const SameAsLibpcap &test = GetParam();
    struct Opened {
        std::unique_ptr<LibpcapCapture> reference;
        fanout::OpenResult one;
        fanout::OpenResult four;
    };
    Opened opened = in_namespace(network(), [&] {
        Opened made;
        made.reference = open_libpcap(test.device, test.filter, test.address_program);
        const bpf_program *filter =
            made.reference->has_filter || test.address_program ? &made.reference->filter : nullptr;
        made.one = open_fanout(test.device, test.link_type, 1, filter);
        made.four = open_fanout(test.device, test.link_type, 4, filter);
        return made;
    });
    ASSERT_EQ(opened.one.error, "");
    ASSERT_EQ(opened.four.error, "");
    ASSERT_EQ(opened.one.sockets.size(), 1u);
    ASSERT_EQ(opened.four.sockets.size(), 4u);
    network().inject(assorted_frames());
    let_the_blocks_retire();

    std::vector<Seen> expected = drain_libpcap(opened.reference->handle);
    std::vector<Seen> one = drain(*opened.one.sockets[0]);
    std::vector<Seen> four;
    fanout::KernelCounts summed;
    for (auto &socket : opened.four.sockets) {
        std::vector<Seen> seen = drain(*socket);
        four.insert(four.end(), seen.begin(), seen.end());
        const fanout::KernelCounts counts = socket->counts();
        summed.received += counts.received;
        summed.dropped += counts.dropped;
    }
    EXPECT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), test.filter == nullptr ? 100u : assorted_frames().size() * 2);
    // One socket keeps libpcap's order; four are compared as sets.
    EXPECT_EQ(one, expected);
    std::sort(expected.begin(), expected.end());
    std::sort(four.begin(), four.end());
    EXPECT_EQ(four, expected);
    // The kernel counts what its filter passed; frames left out in user
    // space were counted too.
    std::uint64_t refused = 0;
    for (auto &socket : opened.four.sockets) {
        refused += socket->refused();
    }
    EXPECT_EQ(summed.received, four.size() + refused);
    EXPECT_EQ(summed.dropped, 0u);
    pcap_stat statistics = {};
    ASSERT_EQ(pcap_stats(opened.reference->handle, &statistics), 0);
    EXPECT_EQ(summed.received, statistics.ps_recv);
}

INSTANTIATE_TEST_SUITE_P(
    Link, FanoutMatchesLibpcap,
    ::testing::Values(
        SameAsLibpcap{"Ethernet", "cap0", DLT_EN10MB, nullptr},
        SameAsLibpcap{"EthernetFilter", "cap0", DLT_EN10MB, "udp or vlan 7"},
        SameAsLibpcap{"EthernetWrappedFilter", "cap0", DLT_EN10MB, "ip and ( udp port 53 )"},
        // The cooked header is built in front of the network header; the
        // filter's offsets move to what the kernel sees.
        SameAsLibpcap{"AnyCooked", "any", DLT_LINUX_SLL, nullptr},
        SameAsLibpcap{"AnyCookedFilter", "any", DLT_LINUX_SLL, "udp or arp"},
        // The kernel cannot read the cooked header's address: the
        // filter runs in user space.
        SameAsLibpcap{"AnyCookedAddressInUserSpace", "any", DLT_LINUX_SLL, nullptr, true}),
    [](const ::testing::TestParamInfo<SameAsLibpcap> &param) { return param.param.name; });

// What a cooked socket's kernel filter sees: the network header at 0, the
// cooked header's packet type and protocol as the kernel's own fields.
TEST(CookedOffsets, MoveWhatTheKernelCanReadAndRefuseTheRest)
{
    struct Load {
        std::uint16_t code;
        std::uint32_t k;
        std::optional<std::uint32_t> moved; // nothing: cannot be moved
    };
    const std::uint32_t ancillary = static_cast<std::uint32_t>(SKF_AD_OFF);
    const Load loads[] = {
        {BPF_LD | BPF_H | BPF_ABS, 0, ancillary + SKF_AD_PKTTYPE},
        {BPF_LD | BPF_H | BPF_ABS, 14, ancillary + SKF_AD_PROTOCOL},
        {BPF_LD | BPF_B | BPF_ABS, 25, 9},
        {BPF_LD | BPF_H | BPF_IND, 16, 0},
        {BPF_LDX | BPF_B | BPF_MSH, 16, 0},
        {BPF_LD | BPF_W | BPF_ABS, ancillary + SKF_AD_VLAN_TAG, ancillary + SKF_AD_VLAN_TAG},
        {BPF_LD | BPF_IMM, 6, 6},
        {BPF_RET | BPF_K, 6, 6},
        {BPF_LD | BPF_H | BPF_ABS, 6, std::nullopt},
        {BPF_LD | BPF_B | BPF_ABS, 15, std::nullopt},
    };
    for (const Load &load : loads) {
        std::vector<bpf_insn> program = {{load.code, 0, 0, load.k}};
        const bool moved = fanout::move_to_cooked_offsets(program);
        EXPECT_EQ(moved, load.moved.has_value()) << load.code << " " << load.k;
        if (moved) {
            EXPECT_EQ(program[0].k, *load.moved) << load.code << " " << load.k;
        }
    }
}

// Many flows, each in both directions (addresses and ports swapped): every
// frame of a flow reaches the same socket, and the flows spread over more
// than one.
TEST_F(FanoutTest, BothDirectionsOfEachFlowReachOneSocket)
{
    // The frames come over half a second, a block or two every ring
    // time-out: the rings hold them all.
    fanout::OpenResult opened = in_namespace(
        network(), [] { return open_fanout("cap0", DLT_EN10MB, 4, nullptr, 16 * 1024 * 1024); });
    ASSERT_EQ(opened.error, "");
    constexpr int flows = 40;
    std::vector<Frame> frames;
    for (int flow = 0; flow < flows; ++flow) {
        for (int direction = 0; direction < 2; ++direction) {
            const bool tcp_flow = flow % 2 == 0;
            const Ipv4Address a = {10, 1, static_cast<std::uint8_t>(flow), 1};
            const Ipv4Address b = {10, 2, 0, static_cast<std::uint8_t>(flow + 1)};
            const std::uint16_t port_a = static_cast<std::uint16_t>(1000 + flow);
            const std::uint16_t port_b = static_cast<std::uint16_t>(2000 + flow * 7);
            const std::string payload =
                "flow " + std::to_string(flow) + (direction == 0 ? " there" : " back");
            Ipv4Packet packet = tcp_flow ? tcp_packet(payload) : udp_packet(payload);
            packet.ip.source = direction == 0 ? a : b;
            packet.ip.destination = direction == 0 ? b : a;
            if (tcp_flow) {
                auto &header = std::get<TcpHeader>(packet.transport);
                header.source_port = direction == 0 ? port_a : port_b;
                header.destination_port = direction == 0 ? port_b : port_a;
            } else {
                auto &header = std::get<UdpHeader>(packet.transport);
                header.source_port = direction == 0 ? port_a : port_b;
                header.destination_port = direction == 0 ? port_b : port_a;
            }
            frames.push_back(build_frame(packet));
        }
    }
    network().inject(frames);
    let_the_blocks_retire();

    std::map<int, std::set<std::size_t>> sockets_of_flow;
    std::map<int, int> frames_of_flow;
    std::set<std::size_t> used;
    std::size_t total = 0;
    for (std::size_t at = 0; at < opened.sockets.size(); ++at) {
        for (const Seen &seen : drain(*opened.sockets[at])) {
            const std::string text(seen.bytes.begin(), seen.bytes.end());
            const std::size_t found = text.find("flow ");
            ASSERT_NE(found, std::string::npos);
            const int flow = std::stoi(text.substr(found + 5));
            sockets_of_flow[flow].insert(at);
            ++frames_of_flow[flow];
            used.insert(at);
            ++total;
        }
    }
    EXPECT_EQ(total, frames.size());
    std::uint64_t received = 0;
    for (auto &socket : opened.sockets) {
        EXPECT_EQ(socket->counts().dropped, 0u);
        received += socket->counts().received;
    }
    EXPECT_EQ(received, frames.size());
    for (int flow = 0; flow < flows; ++flow) {
        EXPECT_EQ(frames_of_flow[flow], 2) << "flow " << flow;
        EXPECT_EQ(sockets_of_flow[flow].size(), 1u) << "flow " << flow << " was split";
    }
    EXPECT_GT(used.size(), 1u) << "every flow reached one socket";
}

// Time stamps come in microseconds, as libpcap's live capture gives them,
// and within a socket in the order of its blocks.
TEST_F(FanoutTest, TimesInMicrosecondsInBlockOrder)
{
    fanout::OpenResult opened =
        in_namespace(network(), [] { return open_fanout("cap0", DLT_EN10MB, 1, nullptr); });
    ASSERT_EQ(opened.error, "");
    const auto before = std::chrono::system_clock::now();
    network().inject({udp("1"), udp("2"), udp("3")});
    let_the_blocks_retire();
    fanout::Frame frame;
    std::vector<std::int64_t> times;
    std::string order;
    while (opened.sockets[0]->next(frame)) {
        EXPECT_GE(frame.header.ts.tv_usec, 0);
        EXPECT_LT(frame.header.ts.tv_usec, 1'000'000);
        times.push_back(std::int64_t{frame.header.ts.tv_sec} * 1'000'000 + frame.header.ts.tv_usec);
        order += static_cast<char>(frame.data[frame.header.caplen - 1]);
    }
    EXPECT_EQ(order, "123");
    ASSERT_EQ(times.size(), 3u);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    const std::int64_t start =
        std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
    EXPECT_GE(times.front(), start - 1'000'000);
}

TEST_F(FanoutTest, ErrorsAreValues)
{
    fanout::OpenResult missing =
        in_namespace(network(), [] { return open_fanout("nosuch0", DLT_EN10MB, 2, nullptr); });
    EXPECT_EQ(missing.error, "nosuch0: if_nametoindex: No such device");
    EXPECT_TRUE(missing.sockets.empty());
    fanout::OpenResult other_link =
        in_namespace(network(), [] { return open_fanout("cap0", DLT_IEEE802_11, 2, nullptr); });
    EXPECT_EQ(other_link.error, "cap0: IEEE802_11 cannot be captured by several workers");
}

// An interface that goes away under the sockets: each says so in libpcap's
// words.
TEST_F(FanoutTest, InterfaceThatGoesAwayFailsEverySocket)
{
    fanout::OpenResult opened =
        in_namespace(network(), [] { return open_fanout("cap0", DLT_EN10MB, 3, nullptr); });
    ASSERT_EQ(opened.error, "");
    network().remove_capture_interface();
    for (auto &socket : opened.sockets) {
        EXPECT_EQ(socket->wait(2000), fanout::WaitResult::failed);
        EXPECT_EQ(socket->error(), "The interface disappeared");
    }
}

} // namespace
} // namespace sifta_test
