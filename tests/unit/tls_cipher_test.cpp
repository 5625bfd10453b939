// The key derivations against published vectors (RFC 8448's TLS 1.3 key
// and IV of a handshake traffic secret; the TLS 1.2 PRF vector with
// SHA-256 posted for implementers), and the record protection's answers for
// records sealed here: whole ones open, and a changed tag, MAC or padding,
// a record too short or off the block size are told apart.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "tls/cipher.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const std::string &text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(TlsKeySchedule, PublishedVectors)
{
    // RFC 8448, 3: {server} derive write traffic keys for handshake data.
    const Bytes secret =
        from_hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
    Bytes key(16);
    Bytes iv(12);
    ASSERT_TRUE(tls::hkdf_expand_label(tls::HashKind::sha256, secret, "key", {}, key));
    ASSERT_TRUE(tls::hkdf_expand_label(tls::HashKind::sha256, secret, "iv", {}, iv));
    EXPECT_EQ(key, from_hex("3fce516009c21727d0f2e4e86ee403bc"));
    EXPECT_EQ(iv, from_hex("5d313eb2671276ee13000b30"));

    // PRF(secret, "test label", seed) with SHA-256, 100 bytes.
    Bytes out(100);
    ASSERT_TRUE(tls::tls12_prf(tls::HashKind::sha256, from_hex("9bbe436ba940f017b17652849a71db35"),
                               "test label", from_hex("a0ba9f936cda311827a6f796ffd5198c"), out));
    EXPECT_EQ(out, from_hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a"
                            "6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def17abfd3797c0564bab"
                            "4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff701"
                            "87347b66"));
}

Bytes header_of(std::uint8_t type, std::size_t length)
{
    return {type, 3, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes sequence_bytes(std::uint64_t sequence)
{
    Bytes bytes(8);
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(sequence);
        sequence >>= 8;
    }
    return bytes;
}

Bytes hmac_sha1(const Bytes &key, const Bytes &data)
{
    Bytes out(20);
    unsigned length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
         &length);
    return out;
}

// A TLS 1.2 AES-128-CBC record with HMAC-SHA1 (sequence 0): the fragment,
// with `padding` bytes of padding and the changes a case asks for.
struct CbcRecord {
    bool encrypt_then_mac = true;
    std::size_t plain = 40;
    std::size_t padding = 7;
    bool bad_padding = false;
    bool bad_mac = false;
};

Bytes seal_cbc(const CbcRecord &how, const Bytes &key, const Bytes &mac_key, const Bytes &text)
{
    const Bytes iv(16, 0x42);
    Bytes inner = text;
    const Bytes prefix_base = sequence_bytes(0);
    if (!how.encrypt_then_mac) {
        Bytes mac_input = prefix_base;
        const Bytes header = header_of(23, text.size());
        mac_input.insert(mac_input.end(), header.begin(), header.begin() + 3);
        mac_input.push_back(static_cast<std::uint8_t>(text.size() >> 8));
        mac_input.push_back(static_cast<std::uint8_t>(text.size()));
        mac_input.insert(mac_input.end(), text.begin(), text.end());
        Bytes mac = hmac_sha1(mac_key, mac_input);
        if (how.bad_mac) {
            mac[3] ^= 1;
        }
        inner.insert(inner.end(), mac.begin(), mac.end());
    }
    for (std::size_t i = 0; i <= how.padding; ++i) {
        inner.push_back(static_cast<std::uint8_t>(how.padding));
    }
    if (how.bad_padding) {
        inner[inner.size() - 2] ^= 1;
    }
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    Bytes encrypted(inner.size());
    int written = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, encrypted.data(), &written, inner.data(),
                      static_cast<int>(inner.size()));
    EVP_CIPHER_CTX_free(context);
    Bytes fragment = iv;
    fragment.insert(fragment.end(), encrypted.begin(), encrypted.end());
    if (how.encrypt_then_mac) {
        Bytes mac_input = prefix_base;
        mac_input.push_back(23);
        mac_input.push_back(3);
        mac_input.push_back(3);
        mac_input.push_back(static_cast<std::uint8_t>(fragment.size() >> 8));
        mac_input.push_back(static_cast<std::uint8_t>(fragment.size()));
        mac_input.insert(mac_input.end(), fragment.begin(), fragment.end());
        Bytes mac = hmac_sha1(mac_key, mac_input);
        if (how.bad_mac) {
            mac[3] ^= 1;
        }
        fragment.insert(fragment.end(), mac.begin(), mac.end());
    }
    return fragment;
}

TEST(TlsRecordProtection, CbcRecordsInBothOrders)
{
    struct Case {
        const char *name;
        CbcRecord record;
        tls::OpenResult result;
    };
    const Case cases[] = {
        {"etm", {true, 40, 7}, tls::OpenResult::ok},
        {"etm_no_padding_byte_but_its_length", {true, 47, 0}, tls::OpenResult::ok},
        {"etm_longest_padding", {true, 33, 254}, tls::OpenResult::ok},
        {"etm_empty_plaintext", {true, 0, 15}, tls::OpenResult::ok},
        {"etm_bad_mac", {true, 40, 7, false, true}, tls::OpenResult::failed_authentication},
        {"etm_bad_padding", {true, 40, 7, true}, tls::OpenResult::failed_authentication},
        {"mte", {false, 40, 3}, tls::OpenResult::ok},
        {"mte_longest_padding", {false, 13, 254}, tls::OpenResult::ok},
        {"mte_bad_mac", {false, 40, 3, false, true}, tls::OpenResult::failed_authentication},
        {"mte_bad_padding", {false, 40, 3, true}, tls::OpenResult::failed_authentication},
        {"mte_whole_block_of_padding", {false, 12, 15}, tls::OpenResult::ok},
    };
    const tls::Suite *suite = tls::find_suite(0xc013); // ECDHE-RSA-AES128-CBC-SHA
    ASSERT_NE(suite, nullptr);
    const Bytes key(16, 0x11);
    const Bytes mac_key(20, 0x22);
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Bytes text(test.record.plain);
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<std::uint8_t>('a' + i % 26);
        }
        const Bytes fragment = seal_cbc(test.record, key, mac_key, text);
        tls::RecordProtection protection;
        ASSERT_TRUE(protection.set_tls12(*suite, key, {}, mac_key, test.record.encrypt_then_mac));
        Bytes out(fragment.size());
        std::size_t length = 0;
        const Bytes header = header_of(23, fragment.size());
        EXPECT_EQ(protection.open(header, fragment, out.data(), length), test.result);
        EXPECT_EQ(protection.sequence(), 1u);
        if (test.result == tls::OpenResult::ok) {
            ASSERT_EQ(length, text.size());
            EXPECT_TRUE(std::equal(text.begin(), text.end(), out.begin()));
        }
    }
    // Too short for an IV, a block and the MAC, or not whole blocks.
    tls::RecordProtection protection;
    ASSERT_TRUE(protection.set_tls12(*suite, key, {}, mac_key, true));
    Bytes out(64);
    std::size_t length = 0;
    EXPECT_EQ(protection.open(header_of(23, 40), Bytes(40), out.data(), length),
              tls::OpenResult::malformed);
    EXPECT_EQ(protection.open(header_of(23, 60), Bytes(60), out.data(), length),
              tls::OpenResult::failed_authentication);
    tls::RecordProtection mte;
    ASSERT_TRUE(mte.set_tls12(*suite, key, {}, mac_key, false));
    EXPECT_EQ(mte.open(header_of(23, 40), Bytes(40), out.data(), length),
              tls::OpenResult::malformed);
    EXPECT_EQ(mte.open(header_of(23, 16), Bytes(16), out.data(), length),
              tls::OpenResult::malformed);
}

// AEAD records sealed here for each kind of nonce, opened whole and as
// their bytes come, and spoiled.
TEST(TlsRecordProtection, AeadRecordsWholeAndStreamed)
{
    struct Case {
        std::uint16_t suite;
        const EVP_CIPHER *(*cipher)();
    };
    const Case cases[] = {
        {0x1301, EVP_aes_128_gcm},
        {0x1303, EVP_chacha20_poly1305},
        {0xc030, EVP_aes_256_gcm},
        {0xcca8, EVP_chacha20_poly1305},
    };
    for (const Case &test : cases) {
        const tls::Suite *suite = tls::find_suite(test.suite);
        ASSERT_NE(suite, nullptr);
        SCOPED_TRACE(std::string(suite->name));
        const Bytes key(suite->key_length, 0x33);
        const Bytes secret(tls::hash_length(suite->prf_hash), 0x44);
        Bytes write_key = key;
        Bytes iv(12, 0x55);
        if (suite->tls13) {
            ASSERT_TRUE(tls::hkdf_expand_label(suite->prf_hash, secret, "key", {}, write_key));
            ASSERT_TRUE(tls::hkdf_expand_label(suite->prf_hash, secret, "iv", {}, iv));
        }
        const bool explicit_nonce = !suite->tls13 && suite->cipher == tls::CipherKind::aes_gcm;
        const Bytes salt(iv.begin(), iv.begin() + (explicit_nonce ? 4 : 12));
        const Bytes text(1000, 'q');
        // Sequence 0: the nonce is the IV (or salt || explicit 8 bytes).
        Bytes nonce = iv;
        Bytes fragment;
        if (explicit_nonce) {
            const Bytes explicit_part = {1, 2, 3, 4, 5, 6, 7, 8};
            std::copy(explicit_part.begin(), explicit_part.end(), nonce.begin() + 4);
            fragment = explicit_part;
        }
        const std::size_t length = fragment.size() + text.size() + 16;
        const Bytes header = header_of(23, length);
        Bytes aad = header;
        if (!suite->tls13) {
            aad = sequence_bytes(0);
            aad.insert(aad.end(), {23, 3, 3, static_cast<std::uint8_t>(text.size() >> 8),
                                   static_cast<std::uint8_t>(text.size())});
        }
        EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
        int written = 0;
        Bytes sealed(text.size() + 16);
        EVP_EncryptInit_ex(context, test.cipher(), nullptr, write_key.data(), nonce.data());
        EVP_EncryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size()));
        EVP_EncryptUpdate(context, sealed.data(), &written, text.data(),
                          static_cast<int>(text.size()));
        EVP_EncryptFinal_ex(context, sealed.data() + written, &written);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + text.size());
        EVP_CIPHER_CTX_free(context);
        fragment.insert(fragment.end(), sealed.begin(), sealed.end());

        auto protection = [&](tls::RecordProtection &made) {
            return suite->tls13 ? made.set_tls13(*suite, secret)
                                : made.set_tls12(*suite, key, salt, {}, false);
        };
        for (const int spoil : {-1, 0, 5, static_cast<int>(fragment.size()) - 1}) {
            SCOPED_TRACE(spoil);
            Bytes bytes = fragment;
            if (spoil >= 0) {
                bytes[static_cast<std::size_t>(spoil)] ^= 0x80;
            }
            const tls::OpenResult expected =
                spoil < 0 ? tls::OpenResult::ok : tls::OpenResult::failed_authentication;
            tls::RecordProtection whole;
            ASSERT_TRUE(protection(whole));
            Bytes out(bytes.size());
            std::size_t got = 0;
            EXPECT_EQ(whole.open(header, bytes, out.data(), got), expected);
            if (expected == tls::OpenResult::ok) {
                EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(got)), text);
            }
            // The same record a few bytes at a time, where the suite streams.
            tls::RecordProtection streamed;
            ASSERT_TRUE(protection(streamed));
            if (!streamed.streams()) {
                continue;
            }
            streamed.begin(header);
            Bytes streamed_out(bytes.size());
            for (std::size_t at = 0; at < bytes.size(); at += 7) {
                streamed.update(std::span<const std::uint8_t>(bytes).subspan(
                                    at, std::min<std::size_t>(7, bytes.size() - at)),
                                streamed_out.data());
            }
            std::size_t streamed_length = 0;
            EXPECT_EQ(streamed.finish(streamed_out.data(), streamed_length), expected);
            EXPECT_EQ(streamed.sequence(), 1u);
            if (expected == tls::OpenResult::ok) {
                EXPECT_EQ(Bytes(streamed_out.begin(),
                                streamed_out.begin() + static_cast<long>(streamed_length)),
                          text);
            }
        }
        // Too short for the tag (and the explicit nonce).
        tls::RecordProtection short_one;
        ASSERT_TRUE(protection(short_one));
        Bytes out(32);
        std::size_t got = 0;
        const std::size_t too_short = explicit_nonce ? 23 : 15;
        EXPECT_EQ(short_one.open(header_of(23, too_short), Bytes(too_short), out.data(), got),
                  tls::OpenResult::malformed);
    }
}

} // namespace
