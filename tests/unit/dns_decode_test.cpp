// The DNS decoder: messages built field by field, the text lines they give
// and how a bad one ends; every message is also cut at each length, which
// must end cleanly with the lines decoded before the cut.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/dns.hpp"

namespace {

std::string u16(unsigned value)
{
    return {static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

std::string u32(unsigned value)
{
    return u16(value >> 16) + u16(value & 0xffff);
}

// A name in labels, with the root label unless it ends in a pointer.
std::string name(std::string_view dotted, std::string_view tail = std::string_view("\0", 1))
{
    std::string out;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        out += static_cast<char>(label.size());
        out += label;
        if (dot == std::string_view::npos) {
            break;
        }
        dotted.remove_prefix(dot + 1);
    }
    return out + std::string(tail);
}

std::string pointer(unsigned offset)
{
    return u16(0xc000 | offset);
}

std::string header(unsigned questions, unsigned answers, unsigned authority = 0,
                   unsigned additional = 0)
{
    return u16(0x1234) + u16(0x8180) + u16(questions) + u16(answers) + u16(authority) +
           u16(additional);
}

std::string question(const std::string &wire, unsigned type, unsigned dns_class = 1)
{
    return wire + u16(type) + u16(dns_class);
}

std::string record(const std::string &wire, unsigned type, const std::string &data,
                   unsigned dns_class = 1)
{
    return wire + u16(type) + u16(dns_class) + u32(300) + u16(data.size()) + data;
}

struct Case {
    std::string name;
    std::string message;
    std::string text;
    DecodeFailure failure = DecodeFailure::none;
};

std::vector<Case> cases()
{
    std::vector<Case> table;
    // The question's name stands at offset 12, where the pointers lead.
    const std::string www = name("www.example.com");
    table.push_back({"a query", header(1, 0) + question(www, 1), "A? www.example.com.\n"});
    table.push_back({"a CNAME chain with compression",
                     header(1, 3) + question(www, 1) +
                         record(pointer(12), 5, name("cdn", pointer(16))) +
                         // "cdn.example.com." stands at 12 + 17 + 4 + 12 = 45, and
                         // "edge.cdn.example.net." at 45 + 6 + 12 = 63.
                         record(pointer(45), 5, name("edge.cdn.example.net")) +
                         record(pointer(63), 1, std::string("\xc0\x00\x02\x07", 4)),
                     "A? www.example.com.\n"
                     "www.example.com. CNAME cdn.example.com.\n"
                     "cdn.example.com. CNAME edge.cdn.example.net.\n"
                     "edge.cdn.example.net. A 192.0.2.7\n"});
    table.push_back({"MX, NS, PTR, SRV, SOA, AAAA and TXT in the three sections",
                     header(1, 4, 2, 2) + question(name("example.com"), 255) +
                         record(pointer(12), 15, u16(10) + name("mail", pointer(12))) +
                         record(pointer(12), 16,
                                std::string("\x0bv=spf1 -all\x06"
                                            "a\"b\\c\x01",
                                            19)) +
                         record(name("_sip._tcp", pointer(12)), 33,
                                u16(10) + u16(60) + u16(5060) + name("sip", pointer(12))) +
                         record(name("7.2.0.192.in-addr.arpa"), 12, name("host", pointer(12))) +
                         record(pointer(12), 2, name("ns1", pointer(12))) +
                         record(pointer(12), 6,
                                name("ns1", pointer(12)) + name("hostmaster", pointer(12)) +
                                    u32(1) + u32(2) + u32(3) + u32(4) + u32(5)) +
                         record(name("ns1", pointer(12)), 28,
                                std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)) +
                         record(std::string("\0", 1), 41, ""),
                     "ANY? example.com.\n"
                     "example.com. MX 10 mail.example.com.\n"
                     "example.com. TXT \"v=spf1 -all\" \"a\\\"b\\\\c\\001\"\n"
                     "_sip._tcp.example.com. SRV 10 60 5060 sip.example.com.\n"
                     "7.2.0.192.in-addr.arpa. PTR host.example.com.\n"
                     "example.com. NS ns1.example.com.\n"
                     "example.com. SOA ns1.example.com. hostmaster.example.com.\n"
                     "ns1.example.com. AAAA 2001:db8::1\n"});
    table.push_back({"escaped label bytes, the root, classes and unknown types",
                     header(3, 1) +
                         question(std::string("\x03"
                                              "a.b\x04"
                                              "c\\ d\x02\x01\xff\0",
                                              13),
                                  16) +
                         question(std::string("\0", 1), 2, 3) +
                         question(name("printer._ipp._tcp.local"), 12, 0x8001) +
                         record(name("x.example"), 99, std::string("\x02hi", 3), 0x8001) + "",
                     "TXT? a\\.b.c\\\\ d.\\001\\255.\n"
                     "NS? . CH\n"
                     "PTR? printer._ipp._tcp.local.\n"
                     "x.example. SPF \"hi\"\n"});
    table.push_back({"an unknown record type keeps its name",
                     header(0, 1) + record(name("example.com"), 4242, "data"),
                     "example.com. TYPE4242\n"});
    table.push_back({"a pointer to itself loops",
                     header(1, 0) + std::string("\x03www", 4) + pointer(16) + u16(1) + u16(1), "",
                     DecodeFailure::name_loop});
    table.push_back({"a pointer forward loops",
                     header(1, 0) + pointer(20) + u16(1) + u16(1) + name("x"), "",
                     DecodeFailure::name_loop});
    table.push_back(
        {"pointers that chase each other",
         header(2, 0) + question(name("a", pointer(20)), 1) + question(name("b", pointer(12)), 1),
         "", DecodeFailure::name_loop});
    {
        std::string long_name;
        for (int i = 0; i < 5; ++i) {
            long_name += std::string(60, 'a' + i) + ".";
        }
        long_name.pop_back();
        table.push_back({"a name longer than 255 bytes",
                         header(1, 0) + question(name(long_name), 1), "", DecodeFailure::bad_name});
    }
    table.push_back({"an extended label type", header(1, 0) + "\x41\x01\x00" + u16(1) + u16(1), "",
                     DecodeFailure::bad_name});
    table.push_back({"a record longer than the message",
                     header(1, 1) + question(www, 1) + pointer(12) + u16(1) + u16(1) + u32(0) +
                         u16(200) + "abcd",
                     "A? www.example.com.\n", DecodeFailure::bad_dns});
    table.push_back({"an A record of the wrong length", header(0, 1) + record(www, 1, "abc"), "",
                     DecodeFailure::bad_dns});
    table.push_back({"more records counted than there are", header(1, 5) + question(www, 1),
                     "A? www.example.com.\n", DecodeFailure::bad_dns});
    table.push_back({"a TXT string past its record", header(0, 1) + record(www, 16, "\x09short"),
                     "", DecodeFailure::bad_dns});
    table.push_back({"shorter than a header", "\x12\x34\x81", "", DecodeFailure::bad_dns});
    return table;
}

TEST(DnsDecode, Messages)
{
    for (const Case &test : cases()) {
        SCOPED_TRACE(test.name);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(test.message.data()),
                                     test.message.size());
        const DecodedUnit unit = decode_dns(bytes);
        EXPECT_EQ(unit.kind, UnitKind::dns);
        EXPECT_EQ(unit.text, test.text);
        EXPECT_EQ(decode_failure_name(unit.failure), decode_failure_name(test.failure));
        // Every cut ends cleanly with lines decoded before it.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            const DecodedUnit cut = decode_dns(bytes.first(length));
            EXPECT_EQ(test.text.compare(0, cut.text.size(), cut.text), 0);
        }
    }
}

struct Collector : UnitSink {
    std::vector<DecodedUnit> units;
    std::vector<DecodeFailure> failures;
    void unit(DecodedUnit &&decoded) override { units.push_back(std::move(decoded)); }
    void failure(DecodeFailure reason) override { failures.push_back(reason); }
};

// Over TCP each message follows its length; pieces of any size give the
// same messages, and one cut short by the end is counted.
TEST(DnsDecode, TcpFraming)
{
    const std::string query = header(1, 0) + question(name("www.example.com"), 28);
    const std::string answer = header(1, 1) + question(name("www.example.com"), 28) +
                               record(pointer(12), 28, std::string(16, '\x01'));
    const std::string stream =
        u16(query.size()) + query + u16(0) + u16(answer.size()) + answer + u16(40) + "cut short";
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        DnsTcpStream tcp;
        Collector collector;
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            const std::string part = stream.substr(at, cut);
            tcp.data(1, 1000 + at,
                     std::span(reinterpret_cast<const std::uint8_t *>(part.data()), part.size()),
                     collector);
        }
        tcp.end(collector);
        ASSERT_EQ(collector.units.size(), 2u);
        EXPECT_EQ(collector.units[0].text, "AAAA? www.example.com.\n");
        EXPECT_EQ(collector.units[0].text_offset, 1000u);
        EXPECT_EQ(collector.units[0].source.start, 1000u);
        EXPECT_EQ(collector.units[0].source.end, 1000u + 2 + query.size());
        EXPECT_EQ(
            collector.units[1].text,
            "AAAA? www.example.com.\nwww.example.com. AAAA 101:101:101:101:101:101:101:101\n");
        EXPECT_EQ(collector.units[1].direction, 1u);
        EXPECT_EQ(collector.failures, std::vector<DecodeFailure>{DecodeFailure::cut});
    }
    // A gap inside a message loses the framing: counted, and the direction
    // is given up.
    DnsTcpStream tcp;
    Collector collector;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(stream.data()), 10);
    tcp.data(0, 0, bytes, collector);
    tcp.data(0, 50, bytes, collector);
    EXPECT_FALSE(tcp.active(0));
    EXPECT_TRUE(collector.units.empty());
    EXPECT_EQ(collector.failures, std::vector<DecodeFailure>{DecodeFailure::gap});
}

} // namespace
