#include "tls/keylog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tls {

namespace {

struct LabelName {
    std::string_view name;
    KeyLabel label;
};

constexpr std::array<LabelName, key_label_count> label_names = {{
    {"CLIENT_RANDOM", KeyLabel::client_random},
    {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", KeyLabel::client_handshake_traffic},
    {"SERVER_HANDSHAKE_TRAFFIC_SECRET", KeyLabel::server_handshake_traffic},
    {"CLIENT_TRAFFIC_SECRET_0", KeyLabel::client_traffic_0},
    {"SERVER_TRAFFIC_SECRET_0", KeyLabel::server_traffic_0},
}};

std::optional<KeyLabel> label_of(std::string_view name) noexcept
{
    for (const LabelName &entry : label_names) {
        if (entry.name == name) {
            return entry.label;
        }
    }
    return std::nullopt;
}

int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Hex text into `out`, which must have room for half its length; false on
// an odd length or a character that is not a hex digit.
bool parse_hex(std::string_view text, std::uint8_t *out) noexcept
{
    if (text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

// Splits a line at runs of blanks into at most `fields.size()` fields;
// returns how many there were (one more than room when too many).
std::size_t split(std::string_view line, std::array<std::string_view, 3> &fields) noexcept
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_blank(line[at])) {
            ++at;
        }
        if (at == line.size()) {
            break;
        }
        std::size_t end = at;
        while (end < line.size() && !is_blank(line[end])) {
            ++end;
        }
        if (count == fields.size()) {
            return count + 1;
        }
        fields[count++] = line.substr(at, end - at);
        at = end;
    }
    return count;
}

} // namespace

const Secret *ConnectionSecrets::get(KeyLabel label) const noexcept
{
    const Secret &secret = secrets[static_cast<std::size_t>(label)];
    return secret.empty() ? nullptr : &secret;
}

std::size_t KeyLog::RandomHash::operator()(const Random &random) const noexcept
{
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(random.data()), random.size()));
}

KeyLog::KeyLog(const KeyLogLimits &limits) : limits_(limits)
{
    limits_.max_line = std::max<std::size_t>(limits_.max_line, 256);
    limits_.max_connections = std::max<std::size_t>(limits_.max_connections, 1);
    line_.reserve(limits_.max_line);
}

KeyLog::~KeyLog()
{
    // A line being read may hold a secret.
    cleanse({reinterpret_cast<std::uint8_t *>(line_.data()), line_.size()});
}

void KeyLog::feed(std::span<const std::uint8_t> bytes)
{
    const char *at = reinterpret_cast<const char *>(bytes.data());
    const char *end = at + bytes.size();
    while (at != end) {
        const char *newline = static_cast<const char *>(std::memchr(at, '\n', end - at));
        const char *stop = newline != nullptr ? newline : end;
        const std::size_t room = limits_.max_line - line_.size();
        const std::size_t length = static_cast<std::size_t>(stop - at);
        line_.append(at, std::min(room, length));
        if (length > room) {
            line_too_long_ = true;
        }
        if (newline == nullptr) {
            break;
        }
        take_line();
        at = newline + 1;
    }
}

void KeyLog::finish()
{
    if (!line_.empty() || line_too_long_) {
        take_line();
    }
}

void KeyLog::restart()
{
    cleanse({reinterpret_cast<std::uint8_t *>(line_.data()), line_.size()});
    line_.clear();
    line_too_long_ = false;
    line_number_ = 0;
}

void KeyLog::report(const char *reason)
{
    ++counts_.malformed;
    if (reports_.size() >= limits_.max_reports) {
        ++counts_.reports_dropped;
        return;
    }
    reports_.push_back({line_number_, reason});
}

std::vector<KeyLogReport> KeyLog::take_reports()
{
    std::vector<KeyLogReport> taken;
    taken.swap(reports_);
    return taken;
}

void KeyLog::take_line()
{
    ++line_number_;
    ++counts_.lines;
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::array<std::string_view, 3> fields;
    const std::size_t count = split(line, fields);
    const bool too_long = line_too_long_;
    std::optional<KeyLabel> label;
    if (count != 0 && fields[0].front() != '#') {
        label = label_of(fields[0]);
    }
    if (!label) {
        ++counts_.skipped;
    } else if (too_long) {
        report("the line is too long");
    } else if (count != 3) {
        report("not three fields: label, client random and secret");
    } else {
        Random random;
        std::array<std::uint8_t, Secret::capacity> bytes;
        const std::string_view secret_text = fields[2];
        const std::size_t secret_size = secret_text.size() / 2;
        const bool sized = *label == KeyLabel::client_random
                               ? secret_text.size() == 96
                               : (secret_text.size() == 64 || secret_text.size() == 96);
        if (fields[1].size() != 64 || !parse_hex(fields[1], random.data())) {
            report("the client random is not 32 bytes in hex");
        } else if (!sized || !parse_hex(secret_text, bytes.data())) {
            report(*label == KeyLabel::client_random ? "the master secret is not 48 bytes in hex"
                                                     : "the secret is not 32 or 48 bytes in hex");
        } else {
            auto found = entries_.find(random);
            if (found == entries_.end()) {
                if (entries_.size() >= limits_.max_connections) {
                    entries_.erase(order_.front());
                    order_.pop_front();
                    ++counts_.dropped;
                }
                found = entries_.emplace(random, Entry{}).first;
                found->second.place = order_.insert(order_.end(), random);
            }
            found->second.secrets.secrets[static_cast<std::size_t>(*label)].assign(
                {bytes.data(), secret_size});
            ++counts_.secrets;
            ++generation_;
        }
        cleanse(bytes);
    }
    cleanse({reinterpret_cast<std::uint8_t *>(line_.data()), line_.size()});
    line_.clear();
    line_too_long_ = false;
}

const ConnectionSecrets *KeyLog::find(const Random &client_random) const
{
    const auto found = entries_.find(client_random);
    return found == entries_.end() ? nullptr : &found->second.secrets;
}

void KeyLog::forget(const Random &client_random)
{
    const auto found = entries_.find(client_random);
    if (found != entries_.end()) {
        order_.erase(found->second.place);
        entries_.erase(found);
    }
}

KeyLogFile::~KeyLogFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    cleanse(buffer_);
}

bool KeyLogFile::open(const char *path, int &error)
{
    fd_ = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = errno;
        return false;
    }
    buffer_.resize(65536);
    return true;
}

bool KeyLogFile::readable_by_others() const
{
    struct stat status = {};
    return fd_ >= 0 && ::fstat(fd_, &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::size_t KeyLogFile::poll(KeyLog &log, std::size_t budget, int &error)
{
    error = 0;
    if (fd_ < 0) {
        return 0;
    }
    struct stat status = {};
    const bool regular = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    if (regular && static_cast<std::uint64_t>(status.st_size) < offset_) {
        // Cut or rewritten in place: read it again from the start.
        offset_ = 0;
        log.restart();
    }
    std::size_t fed = 0;
    while (fed < budget) {
        const std::size_t want = std::min(buffer_.size(), budget - fed);
        // A regular file is read at our own offset: processes that share the
        // descriptor (the workers of a run, forked after it was opened) each
        // read all of it.
        const ssize_t got = regular
                                ? ::pread(fd_, buffer_.data(), want, static_cast<off_t>(offset_))
                                : ::read(fd_, buffer_.data(), want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno;
            }
            break;
        }
        if (got == 0) {
            break;
        }
        log.feed({buffer_.data(), static_cast<std::size_t>(got)});
        cleanse({buffer_.data(), static_cast<std::size_t>(got)});
        offset_ += static_cast<std::uint64_t>(got);
        fed += static_cast<std::size_t>(got);
    }
    return fed;
}

} // namespace tls
