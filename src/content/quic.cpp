#include "content/quic.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "content/tls.hpp"

namespace {

// RFC 9001, 5.2.
constexpr std::array<std::uint8_t, 20> initial_salt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                       0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                       0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint32_t version_1 = 1;
constexpr std::size_t most_connection_id = 20;
constexpr std::size_t tag_length = 16;
constexpr std::size_t sample_length = 16;
// The most CRYPTO bytes gathered from one datagram.
constexpr std::size_t most_crypto = 65536;

struct KdfFree {
    void operator()(EVP_KDF_CTX *context) const { EVP_KDF_CTX_free(context); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

// HKDF with SHA-256 (RFC 5869), one of its two steps.
bool hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) {
        return false;
    }
    std::unique_ptr<EVP_KDF_CTX, KdfFree> context(EVP_KDF_CTX_new(kdf));
    EVP_KDF_free(kdf);
    if (!context) {
        return false;
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[6];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t *>(key.data()), key.size());
    if (!salt.empty()) {
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t *>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t *>(info.data()), info.size());
    }
    params[count] = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1;
}

// HKDF-Expand-Label of TLS 1.3 (RFC 8446, 7.1) with an empty context.
bool expand_label(std::span<const std::uint8_t> secret, std::string_view label,
                  std::span<std::uint8_t> out)
{
    const std::string full = "tls13 " + std::string(label);
    // Sized once and filled by index: growing it byte by byte makes g++ 12
    // at -O3 warn about writes past the first allocation it can see.
    std::vector<std::uint8_t> info(4 + full.size());
    info[0] = static_cast<std::uint8_t>(out.size() >> 8);
    info[1] = static_cast<std::uint8_t>(out.size());
    info[2] = static_cast<std::uint8_t>(full.size());
    std::copy(full.begin(), full.end(), info.begin() + 3);
    info.back() = 0;
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, info, out);
}

// A variable-length integer (RFC 9000, 16) at `at`, which it moves past.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> bytes, std::size_t &at)
{
    if (at >= bytes.size()) {
        return std::nullopt;
    }
    const std::size_t length = std::size_t{1} << (bytes[at] >> 6);
    if (bytes.size() - at < length) {
        return std::nullopt;
    }
    std::uint64_t value = bytes[at] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
        value = value << 8 | bytes[at + i];
    }
    at += length;
    return value;
}

struct CryptoPiece {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// The frames of a decrypted Initial payload (RFC 9000, 19): the CRYPTO
// frames are kept; PADDING, PING, ACK and CONNECTION_CLOSE are stepped
// over. False for a frame an Initial cannot carry or one that overruns.
bool read_frames(std::span<const std::uint8_t> payload, std::vector<CryptoPiece> &pieces,
                 std::size_t &gathered)
{
    std::size_t at = 0;
    while (at < payload.size()) {
        const auto type = varint(payload, at);
        if (!type) {
            return false;
        }
        switch (*type) {
        case 0x00:
        case 0x01:
            break;
        case 0x02:
        case 0x03: {
            // Largest acknowledged, delay, range count, first range, then
            // gap and length pairs; the ECN counts with 0x03.
            std::optional<std::uint64_t> field;
            for (int i = 0; i < 2; ++i) {
                if (!varint(payload, at)) {
                    return false;
                }
            }
            const auto ranges = varint(payload, at);
            if (!ranges || !varint(payload, at) || *ranges > payload.size()) {
                return false;
            }
            for (std::uint64_t i = 0; i < 2 * *ranges + (*type == 0x03 ? 3 : 0); ++i) {
                if (!(field = varint(payload, at))) {
                    return false;
                }
            }
            break;
        }
        case 0x06: {
            const auto offset = varint(payload, at);
            const auto length = varint(payload, at);
            if (!offset || !length || payload.size() - at < *length) {
                return false;
            }
            if (*offset < most_crypto && gathered + *length <= most_crypto) {
                CryptoPiece piece;
                piece.offset = *offset;
                piece.bytes.assign(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                   payload.begin() + static_cast<std::ptrdiff_t>(at + *length));
                gathered += *length;
                pieces.push_back(std::move(piece));
            }
            at += *length;
            break;
        }
        case 0x1c: {
            // CONNECTION_CLOSE: error code, frame type, reason.
            std::optional<std::uint64_t> length;
            if (!varint(payload, at) || !varint(payload, at) || !(length = varint(payload, at)) ||
                payload.size() - at < *length) {
                return false;
            }
            at += *length;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Removes the protection of one Initial packet at the start of `packet`
// and gathers its CRYPTO frames. Returns the packet's length (0 when it
// is not a version 1 Initial that decrypts) and sets `frames_bad` when it
// decrypts but its frames do not parse.
std::size_t open_initial(std::span<const std::uint8_t> packet, std::vector<CryptoPiece> &pieces,
                         std::size_t &gathered, bool &frames_bad)
{
    // RFC 9000, 17.2: form and fixed bits, type 0 (Initial), version.
    if (packet.size() < 7 || (packet[0] & 0xc0) != 0xc0 || (packet[0] & 0x30) != 0) {
        return 0;
    }
    const std::uint32_t version = static_cast<std::uint32_t>(packet[1]) << 24 |
                                  static_cast<std::uint32_t>(packet[2]) << 16 |
                                  static_cast<std::uint32_t>(packet[3]) << 8 | packet[4];
    if (version != version_1) {
        return 0;
    }
    std::size_t at = 5;
    const std::size_t dcid_length = packet[at++];
    if (dcid_length > most_connection_id || packet.size() - at < dcid_length + 1) {
        return 0;
    }
    const auto dcid = packet.subspan(at, dcid_length);
    at += dcid_length;
    const std::size_t scid_length = packet[at++];
    if (scid_length > most_connection_id || packet.size() - at < scid_length) {
        return 0;
    }
    at += scid_length;
    const auto token_length = varint(packet, at);
    if (!token_length || packet.size() - at < *token_length) {
        return 0;
    }
    at += *token_length;
    const auto length = varint(packet, at);
    if (!length || packet.size() - at < *length || *length < 4 + sample_length) {
        return 0;
    }
    const std::size_t number_at = at;
    const std::size_t end = at + *length;

    QuicInitialKeys keys;
    if (!quic_initial_keys(dcid, false, keys)) {
        return 0;
    }
    // RFC 9001, 5.4.2: the sample starts 4 bytes after the packet number's
    // first byte; the mask is AES-ECB of it under the header key.
    std::array<std::uint8_t, 16> mask = {};
    if (!quic_header_mask(keys.hp, packet.subspan(number_at + 4).first<sample_length>(), mask)) {
        return 0;
    }
    std::vector<std::uint8_t> header(packet.begin(),
                                     packet.begin() + static_cast<std::ptrdiff_t>(number_at + 4));
    header[0] ^= mask[0] & 0x0f;
    const std::size_t number_length = (header[0] & 0x03) + 1;
    header.resize(number_at + number_length);
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < number_length; ++i) {
        header[number_at + i] ^= mask[1 + i];
        number = number << 8 | header[number_at + i];
    }
    // RFC 9001, 5.3: the nonce is the IV with the packet number XORed into
    // its end; the header is the associated data.
    const std::size_t payload_at = number_at + number_length;
    if (end - payload_at < tag_length) {
        return 0;
    }
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
    }
    const std::size_t sealed = end - payload_at - tag_length;
    std::vector<std::uint8_t> plain(sealed + 16);
    int plain_length = 0;
    int final_length = 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    int written = 0;
    std::array<std::uint8_t, tag_length> tag = {};
    std::memcpy(tag.data(), packet.data() + end - tag_length, tag_length);
    if (!cipher ||
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(cipher.get(), nullptr, &written, header.data(),
                          static_cast<int>(header.size())) != 1 ||
        EVP_DecryptUpdate(cipher.get(), plain.data(), &plain_length, packet.data() + payload_at,
                          static_cast<int>(sealed)) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_length),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(cipher.get(), plain.data() + plain_length, &final_length) != 1) {
        return 0;
    }
    plain.resize(static_cast<std::size_t>(plain_length + final_length));
    if (!read_frames(plain, pieces, gathered)) {
        frames_bad = true;
    }
    return end;
}

} // namespace

bool quic_initial_keys(std::span<const std::uint8_t> connection_id, bool server,
                       QuicInitialKeys &keys)
{
    std::array<std::uint8_t, 32> initial = {};
    std::array<std::uint8_t, 32> secret = {};
    return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, connection_id, initial_salt, {}, initial) &&
           expand_label(initial, server ? "server in" : "client in", secret) &&
           expand_label(secret, "quic key", keys.key) && expand_label(secret, "quic iv", keys.iv) &&
           expand_label(secret, "quic hp", keys.hp);
}

bool quic_header_mask(const std::array<std::uint8_t, 16> &hp,
                      std::span<const std::uint8_t, 16> sample, std::array<std::uint8_t, 16> &mask)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
    int written = 0;
    return cipher &&
           EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(cipher.get(), 0) == 1 &&
           EVP_EncryptUpdate(cipher.get(), mask.data(), &written, sample.data(),
                             static_cast<int>(sample.size())) == 1 &&
           written == static_cast<int>(mask.size());
}

std::optional<DecodedUnit> decode_quic_initial(std::span<const std::uint8_t> datagram)
{
    std::vector<CryptoPiece> pieces;
    std::size_t gathered = 0;
    bool frames_bad = false;
    bool opened = false;
    std::size_t at = 0;
    while (at < datagram.size()) {
        const std::size_t length = open_initial(datagram.subspan(at), pieces, gathered, frames_bad);
        if (length == 0) {
            break;
        }
        opened = true;
        at += length;
    }
    if (!opened) {
        return std::nullopt;
    }
    // The hello's bytes from offset 0 as far as they reach.
    std::sort(pieces.begin(), pieces.end(),
              [](const CryptoPiece &a, const CryptoPiece &b) { return a.offset < b.offset; });
    std::vector<std::uint8_t> crypto;
    for (const CryptoPiece &piece : pieces) {
        if (piece.offset > crypto.size()) {
            break;
        }
        const std::size_t skip = crypto.size() - static_cast<std::size_t>(piece.offset);
        if (skip < piece.bytes.size()) {
            crypto.insert(crypto.end(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(skip),
                          piece.bytes.end());
        }
    }
    DecodedUnit unit;
    if (crypto.size() >= 4 && crypto[0] == 1) {
        const std::size_t length = static_cast<std::size_t>(crypto[1]) << 16 |
                                   static_cast<std::size_t>(crypto[2]) << 8 | crypto[3];
        const auto body = std::span(crypto).subspan(4, std::min(length, crypto.size() - 4));
        unit = decode_client_hello(body);
        if (body.size() < length && unit.failure == DecodeFailure::bad_tls) {
            // The rest of the hello is in a later datagram.
            unit.failure = DecodeFailure::cut;
        }
    } else {
        unit.failure = DecodeFailure::bad_quic;
    }
    if (frames_bad && unit.failure == DecodeFailure::none) {
        unit.failure = DecodeFailure::bad_quic;
    }
    unit.kind = UnitKind::quic_initial;
    unit.source = {0, datagram.size()};
    return unit;
}
