#include "quic_seal.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "content/quic.hpp"

namespace test_quic {

namespace {

void put_varint(std::vector<std::uint8_t> &out, std::uint64_t value)
{
    if (value < 64) {
        out.push_back(static_cast<std::uint8_t>(value));
    } else if (value < 16384) {
        out.push_back(static_cast<std::uint8_t>(0x40 | value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    } else {
        for (int i = 3; i >= 0; --i) {
            out.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (value >> (8 * i))));
        }
    }
}

} // namespace

std::vector<std::uint8_t> crypto_frame(std::uint64_t offset, std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> out = {0x06};
    put_varint(out, offset);
    put_varint(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> seal_initial(std::span<const std::uint8_t> dcid,
                                       std::span<const std::uint8_t> scid,
                                       std::span<const std::uint8_t> frames, std::uint32_t number,
                                       unsigned number_length, bool server)
{
    QuicInitialKeys keys;
    if (!quic_initial_keys(dcid, server, keys)) {
        throw std::runtime_error("keys");
    }
    std::vector<std::uint8_t> packet = {static_cast<std::uint8_t>(0xc0 | (number_length - 1)), 0, 0,
                                        0, 1};
    packet.push_back(static_cast<std::uint8_t>(dcid.size()));
    packet.insert(packet.end(), dcid.begin(), dcid.end());
    packet.push_back(static_cast<std::uint8_t>(scid.size()));
    packet.insert(packet.end(), scid.begin(), scid.end());
    packet.push_back(0);
    const std::size_t length = number_length + frames.size() + 16;
    packet.push_back(static_cast<std::uint8_t>(0x40 | length >> 8));
    packet.push_back(static_cast<std::uint8_t>(length));
    const std::size_t number_at = packet.size();
    for (unsigned i = number_length; i-- > 0;) {
        packet.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
    }
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (std::size_t i = 0; i < 4; ++i) {
        nonce[11 - i] ^= static_cast<std::uint8_t>(number >> (8 * i));
    }
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> sealed(frames.size() + 16);
    int written = 0;
    int total = 0;
    const bool ok =
        EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(cipher, nullptr, nullptr, keys.key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(cipher, nullptr, &written, packet.data(),
                          static_cast<int>(packet.size())) == 1 &&
        EVP_EncryptUpdate(cipher, sealed.data(), &total, frames.data(),
                          static_cast<int>(frames.size())) == 1 &&
        EVP_EncryptFinal_ex(cipher, sealed.data() + total, &written) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + frames.size()) == 1;
    EVP_CIPHER_CTX_free(cipher);
    if (!ok) {
        throw std::runtime_error("seal");
    }
    packet.insert(packet.end(), sealed.begin(), sealed.end());
    std::array<std::uint8_t, 16> mask = {};
    if (!quic_header_mask(keys.hp, std::span(packet).subspan(number_at + 4).first<16>(), mask)) {
        throw std::runtime_error("mask");
    }
    packet[0] ^= mask[0] & 0x0f;
    for (unsigned i = 0; i < number_length; ++i) {
        packet[number_at + i] ^= mask[1 + i];
    }
    return packet;
}

} // namespace test_quic
