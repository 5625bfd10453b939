// Running the program on a live capture: inside a network namespace of the
// test's own, capturing on one end of a veth pair while the test injects
// frames on the other.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "support/netns.hpp"
#include "support/run.hpp"

namespace sifta_test {

// The banner of the capture end, which carries 192.0.2.1/24.
inline constexpr std::string_view live_banner = "interface: cap0 (192.0.2.0/255.255.255.0)\n";
// A live run is ended by an interrupt unless a match limit ends it first.
inline constexpr PacketSource live_source = {live_banner, "exit\n"};

// A request to run the built program in the namespace; `arguments` as given.
RunRequest live_request(const NetworkNamespace &network, std::vector<std::string> arguments);

// The words that point the program at the capture end, then `arguments`.
std::vector<std::string> on_capture_end(const std::vector<std::string> &arguments);

// Starts the program, waits until it captures, injects the frames, and ends
// the run with `end_signal` unless the program has ended by itself.
RunResult run_live(const NetworkNamespace &network, std::vector<std::string> arguments,
                   const std::vector<Frame> &frames, int end_signal = SIGINT,
                   const std::vector<std::string> &environment = {});

// Compares a run with what was expected, whole: standard output, standard
// error, and how the run ended.
void expect_run(const RunResult &result, std::string_view out, std::string_view err, int status);

// A test with a namespace of its own; skipped where live capture cannot run.
template <typename Base> class WithNamespace : public Base {
protected:
    void SetUp() override
    {
        if (std::optional<std::string> reason = live_capture_unavailable()) {
            GTEST_SKIP() << *reason;
        }
        network_.emplace(with_capture_address(), with_ipv6());
    }
    virtual bool with_capture_address() const { return true; }
    virtual bool with_ipv6() const { return false; }
    const NetworkNamespace &network() const { return *network_; }

    std::optional<NetworkNamespace> network_;
};

using LiveTest = WithNamespace<::testing::Test>;

} // namespace sifta_test
