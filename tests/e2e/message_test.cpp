// What sifta says to the person at the terminal when something is wrong or
// when it sees less than they may expect: each message whole, with its
// stream and status, in one table per source of trouble.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file.hpp"
#include "live.hpp"
#include "support/run.hpp"

namespace sifta_test {
namespace {

// ---------------------------------------------------------------------------
// Capture files: the filter and the link type.

struct FileMessage {
    std::string name;
    int link_type;
    std::vector<std::string> arguments;
    std::string out; // after the input banner
    std::string err;
    int status;
};

void PrintTo(const FileMessage &message, std::ostream *os)
{
    *os << message.name;
}

class FileMessages : public ::testing::TestWithParam<FileMessage> {};

TEST_P(FileMessages, AreWhole)
{
    const FileMessage &message = GetParam();
    CaptureFile file;
    file.link_type = message.link_type;
    file.records = records_of({tcp("GET /")});
    TemporaryFile input("messages.pcap");
    write_capture_file(input.path(), file);
    expect_run(run_on_file(input.path(), message.arguments),
               input_banner(input.path()) + message.out, message.err, message.status);
}

INSTANTIATE_TEST_SUITE_P(
    Message, FileMessages,
    ::testing::Values(
        // libpcap's reason for the filter words as typed, and the words.
        FileMessage{"filter_unknown_port",
                    1,
                    {"GET", "tcp", "port", "eighty"},
                    "",
                    "pcap compile: unknown port 'eighty' (filter: tcp port eighty)\n",
                    255},
        FileMessage{"filter_port_out_of_range",
                    1,
                    {"GET", "tcp", "port", "99999"},
                    "",
                    "pcap compile: illegal port number 99999 > 65535 (filter: tcp port 99999)\n",
                    255},
        FileMessage{"filter_vlan_out_of_range",
                    1,
                    {"-a", "GET", "vlan", "5000"},
                    "",
                    "pcap compile: VLAN tag 5000 greater than maximum 4095 (filter: vlan 5000)\n",
                    255},
        // The words alone do not parse; with the pattern word in front they
        // get as far as the real fault, which is then the reason.
        FileMessage{"filter_whose_retry_says_more",
                    1,
                    {"tcp", "and", "port", "eighty"},
                    "",
                    "pcap compile: unknown port 'eighty' (filter: tcp and port eighty)\n",
                    255},
        FileMessage{"filter_that_never_parses",
                    1,
                    {"x", "port", "("},
                    "",
                    "pcap compile: can't parse filter expression: syntax error (filter: port ()\n",
                    255},
        FileMessage{"filter_error_under_grep_status",
                    1,
                    {"--grep-status", "GET", "tcp", "port", "eighty"},
                    "",
                    "pcap compile: unknown port 'eighty' (filter: tcp port eighty)\n",
                    2},
        // The link type by name and number, and the hint when -a reads it.
        FileMessage{"cooked_link_without_all_traffic",
                    113,
                    {"GET"},
                    "match: GET\n",
                    "fatal: unsupported interface type LINUX_SLL (113)\n"
                    "sifta: -a reads this link type\n",
                    255},
        FileMessage{"cooked_v2_link_without_all_traffic",
                    276,
                    {"GET"},
                    "match: GET\n",
                    "fatal: unsupported interface type LINUX_SLL2 (276)\n"
                    "sifta: -a reads this link type\n",
                    255},
        FileMessage{"link_that_all_traffic_does_not_read",
                    105,
                    {"-a", "GET"},
                    "match: GET\n",
                    "fatal: unsupported interface type IEEE802_11 (105)\n",
                    255},
        FileMessage{"link_that_no_table_reads_without_all_traffic",
                    105,
                    {"GET"},
                    "match: GET\n",
                    "fatal: unsupported interface type IEEE802_11 (105)\n",
                    255},
        FileMessage{"link_without_a_name",
                    147,
                    {"GET"},
                    "match: GET\n",
                    "fatal: unsupported interface type 147\n",
                    255}),
    [](const ::testing::TestParamInfo<FileMessage> &message) { return message.param.name; });

// ---------------------------------------------------------------------------
// Interfaces: named, each thing said once, a hint where one helps.

struct InterfaceMessage {
    std::string name;
    std::vector<std::string> arguments;
    // A command run in the namespace first (ip's words), or none.
    std::vector<std::string> prepare;
    // Run as the user nobody, without the capabilities of root.
    bool unprivileged;
    std::string err;
};

void PrintTo(const InterfaceMessage &message, std::ostream *os)
{
    *os << message.name;
}

class InterfaceMessages : public WithNamespace<::testing::TestWithParam<InterfaceMessage>> {};

TEST_P(InterfaceMessages, NameTheInterface)
{
    const InterfaceMessage &message = GetParam();
    if (!message.prepare.empty()) {
        RunRequest ip;
        ip.program = "/usr/sbin/ip";
        ip.argv0 = "ip";
        ip.arguments = message.prepare;
        ip.network_namespace = network().name();
        ASSERT_EQ(exit_status_text(0), run(ip).status);
    }
    RunRequest request = live_request(network(), message.arguments);
    if (message.unprivileged) {
        const passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nullptr, nobody);
        request.user = {{nobody->pw_uid, nobody->pw_gid}};
    }
    expect_run(run(request), "", message.err, 255);
}

INSTANTIATE_TEST_SUITE_P(
    Message, InterfaceMessages,
    ::testing::Values(
        InterfaceMessage{"unknown_name",
                         {"-d", "nosuch0", "GET"},
                         {},
                         false,
                         "sifta: nosuch0: no such interface; sifta -D lists the interfaces\n"},
        InterfaceMessage{"interface_down",
                         {"-d", "cap0", "GET"},
                         {"link", "set", "cap0", "down"},
                         false,
                         "sifta: cap0: the interface is not up\n"},
        InterfaceMessage{"no_permission",
                         {"-d", "cap0", "GET"},
                         {},
                         true,
                         "sifta: cap0: no permission to capture (socket: Operation not "
                         "permitted); capturing needs root or CAP_NET_RAW (man sifta)\n"}),
    [](const ::testing::TestParamInfo<InterfaceMessage> &message) { return message.param.name; });

// -D lists what libpcap can open exactly as tcpdump -D does, in a namespace
// whose interfaces the test knows; every other word is left alone.
TEST_F(LiveTest, ListsTheInterfacesAsTcpdumpDoes)
{
    if (access("/usr/bin/tcpdump", X_OK) != 0) {
        GTEST_SKIP() << "tcpdump is not installed";
    }
    RunRequest tcpdump;
    tcpdump.program = "/usr/bin/tcpdump";
    tcpdump.argv0 = "tcpdump";
    tcpdump.arguments = {"-D"};
    tcpdump.network_namespace = network().name();
    const RunResult listed = run(tcpdump);
    ASSERT_EQ(exit_status_text(0), listed.status) << listed.err;
    EXPECT_NE(std::string::npos, listed.out.find(".cap0 [Up, Running, Connected]\n"));
    EXPECT_NE(std::string::npos, listed.out.find(".lo [Up, Running, Loopback]\n"));
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-D"}, std::vector<std::string>{"--list-interfaces"},
          std::vector<std::string>{"-q", "-D", "-d", "nosuch0", "GET", "port", "("},
          std::vector<std::string>{"--grep-status", "-D"}}) {
        expect_run(run(live_request(network(), arguments)), listed.out, "", 0);
    }
}

// ---------------------------------------------------------------------------
// The end of a run that passed over what -a reads: said on a terminal only.

// Runs the program with standard error on a terminal of its own (a pty)
// and standard output into a pipe; both come back.
RunResult run_with_terminal_errors(const std::vector<std::string> &arguments)
{
    int terminal = -1;
    int side = -1;
    if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) {
        return {"", "", "openpty failed"};
    }
    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
        return {"", "", "pipe failed"};
    }
    const pid_t child = fork();
    if (child == 0) {
        const int none = open("/dev/null", O_RDONLY);
        dup2(none, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(side, STDERR_FILENO);
        setenv("LC_ALL", "C", 1);
        unsetenv("SIFTA_CONFIG_PATH");
        std::vector<char *> words;
        std::string argv0 = "sifta";
        words.push_back(argv0.data());
        std::vector<std::string> copies = arguments;
        for (std::string &word : copies) {
            words.push_back(word.data());
        }
        words.push_back(nullptr);
        execv(SIFTA_BINARY, words.data());
        _exit(127);
    }
    close(side);
    close(out_pipe[1]);
    RunResult result;
    pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {terminal, POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0 && poll(streams, 2, 10000) > 0) {
        for (int at = 0; at < 2; ++at) {
            if (streams[at].fd < 0 || streams[at].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = read(streams[at].fd, buffer, sizeof buffer);
            if (count <= 0) {
                close(streams[at].fd);
                streams[at].fd = -1;
                --open_streams;
                continue;
            }
            (at == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(count));
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? exit_status_text(WEXITSTATUS(status)) : "signal";
    for (const pollfd &stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    // The terminal writes each newline as a carriage return and a newline.
    for (std::size_t at = result.err.find("\r\n"); at != std::string::npos;
         at = result.err.find("\r\n", at)) {
        result.err.erase(at, 1);
    }
    return result;
}

struct PassedOver {
    std::string name;
    std::vector<std::string> arguments;
    std::vector<Frame> frames;
    std::string err;
};

void PrintTo(const PassedOver &passed_over, std::ostream *os)
{
    *os << passed_over.name;
}

class PassedOverHint : public ::testing::TestWithParam<PassedOver> {};

TEST_P(PassedOverHint, OnATerminalOnly)
{
    const PassedOver &passed_over = GetParam();
    TemporaryFile input("passed-over.pcap");
    write_capture_file(input.path(), capture_of(passed_over.frames));
    std::vector<std::string> arguments = {"-q", "-c", "-I", input.path()};
    arguments.insert(arguments.end(), passed_over.arguments.begin(), passed_over.arguments.end());
    const RunResult on_terminal = run_with_terminal_errors(arguments);
    EXPECT_EQ(exit_status_text(0), on_terminal.status);
    EXPECT_EQ(passed_over.err, on_terminal.err);
    // Into a pipe or a file, standard error says nothing.
    const RunResult in_pipe = run(program_request(arguments));
    EXPECT_EQ(exit_status_text(0), in_pipe.status);
    EXPECT_EQ("", in_pipe.err);
    EXPECT_EQ(in_pipe.out, on_terminal.out);
}

Frame tagged_udp(std::string_view payload)
{
    Frame tagged = udp(payload);
    // 802.1Q tag 100 after the two addresses.
    const Bytes tag = {0x81, 0x00, 0x00, 0x64};
    tagged.bytes.insert(tagged.bytes.begin() + 12, tag.begin(), tag.end());
    return tagged;
}

INSTANTIATE_TEST_SUITE_P(
    Hint, PassedOverHint,
    ::testing::Values(
        PassedOver{"ipv6_and_vlan",
                   {""},
                   {ipv6_udp(bytes_of("six")), tagged_udp("tagged"), udp("four"),
                    ipv6_udp(bytes_of("six"))},
                   "sifta: 3 IPv6 or VLAN-tagged frames passed over; -a shows them\n"},
        PassedOver{"one_frame",
                   {""},
                   {udp("four"), ipv6_udp(bytes_of("six"))},
                   "sifta: 1 IPv6 or VLAN-tagged frame passed over; -a shows it\n"},
        PassedOver{"nothing_passed_over", {""}, {udp("four")}, ""},
        PassedOver{"all_traffic_passes_nothing_over",
                   {"-a", ""},
                   {ipv6_udp(bytes_of("six")), udp("four")},
                   ""}),
    [](const ::testing::TestParamInfo<PassedOver> &passed_over) { return passed_over.param.name; });

// ---------------------------------------------------------------------------
// A time format's name where the pattern stands: said before the capture.

struct TimeWord {
    std::string name;
    std::vector<std::string> arguments;
    std::string err;
};

void PrintTo(const TimeWord &word, std::ostream *os)
{
    *os << word.name;
}

class TimeFormatNameAsPattern : public ::testing::TestWithParam<TimeWord> {};

TEST_P(TimeFormatNameAsPattern, IsSaidOnStandardError)
{
    TemporaryFile input("time-word.pcap");
    write_capture_file(input.path(), capture_of({tcp("GET /")}));
    std::vector<std::string> arguments = {"-q", "-c", "-I", input.path()};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    expect_run(run(program_request(arguments)), "0\n", GetParam().err, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Word, TimeFormatNameAsPattern,
    ::testing::Values(
        TimeWord{"epoch",
                 {"-t", "epoch"},
                 "sifta: 'epoch' after -t is the pattern; for the time format write "
                 "--time-format=epoch or -tt\n"},
        TimeWord{"delta_grouped",
                 {"-xt", "delta"},
                 "sifta: 'delta' after -t is the pattern; for the time format write "
                 "--time-format=delta or -ttt\n"},
        TimeWord{"relative_after_two_letters",
                 {"-t", "-t", "relative"},
                 "sifta: 'relative' after -t is the pattern; for the time format write "
                 "--time-format=relative or -ttttt\n"},
        TimeWord{"date",
                 {"-t", "date"},
                 "sifta: 'date' after -t is the pattern; for the time format write "
                 "--time-format=date or -t\n"},
        TimeWord{"long_option_without_equals",
                 {"--time-format", "epoch"},
                 "sifta: 'epoch' after --time-format is the pattern; for the time format "
                 "write --time-format=epoch or -tt\n"},
        // The word does not stand right after -t, or is no format's name.
        TimeWord{"double_dash_between", {"-t", "--", "epoch"}, ""},
        TimeWord{"letter_between", {"-tq", "epoch"}, ""},
        TimeWord{"long_option_with_a_value", {"--time-format=epoch", "epoch"}, ""},
        TimeWord{"another_word", {"-t", "epochs"}, ""}, TimeWord{"no_time_option", {"epoch"}, ""}),
    [](const ::testing::TestParamInfo<TimeWord> &word) { return word.param.name; });

TEST(TimeLetters, MoreThanFiveAreAUsageError)
{
    const RunResult result = run(program_request({"-tttttt", "-I", "-", "x"}));
    EXPECT_EQ(exit_status_text(255), result.status);
    EXPECT_EQ("sifta: -t is given at most 5 times: -tt epoch, -ttt delta, -tttt date, "
              "-ttttt relative\n",
              result.err);
    EXPECT_EQ("usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n",
              result.out);
}

} // namespace
} // namespace sifta_test
