// Decryption speed of tls::Connection: one synthetic connection whose
// server sends MIB mebibytes of application data in full records (16384
// bytes of plaintext each), fed in pieces of SEGMENT bytes as TCP segments
// would bring them, after a ClientHello, a ServerHello and an encrypted
// Finished, with the key log the connection needs. Prints the plaintext
// rate of the fastest of RUNS runs (MB = 10^6 bytes) on one core.
//
//   tls_decrypt SUITE MIB SEGMENT RUNS
//
// SUITE: tls13-aes-128-gcm, tls13-aes-256-gcm, tls13-chacha20, tls12-aes-256-gcm.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "tls/cipher.hpp"
#include "tls/connection.hpp"
#include "tls/keylog.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "tls_decrypt: %s\n", what);
    std::exit(1);
}

std::string hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

void put16(Bytes &out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_record(Bytes &out, std::uint8_t type, const Bytes &fragment)
{
    out.push_back(type);
    put16(out, 0x0303);
    put16(out, static_cast<unsigned>(fragment.size()));
    out.insert(out.end(), fragment.begin(), fragment.end());
}

Bytes handshake_message(std::uint8_t type, const Bytes &body)
{
    Bytes message = {type, 0, static_cast<std::uint8_t>(body.size() >> 8),
                     static_cast<std::uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

struct Sealer {
    const EVP_CIPHER *cipher = nullptr;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    Bytes iv;
    bool tls13 = true;
    std::uint64_t sequence = 0;

    void key(const tls::Suite &suite, const Bytes &key_bytes, const Bytes &iv_bytes)
    {
        cipher = suite.cipher == tls::CipherKind::chacha20_poly1305 ? EVP_chacha20_poly1305()
                 : suite.key_length == 16                           ? EVP_aes_128_gcm()
                                                                    : EVP_aes_256_gcm();
        if (EVP_EncryptInit_ex(context, cipher, nullptr, key_bytes.data(), nullptr) <= 0) {
            die("cipher");
        }
        iv = iv_bytes;
        tls13 = suite.tls13;
        sequence = 0;
    }

    // A protected record of `inner` (TLS 1.3: content and type already).
    void seal(Bytes &out, std::uint8_t type, const Bytes &inner)
    {
        std::uint8_t nonce[12];
        Bytes explicit_nonce;
        std::uint8_t sequence_bytes[8];
        for (int i = 0; i < 8; ++i) {
            sequence_bytes[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
        }
        if (tls13 || iv.size() == 12) {
            std::memcpy(nonce, iv.data(), 12);
            for (int i = 0; i < 8; ++i) {
                nonce[4 + i] ^= sequence_bytes[i];
            }
        } else {
            std::memcpy(nonce, iv.data(), 4);
            std::memcpy(nonce + 4, sequence_bytes, 8);
            explicit_nonce.assign(sequence_bytes, sequence_bytes + 8);
        }
        const std::size_t length = explicit_nonce.size() + inner.size() + 16;
        Bytes aad;
        if (tls13) {
            aad = {type, 3, 3, static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length)};
        } else {
            aad.assign(sequence_bytes, sequence_bytes + 8);
            aad.push_back(type);
            put16(aad, 0x0303);
            put16(aad, static_cast<unsigned>(inner.size()));
        }
        Bytes fragment = explicit_nonce;
        fragment.resize(length);
        int written = 0;
        if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce) <= 0 ||
            EVP_EncryptUpdate(context, nullptr, &written, aad.data(),
                              static_cast<int>(aad.size())) <= 0 ||
            EVP_EncryptUpdate(context, fragment.data() + explicit_nonce.size(), &written,
                              inner.data(), static_cast<int>(inner.size())) <= 0 ||
            EVP_EncryptFinal_ex(context, fragment.data() + explicit_nonce.size() + written,
                                &written) <= 0 ||
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16,
                                fragment.data() + length - 16) <= 0) {
            die("seal");
        }
        ++sequence;
        put_record(out, type, fragment);
    }
};

void put32le(Bytes &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// One Ethernet frame of a TCP segment between 192.0.2.1:40000 (the client)
// and 192.0.2.2:443, as a pcap record.
void put_segment(Bytes &file, bool from_client, std::uint32_t sequence, std::uint32_t ack,
                 std::uint8_t flags, const std::uint8_t *payload, std::size_t length,
                 std::uint32_t &stamp)
{
    Bytes frame = {2,    0,   0, 0, 0, static_cast<std::uint8_t>(from_client ? 2 : 1),
                   2,    0,   0, 0, 0, static_cast<std::uint8_t>(from_client ? 1 : 2),
                   0x08, 0x00};
    const std::size_t total = 20 + 20 + length;
    Bytes ip = {0x45,
                0,
                static_cast<std::uint8_t>(total >> 8),
                static_cast<std::uint8_t>(total),
                0,
                0,
                0x40,
                0,
                64,
                6,
                0,
                0,
                192,
                0,
                2,
                static_cast<std::uint8_t>(from_client ? 1 : 2),
                192,
                0,
                2,
                static_cast<std::uint8_t>(from_client ? 2 : 1)};
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < ip.size(); i += 2) {
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    frame.insert(frame.end(), ip.begin(), ip.end());
    const unsigned source = from_client ? 40000 : 443;
    const unsigned destination = from_client ? 443 : 40000;
    Bytes tcp;
    put16(tcp, source);
    put16(tcp, destination);
    for (const std::uint32_t word : {sequence, ack}) {
        put16(tcp, word >> 16);
        put16(tcp, word & 0xffff);
    }
    tcp.push_back(0x50);
    tcp.push_back(flags);
    put16(tcp, 65535);
    put16(tcp, 0);
    put16(tcp, 0);
    frame.insert(frame.end(), tcp.begin(), tcp.end());
    frame.insert(frame.end(), payload, payload + length);
    put32le(file, 1800000000 + stamp / 1000000);
    put32le(file, stamp % 1000000);
    put32le(file, static_cast<std::uint32_t>(frame.size()));
    put32le(file, static_cast<std::uint32_t>(frame.size()));
    file.insert(file.end(), frame.begin(), frame.end());
    stamp += 10;
}

// The connection as a pcap file: the handshake of TCP, the ClientHello,
// the server's bytes in segments of `segment` bytes, the FINs.
void write_capture(const char *path, const Bytes &client, const Bytes &server, std::size_t segment)
{
    Bytes file;
    put32le(file, 0xa1b2c3d4);
    // Version 2.4, little-endian as the magic number.
    file.insert(file.end(), {2, 0, 4, 0});
    put32le(file, 0);
    put32le(file, 0);
    put32le(file, 262144);
    put32le(file, 1);
    std::uint32_t stamp = 0;
    constexpr std::uint8_t syn = 0x02, ack = 0x10, psh = 0x08, fin = 0x01;
    const auto client_end = static_cast<std::uint32_t>(1 + client.size());
    put_segment(file, true, 0, 0, syn, nullptr, 0, stamp);
    put_segment(file, false, 0, 1, syn | ack, nullptr, 0, stamp);
    put_segment(file, true, 1, 1, ack | psh, client.data(), client.size(), stamp);
    for (std::size_t at = 0; at < server.size(); at += segment) {
        const std::size_t take = std::min(segment, server.size() - at);
        put_segment(file, false, static_cast<std::uint32_t>(1 + at), client_end, ack | psh,
                    server.data() + at, take, stamp);
    }
    const auto server_end = static_cast<std::uint32_t>(1 + server.size());
    put_segment(file, true, client_end, server_end, fin | ack, nullptr, 0, stamp);
    put_segment(file, false, server_end, client_end + 1, fin | ack, nullptr, 0, stamp);
    std::FILE *out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() ||
        std::fclose(out) != 0) {
        die("cannot write the capture");
    }
}

struct Count : tls::PlaintextSink {
    std::uint64_t bytes = 0;
    void record(const tls::DecryptedRecord &record) override { bytes += record.plaintext.size(); }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: tls_decrypt SUITE MIB SEGMENT RUNS [CAPTURE KEYLOG]\n");
        return 2;
    }
    const std::string_view name = argv[1];
    const std::uint16_t suite_id = name == "tls13-aes-128-gcm"   ? 0x1301
                                   : name == "tls13-aes-256-gcm" ? 0x1302
                                   : name == "tls13-chacha20"    ? 0x1303
                                   : name == "tls12-aes-256-gcm" ? 0xc030
                                                                 : 0;
    const tls::Suite *suite = tls::find_suite(suite_id);
    if (suite == nullptr) {
        die("unknown suite");
    }
    const std::size_t mib = std::strtoul(argv[2], nullptr, 10);
    const std::size_t segment = std::strtoul(argv[3], nullptr, 10);
    const int runs = std::atoi(argv[4]);
    const Bytes client_random(32, 0x11);
    const Bytes server_random(32, 0x22);
    const std::size_t hash = tls::hash_length(suite->prf_hash);

    // The client: a ClientHello.
    Bytes hello = {3, 3};
    hello.insert(hello.end(), client_random.begin(), client_random.end());
    hello.push_back(0);
    put16(hello, 2);
    put16(hello, suite_id);
    hello.push_back(1);
    hello.push_back(0);
    put16(hello, 0);
    Bytes client;
    put_record(client, tls::handshake, handshake_message(1, hello));

    // The server: a ServerHello, keys, a Finished, the application data.
    Bytes server_hello = {3, 3};
    server_hello.insert(server_hello.end(), server_random.begin(), server_random.end());
    server_hello.push_back(0);
    put16(server_hello, suite_id);
    server_hello.push_back(0);
    if (suite->tls13) {
        put16(server_hello, 6);
        put16(server_hello, 43);
        put16(server_hello, 2);
        put16(server_hello, 0x0304);
    } else {
        put16(server_hello, 0);
    }
    Bytes server;
    put_record(server, tls::handshake, handshake_message(2, server_hello));
    std::string key_log;
    Sealer sealer;
    const Bytes plaintext = [] {
        Bytes text(16384);
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<std::uint8_t>("0123456789 abcdefghijklmnopqrstuvwxyz\n"[i % 38]);
        }
        return text;
    }();
    auto derive13 = [&](const Bytes &secret) {
        Bytes key(suite->key_length);
        Bytes iv(12);
        if (!tls::hkdf_expand_label(suite->prf_hash, secret, "key", {}, key) ||
            !tls::hkdf_expand_label(suite->prf_hash, secret, "iv", {}, iv)) {
            die("hkdf");
        }
        sealer.key(*suite, key, iv);
    };
    if (suite->tls13) {
        const Bytes handshake_secret(hash, 0x33);
        const Bytes traffic_secret(hash, 0x44);
        key_log += "SERVER_HANDSHAKE_TRAFFIC_SECRET " + hex(client_random) + " " +
                   hex(handshake_secret) + "\n";
        key_log +=
            "SERVER_TRAFFIC_SECRET_0 " + hex(client_random) + " " + hex(traffic_secret) + "\n";
        derive13(handshake_secret);
        Bytes finished = handshake_message(20, Bytes(hash, 0x55));
        finished.push_back(tls::handshake);
        sealer.seal(server, tls::application_data, finished);
        derive13(traffic_secret);
    } else {
        const Bytes master(48, 0x66);
        key_log += "CLIENT_RANDOM " + hex(client_random) + " " + hex(master) + "\n";
        Bytes seed = server_random;
        seed.insert(seed.end(), client_random.begin(), client_random.end());
        Bytes block(2 * (suite->key_length + 4));
        if (!tls::tls12_prf(suite->prf_hash, master, "key expansion", seed, block)) {
            die("prf");
        }
        const Bytes key(block.begin() + suite->key_length, block.begin() + 2 * suite->key_length);
        const Bytes iv(block.begin() + 2 * suite->key_length + 4, block.end());
        put_record(server, tls::change_cipher_spec, {1});
        sealer.key(*suite, key, iv);
        sealer.seal(server, tls::handshake, handshake_message(20, Bytes(12, 0x77)));
    }
    Bytes inner = plaintext;
    if (suite->tls13) {
        inner.push_back(tls::application_data);
    }
    const std::size_t records = mib * 1048576 / plaintext.size();
    for (std::size_t i = 0; i < records; ++i) {
        sealer.seal(server, tls::application_data, inner);
    }

    if (argc == 7) {
        write_capture(argv[5], client, server, segment);
        std::FILE *log = std::fopen(argv[6], "w");
        if (log == nullptr ||
            std::fwrite(key_log.data(), 1, key_log.size(), log) != key_log.size() ||
            std::fclose(log) != 0) {
            die("cannot write the key log");
        }
        std::printf("%zu plaintext bytes\n", records * plaintext.size());
        return 0;
    }
    tls::KeyLog keys;
    keys.feed({reinterpret_cast<const std::uint8_t *>(key_log.data()), key_log.size()});
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        Count count;
        tls::Connection connection(keys, count);
        const auto start = std::chrono::steady_clock::now();
        connection.deliver(0, 0, client);
        for (std::size_t at = 0; at < server.size(); at += segment) {
            const std::size_t take = std::min(segment, server.size() - at);
            connection.deliver(1, at, {server.data() + at, take});
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (connection.counts().records_decrypted != records + 1 ||
            connection.counts().records_failed_authentication != 0) {
            die("the records did not all open");
        }
        const double rate = static_cast<double>(records * plaintext.size()) / seconds / 1e6;
        best = std::max(best, rate);
    }
    std::printf("%s %zu %.0f\n", argv[1], segment, best);
    return 0;
}
