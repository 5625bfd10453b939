// Several live workers (-j N on an interface): the case tables under -j 1
// and -j 2; many flows over four workers against one; --stream over
// workers; --stats summed; the -O file in time order; the signals; a worker
// that fails and an interface that goes away.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"

namespace sifta_test {
namespace {

using namespace std::chrono_literals;

// The case tables with -j in front of their own words.
struct WorkersCase {
    Case base;
    int workers;
};

void PrintTo(const WorkersCase &test_case, std::ostream *os)
{
    *os << test_case.base.name << " -j " << test_case.workers;
}

class LiveWorkerCases : public WithNamespace<::testing::TestWithParam<WorkersCase>> {};

TEST_P(LiveWorkerCases, Run)
{
    const Case &test_case = GetParam().base;
    std::vector<std::string> arguments = {"-j", std::to_string(GetParam().workers)};
    arguments.insert(arguments.end(), test_case.arguments.begin(), test_case.arguments.end());
    const RunResult result = run_live(network(), on_capture_end(arguments), test_case.frames,
                                      SIGINT, test_case.environment);
    expect_run(result, expected_from(test_case.out, live_source), test_case.err, test_case.status);
}

// Under several workers -A counts the packets of one worker: the ARP and
// IPv6 frames of this case reach another one than its TCP packets.
bool counts_after_context_across_flows(const Case &test_case)
{
    return test_case.name == "after_context_counts_down_on_frames_not_ipv4";
}

std::vector<WorkersCase> with_workers(const std::vector<Case> &cases, int workers)
{
    std::vector<WorkersCase> result;
    for (const Case &test_case : cases) {
        if (workers == 1 || !counts_after_context_across_flows(test_case)) {
            result.push_back({test_case, workers});
        }
    }
    return result;
}

std::string workers_case_name(const ::testing::TestParamInfo<WorkersCase> &info)
{
    return info.param.base.name;
}

// -j 1 is the one capture as it was.
INSTANTIATE_TEST_SUITE_P(OneWorkerCommandLine, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(command_line_cases(), 1)),
                         workers_case_name);
INSTANTIATE_TEST_SUITE_P(OneWorkerReport, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(report_cases(), 1)), workers_case_name);
INSTANTIATE_TEST_SUITE_P(OneWorkerPacketHandler, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(packet_handler_cases(), 1)),
                         workers_case_name);
// Two workers: the frames of a case come a few milliseconds apart, so the
// merged output is the one capture's.
INSTANTIATE_TEST_SUITE_P(TwoWorkersCommandLine, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(command_line_cases(), 2)),
                         workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersReport, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(report_cases(), 2)), workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersPacketHandler, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(packet_handler_cases(), 2)),
                         workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersFilter, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(filter_cases(), 2)), workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersPattern, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(pattern_cases(), 2)), workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersAllTraffic, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(all_traffic_cases(), 2)),
                         workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersLongOption, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(long_option_cases(), 2)),
                         workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersColour, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(colour_cases(), 2)), workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersBeforeContext, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(before_context_cases(), 2)),
                         workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersBytePattern, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(byte_pattern_cases(), 2)),
                         workers_case_name);
INSTANTIATE_TEST_SUITE_P(TwoWorkersInterval, LiveWorkerCases,
                         ::testing::ValuesIn(with_workers(interval_cases(), 2)), workers_case_name);

// ---------------------------------------------------------------- many flows

// `flows` flows, TCP and UDP by turns, each with its own addresses and
// ports, sent there and back `rounds` times; each payload names its flow,
// direction and round.
std::vector<Frame> flow_frames(int flows, int rounds, int first_flow = 0)
{
    std::vector<Frame> frames;
    for (int round = 0; round < rounds; ++round) {
        for (int flow = first_flow; flow < first_flow + flows; ++flow) {
            for (int direction = 0; direction < 2; ++direction) {
                const Ipv4Address a = {10, 1, static_cast<std::uint8_t>(flow), 1};
                const Ipv4Address b = {10, 2, 0, static_cast<std::uint8_t>(flow + 1)};
                const auto port_a = static_cast<std::uint16_t>(1000 + flow);
                const auto port_b = static_cast<std::uint16_t>(3000 + 7 * flow);
                const std::string payload = "flow " + std::to_string(flow) +
                                            (direction == 0 ? " there " : " back ") +
                                            std::to_string(round);
                const bool over_tcp = flow % 2 == 0;
                Ipv4Packet packet = over_tcp ? tcp_packet(payload) : udp_packet(payload);
                packet.ip.source = direction == 0 ? a : b;
                packet.ip.destination = direction == 0 ? b : a;
                std::uint16_t &source_port =
                    over_tcp ? std::get<TcpHeader>(packet.transport).source_port
                             : std::get<UdpHeader>(packet.transport).source_port;
                std::uint16_t &destination_port =
                    over_tcp ? std::get<TcpHeader>(packet.transport).destination_port
                             : std::get<UdpHeader>(packet.transport).destination_port;
                source_port = direction == 0 ? port_a : port_b;
                destination_port = direction == 0 ? port_b : port_a;
                frames.push_back(build_frame(packet));
            }
        }
    }
    return frames;
}

// One shown packet of a -q report: its time (under --time-format=epoch)
// and the rest of its text.
struct Block {
    std::string time;
    std::string text;
    bool operator<(const Block &other) const { return text < other.text; }
};

// The blocks of a -q report, each from its blank line on; "exit" and what
// follows are left out.
std::vector<Block> blocks_of(const std::string &out)
{
    std::vector<Block> blocks;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            blocks.push_back({});
            continue;
        }
        if (line == "exit" || blocks.empty()) {
            continue;
        }
        Block &block = blocks.back();
        if (block.text.empty() && block.time.empty() && line.size() > 2 &&
            std::isdigit(static_cast<unsigned char>(line[0]))) {
            const std::size_t blank = line.find(' ');
            block.time = line.substr(0, blank);
            line = line.substr(blank + 1);
        }
        block.text += line + "\n";
    }
    return blocks;
}

// The flow a block belongs to: the number in its payload.
int flow_of(const Block &block)
{
    const std::size_t at = block.text.find("flow ");
    return at == std::string::npos ? -1 : std::atoi(block.text.c_str() + at + 5);
}

double seconds_of(const Block &block)
{
    return std::strtod(block.time.c_str(), nullptr);
}

// The merge writes out of order only when a worker was quiet for longer
// than its bound (50 ms); a loaded machine may take a little longer.
constexpr double merge_slack_seconds = 0.2;

// Starts the program, waits until it captures, injects the frames, waits
// until `lines` report lines reached the reader (the run goes with -l),
// and ends the run with `end_signal`.
RunResult run_until_shown(const NetworkNamespace &network, std::vector<std::string> arguments,
                          const std::vector<Frame> &frames, std::size_t blocks,
                          int end_signal = SIGINT)
{
    Process process(live_request(network, on_capture_end(arguments)));
    if (network.wait_until_capturing(process)) {
        network.inject(frames);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (blocks_of(process.output_so_far()).size() < blocks &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    }
    process.send_signal(end_signal);
    return process.wait();
}

// The shown packets of four workers are those of one: the same set, each
// flow's in its order, and the merged order in capture time outside the
// merge bound.
TEST_F(LiveTest, FourWorkersShowWhatOneShows)
{
    const std::vector<Frame> frames = flow_frames(24, 2);
    const std::vector<std::string> words = {"-q", "-l", "--time-format=epoch", "flow"};
    auto with_workers_words = [&](const char *workers) {
        std::vector<std::string> arguments = {"-j", workers};
        arguments.insert(arguments.end(), words.begin(), words.end());
        return arguments;
    };
    const RunResult one =
        run_until_shown(network(), with_workers_words("1"), frames, frames.size());
    const RunResult four =
        run_until_shown(network(), with_workers_words("4"), frames, frames.size());
    for (const RunResult *result : {&one, &four}) {
        EXPECT_EQ(result->err, "");
        EXPECT_EQ(result->status, exit_status_text(0));
        EXPECT_TRUE(result->out.ends_with("\nexit\n")) << result->out;
    }
    std::vector<Block> one_blocks = blocks_of(one.out);
    std::vector<Block> four_blocks = blocks_of(four.out);
    ASSERT_EQ(one_blocks.size(), frames.size());
    ASSERT_EQ(four_blocks.size(), frames.size());
    std::map<int, std::vector<std::string>> one_flows;
    std::map<int, std::vector<std::string>> four_flows;
    for (const Block &block : one_blocks) {
        one_flows[flow_of(block)].push_back(block.text);
    }
    for (const Block &block : four_blocks) {
        four_flows[flow_of(block)].push_back(block.text);
    }
    EXPECT_EQ(four_flows, one_flows);
    for (std::size_t at = 1; at < four_blocks.size(); ++at) {
        EXPECT_GE(seconds_of(four_blocks[at]) + merge_slack_seconds,
                  seconds_of(four_blocks[at - 1]))
            << "out of order at " << at << ":\n"
            << four_blocks[at - 1].text << four_blocks[at].text;
    }
    std::sort(one_blocks.begin(), one_blocks.end());
    std::sort(four_blocks.begin(), four_blocks.end());
    std::vector<std::string> one_texts;
    std::vector<std::string> four_texts;
    for (const Block &block : one_blocks) {
        one_texts.push_back(block.text);
    }
    for (const Block &block : four_blocks) {
        four_texts.push_back(block.text);
    }
    EXPECT_EQ(four_texts, one_texts);
}

// Both directions of every connection reach one worker, whose stream table
// finds a marker split across two segments in each of them.
TEST_F(LiveTest, StreamFindsTheSplitMarkerOfEveryConnectionUnderFourWorkers)
{
    constexpr int connections = 16;
    std::vector<Frame> frames;
    for (int half = 0; half < 2; ++half) {
        for (int connection = 0; connection < connections; ++connection) {
            for (int direction = 0; direction < 2; ++direction) {
                const std::string payload = half == 0 ? (direction == 0 ? "there-XMA" : "back-XMA")
                                                      : "RKER-" + std::to_string(connection);
                Ipv4Packet packet = tcp_packet(payload);
                TcpHeader &tcp = std::get<TcpHeader>(packet.transport);
                const std::uint32_t first_length = direction == 0 ? 9 : 8;
                tcp.sequence = half == 0 ? 1000 : 1000 + first_length;
                tcp.acknowledgment = 1;
                const Ipv4Address client = {10, 3, static_cast<std::uint8_t>(connection), 1};
                const Ipv4Address server = {10, 4, 0, 1};
                const auto client_port = static_cast<std::uint16_t>(40000 + connection);
                packet.ip.source = direction == 0 ? client : server;
                packet.ip.destination = direction == 0 ? server : client;
                tcp.source_port = direction == 0 ? client_port : 80;
                tcp.destination_port = direction == 0 ? 80 : client_port;
                frames.push_back(build_frame(packet));
            }
        }
    }
    const RunResult result = run_until_shown(
        network(), {"-j", "4", "-q", "-l", "--stream", "XMARKER"}, frames, frames.size());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, exit_status_text(0));
    const std::vector<Block> blocks = blocks_of(result.out);
    EXPECT_EQ(blocks.size(), frames.size());
    std::map<std::string, int> shown_per_connection;
    for (const Block &block : blocks) {
        const std::size_t at = block.text.find("10.3.");
        ASSERT_NE(at, std::string::npos) << block.text;
        ++shown_per_connection[block.text.substr(at, block.text.find(':', at) - at)];
    }
    EXPECT_EQ(shown_per_connection.size(), static_cast<std::size_t>(connections));
    for (const auto &[connection, shown] : shown_per_connection) {
        EXPECT_EQ(shown, 4) << connection;
    }
}

// The "any" device with -a: cooked sockets, each frame seen leaving the
// injection end and reaching the capture end, by three workers as by one.
TEST_F(LiveTest, AnyDeviceWithAllTrafficUnderThreeWorkers)
{
    const std::vector<Frame> frames = flow_frames(8, 1);
    auto texts_of = [](const RunResult &result) {
        std::vector<std::string> texts;
        for (const Block &block : blocks_of(result.out)) {
            texts.push_back(block.text);
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    const RunResult one = run_until_shown(
        network(), {"-j", "1", "-a", "-d", "any", "-q", "-l", "flow"}, frames, 2 * frames.size());
    const RunResult three = run_until_shown(
        network(), {"-j", "3", "-a", "-d", "any", "-q", "-l", "flow"}, frames, 2 * frames.size());
    EXPECT_EQ(three.err, "");
    EXPECT_EQ(three.status, exit_status_text(0));
    EXPECT_EQ(texts_of(one).size(), 2 * frames.size());
    EXPECT_EQ(texts_of(three), texts_of(one));
}

// --stats: the counts of four workers, and the kernel's of their sockets,
// add up to what one capture counts.
TEST_F(LiveTest, StatsSumOverTheWorkers)
{
    const std::vector<Frame> frames = flow_frames(10, 2);
    const RunResult one = run_until_shown(network(), {"-j", "1", "-q", "-l", "--stats", "flow"},
                                          frames, frames.size());
    const RunResult four = run_until_shown(network(), {"-j", "4", "-q", "-l", "--stats", "flow"},
                                           frames, frames.size());
    EXPECT_EQ(four.err, one.err);
    EXPECT_NE(four.err.find("frames received: 40\n"), std::string::npos) << four.err;
    EXPECT_NE(four.err.find("shown: 40\n"), std::string::npos) << four.err;
    EXPECT_NE(four.err.find("received by libpcap: 40\ndropped by libpcap: 0\n"), std::string::npos)
        << four.err;
    EXPECT_EQ(four.status, exit_status_text(0));
}

// A pattern set's per-pattern counts of four workers add up as well.
TEST_F(LiveTest, PatternCountsSumOverTheWorkers)
{
    const std::vector<Frame> frames = flow_frames(10, 2);
    const std::vector<std::string> words = {
        "-q", "-l", "--stats", "--regexp=x", "--regexp=back", "--regexp=flow"};
    auto with = [&](const char *workers) {
        std::vector<std::string> arguments = {"-j", workers};
        arguments.insert(arguments.end(), words.begin(), words.end());
        return run_until_shown(network(), arguments, frames, frames.size());
    };
    const RunResult one = with("1");
    const RunResult four = with("4");
    EXPECT_EQ(four.err, one.err);
    EXPECT_NE(four.err.find("patterns matched: 2 of 3\npattern 3: 40\npattern 2: 20\n"),
              std::string::npos)
        << four.err;
    EXPECT_EQ(four.status, exit_status_text(0));
}

// -O: every shown packet once, read back in capture order.
TEST_F(LiveTest, OutputFileOfFourWorkersIsInTimeOrder)
{
    const std::vector<Frame> frames = flow_frames(16, 2);
    TemporaryFile output("workers.pcap");
    const RunResult result = run_until_shown(
        network(), {"-j", "4", "-q", "-l", "-O", output.path(), "flow"}, frames, frames.size());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, exit_status_text(0));
    char error[PCAP_ERRBUF_SIZE];
    pcap_t *file = pcap_open_offline(output.path().c_str(), error);
    ASSERT_NE(file, nullptr) << error;
    std::vector<Bytes> records;
    std::vector<Bytes> sent;
    double previous = 0;
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    while (pcap_next_ex(file, &header, &data) == 1) {
        records.emplace_back(data, data + header->caplen);
        const double time =
            static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) / 1e6;
        EXPECT_GE(time + merge_slack_seconds, previous);
        previous = std::max(previous, time);
    }
    pcap_close(file);
    for (const Frame &frame : frames) {
        sent.push_back(frame.bytes);
    }
    std::sort(records.begin(), records.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(records, sent);
}

// Every signal that ends a run stops every worker: each shown packet once,
// then one "exit".
class LiveWorkerSignals : public WithNamespace<::testing::TestWithParam<int>> {};

TEST_P(LiveWorkerSignals, EndEveryWorkerWithOneExit)
{
    const std::vector<Frame> frames = flow_frames(8, 1);
    const RunResult result = run_until_shown(network(), {"-j", "3", "-q", "-l", "flow"}, frames,
                                             frames.size(), GetParam());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, exit_status_text(0));
    EXPECT_EQ(blocks_of(result.out).size(), frames.size());
    EXPECT_TRUE(result.out.ends_with("\nexit\n"));
    EXPECT_EQ(result.out.find("exit"), result.out.size() - 5) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Signal, LiveWorkerSignals,
                         ::testing::Values(SIGINT, SIGQUIT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &signal) {
                             return std::string(sigabbrev_np(signal.param));
                         });

// The worker processes of a run, oldest first.
std::vector<pid_t> workers_of(pid_t run)
{
    std::vector<pid_t> children;
    DIR *processes = opendir("/proc");
    while (const dirent *entry = readdir(processes)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == run) {
            children.push_back(pid);
        }
    }
    closedir(processes);
    std::sort(children.begin(), children.end());
    return children;
}

// A worker that goes away ends the run with its line and status 255; what
// the others showed is all there.
TEST_F(LiveTest, WorkerThatDiesEndsTheRunWithAnError)
{
    const std::vector<Frame> frames = flow_frames(12, 1);
    Process process(live_request(network(), on_capture_end({"-j", "3", "-q", "-l", "flow"})));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject(frames);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (blocks_of(process.output_so_far()).size() < frames.size() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    const std::vector<pid_t> workers = workers_of(process.pid());
    ASSERT_EQ(workers.size(), 3u);
    kill(workers[1], SIGKILL);
    const RunResult result = process.wait();
    EXPECT_EQ(result.err, "sifta: live worker 2 of 3 ended unexpectedly\n");
    EXPECT_EQ(result.status, exit_status_text(255));
    EXPECT_EQ(blocks_of(result.out).size(), frames.size());
    EXPECT_EQ(result.out.find("exit"), std::string::npos);
}

// The run stops while four workers show every packet with -x: their rings
// fill and they wait for room.
// Once the run goes on, every packet a worker handled is written once and
// whole: as many reports as shown, each frame's the same each time.
TEST_F(LiveTest, WorkersWaitingForRoomLoseNoReport)
{
    std::vector<Frame> frames;
    for (int flow = 0; flow < 32; ++flow) {
        Ipv4Packet packet =
            udp_packet("flow " + std::to_string(flow % 10) + std::string(1000, 'x'));
        packet.ip.source = {10, 1, static_cast<std::uint8_t>(flow), 1};
        std::get<UdpHeader>(packet.transport).source_port = static_cast<std::uint16_t>(1000 + flow);
        frames.push_back(build_frame(packet));
    }
    Process process(live_request(network(), on_capture_end({"-j", "4", "-q", "-x", "--stats",
                                                            "--buffer-size=1024", "flow"})));
    ASSERT_TRUE(network().wait_until_capturing(process));
    // Every worker captures before the run stops.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (workers_of(process.pid()).size() < 4 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    const std::vector<pid_t> workers = workers_of(process.pid());
    ASSERT_EQ(workers.size(), 4u);
    ASSERT_TRUE(wait_until_asleep(process, 20s));
    kill(process.pid(), SIGSTOP);
    {
        Flood flood(network(), frames, 500ms);
        flood.wait();
    }
    // The workers take what their sockets hold until a ring is full: then
    // the worker waits for room, on a futex, however long the machine takes.
    bool waited_for_room = false;
    until = std::chrono::steady_clock::now() + 20s;
    while (!waited_for_room && std::chrono::steady_clock::now() < until) {
        for (pid_t worker : workers) {
            std::ifstream wchan("/proc/" + std::to_string(worker) + "/wchan");
            std::string where;
            std::getline(wchan, where);
            waited_for_room = waited_for_room || where.find("futex") != std::string::npos;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(waited_for_room);
    kill(process.pid(), SIGCONT);
    wait_until_asleep(process, 60s);
    process.send_signal(SIGINT);
    const RunResult result = process.wait();
    EXPECT_EQ(result.status, exit_status_text(0));
    const std::size_t shown_at = result.err.find("\nshown: ");
    ASSERT_NE(shown_at, std::string::npos) << result.err;
    const std::size_t shown = std::strtoul(result.err.c_str() + shown_at + 8, nullptr, 10);
    const std::size_t received_at = result.err.find("frames received: ");
    ASSERT_NE(received_at, std::string::npos) << result.err;
    EXPECT_EQ(std::strtoul(result.err.c_str() + received_at + 17, nullptr, 10), shown);
    const std::vector<Block> blocks = blocks_of(result.out);
    EXPECT_EQ(blocks.size(), shown);
    ASSERT_FALSE(blocks.empty());
    // The same frame gives the same report each time it was sent.
    std::map<std::string, std::string> reports;
    std::size_t differ = 0;
    for (const Block &block : blocks) {
        const std::string header = block.text.substr(0, block.text.find('\n'));
        const auto [known, added] = reports.try_emplace(header, block.text);
        differ += known->second != block.text ? 1 : 0;
    }
    EXPECT_EQ(reports.size(), frames.size());
    EXPECT_EQ(differ, 0u);
    EXPECT_TRUE(result.out.ends_with("\nexit\n"));
}

// The end of the streams releases the packets held for a match over a long
// connection at once: an item larger than a worker's ring (its reports
// about 2.4 MB under -x, the ring 1 MiB) reaches the output whole, in
// order, and alone, among the other workers' items.
TEST_F(LiveTest, AnItemLargerThanTheRingComesWholeAndInOrder)
{
    constexpr int segments = 520;
    std::vector<Frame> frames;
    std::uint32_t sequence = 1000;
    for (int segment = 0; segment < segments; ++segment) {
        char name[32];
        std::snprintf(name, sizeof name, "seg %06d ", segment);
        const std::string payload = segment == segments - 1 ? "END" : name + std::string(989, 'x');
        Ipv4Packet packet = tcp_packet(payload);
        TcpHeader &tcp = std::get<TcpHeader>(packet.transport);
        tcp.source_port = 45678;
        tcp.destination_port = 80;
        tcp.sequence = sequence;
        tcp.acknowledgment = 1;
        sequence += static_cast<std::uint32_t>(payload.size());
        frames.push_back(build_frame(packet));
        if (segment % 40 == 20) {
            // Other flows meanwhile, on the other workers too.
            for (const Frame &other : flow_frames(4, 1, segment % 80)) {
                frames.push_back(other);
            }
        }
    }
    // A pattern without a bound on its matches: the connection's packets
    // wait for the end of the streams.
    const RunResult result =
        run_live(network(),
                 on_capture_end({"-j", "4", "-q", "-x", "--stats", "--buffer-size=1024", "--stream",
                                 "--stream-window=2000000", "seg 000001 [^!]*END|flow"}),
                 frames);
    EXPECT_EQ(result.status, exit_status_text(0));
    const std::vector<Block> blocks = blocks_of(result.out);
    const std::size_t shown_at = result.err.find("\nshown: ");
    ASSERT_NE(shown_at, std::string::npos) << result.err;
    EXPECT_EQ(std::strtoul(result.err.c_str() + shown_at + 8, nullptr, 10), blocks.size());
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < blocks.size(); ++at) {
        if (blocks[at].text.find(":45678 ") != std::string::npos) {
            places.push_back(at);
        }
    }
    // The match begins in the second segment.
    ASSERT_EQ(places.size(), static_cast<std::size_t>(segments - 1));
    EXPECT_EQ(places.back() - places.front() + 1, places.size()) << "not one after another";
    std::size_t out_of_order = 0;
    for (int segment = 1; segment < segments - 1; ++segment) {
        char name[32];
        std::snprintf(name, sizeof name, "seg %06d", segment);
        const std::string &text = blocks[places[static_cast<std::size_t>(segment - 1)]].text;
        out_of_order += text.find(name) == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(out_of_order, 0u);
    // More than the ring (1 MiB, the least): it went in parts.
    EXPECT_GT(result.out.size(), 2u * 1024 * 1024 + 100'000);
}

// An interface that goes away fails every worker: one line for all of
// them, as one capture says it, after everything they showed.
TEST_F(LiveTest, InterfaceRemovedUnderFourWorkers)
{
    const std::vector<Frame> frames = flow_frames(12, 1);
    Process process(live_request(network(), on_capture_end({"-j", "4", "-q", "-l", "flow"})));
    ASSERT_TRUE(network().wait_until_capturing(process));
    network().inject(frames);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (blocks_of(process.output_so_far()).size() < frames.size() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    network().remove_capture_interface();
    const RunResult result = process.wait();
    EXPECT_EQ(result.err, "pcap loop: The interface disappeared\n");
    EXPECT_EQ(result.status, exit_status_text(255));
    EXPECT_EQ(blocks_of(result.out).size(), frames.size());
}

// The times of -t that depend on the packet shown before, or on the run's
// first packet, would be each worker's own.
// -t delta and relative under three workers read as one capture's: each
// header's time is that of its packet (the -O file holds the packets in
// the order written) less that of the packet shown before it, or of the
// run's first frame, whichever worker saw them.
TEST_F(LiveTest, DeltaAndRelativeTimesFollowTheMergedOrder)
{
    const std::vector<Frame> frames = flow_frames(12, 2);
    for (const char *format : {"delta", "relative"}) {
        SCOPED_TRACE(format);
        TemporaryFile output("times.pcap");
        const RunResult result =
            run_until_shown(network(),
                            {"-j", "3", "-q", "-l", std::string("--time-format=") + format, "-O",
                             output.path(), "flow"},
                            frames, frames.size());
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, exit_status_text(0));
        const std::vector<Block> blocks = blocks_of(result.out);
        char error[PCAP_ERRBUF_SIZE];
        pcap_t *file = pcap_open_offline(output.path().c_str(), error);
        ASSERT_NE(file, nullptr) << error;
        std::vector<std::int64_t> times;
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        while (pcap_next_ex(file, &header, &data) == 1) {
            times.push_back(std::int64_t{header->ts.tv_sec} * 1'000'000 + header->ts.tv_usec);
        }
        pcap_close(file);
        ASSERT_EQ(times.size(), frames.size());
        ASSERT_EQ(blocks.size(), times.size());
        // Every frame is shown: the first frame is the earliest shown.
        const std::int64_t first = *std::min_element(times.begin(), times.end());
        for (std::size_t at = 0; at < times.size(); ++at) {
            const std::int64_t since = std::string_view(format) == "delta"
                                           ? times[at] - times[at == 0 ? 0 : at - 1]
                                           : times[at] - first;
            const std::int64_t size = since < 0 ? -since : since;
            char expected[48];
            std::snprintf(expected, sizeof expected, "%s%lld.%06lld", since < 0 ? "-" : "",
                          static_cast<long long>(size / 1'000'000),
                          static_cast<long long>(size % 1'000'000));
            EXPECT_EQ(blocks[at].time, expected) << "at " << at;
        }
    }
}

} // namespace
} // namespace sifta_test
