// The case tables read from capture files, and what only a capture file
// shows: the formats libpcap reads (classic pcap with microsecond and
// nanosecond stamps, pcapng, standard input), files that are empty, not
// captures or cut off, the link-layer table row by row, and the -O file
// with what it keeps of every shown packet.
#include <csignal>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/netns.hpp"
#include "support/pcapng_file.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

const std::string usage =
    "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";

// Replaces every "{path}" in `text` by `path`.
std::string with_path(std::string text, const std::string &path)
{
    for (std::size_t at = text.find("{path}"); at != std::string::npos;
         at = text.find("{path}", at + path.size())) {
        text.replace(at, 6, path);
    }
    return text;
}

Bytes read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a classic pcap file as libpcap writes it.
Bytes pcap_bytes(const CaptureFile &file)
{
    TemporaryFile scratch("bytes.pcap");
    write_capture_file(scratch.path(), file);
    return read_bytes(scratch.path());
}

// ---------------------------------------------------------------------------
// The case tables, from a capture file instead of an interface.

class FileCases : public ::testing::TestWithParam<Case> {};

TEST_P(FileCases, Run)
{
    const Case &test_case = GetParam();
    TemporaryFile input("case.pcap");
    write_capture_file(input.path(), capture_of(test_case.frames));
    const std::string banner_line = input_banner(input.path());
    const PacketSource source = {banner_line, ""};
    expect_run(run_on_file(input.path(), test_case.arguments, test_case.environment),
               expected_from(test_case.out, source), test_case.err, test_case.status);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, FileCases, ::testing::ValuesIn(command_line_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Report, FileCases, ::testing::ValuesIn(report_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(PacketHandler, FileCases, ::testing::ValuesIn(packet_handler_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Filter, FileCases, ::testing::ValuesIn(filter_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Pattern, FileCases, ::testing::ValuesIn(pattern_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(AllTraffic, FileCases, ::testing::ValuesIn(all_traffic_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(LongOption, FileCases, ::testing::ValuesIn(long_option_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Colour, FileCases, ::testing::ValuesIn(colour_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(BeforeContext, FileCases, ::testing::ValuesIn(before_context_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(BytePattern, FileCases, ::testing::ValuesIn(byte_pattern_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Interval, FileCases, ::testing::ValuesIn(interval_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(PatternSet, FileCases, ::testing::ValuesIn(pattern_set_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(PatternSetFile, FileCases, ::testing::ValuesIn(pattern_set_file_cases()),
                         case_name);

// ---------------------------------------------------------------------------
// Every format libpcap reads gives the same run: the stamps' precision and
// the file's layout do not reach the report, and a record captured short
// keeps its cut.

enum class Layout { pcap, pcapng };

struct Format {
    std::string name;
    Layout layout;
    TimestampPrecision precision;
    bool from_standard_input = false;
};

void PrintTo(const Format &value, std::ostream *os)
{
    *os << value.name;
}

class Formats : public ::testing::TestWithParam<Format> {};

TEST_P(Formats, GiveTheSameReport)
{
    const Format &format = GetParam();
    CaptureFile file =
        capture_of({tcp("GET / HTTP/1.0\r\n\r\n"), udp("query"),
                    cut_short(tcp("0123456789 and more"), 14 + 20 + 20 + 10), icmp(8, 0, "ping")});
    file.precision = format.precision;
    const std::uint32_t last_fraction =
        format.precision == TimestampPrecision::nano ? 999'999'999 : 999'999;
    for (std::size_t at = 0; at < file.records.size(); ++at) {
        file.records[at].fraction = static_cast<std::uint32_t>(at) * 1000 + 1;
    }
    file.records.back().fraction = last_fraction;
    const Bytes bytes = format.layout == Layout::pcap ? pcap_bytes(file) : pcapng_bytes(file);

    TemporaryFile input("format");
    RunRequest request;
    std::string name;
    if (format.from_standard_input) {
        request = program_request({"-I", "-", "-x"});
        request.standard_input = std::string(bytes.begin(), bytes.end());
        name = "-";
    } else {
        write_bytes(input.path(), bytes);
        request = program_request({"-I", input.path(), "-x"});
        name = input.path();
    }
    expect_run(
        run(request),
        input_banner(name) + "#" + std::string(tcp_line) +
            hex_row("47 45 54 20 2f 20 48 54    54 50 2f 31 2e 30 0d 0a", "GET / HTTP/1.0..") +
            hex_row("0d 0a", "..") + "#" + std::string(udp_line) +
            hex_row("71 75 65 72 79", "query") + "#" + std::string(tcp_line) +
            hex_row("30 31 32 33 34 35 36 37    38 39", "0123456789") + "#" +
            std::string(echo_line) + hex_row("00 01 00 01 70 69 6e 67", "....ping"),
        "", 0);
}

INSTANTIATE_TEST_SUITE_P(
    Input, Formats,
    ::testing::Values(
        Format{"pcap_microseconds", Layout::pcap, TimestampPrecision::micro},
        Format{"pcap_nanoseconds", Layout::pcap, TimestampPrecision::nano},
        Format{"pcapng", Layout::pcapng, TimestampPrecision::micro},
        Format{"pcapng_nanoseconds", Layout::pcapng, TimestampPrecision::nano},
        Format{"pcap_on_standard_input", Layout::pcap, TimestampPrecision::micro, true},
        Format{"pcapng_on_standard_input", Layout::pcapng, TimestampPrecision::nano, true}),
    [](const ::testing::TestParamInfo<Format> &format) { return format.param.name; });

// The pcapng writer checked once against an independent reader.
TEST(PcapngWriter, TcpdumpReadsItsRecords)
{
    const std::string tcpdump = "/usr/bin/tcpdump";
    if (access(tcpdump.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no tcpdump";
    }
    CaptureFile file = capture_of({tcp("one"), cut_short(udp("two and more"), 14 + 20 + 8 + 3)});
    file.precision = TimestampPrecision::nano;
    file.snap_length = 1500;
    file.records[1].fraction = 123456789;
    TemporaryFile input("writer.pcapng");
    write_pcapng_file(input.path(), file);
    RunRequest request;
    request.program = tcpdump;
    request.argv0 = "tcpdump";
    request.arguments = {"-nn", "--time-stamp-precision=nano", "-tt", "-r", input.path()};
    const RunResult result = run(request);
    EXPECT_EQ(exit_status_text(0), result.status) << result.err;
    EXPECT_EQ("reading from file " + input.path() +
                  ", link-type EN10MB (Ethernet), snapshot length 1500\n",
              result.err);
    EXPECT_EQ("1700000000.000000000 IP 10.0.0.1.999 > 10.0.0.2.80: Flags [P.], seq 1:4, ack 1, "
              "win 65535, length 3: HTTP\n"
              "1700000001.123456789 IP 10.0.0.1.514 > 10.0.0.2.53:  [|domain]\n",
              result.out);
    // libpcap reads back what was written, the cut record included.
    const CaptureFile back = read_capture_file(input.path());
    EXPECT_EQ(DLT_EN10MB, back.link_type);
    EXPECT_EQ(1500, back.snap_length);
    ASSERT_EQ(2u, back.records.size());
    EXPECT_EQ(file.records[1].bytes, back.records[1].bytes);
    EXPECT_EQ(file.records[1].original_length, back.records[1].original_length);
    EXPECT_EQ(123456789u, back.records[1].fraction);
}

// ---------------------------------------------------------------------------
// Inputs that are no capture or are cut off. A file that cannot be read as
// a capture is one line on standard error naming it and saying why once,
// and status 255, before any banner; a record cut off ends the run after
// every complete packet, saying after how many.

struct BadInput {
    std::string name;
    Bytes contents;
    std::string out; // "{path}" stands for the file's path
    std::string err;
    int status = 255;
};

void PrintTo(const BadInput &value, std::ostream *os)
{
    *os << value.name;
}

// Three UDP packets "one", "two", "three": 24 bytes of file header, then a
// record header of 16 bytes and a frame of 45, 45 and 47 bytes.
CaptureFile three_packets()
{
    return capture_of({udp("one"), udp("two"), udp("three")});
}

Bytes prefix(const Bytes &bytes, std::size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

const std::string two_shown = "input: {path}\n#" + std::string(udp_line) + row("one") + "#" +
                              std::string(udp_line) + row("two");

std::vector<BadInput> bad_inputs()
{
    const Bytes whole = pcap_bytes(three_packets());
    const Bytes whole_pcapng = pcapng_bytes(three_packets());
    return {
        {"empty_file", {}, "", "sifta: {path}: not a capture file (pcap or pcapng)\n"},
        {"shorter_than_a_magic_number", prefix(whole, 3), "",
         "sifta: {path}: not a capture file (pcap or pcapng)\n"},
        {"file_header_cut_short", prefix(whole, 10), "",
         "sifta: {path}: cut inside the file header\n"},
        {"not_a_capture", bytes_of("GET / HTTP/1.0\r\n\r\nno capture here\n"), "",
         "sifta: {path}: not a capture file (pcap or pcapng)\n"},
        {"file_header_alone", prefix(whole, 24), "input: {path}\n", "", 0},
        {"cut_inside_the_first_record", prefix(whole, 24 + 16 + 40), "input: {path}\n",
         "sifta: {path}: cut inside a record after 0 packets\n"},
        {"cut_after_one_record", prefix(whole, 24 + 16 + 45 + 16 + 1),
         "input: {path}\n#" + std::string(udp_line) + row("one"),
         "sifta: {path}: cut inside a record after 1 packet\n"},
        {"cut_inside_a_record_header", prefix(whole, 24 + 2 * (16 + 45) + 5), two_shown,
         "sifta: {path}: cut inside a record after 2 packets\n"},
        {"cut_inside_a_record", prefix(whole, whole.size() - 5), two_shown,
         "sifta: {path}: cut inside a record after 2 packets\n"},
        {"pcapng_cut_inside_a_block", prefix(whole_pcapng, whole_pcapng.size() - 10), two_shown,
         "sifta: {path}: cut inside a record after 2 packets\n"},
    };
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, OneLineAndStatus)
{
    const BadInput &input = GetParam();
    TemporaryFile file("bad");
    write_bytes(file.path(), input.contents);
    expect_run(run_on_file(file.path(), {}), with_path(input.out, file.path()),
               with_path(input.err, file.path()), input.status);
}

INSTANTIATE_TEST_SUITE_P(Input, BadInputs, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<BadInput> &input) {
                             return input.param.name;
                         });

TEST(InputFile, ThatDoesNotExist)
{
    const std::string path = temporary_path("absent.pcap");
    expect_run(run_on_file(path, {"foo"}), "", "sifta: " + path + ": No such file or directory\n",
               255);
}

// A directory opens, and the first read fails.
TEST(InputFile, ThatIsADirectory)
{
    expect_run(run_on_file(::testing::TempDir(), {}), "",
               "sifta: " + ::testing::TempDir() + ": Is a directory\n", 255);
}

// /dev/null opens and reads as an empty file.
TEST(InputFile, ThatIsDevNull)
{
    expect_run(run_on_file("/dev/null", {}), "",
               "sifta: /dev/null: not a capture file (pcap or pcapng)\n", 255);
}

// Standard input is named in words, as standard output is.
TEST(InputFile, StandardInputThatIsNoCapture)
{
    RunRequest request = program_request({"-I", "-"});
    request.standard_input = "no capture";
    expect_run(run(request), "", "sifta: standard input: not a capture file (pcap or pcapng)\n",
               255);
}

// ---------------------------------------------------------------------------
// The link-layer table, row by row: the same packets behind each supported
// link header give the same report. A frame cut inside the IPv4 header is
// passed over by every row.

class LinkLayers : public ::testing::TestWithParam<LinkLayer> {};

TEST_P(LinkLayers, SamePacketsSameReport)
{
    const LinkLayer link = GetParam();
    const std::size_t header = link_header_length(link);
    CaptureFile file;
    file.link_type = data_link_type(link);
    file.records = records_of({build_frame(tcp_packet("over the link"), link),
                               cut_short(build_frame(udp_packet("cut"), link), header + 19),
                               build_frame(udp_packet("dns?"), link),
                               build_frame(icmp_packet(0, 0, "pong"), link)});
    TemporaryFile input("link.pcap");
    write_capture_file(input.path(), file);
    expect_run(run_on_file(input.path(), {"-e", ""}),
               input_banner(input.path()) + "#" + std::string(tcp_line) + row("over the link") +
                   "#" + std::string(udp_line) + row("dns?") + "#" +
                   "\nI 10.0.0.1 -> 10.0.0.2 0:0\n" + row("....pong"),
               "", 0);
}

std::string link_name(const ::testing::TestParamInfo<LinkLayer> &link)
{
    switch (link.param) {
    case LinkLayer::null_loopback:
        return "null_4";
    case LinkLayer::ethernet:
        return "ethernet_14";
    case LinkLayer::token_ring:
        return "token_ring_14";
    case LinkLayer::slip:
        return "slip_16";
    case LinkLayer::ppp:
        return "ppp_4";
    case LinkLayer::fddi:
        return "fddi_21";
    case LinkLayer::raw_ip:
        return "raw_0";
    case LinkLayer::loop:
        return "loop_4";
    case LinkLayer::linux_cooked:
        return "linux_cooked_16";
    case LinkLayer::linux_cooked_v2:
        return "linux_cooked_v2_20";
    case LinkLayer::ipv4:
        return "ipv4_0";
    case LinkLayer::ipv6:
        return "ipv6_0";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Supported, LinkLayers,
                         ::testing::Values(LinkLayer::null_loopback, LinkLayer::ethernet,
                                           LinkLayer::token_ring, LinkLayer::slip, LinkLayer::ppp,
                                           LinkLayer::fddi, LinkLayer::raw_ip),
                         link_name);

// With -a, every link layer the program reads, the added ones among them,
// carries IPv4 and IPv6 alike (raw IPv4 and raw IPv6 only their own); a
// frame cut inside the IP header is passed over.
struct AllTrafficLink {
    LinkLayer link;
    bool ipv4;
    bool ipv6;
};

class AllTrafficLinkLayers : public ::testing::TestWithParam<AllTrafficLink> {};

TEST_P(AllTrafficLinkLayers, SamePacketsSameReport)
{
    const AllTrafficLink param = GetParam();
    const LinkLayer link = param.link;
    std::vector<Frame> frames;
    std::string out;
    if (param.ipv4) {
        frames.push_back(build_frame(tcp_packet("over the link"), link));
        frames.push_back(
            cut_short(build_frame(udp_packet("cut"), link), link_header_length(link) + 19));
        out += "#" + std::string(tcp_line) + row("over the link");
    }
    if (param.ipv6) {
        frames.push_back(build_frame(udp6_packet("dns?"), link));
        frames.push_back(
            cut_short(build_frame(udp6_packet("cut"), link), link_header_length(link) + 39));
        frames.push_back(build_frame(icmp6_packet(128, 0, "ping"), link));
        out += "#\nU [2001:db8::1]:514 -> [2001:db8::2]:53\n" + row("dns?") +
               "#\nI [2001:db8::1] -> [2001:db8::2] 128:0\n" + row("....ping");
    }
    CaptureFile file;
    file.link_type = data_link_type(link);
    file.records = records_of(frames);
    TemporaryFile input("link.pcap");
    write_capture_file(input.path(), file);
    expect_run(run_on_file(input.path(), {"-a", "-e", ""}), input_banner(input.path()) + out, "",
               0);
}

INSTANTIATE_TEST_SUITE_P(Supported, AllTrafficLinkLayers,
                         ::testing::Values(AllTrafficLink{LinkLayer::null_loopback, true, true},
                                           AllTrafficLink{LinkLayer::ethernet, true, true},
                                           AllTrafficLink{LinkLayer::token_ring, true, true},
                                           AllTrafficLink{LinkLayer::slip, true, true},
                                           AllTrafficLink{LinkLayer::ppp, true, true},
                                           AllTrafficLink{LinkLayer::fddi, true, true},
                                           AllTrafficLink{LinkLayer::raw_ip, true, true},
                                           AllTrafficLink{LinkLayer::loop, true, true},
                                           AllTrafficLink{LinkLayer::linux_cooked, true, true},
                                           AllTrafficLink{LinkLayer::linux_cooked_v2, true, true},
                                           AllTrafficLink{LinkLayer::ipv4, true, false},
                                           AllTrafficLink{LinkLayer::ipv6, false, true}),
                         [](const ::testing::TestParamInfo<AllTrafficLink> &link) {
                             return link_name(
                                 ::testing::TestParamInfo<LinkLayer>(link.param.link, link.index));
                         });

// A link type that neither table holds ends the same way with -a.
TEST(AllTrafficLinks, UnsupportedTypeStillEndsTheRun)
{
    CaptureFile file;
    file.link_type = 2;
    file.records = records_of({tcp("foo")});
    TemporaryFile input("unsupported.pcap");
    write_capture_file(input.path(), file);
    expect_run(run_on_file(input.path(), {"-a", "foo"}),
               input_banner(input.path()) + "match: foo\n", "fatal: unsupported interface type 2\n",
               255);
}

// The same with filter words: libpcap's filter finds IPv4 behind every link
// header, SLIP's pseudo-header included. Token ring stays out: its table
// row reads IPv4 right behind the addresses, as Ethernet does, while
// libpcap's filter expects the LLC header of real token-ring frames there.
class FilteredLinkLayers : public ::testing::TestWithParam<LinkLayer> {};

TEST_P(FilteredLinkLayers, FilterWordsPassTheSamePackets)
{
    const LinkLayer link = GetParam();
    CaptureFile file;
    file.link_type = data_link_type(link);
    file.records = records_of({build_frame(tcp_packet("over the link"), link),
                               build_frame(udp_packet("dns?"), link),
                               build_frame(icmp_packet(0, 0, "pong"), link),
                               build_frame(tcp_packet("port 80 only"), link)});
    TemporaryFile input("filtered-link.pcap");
    write_capture_file(input.path(), file);
    expect_run(run_on_file(input.path(), {"-e", "", "udp", "or", "icmp"}),
               input_banner(input.path()) + "filter: ip and ( udp or icmp )\n#" +
                   std::string(udp_line) + row("dns?") + "#" + "\nI 10.0.0.1 -> 10.0.0.2 0:0\n" +
                   row("....pong"),
               "", 0);
    expect_run(run_on_file(input.path(), {"-q", "only", "tcp", "port", "80"}),
               std::string(tcp_line) + row("port 80 only"), "", 0);
}

INSTANTIATE_TEST_SUITE_P(Supported, FilteredLinkLayers,
                         ::testing::Values(LinkLayer::null_loopback, LinkLayer::ethernet,
                                           LinkLayer::slip, LinkLayer::ppp, LinkLayer::fddi,
                                           LinkLayer::raw_ip),
                         link_name);

struct UnsupportedLink {
    std::string name;
    int link_type;
    std::vector<std::string> arguments;
    std::string banners; // after the input banner
    std::string err;
};

void PrintTo(const UnsupportedLink &value, std::ostream *os)
{
    *os << value.name;
}

class UnsupportedLinks : public ::testing::TestWithParam<UnsupportedLink> {};

// Every banner comes first, then the complaint; no packet is read.
TEST_P(UnsupportedLinks, EndAfterTheBanners)
{
    const UnsupportedLink &link = GetParam();
    CaptureFile file;
    file.link_type = link.link_type;
    file.records = records_of({tcp("foo")});
    TemporaryFile input("unsupported.pcap");
    write_capture_file(input.path(), file);
    expect_run(run_on_file(input.path(), link.arguments), input_banner(input.path()) + link.banners,
               link.err, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Link, UnsupportedLinks,
    ::testing::Values(UnsupportedLink{"linux_cooked_113",
                                      113,
                                      {"foo", "port", "80"},
                                      "filter: ip and ( port 80 )\nmatch: foo\n",
                                      "fatal: unsupported interface type LINUX_SLL (113)\n"
                                      "sifta: -a reads this link type\n"},
                      UnsupportedLink{"experimental_ethernet_2",
                                      2,
                                      {"foo"},
                                      "match: foo\n",
                                      "fatal: unsupported interface type 2\n"},
                      UnsupportedLink{"atm_rfc1483_11",
                                      DLT_ATM_RFC1483,
                                      {},
                                      "",
                                      "fatal: unsupported interface type ATM_RFC1483 (11)\n"},
                      // Raw IPv4 under its own number is not the table's raw row.
                      UnsupportedLink{"ipv4_228",
                                      228,
                                      {"foo"},
                                      "match: foo\n",
                                      "fatal: unsupported interface type IPV4 (228)\n"
                                      "sifta: -a reads this link type\n"}),
    [](const ::testing::TestParamInfo<UnsupportedLink> &link) { return link.param.name; });

// ---------------------------------------------------------------------------
// Options that do not go with -I, and -O without a file.

struct OptionConflict {
    std::string name;
    std::vector<std::string> arguments;
    std::string err;
};

void PrintTo(const OptionConflict &value, std::ostream *os)
{
    *os << value.name;
}

class OptionConflicts : public ::testing::TestWithParam<OptionConflict> {};

TEST_P(OptionConflicts, ComplaintThenUsage)
{
    TemporaryFile input("conflict.pcap");
    write_capture_file(input.path(), capture_of({tcp("x")}));
    std::vector<std::string> arguments;
    for (const std::string &word : GetParam().arguments) {
        arguments.push_back(with_path(word, input.path()));
    }
    expect_run(run(program_request(arguments)), usage, GetParam().err, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Option, OptionConflicts,
    ::testing::Values(OptionConflict{"input_then_device",
                                     {"-I", "{path}", "-d", "eth0"},
                                     "sifta: -I and -d cannot be combined\n"},
                      OptionConflict{"device_then_input",
                                     {"-d", "eth0", "-q", "-I", "{path}", "foo"},
                                     "sifta: -I and -d cannot be combined\n"},
                      OptionConflict{"output_to_standard_output_with_count",
                                     {"-I", "{path}", "-O", "-", "-c"},
                                     "sifta: -O - cannot be combined with --json or -c: standard "
                                     "output carries the capture\n"},
                      OptionConflict{"output_to_standard_output_with_json",
                                     {"--json", "-O", "-", "-I", "{path}"},
                                     "sifta: -O - cannot be combined with --json or -c: standard "
                                     "output carries the capture\n"}),
    [](const ::testing::TestParamInfo<OptionConflict> &conflict) { return conflict.param.name; });

// ---------------------------------------------------------------------------
// -O: every shown packet, with its capture header, in the link type, snap
// length and time precision of the input.

struct OutputInput {
    std::string name;
    LinkLayer link;
    int snap_length;
    TimestampPrecision precision;
    Layout layout;
};

void PrintTo(const OutputInput &value, std::ostream *os)
{
    *os << value.name;
}

class OutputFile : public ::testing::TestWithParam<OutputInput> {};

// What the program shows is what it wrote: the file read back with -I
// gives the same reports, and libpcap finds in it the shown records, each
// with its stamp, captured bytes and length on the wire.
TEST_P(OutputFile, HoldsExactlyTheShownPackets)
{
    const OutputInput &input = GetParam();
    const std::size_t header = link_header_length(input.link);
    CaptureFile file;
    file.link_type = data_link_type(input.link);
    file.snap_length = input.snap_length;
    file.precision = input.precision;
    file.records = records_of({
        build_frame(tcp_packet("keep: first"), input.link),
        build_frame(tcp_packet("drop"), input.link),
        cut_short(build_frame(udp_packet("keep: captured short, this part is lost"), input.link),
                  header + 20 + 8 + 19),
        build_frame(icmp_packet(8, 0), input.link),
        build_frame(udp_packet(std::string(200, 'k') + "keep: long"), input.link),
    });
    for (std::size_t at = 0; at < file.records.size(); ++at) {
        file.records[at].fraction = static_cast<std::uint32_t>(123457 * (at + 1) % 1000000);
        if (input.precision == TimestampPrecision::nano) {
            file.records[at].fraction = file.records[at].fraction * 1000 + 999;
        }
    }
    TemporaryFile in("round-trip-in");
    TemporaryFile out("round-trip-out.pcap");
    if (input.layout == Layout::pcap) {
        write_capture_file(in.path(), file);
    } else {
        write_pcapng_file(in.path(), file);
    }

    const RunResult first = run_on_file(in.path(), {"-q", "-O", out.path(), "keep:"});
    const std::string reports = std::string(tcp_line) + row("keep: first") + std::string(udp_line) +
                                row("keep: captured shor") + std::string(udp_line) +
                                row(std::string(70, 'k')) + row(std::string(70, 'k')) +
                                row(std::string(60, 'k') + "keep: long");
    expect_run(first, reports, "", 0);

    // Read back with the program itself: the same reports.
    expect_run(run_on_file(out.path(), {"-q"}), reports, "", 0);

    // And with libpcap: link type, snap length, the input's precision, records.
    EXPECT_EQ(input.precision, pcap_file_precision(out.path()));
    const CaptureFile written = read_capture_file(out.path());
    EXPECT_EQ(file.link_type, written.link_type);
    EXPECT_EQ(input.snap_length, written.snap_length);
    ASSERT_EQ(3u, written.records.size());
    for (std::size_t at = 0; const std::size_t shown : {0u, 2u, 4u}) {
        SCOPED_TRACE(shown);
        const CaptureRecord &original = file.records[shown];
        const CaptureRecord &copy = written.records[at++];
        EXPECT_EQ(original.seconds, copy.seconds);
        const std::uint32_t scale = input.precision == TimestampPrecision::nano ? 1 : 1000;
        EXPECT_EQ(original.fraction * scale, copy.fraction);
        EXPECT_EQ(original.original_length, copy.original_length);
        EXPECT_EQ(original.bytes, copy.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Input, OutputFile,
    ::testing::Values(OutputInput{"ethernet_pcap_microseconds", LinkLayer::ethernet, 65535,
                                  TimestampPrecision::micro, Layout::pcap},
                      OutputInput{"slip_pcap_nanoseconds", LinkLayer::slip, 1000,
                                  TimestampPrecision::nano, Layout::pcap},
                      OutputInput{"raw_pcapng_nanoseconds", LinkLayer::raw_ip, 300,
                                  TimestampPrecision::nano, Layout::pcapng},
                      OutputInput{"ethernet_pcapng_microseconds", LinkLayer::ethernet, 65535,
                                  TimestampPrecision::micro, Layout::pcapng}),
    [](const ::testing::TestParamInfo<OutputInput> &input) { return input.param.name; });

// The file follows the display decision, whatever made it: a match, the
// after-context (an empty payload in it included), the before-context (the
// kept copies, with their own headers), an inverted pattern, -e. Frames
// that are no TCP, UDP or ICMP packet are never written.
struct OutputSelection {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<Frame> frames;
    std::vector<std::size_t> shown;
};

void PrintTo(const OutputSelection &value, std::ostream *os)
{
    *os << value.name;
}

class OutputSelections : public ::testing::TestWithParam<OutputSelection> {};

TEST_P(OutputSelections, WriteTheShownFramesOnly)
{
    const OutputSelection &selection = GetParam();
    TemporaryFile in("selection-in.pcap");
    TemporaryFile out("selection-out.pcap");
    write_capture_file(in.path(), capture_of(selection.frames));
    std::vector<std::string> arguments = {"-q", "-O", out.path()};
    arguments.insert(arguments.end(), selection.arguments.begin(), selection.arguments.end());
    const RunResult first = run_on_file(in.path(), arguments);
    ASSERT_EQ(exit_status_text(0), first.status) << first.err;

    const CaptureFile written = read_capture_file(out.path());
    std::vector<Bytes> expected;
    for (std::size_t at : selection.shown) {
        expected.push_back(selection.frames[at].bytes);
    }
    std::vector<Bytes> got;
    for (const CaptureRecord &record : written.records) {
        got.push_back(record.bytes);
    }
    EXPECT_EQ(expected, got);
    // Every record read back is shown again (-e for empty payloads), as
    // the first run showed it.
    expect_run(run_on_file(out.path(), {"-q", "-e"}), first.out, "", 0);
}

INSTANTIATE_TEST_SUITE_P(
    Decision, OutputSelections,
    ::testing::Values(
        OutputSelection{"after_context",
                        {"-A", "1", "hit"},
                        {tcp("hit"), tcp("after"), tcp("miss"), tcp("hit"),
                         frame(other_packet(ip_protocol_igmp, "igmp")), tcp("miss"), tcp("hit"),
                         tcp("")},
                        {0, 1, 3, 6, 7}},
        OutputSelection{"before_context",
                        {"-B", "2", "hit"},
                        {tcp("miss1"), tcp("miss2"), udp("miss3"), tcp("hit"),
                         arp_request({10, 0, 0, 1}, {10, 0, 0, 2}), tcp("miss4"), tcp("hit")},
                        {1, 2, 3, 5, 6}},
        OutputSelection{
            "inverted", {"-v", "hit"}, {tcp("hit"), udp("miss"), tcp(""), icmp(8, 0)}, {1, 3}},
        OutputSelection{"show_empty",
                        {"-e"},
                        {tcp(""), arp_request({10, 0, 0, 1}, {10, 0, 0, 2}), udp("u"),
                         ipv6_udp(bytes_of("six"))},
                        {0, 2}}),
    [](const ::testing::TestParamInfo<OutputSelection> &selection) {
        return selection.param.name;
    });

// The match limit ends the run through the orderly end, which closes the
// file: the records of every packet shown, none of the one that ended it.
TEST(OutputFile, KeepsEveryShownPacketAfterTheLimit)
{
    TemporaryFile in("limit-in.pcap");
    TemporaryFile out("limit-out.pcap");
    write_capture_file(in.path(), capture_of({tcp("a"), tcp("b"), tcp("c"), tcp("d")}));
    expect_run(run_on_file(in.path(), {"-q", "-n", "2", "-O", out.path()}),
               std::string(tcp_line) + row("a") + std::string(tcp_line) + row("b") + "exit\n", "",
               0);
    const CaptureFile written = read_capture_file(out.path());
    ASSERT_EQ(2u, written.records.size());
    EXPECT_EQ(tcp("a").bytes, written.records[0].bytes);
    EXPECT_EQ(tcp("b").bytes, written.records[1].bytes);
}

// A record cut off ends the run with an error, and the file still holds
// every packet shown before it.
TEST(OutputFile, KeepsEveryShownPacketAfterAReadError)
{
    TemporaryFile in("cut-in.pcap");
    TemporaryFile out("cut-out.pcap");
    const Bytes whole = pcap_bytes(three_packets());
    write_bytes(in.path(), prefix(whole, whole.size() - 5));
    expect_run(run_on_file(in.path(), {"-q", "-O", out.path()}),
               std::string(udp_line) + row("one") + std::string(udp_line) + row("two"),
               "sifta: " + in.path() + ": cut inside a record after 2 packets\n", 255);
    const CaptureFile written = read_capture_file(out.path());
    ASSERT_EQ(2u, written.records.size());
    EXPECT_EQ(udp("two").bytes, written.records[1].bytes);
}

// A capture piped in that is still open: a signal ends the wait for more,
// through the orderly end, and the file holds every packet shown.
TEST(OutputFile, KeepsEveryShownPacketAfterASignalOnAPipe)
{
    TemporaryFile out("signal-out.pcap");
    const Bytes bytes = pcap_bytes(capture_of({tcp("a"), tcp(""), tcp("b")}));
    RunRequest request = program_request({"-I", "-", "-O", out.path()});
    request.standard_input = std::string(bytes.begin(), bytes.end());
    request.hold_input_open = true;
    Process process(request);
    // Asleep, it has read all there is and waits for more.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(wait_until_asleep(process));
    EXPECT_FALSE(process.ended());
    process.send_signal(SIGINT);
    expect_run(process.wait(),
               "input: -\n#" + std::string(tcp_line) + row("a") + "##" + std::string(tcp_line) +
                   row("b") + "exit\n",
               "", 0);
    const CaptureFile written = read_capture_file(out.path());
    ASSERT_EQ(2u, written.records.size());
    EXPECT_EQ(tcp("b").bytes, written.records[1].bytes);
}

struct UncreatableOutput {
    std::string name;
    std::string path;
    std::string reason;
};

void PrintTo(const UncreatableOutput &value, std::ostream *os)
{
    *os << value.name;
}

class UncreatableOutputs : public ::testing::TestWithParam<UncreatableOutput> {};

// libpcap's text behind "pcap dump: ", after the banners and before any
// packet.
TEST_P(UncreatableOutputs, EndBeforeAnyPacket)
{
    TemporaryFile in("uncreatable-in.pcap");
    write_capture_file(in.path(), capture_of({tcp("x")}));
    const std::string path = with_path(GetParam().path, ::testing::TempDir());
    expect_run(run_on_file(in.path(), {"-O", path, "x"}), input_banner(in.path()) + "match: x\n",
               "pcap dump: " + path + ": " + GetParam().reason + "\n", 255);
}

INSTANTIATE_TEST_SUITE_P(
    Path, UncreatableOutputs,
    ::testing::Values(UncreatableOutput{"in_a_missing_directory",
                                        "{path}sifta-no-such-directory/out.pcap",
                                        "No such file or directory"},
                      UncreatableOutput{"that_is_a_directory", "{path}", "Is a directory"}),
    [](const ::testing::TestParamInfo<UncreatableOutput> &output) { return output.param.name; });

} // namespace
} // namespace sifta_test
