// The key log of TLS connections in the NSS format that clients write when
// SSLKEYLOGFILE is set: one secret a line, "LABEL CLIENT_RANDOM SECRET",
// the last two in hex. The labels read are CLIENT_RANDOM (the master
// secret of TLS 1.2 and earlier) and the TLS 1.3 traffic secrets
// CLIENT_HANDSHAKE_TRAFFIC_SECRET, SERVER_HANDSHAKE_TRAFFIC_SECRET,
// CLIENT_TRAFFIC_SECRET_0 and SERVER_TRAFFIC_SECRET_0. Comment lines
// ('#'), empty lines and lines of other labels are skipped; a line of a
// known label that does not parse is reported with its line number.
//
// The log is fed bytes as the file grows, in any pieces: a line is taken
// when its newline arrives (or at finish()). Memory is bounded whatever the
// file holds: a line is kept up to `max_line` bytes (a longer one of a
// known label is malformed, of another label skipped), at most
// `max_connections` client randoms are held (the oldest goes first), and
// at most `max_reports` reports wait to be taken. Secrets are cleared when
// they are dropped, and never formatted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tls/secret.hpp"

namespace tls {

using Random = std::array<std::uint8_t, 32>;

enum class KeyLabel : std::uint8_t {
    client_random,
    client_handshake_traffic,
    server_handshake_traffic,
    client_traffic_0,
    server_traffic_0,
};
inline constexpr std::size_t key_label_count = 5;

// The secrets of one connection, by its client random.
struct ConnectionSecrets {
    std::array<Secret, key_label_count> secrets;

    const Secret *get(KeyLabel label) const noexcept;
};

struct KeyLogLimits {
    std::size_t max_line = 512;
    std::size_t max_connections = 65536;
    std::size_t max_reports = 64;
};

// A line of a known label that did not parse; `reason` is a static text.
struct KeyLogReport {
    std::uint64_t line = 0;
    const char *reason = "";
};

struct KeyLogCounts {
    std::uint64_t lines = 0;
    std::uint64_t secrets = 0;
    std::uint64_t skipped = 0;
    std::uint64_t malformed = 0;
    // Client randoms dropped to stay within max_connections.
    std::uint64_t dropped = 0;
    // Reports not kept because max_reports were waiting.
    std::uint64_t reports_dropped = 0;
};

class KeyLog {
public:
    explicit KeyLog(const KeyLogLimits &limits = {});
    ~KeyLog();
    KeyLog(const KeyLog &) = delete;
    KeyLog &operator=(const KeyLog &) = delete;

    // The next bytes of the file.
    void feed(std::span<const std::uint8_t> bytes);
    // The file ends here: a last line without a newline is taken.
    void finish();
    // The file was replaced or cut: what comes next is read from line 1
    // again (the secrets read so far stay).
    void restart();

    const ConnectionSecrets *find(const Random &client_random) const;
    // The connection of this client random ended: its secrets are cleared
    // and dropped (a line read later may bring them back).
    void forget(const Random &client_random);
    // Goes up whenever a secret is added, so that a connection waiting for
    // keys knows when to look again.
    std::uint64_t generation() const noexcept { return generation_; }
    std::size_t connections() const noexcept { return entries_.size(); }
    const KeyLogCounts &counts() const noexcept { return counts_; }
    // The reports since the last call, in line order.
    std::vector<KeyLogReport> take_reports();

private:
    struct RandomHash {
        std::size_t operator()(const Random &random) const noexcept;
    };

    void take_line();
    void report(const char *reason);

    KeyLogLimits limits_;
    std::string line_;
    bool line_too_long_ = false;
    std::uint64_t line_number_ = 0;
    struct Entry {
        ConnectionSecrets secrets;
        // Its place in `order_`, oldest first.
        std::list<Random>::iterator place;
    };
    std::unordered_map<Random, Entry, RandomHash> entries_;
    std::list<Random> order_;
    std::vector<KeyLogReport> reports_;
    KeyLogCounts counts_;
    std::uint64_t generation_ = 0;
};

// The key log file: read from where the last read stopped, as it grows (a
// regular file at its own offset, so that processes sharing the descriptor
// each read it whole).
// Reads never block (a regular file; a FIFO is opened non-blocking).
class KeyLogFile {
public:
    KeyLogFile() = default;
    ~KeyLogFile();
    KeyLogFile(const KeyLogFile &) = delete;
    KeyLogFile &operator=(const KeyLogFile &) = delete;

    // Opens the file; on failure returns false with the system's error
    // number in `error`.
    bool open(const char *path, int &error);
    bool is_open() const noexcept { return fd_ >= 0; }
    // Whether users other than the owner may read the file (group or
    // other read permission).
    bool readable_by_others() const;
    // Feeds `log` with at most `budget` bytes the file grew by since the
    // last call. A file that got shorter than what was read is read again
    // from its start. Returns the bytes fed; 0 with `error` set on a read
    // error.
    std::size_t poll(KeyLog &log, std::size_t budget, int &error);

private:
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::vector<std::uint8_t> buffer_;
};

} // namespace tls
