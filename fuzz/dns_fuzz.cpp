// Fuzz target: the DNS message decoder, as a datagram and over TCP.
//
// Input layout: the message itself; over TCP the same bytes are the stream
// of length-framed messages, cut into three pieces at places bytes 0 and 1
// give.
//
// Always: the text stays within its bound and is a run of whole lines; a
// message cut short gives a beginning of the whole message's lines (every
// pointer points back, so no line depends on bytes after it).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "content/dns.hpp"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "dns_fuzz: %s\n", what);
    std::abort();
}

struct Collector : UnitSink {
    std::size_t units = 0;
    void unit(DecodedUnit &&decoded) override
    {
        ++units;
        if (decoded.text.size() > dns_most_text) {
            fail("text past its bound");
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto message = std::span(data, size);
    const DecodedUnit whole = decode_dns(message);
    if (whole.text.size() > dns_most_text) {
        fail("text past its bound");
    }
    if (!whole.text.empty() && whole.text.back() != '\n') {
        fail("a line without its end");
    }
    for (std::size_t cut = size / 2; cut < size; cut += std::max<std::size_t>(1, size / 7)) {
        const DecodedUnit part = decode_dns(message.first(cut));
        if (whole.text.compare(0, part.text.size(), part.text) != 0) {
            fail("a message cut short gives other lines");
        }
    }
    if (size >= 2) {
        const std::size_t first = std::min<std::size_t>(data[0], size);
        const std::size_t second = std::min<std::size_t>(first + data[1] * 4, size);
        DnsTcpStream tcp;
        Collector collector;
        tcp.data(0, 0, message.first(first), collector);
        tcp.data(0, first, message.subspan(first, second - first), collector);
        tcp.data(0, second, message.subspan(second), collector);
        tcp.end(collector);
    }
    return 0;
}
