// --tls-keylog on a live capture whose key log is written while it runs, as
// a client writes its keys as it connects: the frames of a committed TLS
// 1.3 capture are injected, the first ones (the handshake and the request)
// before the key log holds any key, the rest after. The records that waited
// for keys are decrypted once they come, and the markers are found; the
// connection never ends, so only the key log read from the capture loop
// can open them before the run is interrupted.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/netns.hpp"
#include "support/pcap_file.hpp"

namespace sifta_test {
namespace {

const std::string captures = SIFTA_TLS_CAPTURES;

// The injected frames keep the addresses of the capture they come from:
// their Ethernet destination is no interface of the namespace, and the
// kernel answers none of them.
using TlsKeylogLive = LiveTest;

std::vector<Frame> frames_of(const std::string &path)
{
    std::vector<Frame> frames;
    for (const CaptureRecord &record : read_capture_file(path).records) {
        frames.push_back({record.bytes, record.original_length});
    }
    return frames;
}

// Waits until the program has written `text`, for a few seconds at most.
void wait_for_output(Process &process, const std::string &text)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process.output_so_far().find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < until && !process.ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs the program with `workers` (empty: none) and checks the run.
void key_log_written_late(const NetworkNamespace &network, const std::vector<std::string> &workers)
{
    const std::string name = "tls13-aes-128-gcm-sha256";
    const std::vector<Frame> frames = frames_of(captures + "/" + name + ".pcap");
    // Up to the response (frame 13), before the FINs: the connection stays
    // open.
    ASSERT_GE(frames.size(), 14u);
    const std::vector<Frame> first(frames.begin(), frames.begin() + 10);
    const std::vector<Frame> then(frames.begin() + 10, frames.begin() + 14);

    TemporaryFile keys("live-keylog.txt");
    std::ofstream(keys.path(), std::ios::trunc).close();
    ::chmod(keys.path().c_str(), 0600);

    std::vector<std::string> arguments = workers;
    for (const std::string &word : {std::string("-q"), std::string("--tls-keylog"), keys.path(),
                                    std::string("-l"), std::string("marker")}) {
        arguments.push_back(word);
    }
    Process process(live_request(network, on_capture_end(arguments)));
    ASSERT_TRUE(network.wait_until_capturing(process));
    network.inject(first);
    wait_until_asleep(process);
    {
        std::ifstream made(captures + "/" + name + ".keys", std::ios::binary);
        std::ostringstream text;
        text << made.rdbuf();
        std::ofstream(keys.path(), std::ios::app | std::ios::binary) << text.str();
    }
    network.inject(then);
    wait_for_output(process, "response-body-marker: the");
    process.send_signal(SIGINT);
    const RunResult result = process.wait();

    const std::string client = "\nT 192.0.2.1:58186 -> 192.0.2.2:4433 [AP]\n";
    const std::string server = "\nT 192.0.2.2:4433 -> 192.0.2.1:58186 [AP]\n";
    expect_run(result,
               client + "  tls 1.3 application data, decrypted: client record 0, 129 bytes\n" +
                   row("GET /index.html HTTP/1.1..Host: 192.0.2.2:4433..User-Agent: curl/7.88.") +
                   row("1..Accept: */*..X-Request-Marker: request-header-marker....") + server +
                   "  tls 1.3 application data, decrypted: server record 2, 92 bytes\n" +
                   row("HTTP/1.0 200 ok..Content-type: text/html....response-body-marker: the ") +
                   row("page of the TLS tests.") + "exit\n",
               "", 0);
}

TEST_F(TlsKeylogLive, KeyLogWrittenAfterTheFirstFramesStillFindsTheMarkers)
{
    key_log_written_late(network(), {});
}

// Live workers poll the key log each in its own loop, and pass the
// plaintext rows on to the run.
TEST_F(TlsKeylogLive, LiveWorkersToo)
{
    key_log_written_late(network(), {"-j", "2"});
}

} // namespace
} // namespace sifta_test
