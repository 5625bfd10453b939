#include "cases.hpp"

#include <utility>

#include <gnu/libc-version.h>
#include <pcap/pcap.h>
#if SIFTA_WITH_FAST_MATCH
#include <hs.h>
#endif

namespace sifta_test {

namespace {

constexpr std::size_t row_width = 72;
constexpr std::size_t hex_text_column = 56;

std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

} // namespace

std::string library_versions()
{
    std::string text = std::string("sifta ") + SIFTA_VERSION + "\n" + pcap_lib_version() + "\n";
#if SIFTA_WITH_FAST_MATCH
    text += std::string("Hyperscan ") + hs_version() + "\n";
#endif
    return text + "glibc " + gnu_get_libc_version() + " (GNU regex)\n";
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
