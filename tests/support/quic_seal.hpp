// Builds protected QUIC version 1 Initial packets (RFC 9001, 5) from their
// plaintext frames, for the tests and the fuzz target of the decoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace test_quic {

// An Initial with the given connection IDs, packet number (written in
// `number_length` bytes) and frames, sealed with the client keys of `dcid`
// (the server keys when `server`). The frames must be at least 3 bytes so
// that the header protection has its sample.
std::vector<std::uint8_t> seal_initial(std::span<const std::uint8_t> dcid,
                                       std::span<const std::uint8_t> scid,
                                       std::span<const std::uint8_t> frames, std::uint32_t number,
                                       unsigned number_length, bool server = false);

// A CRYPTO frame (RFC 9000, 19.6).
std::vector<std::uint8_t> crypto_frame(std::uint64_t offset, std::span<const std::uint8_t> data);

} // namespace test_quic
