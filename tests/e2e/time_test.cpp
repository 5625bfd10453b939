// -t and --time-format through capture files: each format, with the
// fraction digits the file keeps (classic pcap in microseconds and in
// nanoseconds, pcapng in both), dates after 2038 (a classic record's
// seconds are an unsigned 32-bit number, pcapng keeps 64-bit stamps), and
// TZ. Live, where the time is the clock's: the digits, and the
// delta of the first shown packet.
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

enum class Layout { pcap, pcapng };

struct Stamp {
    std::int64_t seconds;
    std::uint32_t fraction; // in the file's precision
    std::string payload;
};

struct TimeCase {
    std::string name;
    Layout layout;
    TimestampPrecision precision;
    std::vector<Stamp> stamps;
    std::vector<std::string> arguments;
    // The time at the start of each shown packet's header line.
    std::vector<std::string> times;
    std::string zone = "UTC";
};

void PrintTo(const TimeCase &value, std::ostream *os)
{
    *os << value.name;
}

constexpr auto micro = TimestampPrecision::micro;
constexpr auto nano = TimestampPrecision::nano;

const std::vector<TimeCase> time_cases = {
    {"date_microseconds",
     Layout::pcap,
     micro,
     {{1700000000, 123456, "x"}},
     {"-t"},
     {"2023-11-14 22:13:20.123456"}},
    {"date_nanoseconds",
     Layout::pcap,
     nano,
     {{1700000000, 123456789, "x"}},
     {"-t"},
     {"2023-11-14 22:13:20.123456789"}},
    {"date_pcapng_microseconds",
     Layout::pcapng,
     micro,
     {{1700000000, 7, "x"}},
     {"--time-format"},
     {"2023-11-14 22:13:20.000007"}},
    {"date_pcapng_nanoseconds",
     Layout::pcapng,
     nano,
     {{1700000000, 7, "x"}},
     {"--time-format=date"},
     {"2023-11-14 22:13:20.000000007"}},
    {"date_after_2038",
     Layout::pcapng,
     nano,
     {{4102444800, 1, "x"}},
     {"-t"},
     {"2100-01-01 00:00:00.000000001"}},
    // A classic record's seconds are an unsigned 32-bit number: the bits of
    // -1 are 2106, not 1969.
    {"date_after_2038_in_classic_pcap",
     Layout::pcap,
     micro,
     {{-1, 500000, "x"}, {-86400 * 365, 0, "y"}},
     {"-t"},
     {"2106-02-07 06:28:15.500000", "2105-02-07 06:28:16.000000"}},
    {"date_in_another_zone",
     Layout::pcap,
     micro,
     {{1700000000, 0, "x"}},
     {"-t"},
     {"2023-11-15 07:13:20.000000"},
     "JST-9"},
    {"epoch",
     Layout::pcap,
     micro,
     {{1700000000, 42, "x"}, {-1, 750000, "y"}},
     {"--time-format=epoch"},
     {"1700000000.000042", "4294967295.750000"}},
    {"epoch_after_2038",
     Layout::pcapng,
     micro,
     {{4102444800, 999999, "x"}},
     {"--time-format=epoch"},
     {"4102444800.999999"}},
    // Since the previous shown packet: 0 for the first, negative when the
    // file goes back in time; packets not shown do not count.
    {"delta",
     Layout::pcap,
     nano,
     {{100, 500000000, "x1"},
      {101, 250000000, "x2"},
      {101, 250000000, "n"},
      {105, 0, "x3"},
      {104, 0, "x4"}},
     {"--time-format=delta", "x"},
     {"0.000000000", "0.750000000", "3.750000000", "-1.000000000"}},
    // Since the first packet of the run, shown or not.
    {"relative",
     Layout::pcap,
     micro,
     {{100, 500000, "n"}, {101, 0, "x1"}, {100, 0, "x2"}},
     {"--time-format=relative", "x"},
     {"0.500000", "-0.500000"}},
    // The letter repeated, as tcpdump counts it, also in words apart.
    {"epoch_as_two_letters",
     Layout::pcap,
     micro,
     {{1700000000, 42, "x"}},
     {"-tt"},
     {"1700000000.000042"}},
    {"delta_as_three_letters",
     Layout::pcap,
     micro,
     {{100, 500000, "x1"}, {101, 250000, "x2"}},
     {"-t", "-e", "-tt", "x"},
     {"0.000000", "0.750000"}},
    {"date_as_four_letters",
     Layout::pcap,
     micro,
     {{1700000000, 123456, "x"}},
     {"-tttt"},
     {"2023-11-14 22:13:20.123456"}},
    {"relative_as_five_letters",
     Layout::pcap,
     micro,
     {{100, 500000, "n"}, {101, 0, "x1"}},
     {"-ttttt", "x"},
     {"0.500000"}},
};

class TimeFormats : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeFormats, StartEachHeaderLine)
{
    const TimeCase &test_case = GetParam();
    CaptureFile file;
    file.precision = test_case.precision;
    for (const Stamp &stamp : test_case.stamps) {
        const Frame packet = tcp(stamp.payload);
        CaptureRecord record;
        record.seconds = stamp.seconds;
        record.fraction = stamp.fraction;
        record.bytes = packet.bytes;
        record.original_length = static_cast<std::uint32_t>(packet.wire_length);
        file.records.push_back(record);
    }
    TemporaryFile input("times.cap");
    if (test_case.layout == Layout::pcap) {
        write_capture_file(input.path(), file);
    } else {
        write_pcapng_file(input.path(), file);
    }
    std::vector<std::string> arguments = {"-q"};
    arguments.insert(arguments.end(), test_case.arguments.begin(), test_case.arguments.end());
    std::string expected;
    std::size_t next = 0;
    for (const Stamp &stamp : test_case.stamps) {
        const bool selected = test_case.arguments.back() != "x" || stamp.payload[0] == 'x';
        if (selected && next < test_case.times.size()) {
            expected += "\n" + test_case.times[next++] + " T 10.0.0.1:999 -> 10.0.0.2:80 [AP]\n" +
                        row(stamp.payload);
        }
    }
    ASSERT_EQ(next, test_case.times.size());
    expect_run(run_on_file(input.path(), arguments, {"TZ=" + test_case.zone}), expected, "", 0);
}

std::string time_case_name(const ::testing::TestParamInfo<TimeCase> &param_info)
{
    return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Files, TimeFormats, ::testing::ValuesIn(time_cases), time_case_name);

// The stamp fields of classic pcap records at their edges, read as pcap(5)
// defines them: both unsigned 32-bit numbers, so the seconds reach 2106 (as
// tshark reads them), and a fraction field of a second or more (a writer's
// fault) carries its whole seconds into every form of the time, however
// large it is. `tshark` is frame.time_epoch as tshark prints it, where it
// reads the record the same way (it neither carries nor keeps a fraction
// past 2^31 nanoseconds).
struct ClassicStamp {
    TimestampPrecision precision;
    std::uint32_t seconds;
    std::uint32_t fraction;
    std::string epoch;
    std::string date; // UTC
    std::string tshark;
};

const std::vector<ClassicStamp> classic_stamps = {
    {micro, 0, 0, "0.000000", "1970-01-01 00:00:00.000000", "0.000000000"},
    {micro, 0x7fffffff, 999999, "2147483647.999999", "2038-01-19 03:14:07.999999",
     "2147483647.999999000"},
    {micro, 0x80000000, 0, "2147483648.000000", "2038-01-19 03:14:08.000000",
     "2147483648.000000000"},
    {micro, 2177452800, 0, "2177452800.000000", "2039-01-01 00:00:00.000000",
     "2177452800.000000000"},
    {micro, 0xffffffff, 999999, "4294967295.999999", "2106-02-07 06:28:15.999999",
     "4294967295.999999000"},
    {micro, 1700000000, 1000000, "1700000001.000000", "2023-11-14 22:13:21.000000",
     "1700000000.1000000000"},
    {micro, 1700000000, 2500000, "1700000002.500000", "2023-11-14 22:13:22.500000", ""},
    {micro, 1700000000, 0xffffffff, "1700004294.967295", "2023-11-14 23:24:54.967295", ""},
    {micro, 0xffffffff, 1000000, "4294967296.000000", "2106-02-07 06:28:16.000000", ""},
    {nano, 0x80000000, 1, "2147483648.000000001", "2038-01-19 03:14:08.000000001",
     "2147483648.000000001"},
    {nano, 0xffffffff, 999999999, "4294967295.999999999", "2106-02-07 06:28:15.999999999",
     "4294967295.999999999"},
    {nano, 1700000000, 1000000000, "1700000001.000000000", "2023-11-14 22:13:21.000000000",
     "1700000000.1000000000"},
    {nano, 1700000000, 0xffffffff, "1700000004.294967295", "2023-11-14 22:13:24.294967295", ""},
};

// Each line of `text` that holds " U ": the part before it.
std::vector<std::string> times_in(const std::string &text, const std::string &before)
{
    std::vector<std::string> times;
    for (std::size_t at = text.find(before); at != std::string::npos;
         at = text.find(before, at + 1)) {
        const std::size_t line = text.rfind('\n', at);
        times.push_back(text.substr(line + 1, at - line - 1));
    }
    return times;
}

TEST(ClassicPcapStamps, AreUnsignedAndCarryTheirWholeSeconds)
{
    for (const TimestampPrecision precision : {micro, nano}) {
        SCOPED_TRACE(precision == micro ? "microseconds" : "nanoseconds");
        CaptureFile file;
        file.precision = precision;
        std::vector<std::string> epochs;
        std::vector<std::string> dates;
        std::vector<std::string> json_times;
        std::vector<std::string> tshark_times;
        for (const ClassicStamp &stamp : classic_stamps) {
            if (stamp.precision != precision) {
                continue;
            }
            const Frame packet = udp("x");
            file.records.push_back({stamp.seconds, stamp.fraction, packet.bytes,
                                    static_cast<std::uint32_t>(packet.wire_length)});
            epochs.push_back(stamp.epoch);
            dates.push_back(stamp.date);
            json_times.push_back(R"({"type":"packet","frame":)" + std::to_string(epochs.size()) +
                                 R"(,"time":")" + stamp.epoch);
            tshark_times.push_back(stamp.tshark);
        }
        TemporaryFile input("stamps.pcap");
        write_capture_file(input.path(), file);
        const RunResult epoch = run_on_file(input.path(), {"-q", "--time-format=epoch"});
        EXPECT_EQ(times_in(epoch.out, " U "), epochs);
        const RunResult date = run_on_file(input.path(), {"-q", "-t"}, {"TZ=UTC"});
        EXPECT_EQ(times_in(date.out, " U "), dates);
        const RunResult json = run_on_file(input.path(), {"--json"});
        std::vector<std::string> shown_json;
        for (std::size_t at = json.out.find(R"({"type":"packet")"); at != std::string::npos;
             at = json.out.find(R"({"type":"packet")", at + 1)) {
            const std::size_t end = json.out.find(R"(",)", json.out.find(R"("time":")", at));
            shown_json.push_back(json.out.substr(at, end - at));
        }
        EXPECT_EQ(shown_json, json_times);

        if (access("/usr/bin/tshark", X_OK) != 0) {
            continue;
        }
        RunRequest request;
        request.program = "/usr/bin/tshark";
        request.argv0 = "tshark";
        request.arguments = {"-r", input.path(), "-T", "fields", "-e", "frame.time_epoch"};
        const RunResult tshark = run(request);
        std::vector<std::string> read;
        std::size_t line = 0;
        for (std::size_t at = 0; at < tshark.out.size(); ++line) {
            const std::size_t end = tshark.out.find('\n', at);
            if (line < tshark_times.size() && !tshark_times[line].empty()) {
                EXPECT_EQ(tshark.out.substr(at, end - at), tshark_times[line]) << line;
            }
            at = end == std::string::npos ? tshark.out.size() : end + 1;
        }
        EXPECT_EQ(line, tshark_times.size());
    }
}

// A live capture keeps microseconds; the first shown packet has no packet
// before it.
TEST_F(LiveTest, TimeOfALiveCapture)
{
    const RunResult dated =
        run_live(network(), on_capture_end({"-q", "-t"}), {tcp("x")}, SIGINT, {"TZ=UTC"});
    // The clock's date and time, "9" standing for any digit.
    const std::string shape = "\n9999-99-99 99:99:99.999999";
    const std::string rest = " T 10.0.0.1:999 -> 10.0.0.2:80 [AP]\n" + row("x") + "exit\n";
    ASSERT_EQ(dated.out.size(), shape.size() + rest.size()) << dated.out;
    for (std::size_t at = 0; at < shape.size(); ++at) {
        const char c = dated.out[at];
        EXPECT_TRUE(shape[at] == '9' ? c >= '0' && c <= '9' : c == shape[at]) << dated.out;
    }
    EXPECT_EQ(dated.out.substr(shape.size()), rest);
    expect_run(run_live(network(), on_capture_end({"-q", "--time-format=delta"}), {tcp("x")}),
               "\n0.000000 T 10.0.0.1:999 -> 10.0.0.2:80 [AP]\n" + row("x") + "exit\n", "", 0);
}

} // namespace
} // namespace sifta_test
