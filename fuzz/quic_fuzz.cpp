// Fuzz target: the QUIC Initial decoder.
//
// Input layout:
//   byte 0  bits 0-4  the destination connection ID's length (0 to 20,
//                     larger is 20); bits 5-6 the packet number's length
//                     less one; bit 7 seal with the server's keys
//   then    the connection ID, then the plaintext frames.
//
// The frames are sealed into an Initial (with a 3-byte minimum, as the
// header protection needs its sample) and decoded; the input itself is
// also decoded as a datagram. Always: a client Initial decodes to a unit, a
// server's to none, and every cut of the sealed datagram ends cleanly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "content/quic.hpp"
#include "quic_seal.hpp"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "quic_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    (void)decode_quic_initial(std::span(data, size));
    if (size < 1) {
        return 0;
    }
    const std::size_t dcid_length = std::min<std::size_t>(data[0] & 0x1f, 20);
    const unsigned number_length = (data[0] >> 5 & 3) + 1;
    const bool server = data[0] & 0x80;
    if (size - 1 < dcid_length) {
        return 0;
    }
    const auto dcid = std::span(data + 1, dcid_length);
    std::vector<std::uint8_t> frames(data + 1 + dcid_length, data + size);
    if (frames.size() < 3) {
        frames.resize(3, 0);
    }
    const std::uint8_t scid[] = {1, 2, 3, 4};
    const auto datagram = test_quic::seal_initial(dcid, scid, frames, 7, number_length, server);
    const auto unit = decode_quic_initial(datagram);
    if (unit.has_value() == server) {
        fail(server ? "a server's Initial decoded" : "a client Initial did not decode");
    }
    for (std::size_t cut = 0; cut < datagram.size(); cut += 1 + datagram.size() / 16) {
        (void)decode_quic_initial(std::span(datagram).first(cut));
    }
    return 0;
}
