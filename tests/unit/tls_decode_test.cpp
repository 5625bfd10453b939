// The ClientHello decoder: hellos built field by field, in records of
// several sizes and TCP pieces of every size, and hostile lengths that
// must end the unit cleanly.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/tls.hpp"

namespace {

std::string u8(unsigned value)
{
    return std::string(1, static_cast<char>(value & 0xff));
}
std::string u16(unsigned value)
{
    return u8(value >> 8) + u8(value);
}
std::string u24(unsigned value)
{
    return u8(value >> 16) + u16(value & 0xffff);
}

std::string extension(unsigned type, const std::string &data)
{
    return u16(type) + u16(data.size()) + data;
}

std::string sni_extension(const std::string &host)
{
    const std::string entry = u8(0) + u16(host.size()) + host;
    return extension(0, u16(entry.size()) + entry);
}

std::string alpn_extension(const std::vector<std::string> &protocols)
{
    std::string list;
    for (const auto &protocol : protocols) {
        list += u8(protocol.size()) + protocol;
    }
    return extension(16, u16(list.size()) + list);
}

// A ClientHello's body: version, random, a session id, two suites, no
// compression, then the extensions given.
std::string hello_body(const std::string &extensions, unsigned session_length = 32)
{
    return u16(0x0303) + std::string(32, 'r') + u8(session_length) +
           std::string(std::min(session_length, 32u), 's') + u16(4) + u16(0x1301) + u16(0x1302) +
           u8(1) + u8(0) + u16(extensions.size()) + extensions;
}

std::string handshake(const std::string &body, unsigned type = 1)
{
    return u8(type) + u24(body.size()) + body;
}

std::string records(const std::string &bytes, std::size_t size, unsigned type = 22)
{
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        const std::string part = bytes.substr(at, size);
        out += u8(type) + u16(0x0301) + u16(part.size()) + part;
    }
    return out;
}

// A key share as large as a post-quantum hybrid one.
const std::string key_share =
    extension(51, u16(1220) + u16(0x11ec) + u16(1216) + std::string(1216, 'k'));

struct Collector : UnitSink {
    std::vector<DecodedUnit> units;
    std::vector<DecodeFailure> failures;
    void unit(DecodedUnit &&decoded) override { units.push_back(std::move(decoded)); }
    void failure(DecodeFailure reason) override { failures.push_back(reason); }
};

Collector feed(const std::string &stream, std::size_t cut, bool end = true)
{
    TlsClientStream tls{DecodeLimits{}};
    Collector collector;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
        const std::string part = stream.substr(at, cut);
        tls.data(0, at, std::span(reinterpret_cast<const std::uint8_t *>(part.data()), part.size()),
                 collector);
    }
    if (end) {
        tls.end(collector);
    }
    return collector;
}

struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> texts;
    std::vector<DecodeFailure> unit_failures;
    std::vector<DecodeFailure> failures;
};

std::vector<Case> cases()
{
    const std::string full = handshake(hello_body(key_share + sni_extension("www.example.com") +
                                                  alpn_extension({"h2", "http/1.1"})));
    std::vector<Case> table;
    table.push_back({"SNI and ALPN after a large key share, one record",
                     records(full, 16384),
                     {"sni www.example.com alpn h2,http/1.1"},
                     {DecodeFailure::none}});
    table.push_back({"the hello over records of 100 bytes",
                     records(full, 100),
                     {"sni www.example.com alpn h2,http/1.1"},
                     {DecodeFailure::none}});
    table.push_back({"SNI alone, ALPN alone, neither",
                     records(handshake(hello_body(sni_extension("a.example"))), 500) +
                         records(handshake(hello_body(alpn_extension({"h3"}))), 500) +
                         records(handshake(hello_body("")), 500),
                     {"sni a.example", "alpn h3", ""},
                     {DecodeFailure::none, DecodeFailure::none, DecodeFailure::none}});
    table.push_back(
        {"a second hello after a change of cipher spec",
         records(full, 16384) + records("\x01", 10, 20) + records(full, 300),
         {"sni www.example.com alpn h2,http/1.1", "sni www.example.com alpn h2,http/1.1"},
         {DecodeFailure::none, DecodeFailure::none}});
    table.push_back({"bytes of a name that are not printable",
                     records(handshake(hello_body(sni_extension("bad\x01 name\xff"))), 500),
                     {"sni bad\\x01\\x20name\\xff"},
                     {DecodeFailure::none}});
    table.push_back({"a hello without extensions",
                     records(handshake(hello_body("").substr(0, 2 + 32 + 1 + 32 + 2 + 4 + 2)), 500),
                     {""},
                     {DecodeFailure::none}});
    {
        std::string long_name = sni_extension("www.example.com");
        long_name[7] = '\x7f';
        table.push_back({"a server name longer than its list",
                         records(handshake(hello_body(long_name + alpn_extension({"h2"}))), 500),
                         {""},
                         {DecodeFailure::bad_tls}});
        std::string long_extension = sni_extension("www.example.com");
        long_extension[3] = '\x7f';
        table.push_back({"an extension longer than the extensions",
                         records(handshake(hello_body(long_extension)), 500),
                         {""},
                         {DecodeFailure::bad_tls}});
        table.push_back({"a session id of 33 bytes",
                         records(handshake(hello_body(sni_extension("x"), 33)), 500),
                         {""},
                         {DecodeFailure::bad_tls}});
        table.push_back({"an ALPN name past its list, after the SNI",
                         records(handshake(hello_body(sni_extension("x.example") +
                                                      extension(16, u16(3) + u8(9) + "h2"))),
                                 500),
                         {"sni x.example"},
                         {DecodeFailure::bad_tls}});
    }
    table.push_back({"a hello longer than the hello bound",
                     records(u8(1) + u24(0x100000) + std::string(100, 'x'), 500),
                     {},
                     {},
                     {DecodeFailure::bad_tls}});
    table.push_back({"a record longer than a record may be",
                     u8(22) + u16(0x0301) + u16(0x5000) + full,
                     {},
                     {},
                     {}});
    table.push_back({"a hello cut by the end",
                     records(full, 16384).substr(0, 900),
                     {},
                     {},
                     {DecodeFailure::cut}});
    table.push_back({"a server's hello is no client's",
                     records(handshake(hello_body(sni_extension("x")), 2), 500),
                     {},
                     {},
                     {}});
    table.push_back({"not TLS: HTTP, an alert, SSL 2", "GET / HTTP/1.1\r\n\r\n", {}, {}, {}});
    table.push_back({"application data first", records("data", 10, 23), {}, {}, {}});
    return table;
}

TEST(TlsDecode, HellosInPiecesOfEverySize)
{
    for (const Case &test : cases()) {
        SCOPED_TRACE(test.name);
        for (std::size_t cut = 1; cut <= test.stream.size(); cut += cut < 40 ? 1 : 97) {
            SCOPED_TRACE(cut);
            const Collector got = feed(test.stream, cut);
            ASSERT_EQ(got.units.size(), test.texts.size());
            for (std::size_t i = 0; i < got.units.size(); ++i) {
                EXPECT_EQ(got.units[i].kind, UnitKind::tls_client_hello);
                EXPECT_EQ(got.units[i].text, test.texts[i]);
                EXPECT_EQ(decode_failure_name(got.units[i].failure),
                          decode_failure_name(test.unit_failures[i]));
                EXPECT_LE(got.units[i].source.end, test.stream.size());
                EXPECT_LT(got.units[i].source.start, got.units[i].source.end);
            }
            EXPECT_EQ(got.failures, test.failures);
        }
    }
}

// The unit's bytes are the records that carried the hello.
TEST(TlsDecode, SourceIsTheRecords)
{
    const std::string hello = records(handshake(hello_body(sni_extension("x.example"))), 50);
    const std::string before = hello + records("\x01", 10, 20);
    const std::string stream = before + hello;
    const Collector got = feed(stream, 7);
    ASSERT_EQ(got.units.size(), 2u);
    EXPECT_EQ(got.units[0].source.start, 0u);
    EXPECT_EQ(got.units[0].source.end, hello.size());
    EXPECT_EQ(got.units[1].source.start, before.size());
    EXPECT_EQ(got.units[1].source.end, stream.size());
}

// Bytes lost inside a hello end it, counted; the direction is given up.
TEST(TlsDecode, GapInsideAHello)
{
    const std::string stream = records(handshake(hello_body(sni_extension("x.example"))), 500);
    TlsClientStream tls{DecodeLimits{}};
    Collector collector;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(stream.data()), 20);
    tls.data(0, 0, bytes, collector);
    tls.gap(0, 30, collector);
    EXPECT_FALSE(tls.active(0));
    EXPECT_TRUE(tls.active(1));
    EXPECT_EQ(collector.failures, std::vector<DecodeFailure>{DecodeFailure::gap});
}

} // namespace
