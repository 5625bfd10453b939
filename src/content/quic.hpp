// The server name of a QUIC version 1 client Initial (RFC 9000, 17.2.2):
// its keys come from the destination connection ID (RFC 9001, 5.2), its
// header protection is removed (5.4) and its payload decrypted with
// AES-128-GCM (5.3), and the ClientHello in its CRYPTO frames gives the
// same line as a TLS ClientHello:
//
//   sni www.example.com alpn h3
//
// Every Initial of a datagram (coalesced packets, RFC 9000, 12.2) gives its
// CRYPTO frames; the bytes of the hello from offset 0 on, as far as they
// reach without a hole, are decoded, so that a hello spread over several
// datagrams still gives its name when the name comes in the first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "content/unit.hpp"

struct QuicInitialKeys {
    std::array<std::uint8_t, 16> key = {};
    std::array<std::uint8_t, 12> iv = {};
    std::array<std::uint8_t, 16> hp = {};
};

// The client's (or the server's) Initial keys for a destination connection
// ID. False when the cryptography library fails.
bool quic_initial_keys(std::span<const std::uint8_t> connection_id, bool server,
                       QuicInitialKeys &keys);

// The header protection mask of a sample (RFC 9001, 5.4.3): AES-128-ECB
// of the sample under the header key; its first 5 bytes are used.
bool quic_header_mask(const std::array<std::uint8_t, 16> &hp,
                      std::span<const std::uint8_t, 16> sample, std::array<std::uint8_t, 16> &mask);

// The unit of a datagram's client Initials: nothing when the datagram holds
// no version 1 Initial that decrypts with the client keys of its
// destination connection ID (a server's Initial, another version, not
// QUIC); a unit, its failure bad_quic when the frames do not parse or
// bad_tls when the hello does not, otherwise.
std::optional<DecodedUnit> decode_quic_initial(std::span<const std::uint8_t> datagram);
