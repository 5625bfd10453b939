// The matching limit of a pattern list: a plain Hyperscan block-mode scan of
// the payloads sifta searches, with the patterns as separate expressions of
// one database, and nothing else.
//
//     hs_scan [--regex] [-i] [--all] PATTERNS FILE
//
// PATTERNS holds one pattern a line: a literal (every byte is given to
// Hyperscan as \xHH), or with --regex an expression in the syntax that GNU
// and Hyperscan read alike ("." "[...]" "+" "*" "?" "(a|b)" "\."). -i makes
// every pattern caseless; --all finds every pattern of a payload instead of
// stopping at the first, as sifta does when it counts per pattern.
//
// FILE is a classic pcap file on Ethernet, walked in place out of one
// mapping, with the payload of each IPv4 TCP, UDP and ICMP packet found as
// sifta finds it (the IPv4 total length decides it, a later fragment is all
// payload, the captured bytes cut it). It prints the matching packets, the
// payload bytes scanned and the times of compiling and scanning.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <hs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t read32(const std::uint8_t *at, bool swapped)
{
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return swapped ? __builtin_bswap32(value) : value;
}

unsigned read16be(const std::uint8_t *at)
{
    return static_cast<unsigned>(at[0]) << 8 | at[1];
}

// The payload of an Ethernet frame as sifta's IPv4 decoder finds it, or
// false for a frame sifta skips.
bool payload_of(const std::uint8_t *frame, std::size_t captured, const std::uint8_t *&payload,
                std::int32_t &length)
{
    constexpr std::size_t ethernet = 14;
    if (captured < ethernet || read16be(frame + 12) != 0x0800) {
        return false;
    }
    const std::uint8_t *ip = frame + ethernet;
    const std::size_t ip_size = captured - ethernet;
    if (ip_size == 0 || ip[0] >> 4 != 4) {
        return false;
    }
    const std::size_t header = static_cast<std::size_t>(ip[0] & 15) * 4;
    if (header < 20 || ip_size < 20 || header > ip_size) {
        return false;
    }
    const unsigned protocol = ip[9];
    if (protocol != 6 && protocol != 17 && protocol != 1) {
        return false;
    }
    const unsigned fragment = read16be(ip + 6);
    const bool fragmented = (fragment & 0x3fff) != 0;
    const unsigned offset = fragmented ? (fragment & 0x1fff) * 8 : 0;
    const std::uint8_t *transport = ip + header;
    const std::size_t transport_size = ip_size - header;
    std::size_t needed = 0;
    std::size_t skipped = 0;
    if (fragmented) {
        needed = offset != 0 ? 0 : protocol == 6 ? 14 : protocol == 17 ? 4 : 2;
    } else if (protocol == 6) {
        if (transport_size < 13) {
            return false;
        }
        skipped = static_cast<std::size_t>(transport[12] >> 4) * 4;
        needed = skipped < 20 ? 20 : skipped;
    } else {
        needed = skipped = protocol == 17 ? 8 : 4;
    }
    if (needed > transport_size || skipped > transport_size) {
        return false;
    }
    payload = transport + skipped;
    length = static_cast<std::int32_t>(read16be(ip + 2)) - static_cast<std::int32_t>(header) -
             static_cast<std::int32_t>(skipped);
    if (length > 0 && static_cast<std::size_t>(length) > transport_size - skipped) {
        length = static_cast<std::int32_t>(transport_size - skipped);
    }
    return true;
}

int on_match(unsigned int, unsigned long long, unsigned long long, unsigned int, void *context)
{
    auto *stop = static_cast<bool *>(context);
    return *stop ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool regex = false;
    bool caseless = false;
    bool all = false;
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        const std::string_view option = argv[at];
        if (option == "--regex") {
            regex = true;
        } else if (option == "-i") {
            caseless = true;
        } else if (option == "--all") {
            all = true;
        } else {
            std::fprintf(stderr, "hs_scan: unknown option %s\n", argv[at]);
            return 2;
        }
    }
    if (argc - at != 2) {
        std::fprintf(stderr, "usage: hs_scan [--regex] [-i] [--all] PATTERNS FILE\n");
        return 2;
    }
    const double start = seconds_now();
    std::ifstream list(argv[at]);
    if (!list) {
        std::fprintf(stderr, "hs_scan: cannot read %s\n", argv[at]);
        return 2;
    }
    std::vector<std::string> expressions;
    for (std::string line; std::getline(list, line);) {
        if (line.empty()) {
            continue;
        }
        if (regex) {
            expressions.push_back(line);
            continue;
        }
        std::string escaped;
        for (const unsigned char c : line) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += hex;
        }
        expressions.push_back(escaped);
    }
    std::vector<const char *> texts;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        texts.push_back(expressions[i].c_str());
        flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_MULTILINE |
                        (caseless ? HS_FLAG_CASELESS : 0));
        ids.push_back(static_cast<unsigned>(i + 1));
    }
    hs_database_t *database = nullptr;
    hs_compile_error_t *error = nullptr;
    if (hs_compile_multi(texts.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &database,
                         &error) != HS_SUCCESS) {
        std::fprintf(stderr, "hs_scan: pattern %d: %s\n", error->expression, error->message);
        return 2;
    }
    hs_scratch_t *scratch = nullptr;
    if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
        std::fprintf(stderr, "hs_scan: no scratch\n");
        return 2;
    }
    const double compiled = seconds_now();

    const int fd = open(argv[at + 1], O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size < 24) {
        std::fprintf(stderr, "hs_scan: cannot read %s\n", argv[at + 1]);
        return 2;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void *mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
        std::perror("hs_scan: mmap");
        return 2;
    }
    madvise(mapping, size, MADV_SEQUENTIAL);
    const auto *file = static_cast<const std::uint8_t *>(mapping);
    const std::uint32_t magic = read32(file, false);
    const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
    if (!swapped && magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) {
        std::fprintf(stderr, "hs_scan: not a classic pcap file\n");
        return 2;
    }
    std::uint64_t frames = 0;
    std::uint64_t searched = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t matched = 0;
    bool stop = !all;
    for (std::size_t offset = 24; offset + 16 <= size;) {
        const std::uint32_t captured = read32(file + offset + 8, swapped);
        if (captured > size - offset - 16) {
            break;
        }
        const std::uint8_t *frame = file + offset + 16;
        offset += 16 + captured;
        ++frames;
        const std::uint8_t *payload = nullptr;
        std::int32_t length = 0;
        if (!payload_of(frame, captured, payload, length) || length <= 0) {
            continue;
        }
        ++searched;
        payload_bytes += static_cast<std::uint64_t>(length);
        const hs_error_t result =
            hs_scan(database, reinterpret_cast<const char *>(payload),
                    static_cast<unsigned>(length), 0, scratch, on_match, &stop);
        if (result == HS_SCAN_TERMINATED) {
            ++matched;
        } else if (result != HS_SUCCESS) {
            std::fprintf(stderr, "hs_scan: scan failed\n");
            return 2;
        }
    }
    const double scanned = seconds_now();
    if (all) {
        // With every match reported, a matching payload is not told apart
        // by the scan's result: count them in a second, stopping pass.
        stop = true;
        matched = 0;
        for (std::size_t offset = 24; offset + 16 <= size;) {
            const std::uint32_t captured = read32(file + offset + 8, swapped);
            if (captured > size - offset - 16) {
                break;
            }
            const std::uint8_t *frame = file + offset + 16;
            offset += 16 + captured;
            const std::uint8_t *payload = nullptr;
            std::int32_t length = 0;
            if (payload_of(frame, captured, payload, length) && length > 0 &&
                hs_scan(database, reinterpret_cast<const char *>(payload),
                        static_cast<unsigned>(length), 0, scratch, on_match,
                        &stop) == HS_SCAN_TERMINATED) {
                ++matched;
            }
        }
    }
    std::size_t database_size = 0;
    hs_database_size(database, &database_size);
    std::printf("patterns %zu frames %llu searched %llu payload_bytes %llu matched %llu "
                "compile_s %.3f scan_s %.3f database_bytes %zu\n",
                expressions.size(), static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(searched),
                static_cast<unsigned long long>(payload_bytes),
                static_cast<unsigned long long>(matched), compiled - start, scanned - compiled,
                database_size);
    return 0;
}
