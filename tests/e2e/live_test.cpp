// The case tables on a live capture, and what only a live interface shows:
// the interface banner with and without network and mask, the default
// interface, names that cannot be opened, the "any" device, an interface
// that goes away, the signals that end a run, and output that must reach
// the reader while the run goes on.
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "live.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

class LiveCases : public WithNamespace<::testing::TestWithParam<Case>> {};

TEST_P(LiveCases, Run)
{
    const Case &test_case = GetParam();
    const RunResult result = run_live(network(), on_capture_end(test_case.arguments),
                                      test_case.frames, SIGINT, test_case.environment);
    expect_run(result, expected_from(test_case.out, live_source), test_case.err, test_case.status);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, LiveCases, ::testing::ValuesIn(command_line_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Report, LiveCases, ::testing::ValuesIn(report_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(PacketHandler, LiveCases, ::testing::ValuesIn(packet_handler_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Filter, LiveCases, ::testing::ValuesIn(filter_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Pattern, LiveCases, ::testing::ValuesIn(pattern_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(AllTraffic, LiveCases, ::testing::ValuesIn(all_traffic_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(LongOption, LiveCases, ::testing::ValuesIn(long_option_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Colour, LiveCases, ::testing::ValuesIn(colour_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(BeforeContext, LiveCases, ::testing::ValuesIn(before_context_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(BytePattern, LiveCases, ::testing::ValuesIn(byte_pattern_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Interval, LiveCases, ::testing::ValuesIn(interval_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(PatternSet, LiveCases, ::testing::ValuesIn(pattern_set_cases()),
                         case_name);

const std::string shown_x = std::string(tcp_line) + row("x");

TEST_F(LiveTest, BannerShowsNetworkAndMaskOfTheCaptureEnd)
{
    expect_run(run_live(network(), {"-d", "cap0"}, {tcp("x")}),
               "interface: cap0 (192.0.2.0/255.255.255.0)\n#" + shown_x + "exit\n", "", 0);
}

class LiveWithoutAddress : public LiveTest {
protected:
    bool with_capture_address() const override { return false; }
};

// Without an IPv4 address the network lookup fails: its complaint, and a
// banner with the name alone; the run goes on.
TEST_F(LiveWithoutAddress, BannerShowsTheNameAlone)
{
    expect_run(run_live(network(), {"-d", "cap0"}, {tcp("x")}),
               "interface: cap0\n#" + shown_x + "exit\n",
               "cap0: no IPv4 address assigned: Cannot assign requested address\n", 0);
}

TEST_F(LiveWithoutAddress, QuietKeepsTheComplaint)
{
    expect_run(run_live(network(), {"-d", "cap0", "-q"}, {tcp("x")}), shown_x + "exit\n",
               "cap0: no IPv4 address assigned: Cannot assign requested address\n", 0);
}

// Without -d the program takes the first interface that is neither
// loopback nor "any": in the namespace that is the capture end, which
// libpcap lists before the injection end (its lower instance number).
TEST_F(LiveTest, DefaultInterfaceIsTheFirstThatIsNotLoopback)
{
    expect_run(run_live(network(), {}, {tcp("x")}),
               std::string(live_banner) + "#" + shown_x + "exit\n", "", 0);
}

struct UnopenableDevice {
    std::string name;
    std::vector<std::string> arguments;
    std::string err;
};

class LiveUnopenable : public WithNamespace<::testing::TestWithParam<UnopenableDevice>> {};

TEST_P(LiveUnopenable, OneComplaintAndStatus255)
{
    expect_run(run_live(network(), GetParam().arguments, {}), "", GetParam().err, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Device, LiveUnopenable,
    ::testing::Values(
        UnopenableDevice{"NoSuchName",
                         {"-d", "nosuch0"},
                         "sifta: nosuch0: no such interface; sifta -D lists the interfaces\n"},
        // -d takes the next word whatever it begins with.
        UnopenableDevice{"DashWordIsTheName",
                         {"-d", "-x"},
                         "sifta: -x: no such interface; sifta -D lists the interfaces\n"}),
    [](const ::testing::TestParamInfo<UnopenableDevice> &device) { return device.param.name; });

// Linux's "any" device captures with cooked headers (DLT_LINUX_SLL), which
// the link-layer table does not know: every banner comes first, then the
// complaint with the hint that -a reads them, and the capture loop is never
// entered.
TEST_F(LiveTest, AnyDeviceHasAnUnsupportedLinkType)
{
    expect_run(
        run_live(network(), {"-d", "any", "foo", "port", "80"}, {tcp("foo")}),
        "interface: any\nfilter: ip and ( port 80 )\nmatch: foo\n",
        "fatal: unsupported interface type LINUX_SLL (113)\nsifta: -a reads this link type\n", 255);
}

// An interface that goes away under the capture is a lasting error: the
// program reports libpcap's text and ends, instead of retrying for ever.
TEST_F(LiveTest, InterfaceRemovedWhileCapturing)
{
    Process process(live_request(network(), {"-d", "cap0"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("before")});
    std::this_thread::sleep_for(300ms);
    wait_until_asleep(process);
    network().remove_capture_interface();
    expect_run(process.wait(),
               std::string(live_banner) + "#" + std::string(tcp_line) + row("before"),
               "pcap loop: The interface disappeared\n", 255);
}

// Every signal that ends a run leads to the orderly end: the frame in hand
// is finished, "exit" is printed, status 0.
class LiveSignals : public WithNamespace<::testing::TestWithParam<int>> {};

TEST_P(LiveSignals, EndTheRunInOrder)
{
    expect_run(run_live(network(), {"-d", "cap0"}, {tcp("x")}, GetParam()),
               std::string(live_banner) + "#" + shown_x + "exit\n", "", 0);
}

INSTANTIATE_TEST_SUITE_P(Signal, LiveSignals, ::testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &signal) {
                             return std::string(sigabbrev_np(signal.param));
                         });

// Under nohup SIGHUP is ignored, and stays so: the run goes on through it
// and shows the frame sent after it.
TEST_F(LiveTest, IgnoredHangupStaysIgnored)
{
    RunRequest request = live_request(network(), {"-d", "cap0"});
    request.ignore_hangup = true;
    Process process(request);
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("before")});
    process.send_signal(SIGHUP);
    std::this_thread::sleep_for(100ms);
    network().inject({tcp("after")});
    std::this_thread::sleep_for(300ms);
    wait_until_asleep(process);
    process.send_signal(SIGINT);
    expect_run(process.wait(),
               std::string(live_banner) + "#" + std::string(tcp_line) + row("before") + "#" +
                   std::string(tcp_line) + row("after") + "exit\n",
               "", 0);
}

// Waits until the program's output so far satisfies `done`, or a deadline
// passes; true when it did.
template <typename Done> bool output_reaches(const Process &process, Done done)
{
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done(process.output_so_far())) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Standard output is a pipe here, so it is fully buffered: only the
// explicit flush after each mark, and -l, make text reach the reader
// before the run ends.
TEST_F(LiveTest, ProgressMarkReachesTheReaderAtOnce)
{
    Process process(live_request(network(), {"-d", "cap0"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("")});
    EXPECT_TRUE(output_reaches(process, [](const std::string &out) {
        return out == std::string(live_banner) + "#";
    })) << process.output_so_far();
    process.send_signal(SIGINT);
    expect_run(process.wait(), std::string(live_banner) + "#exit\n", "", 0);
}

TEST_F(LiveTest, LineBufferedReportReachesTheReaderWhileRunning)
{
    Process process(live_request(network(), {"-d", "cap0", "-q", "-l"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("early")});
    const std::string report = std::string(tcp_line) + row("early");
    EXPECT_TRUE(output_reaches(process, [&](const std::string &out) { return out == report; }))
        << process.output_so_far();
    process.send_signal(SIGINT);
    expect_run(process.wait(), report + "exit\n", "", 0);
}

// With -a the "any" device is read in DLT_LINUX_SLL: each frame shows
// twice, leaving the injection end and reaching the capture end, and a
// VLAN tag that the receiving kernel took off the frame is shown again.
TEST_F(LiveTest, AnyDeviceWithAllTraffic)
{
    const std::string tagged_line = "#\nU 10.0.0.1:514 -> 10.0.0.2:53 vlan 100\n" + row("t");
    const std::string ipv6_line = "#\nT [2001:db8::1]:999 -> [2001:db8::2]:80 [AP]\n" + row("six");
    expect_run(run_live(network(), {"-a", "-d", "any"},
                        {tcp("x"), frame(tagged(udp_packet("t"), {{ethertype_vlan, 100}})),
                         build_frame(tcp6_packet("six"))}),
               "interface: any\n#" + shown_x + "#" + shown_x + tagged_line + tagged_line +
                   ipv6_line + ipv6_line + "exit\n",
               "", 0);
}

// A VLAN subinterface on the injection end: the kernel tags what leaves
// through it, the receiving end takes the tag off into the packet's
// metadata, and libpcap puts it back for sifta to show. Skipped on a
// kernel without VLAN support (the case tables inject tagged frames
// themselves, which needs none).
TEST_F(LiveTest, VlanSubinterfaceTagsWhatItSends)
{
    if (std::optional<std::string> reason = network().add_vlan_interface("inj1.100", 100)) {
        GTEST_SKIP() << "no VLAN subinterface: " << *reason;
    }
    Process process(live_request(network(), {"-a", "-q", "-d", "cap0"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp("x"), build_frame(udp6_packet("six"))}, "inj1.100");
    std::this_thread::sleep_for(300ms);
    wait_until_asleep(process);
    process.send_signal(SIGINT);
    expect_run(process.wait(),
               "\nT 10.0.0.1:999 -> 10.0.0.2:80 [AP] vlan 100\n" + row("x") +
                   "\nU [2001:db8::1]:514 -> [2001:db8::2]:53 vlan 100\n" + row("six") + "exit\n",
               "", 0);
}

// IPv6 switched on for the pair: the kernel's own answers are real IPv6
// traffic. A neighbour solicitation tells it where 2001:db8::1 is; it
// then answers the echo request with an echo reply. Its neighbour and
// listener messages stay out through the filter on the echo types.
class LiveIpv6 : public LiveTest {
protected:
    bool with_ipv6() const override { return true; }
};

TEST_F(LiveIpv6, KernelAnswersAnEchoRequest)
{
    // RFC 4861 section 4.3: target address, then the source link-layer
    // address option; hop limit 255.
    Ipv6Packet solicitation = icmp6_packet(135, 0);
    solicitation.ip.hop_limit = 255;
    std::get<IcmpHeader>(solicitation.transport).rest = {0, 0, 0, 0};
    solicitation.payload = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1};
    const MacAddress source = EthernetHeader{}.source;
    solicitation.payload.insert(solicitation.payload.end(), source.begin(), source.end());
    const std::string request_line = "\nI [2001:db8::1] -> [2001:db8::2] 128:0\n";
    const std::string reply_line = "\nI [2001:db8::2] -> [2001:db8::1] 129:0\n";
    expect_run(run_live(network(),
                        {"-a", "-q", "-d", "cap0", "", "icmp6", "and", "(ip6[40]", "=", "128", "or",
                         "ip6[40]", "=", "129)"},
                        {build_frame(solicitation), build_frame(icmp6_packet(128, 0, "ping six"))}),
               request_line + row("....ping six") + reply_line + row("....ping six") + "exit\n", "",
               0);
}

// The marks of a burst are flushed at a limited rate while it lasts; the
// last of them still reach the reader once the link falls quiet, without
// another packet to push them out.
TEST_F(LiveTest, LastMarksOfABurstReachTheReader)
{
    Process process(live_request(network(), {"-d", "cap0"}));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject({tcp(""), tcp(""), tcp(""), tcp(""), tcp("")});
    const std::string marks = std::string(live_banner) + "#####";
    EXPECT_TRUE(output_reaches(process, [&](const std::string &out) { return out == marks; }))
        << process.output_so_far();
    process.send_signal(SIGINT);
    expect_run(process.wait(), marks + "exit\n", "", 0);
}

// --buffer-size sizes the kernel's ring; a small one still captures.
TEST_F(LiveTest, BufferSizeSetsTheRing)
{
    expect_run(run_live(network(), {"-d", "cap0", "-q", "--buffer-size", "256"}, {tcp("x")}),
               std::string(tcp_line) + row("x") + "exit\n", "", 0);
}

} // namespace
} // namespace sifta_test
