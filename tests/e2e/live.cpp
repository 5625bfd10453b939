/*
 * Builds the request for a run inside the test's namespace, drives that run from start through
 * injection to the end signal, and compares its result with the expected text.
 */
#include "live.hpp"

#include <chrono>
#include <thread>

namespace sifta_test {

namespace {

// After the last frame the program still has to read, decode and print it;
// the end signal waits for that.
constexpr auto drain_after_last_frame = std::chrono::milliseconds(300);

} // namespace

RunRequest live_request(const NetworkNamespace &network, std::vector<std::string> arguments)
{
    RunRequest request;
    request.program = SIFTA_BINARY;
    request.arguments = std::move(arguments);
    request.network_namespace = network.name();
    return request;
}

std::vector<std::string> on_capture_end(const std::vector<std::string> &arguments)
{
    // The device words go first, so a case's pattern and filter words stay last: "--json a"
    // becomes "-d cap0 --json a".
    std::vector<std::string> words = {"-d", NetworkNamespace::capture_interface};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

RunResult run_live(const NetworkNamespace &network, std::vector<std::string> arguments,
                   const std::vector<Frame> &frames, int end_signal,
                   const std::vector<std::string> &environment)
{
    RunRequest request = live_request(network, std::move(arguments));
    request.environment = environment;
    Process process(request);
    // A false result, as when the device cannot be opened, skips the injection but still collects
    // output and status below.
    if (network.wait_until_capturing(process)) {
        network.inject(frames);
        std::this_thread::sleep_for(drain_after_last_frame);
        wait_until_asleep(process);
    }
    process.send_signal(end_signal);
    return process.wait();
}

void expect_run(const RunResult &result, std::string_view out, std::string_view err, int status)
{
    // EXPECT rather than ASSERT, so one failing run reports every stream that differs.
    EXPECT_EQ(out, result.out) << "standard output";
    EXPECT_EQ(err, result.err) << "standard error";
    EXPECT_EQ(exit_status_text(status), result.status) << "end of the run";
}

} // namespace sifta_test
