// What -O writes: records that equal the input's byte for byte in its own
// time precision, and -O - as a capture stream on standard output that
// tcpdump and tshark read from a pipe, with nothing else in it, ending in
// order when its reader goes away.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcapng_file.hpp"

namespace sifta_test {
namespace {

Bytes file_bytes(const std::string &path)
{
    std::ifstream stream(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string text_of(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The file header and the records of a classic pcap file, as they stand.
struct PcapPieces {
    Bytes header;
    std::vector<Bytes> records;
};

PcapPieces pcap_pieces(const Bytes &bytes)
{
    PcapPieces pieces;
    pieces.header.assign(bytes.begin(), bytes.begin() + 24);
    for (std::size_t at = 24; at + 16 <= bytes.size();) {
        const std::uint32_t captured = static_cast<std::uint32_t>(bytes[at + 8]) |
                                       static_cast<std::uint32_t>(bytes[at + 9]) << 8 |
                                       static_cast<std::uint32_t>(bytes[at + 10]) << 16 |
                                       static_cast<std::uint32_t>(bytes[at + 11]) << 24;
        const std::size_t end = at + 16 + captured;
        pieces.records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return pieces;
}

// Five records with fractions that use every digit of their precision.
CaptureFile five_records(TimestampPrecision precision)
{
    CaptureFile file =
        capture_of({tcp("keep one"), udp("drop"), tcp("keep two"), icmp(8, 0), udp("keep three")});
    file.precision = precision;
    for (std::size_t at = 0; at < file.records.size(); ++at) {
        file.records[at].fraction = static_cast<std::uint32_t>(123457 * (at + 1) % 1000000);
        if (precision == TimestampPrecision::nano) {
            file.records[at].fraction = file.records[at].fraction * 1000 + 999;
        }
    }
    return file;
}

class RecordsAsTheyStand : public ::testing::TestWithParam<TimestampPrecision> {};

// The -O file is the input's file header and the shown records, byte for
// byte: the same magic (precision), snap length and link type.
TEST_P(RecordsAsTheyStand, InTheInputsPrecision)
{
    TemporaryFile in("precision-in.pcap");
    TemporaryFile out("precision-out.pcap");
    write_capture_file(in.path(), five_records(GetParam()));
    const RunResult result = run_on_file(in.path(), {"-q", "-O", out.path(), "keep"});
    ASSERT_EQ(exit_status_text(0), result.status) << result.err;
    const PcapPieces input = pcap_pieces(file_bytes(in.path()));
    ASSERT_EQ(5u, input.records.size());
    Bytes expected = input.header;
    for (std::size_t shown : {0u, 2u, 4u}) {
        expected.insert(expected.end(), input.records[shown].begin(), input.records[shown].end());
    }
    EXPECT_EQ(expected, file_bytes(out.path()));
}

INSTANTIATE_TEST_SUITE_P(Precision, RecordsAsTheyStand,
                         ::testing::Values(TimestampPrecision::micro, TimestampPrecision::nano),
                         [](const auto &precision) {
                             return precision.param == TimestampPrecision::micro ? "microseconds"
                                                                                 : "nanoseconds";
                         });

// A run over several files writes the first file's precision; a later file
// with finer stamps would lose digits there and ends the run in its place.
TEST(RecordsAsTheyStandOverManyFiles, FinerStampsOfALaterFileAreRefused)
{
    TemporaryFile first("first-micro.pcap");
    TemporaryFile second("second-nano.pcap");
    TemporaryFile third("third-micro.pcap");
    TemporaryFile out("many-out.pcap");
    write_capture_file(first.path(), five_records(TimestampPrecision::micro));
    write_capture_file(second.path(), five_records(TimestampPrecision::nano));
    write_capture_file(third.path(), five_records(TimestampPrecision::micro));
    // Microsecond files after a nanosecond one lose nothing.
    const RunResult widened = run(program_request(
        {"-q", "-O", out.path(), "-I", second.path(), "-I", third.path(), "keep one"}));
    ASSERT_EQ(exit_status_text(0), widened.status) << widened.err;
    EXPECT_EQ(TimestampPrecision::nano, pcap_file_precision(out.path()));
    const CaptureFile both = read_capture_file(out.path());
    ASSERT_EQ(2u, both.records.size());
    EXPECT_EQ(five_records(TimestampPrecision::nano).records[0].fraction, both.records[0].fraction);
    EXPECT_EQ(five_records(TimestampPrecision::micro).records[0].fraction * 1000,
              both.records[1].fraction);

    const RunResult refused = run(program_request(
        {"-q", "-O", out.path(), "-I", first.path(), "-I", second.path(), "keep one"}));
    EXPECT_EQ(exit_status_text(255), refused.status);
    EXPECT_EQ(second.path() + ": the -O file takes only the time precision of " + first.path() +
                  "\n",
              refused.err);
    EXPECT_EQ(TimestampPrecision::micro, pcap_file_precision(out.path()));
    EXPECT_EQ(1u, read_capture_file(out.path()).records.size());
}

// ---------------------------------------------------------------------------
// -O -

std::string shell_quoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

RunResult run_shell(const std::string &command)
{
    RunRequest request;
    request.program = "/bin/sh";
    request.argv0 = "sh";
    request.arguments = {"-c", command};
    return run(request);
}

bool have(const char *tool)
{
    return access(tool, X_OK) == 0;
}

// Standard output holds the capture and nothing else, banners and marks
// of a run without -q included: the bytes that -O FILE writes.
TEST(CaptureOnStandardOutput, HoldsNothingButTheCapture)
{
    TemporaryFile in("stdout-in.pcap");
    TemporaryFile out("stdout-file.pcap");
    write_capture_file(in.path(), five_records(TimestampPrecision::micro));
    const RunResult to_file = run_on_file(in.path(), {"-O", out.path(), "keep"});
    ASSERT_EQ(exit_status_text(0), to_file.status) << to_file.err;
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, {"-t", "-x"}, {"-n", "1"}}) {
        std::vector<std::string> arguments = {"-O", "-"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back("keep");
        const RunResult result = run_on_file(in.path(), arguments);
        SCOPED_TRACE(extra.empty() ? "" : extra.front());
        EXPECT_EQ(exit_status_text(0), result.status);
        EXPECT_EQ("", result.err);
        if (!extra.empty() && extra.front() == "-n") {
            // The limit passed at the second match: the first alone.
            const PcapPieces pieces = pcap_pieces(Bytes(result.out.begin(), result.out.end()));
            ASSERT_EQ(1u, pieces.records.size());
            EXPECT_EQ(pcap_pieces(file_bytes(out.path())).records[0], pieces.records[0]);
            continue;
        }
        EXPECT_EQ(text_of(file_bytes(out.path())), result.out);
    }
    // Over several files too: one stream with the shown packets of all.
    const RunResult many =
        run(program_request({"-O", "-", "-j", "2", "-I", in.path(), "-I", in.path(), "keep one"}));
    EXPECT_EQ(exit_status_text(0), many.status) << many.err;
    const PcapPieces pieces = pcap_pieces(Bytes(many.out.begin(), many.out.end()));
    ASSERT_EQ(2u, pieces.records.size());
    EXPECT_EQ(pieces.records[0], pieces.records[1]);
}

// Through a pipe into the readers of the field: tcpdump -r - and tshark
// -r - read what tcpdump reads from the -O file.
TEST(CaptureOnStandardOutput, ReadByTcpdumpAndTsharkFromAPipe)
{
    TemporaryFile in("pipe-in.pcap");
    TemporaryFile out("pipe-file.pcap");
    write_capture_file(in.path(), five_records(TimestampPrecision::nano));
    ASSERT_EQ(exit_status_text(0), run_on_file(in.path(), {"-q", "-O", out.path(), "keep"}).status);
    const std::string sifta =
        shell_quoted(SIFTA_BINARY) + " -O - -I " + shell_quoted(in.path()) + " keep";
    if (have("/usr/bin/tcpdump")) {
        const std::string tcpdump = "tcpdump -nn -tt --time-stamp-precision=nano -r ";
        const RunResult from_file = run_shell(tcpdump + shell_quoted(out.path()) + " 2>/dev/null");
        const RunResult from_pipe = run_shell(sifta + " | " + tcpdump + "- 2>/dev/null");
        EXPECT_EQ(exit_status_text(0), from_pipe.status) << from_pipe.err;
        EXPECT_EQ(3, std::count(from_file.out.begin(), from_file.out.end(), '\n')) << from_file.out;
        EXPECT_EQ(from_file.out, from_pipe.out);
    }
    if (have("/usr/bin/tshark")) {
        const std::string tshark =
            "tshark -T fields -e frame.number -e frame.time_epoch -e frame.len -r ";
        const RunResult from_file = run_shell(tshark + shell_quoted(out.path()) + " 2>/dev/null");
        const RunResult from_pipe = run_shell(sifta + " | " + tshark + "- 2>/dev/null");
        EXPECT_EQ(exit_status_text(0), from_pipe.status) << from_pipe.err;
        EXPECT_EQ(3, std::count(from_file.out.begin(), from_file.out.end(), '\n')) << from_file.out;
        EXPECT_EQ(from_file.out, from_pipe.out);
    }
}

// A reader that leaves early ends the run in order: status 0 and not a
// word on standard error, as when the reader of the report leaves.
TEST(CaptureOnStandardOutput, AReaderThatLeavesEndsTheRunInOrder)
{
    TemporaryFile in("leaving-in.pcap");
    std::vector<Frame> frames;
    for (int at = 0; at < 20000; ++at) {
        frames.push_back(tcp("keep " + std::string(500, 'x')));
    }
    write_capture_file(in.path(), capture_of(frames));
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-O", "-", "-I", in.path(), "keep"},
          {"-O", "-", "-j", "2", "-I", in.path(), "-I", in.path(), "keep"}}) {
        RunRequest request = program_request(arguments);
        request.output_limit = 100;
        const RunResult result = run(request);
        EXPECT_EQ(exit_status_text(0), result.status);
        EXPECT_EQ("", result.err);
    }
}

} // namespace
} // namespace sifta_test
