// The QUIC Initial decoder: the key schedule and header protection against
// the test vectors of RFC 9001, appendix A, then Initials sealed with those
// keys around ClientHellos, coalesced, spread over packets, tampered with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/quic.hpp"
#include "quic_seal.hpp"

namespace {

std::vector<std::uint8_t> hex(std::string_view text)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

template <std::size_t N> std::vector<std::uint8_t> bytes(const std::array<std::uint8_t, N> &array)
{
    return {array.begin(), array.end()};
}

// RFC 9001, A.1: the keys of the destination connection ID 0x8394c8f03e515708.
TEST(QuicDecode, InitialKeysOfTheAppendix)
{
    const auto dcid = hex("8394c8f03e515708");
    QuicInitialKeys client;
    ASSERT_TRUE(quic_initial_keys(dcid, false, client));
    EXPECT_EQ(bytes(client.key), hex("1f369613dd76d5467730efcbe3b1a22d"));
    EXPECT_EQ(bytes(client.iv), hex("fa044b2f42a3fd3b46fb255c"));
    EXPECT_EQ(bytes(client.hp), hex("9f50449e04a0e810283a1e9933adedd2"));
    QuicInitialKeys server;
    ASSERT_TRUE(quic_initial_keys(dcid, true, server));
    EXPECT_EQ(bytes(server.key), hex("cf3a5331653c364c88f0f379b6067e37"));
    EXPECT_EQ(bytes(server.iv), hex("0ac1493ca1905853b0bba03e"));
    EXPECT_EQ(bytes(server.hp), hex("c206b8d9b9f0f37644430b490eeaa314"));
}

// RFC 9001, A.2: the client's sample and the mask it gives.
TEST(QuicDecode, HeaderMaskOfTheAppendix)
{
    QuicInitialKeys client;
    ASSERT_TRUE(quic_initial_keys(hex("8394c8f03e515708"), false, client));
    const auto sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
    std::array<std::uint8_t, 16> mask = {};
    ASSERT_TRUE(quic_header_mask(client.hp, std::span(sample).first<16>(), mask));
    EXPECT_EQ(std::vector<std::uint8_t>(mask.begin(), mask.begin() + 5), hex("437b9aec36"));
}

std::string u16(unsigned value)
{
    return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

std::vector<std::uint8_t> client_hello(const std::string &host, std::size_t share)
{
    const std::string entry = std::string(1, '\0') + u16(host.size()) + host;
    const std::string sni = u16(0) + u16(entry.size() + 2) + u16(entry.size()) + entry;
    const std::string alpn = u16(16) + u16(5) + u16(3) + "\x02h3";
    const std::string key_share = u16(51) + u16(share + 6) + u16(share + 4) + u16(0x11ec) +
                                  u16(share) + std::string(share, 'k');
    const std::string extensions = key_share + sni + alpn;
    const std::string body = u16(0x0303) + std::string(32, 'r') + std::string(1, '\0') + u16(2) +
                             u16(0x1301) + std::string("\x01\x00", 2) + u16(extensions.size()) +
                             extensions;
    std::string message = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
    return {message.begin(), message.end()};
}

std::vector<std::uint8_t> padded(std::vector<std::uint8_t> frames, std::size_t size)
{
    frames.resize(std::max(frames.size(), size), 0);
    return frames;
}

std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::uint8_t> dcid = hex("8394c8f03e515708");
const std::vector<std::uint8_t> scid = hex("0011223344");

TEST(QuicDecode, SealedInitials)
{
    const auto hello = client_hello("quic.example.test", 300);
    const auto one =
        test_quic::seal_initial(dcid, scid, padded(test_quic::crypto_frame(0, hello), 1100), 2, 4);
    // The hello in two CRYPTO frames, the second first, over two Initials
    // coalesced in one datagram, with a PING and an ACK.
    const std::vector<std::uint8_t> first(hello.begin(), hello.begin() + 100);
    const std::vector<std::uint8_t> rest(hello.begin() + 100, hello.end());
    const auto split = join(
        test_quic::seal_initial(
            dcid, scid,
            join(join({0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, test_quic::crypto_frame(100, rest)),
                 std::vector<std::uint8_t>(20, 0)),
            0, 1),
        test_quic::seal_initial(dcid, scid, padded(test_quic::crypto_frame(0, first), 700), 1, 2));
    struct Case {
        std::string name;
        std::vector<std::uint8_t> datagram;
        bool unit;
        std::string text;
        DecodeFailure failure;
    };
    auto tampered = one;
    tampered[tampered.size() - 1] ^= 1;
    auto other_version = one;
    other_version[4] = 2;
    const std::vector<Case> cases = {
        {"one Initial", one, true, "sni quic.example.test alpn h3", DecodeFailure::none},
        {"coalesced, out of order", split, true, "sni quic.example.test alpn h3",
         DecodeFailure::none},
        {"the first part of a hello, the rest to come",
         test_quic::seal_initial(
             dcid, scid,
             padded(test_quic::crypto_frame(
                        0, std::vector<std::uint8_t>(hello.begin(), hello.end() - 5)),
                    1100),
             0, 1),
         true, "sni quic.example.test", DecodeFailure::cut},
        {"a hello cut before its name",
         test_quic::seal_initial(
             dcid, scid,
             padded(test_quic::crypto_frame(
                        0, std::vector<std::uint8_t>(hello.begin(), hello.begin() + 200)),
                    1100),
             0, 1),
         true, "", DecodeFailure::cut},
        {"a frame an Initial cannot carry",
         test_quic::seal_initial(
             dcid, scid, join(test_quic::crypto_frame(0, hello), {0x08, 0x00, 0x00, 0x00}), 0, 1),
         true, "sni quic.example.test alpn h3", DecodeFailure::bad_quic},
        {"a server's Initial", test_quic::seal_initial(dcid, scid, padded({0x01}, 100), 0, 1, true),
         false, "", DecodeFailure::none},
        {"a tampered tag", tampered, false, "", DecodeFailure::none},
        {"another version", other_version, false, "", DecodeFailure::none},
        {"a short header packet", {0x40, 1, 2, 3, 4, 5, 6, 7, 8}, false, "", DecodeFailure::none},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto unit = decode_quic_initial(test.datagram);
        ASSERT_EQ(unit.has_value(), test.unit);
        if (unit) {
            EXPECT_EQ(unit->kind, UnitKind::quic_initial);
            EXPECT_EQ(unit->text, test.text);
            EXPECT_EQ(decode_failure_name(unit->failure), decode_failure_name(test.failure));
        }
        // Every cut of the datagram ends cleanly.
        for (std::size_t length = 0; length < test.datagram.size(); length += 37) {
            (void)decode_quic_initial(std::span(test.datagram).first(length));
        }
    }
}

} // namespace
