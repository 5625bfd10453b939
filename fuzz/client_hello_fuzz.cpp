// Fuzz target: the ClientHello decoder, over a TCP direction and on a
// handshake message's body alone.
//
// Input layout:
//   byte 0  the piece size, 1 to 256
//   then    the bytes of one direction of a connection; the same bytes less
//           their first four are also decoded as a ClientHello body.
//
// Always: the pieces give the units and failures of the whole, and each
// unit's bytes lie inside the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "content/tls.hpp"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "client_hello_fuzz: %s\n", what);
    std::abort();
}

struct Collector : UnitSink {
    std::vector<std::string> texts;
    std::vector<DecodeFailure> failures;
    std::uint64_t end = 0;
    void unit(DecodedUnit &&decoded) override
    {
        texts.push_back(decoded.text);
        failures.push_back(decoded.failure);
        if (decoded.source.start >= decoded.source.end || decoded.source.end > end) {
            fail("a unit's bytes outside the stream");
        }
    }
    void failure(DecodeFailure reason) override { failures.push_back(reason); }
};

void run(std::span<const std::uint8_t> stream, std::size_t step, Collector &collector)
{
    TlsClientStream tls{DecodeLimits{}};
    collector.end = stream.size();
    for (std::size_t at = 0; at < stream.size(); at += step) {
        tls.data(1, at, stream.subspan(at, std::min(step, stream.size() - at)), collector);
    }
    tls.end(collector);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const auto stream = std::span(data + 1, size - 1);
    Collector whole;
    run(stream, stream.size() + 1, whole);
    Collector pieces;
    run(stream, std::size_t{data[0]} + 1, pieces);
    if (whole.texts != pieces.texts || whole.failures != pieces.failures) {
        fail("pieces give other units than the whole");
    }
    if (stream.size() > 4) {
        (void)decode_client_hello(stream.subspan(4));
    }
    return 0;
}
