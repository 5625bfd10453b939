#include "cases.hpp"

#include <set>
#include <sstream>
#include <utility>

#include <bzlib.h>
#include <gnu/libc-version.h>
#include <lz4.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <pcap/pcap.h>
#include <zlib.h>
#include <zstd.h>
#if SIFTA_WITH_FAST_MATCH
#include <hs.h>
#endif

namespace sifta_test {

namespace {

constexpr std::size_t row_width = 72;
constexpr std::size_t hex_text_column = 56;

std::string padded(std::string text, std::size_t width)
{
    // Longer text passes uncut: 70 shown characters after the two blanks fill a row exactly, and
    // more would widen it.
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

} // namespace

// The option names the help lists: on each line that begins, after the
// indent, with a dash, the names before the gap of two blanks that opens
// the description ("-V, --version" gives both, "-n, --max-count=num" gives
// -n and --max-count, "--color[=when]" gives --color).
std::set<std::string> listed_options(const std::string &text)
{
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == 0 || start == std::string::npos || line[start] != '-') {
            continue;
        }
        const std::size_t gap = line.find("  ", start);
        if (gap == std::string::npos) {
            continue;
        }
        std::istringstream entries(line.substr(start, gap - start));
        for (std::string entry; std::getline(entries, entry, ',');) {
            entry.erase(0, entry.find_first_not_of(' '));
            names.insert(entry.substr(0, entry.find_first_of(" =[")));
        }
    }
    return names;
}

std::string library_versions()
{
    std::string text = std::string("sifta ") + SIFTA_VERSION + "\n" + pcap_lib_version() + "\n";
#if SIFTA_WITH_FAST_MATCH
    text += std::string("Hyperscan ") + hs_version() + "\n";
#endif
    text += std::string("glibc ") + gnu_get_libc_version() + " (GNU regex)\n";
    text += std::string("zlib ") + zlibVersion() + "\n";
    text += std::string("zstd ") + ZSTD_versionString() + "\n";
    text += std::string("lz4 ") + LZ4_versionString() + "\n";
    text += std::string("liblzma ") + lzma_version_string() + "\n";
    text += std::string("bzip2 ") + BZ2_bzlibVersion() + "\n";
    return text + OpenSSL_version(OPENSSL_VERSION) + "\n";
}

std::string expected_from(std::string_view expected, const PacketSource &source)
{
    std::string text(expected);
    for (const auto &[stand_in, value] :
         {std::pair{banner, source.banner}, std::pair{end_of_packets, source.end_of_packets}}) {
        const std::size_t at = text.find(stand_in);
        if (at != std::string::npos) {
            text.replace(at, stand_in.size(), value);
        }
    }
    return text;
}

std::string row(std::string_view shown)
{
    return padded("  " + std::string(shown), row_width) + "\n";
}

std::string hex_row(std::string_view groups, std::string_view text)
{
    return padded(padded("  " + std::string(groups), hex_text_column) + std::string(text),
                  row_width) +
           "\n";
}

Frame frame(const Ipv4Packet &packet)
{
    return build_frame(packet);
}

} // namespace sifta_test
