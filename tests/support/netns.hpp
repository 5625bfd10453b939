// A network namespace of the test's own with one veth pair: the program
// captures on one end, the test injects hand-built frames on the other
// through a packet socket. IPv6 is off before the links go up, so that the
// kernel adds no frames of its own (router solicitations, MLD reports).
// Nothing is sent anywhere but into the injection end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "frames.hpp"
#include "run.hpp"

namespace sifta_test {

// Why live capture tests cannot run here (not root, no `ip netns`), or
// nothing when they can.
std::optional<std::string> live_capture_unavailable();

// Waits until the program sleeps, which it does only while it waits for
// frames: then it has handled all it was sent. False if it ended or kept
// running past the deadline.
bool wait_until_asleep(Process &process,
                       std::chrono::nanoseconds deadline = std::chrono::seconds(5));

class NetworkNamespace {
public:
    static constexpr const char *capture_interface = "cap0";
    static constexpr const char *injection_interface = "inj1";
    // On the capture end when asked for: TEST-NET-1 (RFC 5737), which is
    // no real network's; the banner then shows 192.0.2.0/255.255.255.0.
    static constexpr const char *capture_address = "192.0.2.1/24";

    // With IPv6 asked for, on the pair alone: the capture end takes the
    // builder's usual destination MAC address, so that the frames the test
    // sends are its own, and this IPv6 address, without duplicate address
    // detection. The kernel then answers what is sent to it, and sends its
    // own neighbour and multicast listener messages, which a test keeps out
    // with a filter.
    static constexpr const char *capture_mac_address = "02:00:00:00:00:02";
    static constexpr const char *capture_ipv6_address = "2001:db8::2/64";

    // Makes the namespace (a name unique to this process and object) with
    // the pair, loopback and both ends up; throws std::runtime_error.
    explicit NetworkNamespace(bool with_capture_address = false, bool with_ipv6 = false);
    // Removes the namespace; its links go with it.
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    const std::string &name() const noexcept { return name_; }

    // Waits until `process`, started in this namespace, captures: false if
    // it ended first or no capture began within the deadline.
    bool wait_until_capturing(Process &process,
                              std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

    // Sends the frames' bytes out of the injection end (or of another
    // interface of the namespace), in order, with a small gap between two
    // frames.
    void inject(const std::vector<Frame> &frames,
                const char *interface = injection_interface) const;

    // Adds an 802.1Q subinterface `name` with VLAN `id` on the injection
    // end and sets it up: what is sent out of it leaves the injection end
    // tagged. Nothing, or why it could not (a kernel without VLAN
    // support).
    std::optional<std::string> add_vlan_interface(const std::string &name, int id) const;

    // Deletes the veth pair, as when an interface goes away under a capture.
    void remove_capture_interface() const;

private:
    std::string name_;
};

// Frames sent out of a namespace's injection end as fast as the link takes
// them, over and over in their order, until the time is up: by a child
// process of its own, so that the test can watch and signal the program
// meanwhile. Frames the socket refuses under the load (no buffer space)
// are not counted.
class Flood {
public:
    // Starts sending; throws std::runtime_error when it cannot start.
    Flood(const NetworkNamespace &network, const std::vector<Frame> &frames,
          std::chrono::milliseconds duration);
    // Waits for the end of a flood still running.
    ~Flood();
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    // Waits for the end; the number of frames sent. Throws when sending
    // failed.
    std::size_t wait();

private:
    void reap();

    pid_t pid_ = -1;
    int count_fd_ = -1;
    std::optional<int> wait_status_;
};

} // namespace sifta_test
