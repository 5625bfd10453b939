// The test machinery checked against independent tools: tcpdump must find
// the frame builder's lengths and checksums correct and decode the IPv4
// packet behind every link layer it knows; libpcap must read back what the
// capture-file writer wrote; the process runner must drain, feed, and tell
// how a child ended.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "support/frames.hpp"
#include "support/pcap_file.hpp"
#include "support/run.hpp"

namespace sifta_test {
namespace {

// The process id keeps test processes that run side by side apart, but within one process the same
// name gives the same path. Nothing here creates or deletes the file, so each caller removes it.
std::string temporary_path(const std::string &name)
{
    return ::testing::TempDir() + "sifta-" + std::to_string(getpid()) + "-" + name;
}

// Tries two fixed places, not PATH, and gives an empty string when neither holds an executable.
// The tests check for that and skip before they call tcpdump_read.
std::string find_tcpdump()
{
    for (const char *path : {"/usr/bin/tcpdump", "/usr/sbin/tcpdump"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

RunResult tcpdump_read(const std::string &path)
{
    RunRequest request;
    request.program = find_tcpdump();
    request.argv0 = "tcpdump";
    // -vv makes tcpdump verify and print checksums, and -nn keeps addresses and ports as numbers,
    // which expected text such as "10.0.0.1.999 > 10.0.0.2.80" relies on.
    request.arguments = {"-vv", "-nn", "-r", path};
    return run(request);
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string &text, const std::string &word)
{
    std::size_t found = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++found;
    }
    return found;
}

TEST(FrameBuilder, TcpdumpFindsLengthsAndChecksumsCorrect)
{
    if (find_tcpdump().empty()) {
        GTEST_SKIP() << "no tcpdump";
    }
    Ipv4Packet with_options = tcp_packet("options on both layers");
    with_options.ip.options = {0x94, 0x04, 0x00, 0x00};
    std::get<TcpHeader>(with_options.transport).options = {0x02, 0x04, 0x05, 0xb4};
    // Payloads of 3 and 13 bytes make the checksums cover an odd number of bytes, and the empty
    // UDP payload leaves only headers to sum.
    const std::vector<Frame> frames = {
        tcp("GET / HTTP/1.0\r\n\r\n"),
        frame(with_options),
        tcp("odd", tcp_syn),
        udp("an odd length"),
        udp(""),
        icmp(8, 0, "ping"),
        icmp(0, 0, "pong"),
        ipv6_udp(bytes_of("six")),
        arp_request({10, 0, 0, 1}, {10, 0, 0, 2}),
    };
    const std::string path = temporary_path("builder.pcap");
    CaptureFile file;
    file.records = records_of(frames);
    write_capture_file(path, file);
    const RunResult result = tcpdump_read(path);
    // Removed before the first assertion, because a failed ASSERT leaves the test at once and
    // would leave the file behind.
    std::remove(path.c_str());

    ASSERT_EQ(exit_status_text(0), result.status) << result.err;
    SCOPED_TRACE(result.out);
    // One for each of the three TCP frames. The parentheses matter: a bare "correct" would also be
    // found inside "incorrect".
    EXPECT_EQ(3u, count(result.out, "(correct)"));
    EXPECT_EQ(3u, count(result.out, "[udp sum ok]"));
    // Length 12 is the 8-byte ICMP header plus the 4 bytes of "ping".
    EXPECT_EQ(1u, count(result.out, "ICMP echo request, id 1, seq 1, length 12"));
    EXPECT_EQ(1u, count(result.out, "ICMP echo reply, id 1, seq 1, length 12"));
    EXPECT_EQ(1u, count(result.out, "Request who-has 10.0.0.2 tell 10.0.0.1, length 28"));
    // tcpdump's words for a wrong IPv4, TCP, UDP or ICMP checksum.
    for (const char *fault : {"bad", "incorrect", "wrong"}) {
        EXPECT_EQ(0u, count(result.out, fault)) << fault;
    }
}

// Token ring frames carry no LLC header here (the program skips 14 bytes
// as for Ethernet), so tcpdump could not decode them; every other link
// layer must bring tcpdump to the same TCP segment.
TEST(FrameBuilder, TcpdumpDecodesTheIpv4PacketBehindEveryLinkLayer)
{
    if (find_tcpdump().empty()) {
        GTEST_SKIP() << "no tcpdump";
    }
    for (LinkLayer link : {LinkLayer::null_loopback, LinkLayer::ethernet, LinkLayer::slip,
                           LinkLayer::ppp, LinkLayer::fddi, LinkLayer::raw_ip}) {
        SCOPED_TRACE(data_link_type(link));
        const Frame built = build_frame(tcp_packet("link"), link);
        // 44 is 20 bytes of IPv4 header, 20 of TCP header and the 4 bytes of "link".
        EXPECT_EQ(link_header_length(link) + 44, built.bytes.size());
        const std::string path = temporary_path("link.pcap");
        CaptureFile file;
        // tcpdump picks its decoder from the link type in the file header, so this must match the
        // layer the frame was built with.
        file.link_type = data_link_type(link);
        file.records = records_of({built});
        write_capture_file(path, file);
        const RunResult result = tcpdump_read(path);
        std::remove(path.c_str());
        EXPECT_EQ(exit_status_text(0), result.status) << result.err;
        EXPECT_EQ(1u, count(result.out, "10.0.0.1.999 > 10.0.0.2.80: Flags [P.], cksum"))
            << result.out;
        EXPECT_EQ(1u, count(result.out, "(correct)")) << result.out;
    }
}

TEST(CaptureFileWriter, LibpcapReadsBackEveryField)
{
    CaptureFile file;
    file.link_type = DLT_EN10MB;
    file.snap_length = 48;
    file.precision = TimestampPrecision::nano;
    const Frame whole = tcp("a payload longer than the snap length");
    // The first record is cut to the snap length but keeps its full original length; the second is
    // shorter than 48 bytes and stays whole.
    file.records = records_of({cut_short(whole, 48), udp("u")}, 1234);
    // The largest nanosecond fraction, which a reader or writer working in microseconds could not
    // carry unchanged.
    file.records[0].fraction = 999999999;
    const std::string path = temporary_path("writer.pcap");
    write_capture_file(path, file);

    char error[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, decltype(&pcap_close)> reader(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error),
        &pcap_close);
    // The reader already holds the file open, so on a POSIX system it can still read after the
    // name is gone.
    std::remove(path.c_str());
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(DLT_EN10MB, pcap_datalink(reader.get()));
    EXPECT_EQ(48, pcap_snapshot(reader.get()));
    for (const CaptureRecord &record : file.records) {
        pcap_pkthdr *header = nullptr;
        const u_char *bytes = nullptr;
        ASSERT_EQ(1, pcap_next_ex(reader.get(), &header, &bytes));
        EXPECT_EQ(record.seconds, header->ts.tv_sec);
        // The reader was opened with nanosecond precision, so tv_usec holds nanoseconds despite
        // its name.
        EXPECT_EQ(record.fraction, static_cast<std::uint32_t>(header->ts.tv_usec));
        EXPECT_EQ(record.original_length, header->len);
        EXPECT_EQ(record.bytes, Bytes(bytes, bytes + header->caplen));
    }
    EXPECT_EQ(48u, file.records[0].bytes.size());
    EXPECT_EQ(whole.bytes.size(), file.records[0].original_length);
    pcap_pkthdr *header = nullptr;
    const u_char *bytes = nullptr;
    // libpcap's sign for the end of a capture file: nothing follows the two records.
    EXPECT_EQ(PCAP_ERROR_BREAK, pcap_next_ex(reader.get(), &header, &bytes));
}

RunRequest shell(const std::string &script)
{
    RunRequest request;
    request.program = "/bin/sh";
    request.argv0 = "sh";
    request.arguments = {"-c", script};
    return request;
}

// More than a pipe holds, on both streams at once: the runner drains them
// while the child runs, so the child never blocks on a full pipe.
TEST(ProcessRunner, DrainsLargeOutputAndFeedsStandardInput)
{
    // The shell reads no input until both heads have written everything, so feeding must not hold
    // up draining. cat then ends only once its input is closed.
    RunRequest request = shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2; cat; "
                               "echo \"$LC_ALL\" >&2");
    request.standard_input = std::string(200000, 'i');
    const RunResult result = run(request);
    EXPECT_EQ(exit_status_text(0), result.status);
    EXPECT_EQ(std::string(1000000, '\0') + std::string(200000, 'i'), result.out);
    EXPECT_EQ(std::string(300000, '\0') + "C\n", result.err);
}

TEST(ProcessRunner, ReportsDeathBySignalAndTheDeadline)
{
    EXPECT_EQ("signal 11 (Segmentation fault)", run(shell("kill -SEGV $$")).status);
    // exec puts sleep in the shell's place, so the kill at the deadline hits sleep itself and no
    // grandchild lives on with the pipes open.
    RunRequest request = shell("exec sleep 30");
    request.deadline = std::chrono::milliseconds(200);
    EXPECT_EQ("killed at the deadline", run(request).status);
}

} // namespace
} // namespace sifta_test
