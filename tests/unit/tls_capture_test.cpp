// TLS decryption of real connections: the captures and key logs of
// tests/captures/tls (made by make.sh there: curl and openssl s_client
// against openssl s_server and a Python ssl server), read with libpcap,
// each direction put in order by the TCP reassembly and fed to a
// tls::Connection. The decrypted application data of every connection must
// be tshark's, byte for byte (tshark -z follow,tls,raw with the same key
// log); then the cases a key log or a capture can spoil: no key, a wrong
// key, the key log arriving after the records, records cut into small
// segments, a record cut short, a gap, and bounds on what waits.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include "decode/decode.hpp"
#include "stream/tcp_reassembly.hpp"
#include "tls/connection.hpp"
#include "tls/keylog.hpp"
#include "tls/record_map.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string captures = SIFTA_TLS_CAPTURES;

// A piece of a direction's ordered bytes, or a gap before `offset`.
struct Piece {
    std::size_t connection = 0;
    unsigned direction = 0;
    std::uint64_t offset = 0;
    Bytes bytes;
    bool gap = false;
};

struct Capture {
    // The source "address:port" of each direction, per connection.
    std::vector<std::array<std::string, 2>> endpoints;
    // Both directions' ordered bytes, in the order the reassembly gave
    // them (capture order).
    std::vector<Piece> pieces;
};

class Collect : public PieceSink {
public:
    Collect(std::vector<Piece> &pieces, std::size_t connection, unsigned direction)
        : pieces_(pieces), connection_(connection), direction_(direction)
    {
    }
    void deliver(const OrderedPiece &piece) override
    {
        pieces_.push_back({connection_, direction_, piece.offset,
                           Bytes(piece.bytes.begin(), piece.bytes.end()), false});
    }
    void gap(std::uint64_t offset) override
    {
        pieces_.push_back({connection_, direction_, offset, {}, true});
    }
    bool differs_from_delivered(std::uint64_t, std::span<const std::uint8_t>) const override
    {
        return false;
    }

private:
    std::vector<Piece> &pieces_;
    std::size_t connection_;
    unsigned direction_;
};

std::string endpoint_text(const IpAddress &address, std::uint16_t port)
{
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address.bytes[0], address.bytes[1],
                  address.bytes[2], address.bytes[3], port);
    return text;
}

// Reads a capture and puts each direction of each TCP connection in order.
Capture read_capture(const std::string &path)
{
    Capture capture;
    char error[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(pcap_open_offline(path.c_str(), error),
                                                          &pcap_close);
    if (!handle) {
        ADD_FAILURE() << path << ": " << error;
        return capture;
    }
    const LinkDecoder *link = link_decoder_for(pcap_datalink(handle.get()));
    if (link == nullptr) {
        ADD_FAILURE() << path << ": link type not handled";
        return capture;
    }
    struct Connection {
        std::array<SequenceOrder, 2> order;
        std::array<std::unique_ptr<Collect>, 2> sinks;
    };
    std::unordered_map<StreamKey, std::size_t, StreamKeyHash> index;
    std::vector<std::unique_ptr<Connection>> connections;
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    std::uint64_t number = 0;
    while (pcap_next_ex(handle.get(), &header, &data) == 1) {
        CapturedFrame frame;
        frame.bytes = {data, header->caplen};
        frame.wire_length = header->len;
        frame.number = ++number;
        const std::optional<PacketView> view = decode_frame(frame, *link);
        if (!view || view->protocol != protocol_tcp || !view->has_tcp_sequence) {
            continue;
        }
        const StreamEndpoints endpoints = stream_endpoints(*view);
        auto found = index.find(endpoints.key);
        if (found == index.end()) {
            const std::size_t at = connections.size();
            found = index.emplace(endpoints.key, at).first;
            auto connection = std::make_unique<Connection>();
            for (unsigned direction = 0; direction < 2; ++direction) {
                connection->sinks[direction] =
                    std::make_unique<Collect>(capture.pieces, at, direction);
            }
            connections.push_back(std::move(connection));
            capture.endpoints.push_back({});
        }
        Connection &connection = *connections[found->second];
        capture.endpoints[found->second][endpoints.direction] =
            endpoint_text(view->source, view->source_port);
        SequenceOrder &order = connection.order[endpoints.direction];
        const bool syn = (view->tcp_flags & 0x02) != 0;
        if (syn && !order.started()) {
            order.start(view->tcp_sequence + 1);
        }
        const auto payload = view->payload_bytes();
        if (!payload.empty()) {
            if (!order.started()) {
                order.start(view->tcp_sequence);
            }
            order.add(view->tcp_sequence, payload, nullptr, *connection.sinks[endpoints.direction]);
        }
    }
    return capture;
}

// What a connection handed on, per direction.
struct Gathered : tls::PlaintextSink {
    std::array<Bytes, 2> application;
    std::array<Bytes, 2> handshake;
    std::array<std::uint64_t, 2> next_plaintext = {0, 0};
    std::array<std::uint64_t, 2> next_record_begin = {0, 0};
    std::vector<tls::DecryptedRecord> records;
    // Every record's plaintext, in order, and where it came from.
    std::array<Bytes, 2> plaintext;
    std::array<tls::RecordMap, 2> maps;

    void record(const tls::DecryptedRecord &record) override
    {
        const unsigned direction = record.direction;
        EXPECT_EQ(record.plaintext_offset, next_plaintext[direction]);
        EXPECT_GE(record.record_begin, next_record_begin[direction]);
        EXPECT_GT(record.record_end, record.record_begin);
        next_plaintext[direction] += record.plaintext.size();
        next_record_begin[direction] = record.record_end;
        Bytes &to = record.content_type == tls::application_data ? application[direction]
                                                                 : handshake[direction];
        to.insert(to.end(), record.plaintext.begin(), record.plaintext.end());
        plaintext[direction].insert(plaintext[direction].end(), record.plaintext.begin(),
                                    record.plaintext.end());
        maps[direction].add(record);
        tls::DecryptedRecord kept = record;
        kept.plaintext = {};
        records.push_back(kept);
    }
};

struct Decrypted {
    std::vector<std::unique_ptr<Gathered>> gathered;
    std::vector<std::unique_ptr<tls::Connection>> connections;
};

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void feed_text(tls::KeyLog &log, const std::string &text)
{
    log.feed({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
    log.finish();
}

struct Replay {
    // Pieces are cut into bits of at most this many bytes (0: as they are).
    std::size_t cut = 0;
    // This piece of the direction is left out and a gap is reported.
    int drop_piece = -1;
    unsigned drop_direction = 0;
    // The stream of this direction stops this many bytes early.
    std::size_t truncate = 0;
    unsigned truncate_direction = 0;
    tls::ConnectionLimits limits;
    // Called after every piece, with the connection it went to.
    std::function<void(tls::Connection &)> after_piece;
};

Decrypted replay(const Capture &capture, const tls::KeyLog &keys, const Replay &how = {})
{
    Decrypted result;
    for (std::size_t i = 0; i < capture.endpoints.size(); ++i) {
        result.gathered.push_back(std::make_unique<Gathered>());
        result.connections.push_back(
            std::make_unique<tls::Connection>(keys, *result.gathered.back(), how.limits));
    }
    std::vector<std::array<std::uint64_t, 2>> ends(capture.endpoints.size(), {0, 0});
    for (const Piece &piece : capture.pieces) {
        std::uint64_t &end = ends[piece.connection][piece.direction];
        end = std::max<std::uint64_t>(end, piece.offset + piece.bytes.size());
    }
    std::vector<std::array<int, 2>> counts(capture.endpoints.size(), {0, 0});
    for (const Piece &piece : capture.pieces) {
        tls::Connection &connection = *result.connections[piece.connection];
        if (piece.gap) {
            connection.gap(piece.direction, piece.offset);
            continue;
        }
        const int number = counts[piece.connection][piece.direction]++;
        if (piece.direction == how.drop_direction && number == how.drop_piece) {
            continue;
        }
        std::span<const std::uint8_t> bytes(piece.bytes);
        std::uint64_t offset = piece.offset;
        if (how.truncate != 0 && piece.direction == how.truncate_direction) {
            const std::uint64_t stop = ends[piece.connection][piece.direction] - how.truncate;
            if (offset >= stop) {
                continue;
            }
            bytes = bytes.first(std::min<std::uint64_t>(bytes.size(), stop - offset));
        }
        while (!bytes.empty()) {
            const std::size_t take = how.cut == 0 ? bytes.size() : std::min(how.cut, bytes.size());
            connection.deliver(piece.direction, offset, bytes.first(take));
            EXPECT_LE(connection.held_bytes(), connection.held_bound());
            bytes = bytes.subspan(take);
            offset += take;
        }
        if (how.after_piece) {
            how.after_piece(connection);
        }
    }
    return result;
}

// One connection as tshark follows it: the decrypted application data of
// the endpoint it names first (node 0) and of the other one.
struct Followed {
    std::string node0;
    std::array<Bytes, 2> bytes;
};

bool tshark_present()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

Bytes from_hex(std::string_view text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// tshark -q -z follow,tls,raw,N for every connection: each section names
// its stream ("Filter: tcp.stream eq N") and node 0; a line of hex is
// node 0's, one indented with a tab the other node's.
std::map<std::size_t, Followed> tshark_follow(const std::string &name, std::size_t count)
{
    std::string command = "tshark -n -r '" + captures + "/" + name +
                          ".pcap' -o 'tls.keylog_file:" + captures + "/" + name + ".keys' -q";
    for (std::size_t i = 0; i < count; ++i) {
        command += " -z follow,tls,raw," + std::to_string(i);
    }
    command += " 2>/dev/null";
    std::map<std::size_t, Followed> followed;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run tshark";
        return followed;
    }
    std::string output;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::istringstream lines(output);
    std::string line;
    Followed *current = nullptr;
    while (std::getline(lines, line)) {
        if (line.rfind("Filter: tcp.stream eq ", 0) == 0) {
            current = &followed[std::stoul(line.substr(22))];
        } else if (current != nullptr && line.rfind("Node 0: ", 0) == 0) {
            current->node0 = line.substr(8);
        } else if (current != nullptr && !line.empty() && line[0] == '\t') {
            const Bytes bytes = from_hex(std::string_view(line).substr(1));
            current->bytes[1].insert(current->bytes[1].end(), bytes.begin(), bytes.end());
        } else if (current != nullptr && !line.empty() &&
                   line.find_first_not_of("0123456789abcdef") == std::string::npos) {
            const Bytes bytes = from_hex(line);
            current->bytes[0].insert(current->bytes[0].end(), bytes.begin(), bytes.end());
        } else if (line.rfind("=====", 0) == 0) {
            if (current != nullptr && !current->node0.empty()) {
                current = nullptr;
            }
        }
    }
    return followed;
}

bool contains(const Bytes &bytes, std::string_view text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// A direction's bytes in one piece.
Bytes stream_of(const Capture &capture, std::size_t connection, unsigned direction)
{
    Bytes stream;
    for (const Piece &piece : capture.pieces) {
        if (piece.connection == connection && piece.direction == direction && !piece.gap) {
            stream.insert(stream.end(), piece.bytes.begin(), piece.bytes.end());
        }
    }
    return stream;
}

struct CaptureCase {
    const char *name;
    std::uint16_t version;
    std::uint16_t suite;
    std::size_t connections;
    // Some connection of the capture was resumed.
    bool resumed;
    bool encrypt_then_mac;
    // Found in a response; the request header marker too, when set.
    const char *response_marker;
    bool request_marker;
};

constexpr CaptureCase capture_cases[] = {
    {"tls13-aes-128-gcm-sha256", tls::tls13, 0x1301, 1, false, false, "response-body-marker", true},
    {"tls13-aes-256-gcm-sha384", tls::tls13, 0x1302, 1, false, false, "response-body-marker", true},
    {"tls13-chacha20-poly1305-sha256", tls::tls13, 0x1303, 1, false, false, "response-body-marker",
     true},
    {"tls12-ecdhe-rsa-aes128-gcm-sha256", tls::tls12, 0xc02f, 1, false, false,
     "response-body-marker", true},
    {"tls12-ecdhe-rsa-aes256-gcm-sha384", tls::tls12, 0xc030, 1, false, false,
     "response-body-marker", true},
    {"tls12-ecdhe-rsa-chacha20-poly1305", tls::tls12, 0xcca8, 1, false, false,
     "response-body-marker", true},
    {"tls12-ecdhe-rsa-aes128-sha256", tls::tls12, 0xc027, 1, false, true, "response-body-marker",
     true},
    {"tls12-ecdhe-rsa-aes256-sha", tls::tls12, 0xc014, 1, false, true, "response-body-marker",
     true},
    {"tls12-ecdhe-rsa-aes128-sha256-no-etm", tls::tls12, 0xc027, 1, false, false,
     "response-body-marker", true},
    {"tls13-hello-retry", tls::tls13, 0x1302, 1, false, false, "response-body-marker", true},
    {"tls13-large", tls::tls13, 0x1302, 1, false, false, "large-response-marker", true},
    {"tls12-resumed", tls::tls12, 0xc02f, 6, true, false, "response-body-marker", false},
    {"tls13-resumed", tls::tls13, 0x1302, 2, true, false, "response-body-marker", true},
    {"tls13-keyupdate", tls::tls13, 0x1302, 1, false, false, "response-body-marker", true},
    {"tls13-python", tls::tls13, 0x1302, 1, false, false, "response-body-marker", true},
    {"tls13-interleaved", tls::tls13, 0x1302, 2, false, false, "second parallel body 001199", true},
};

class TlsCaptures : public ::testing::TestWithParam<CaptureCase> {};

std::unique_ptr<tls::KeyLog> key_log_of(const std::string &name)
{
    auto log = std::make_unique<tls::KeyLog>();
    feed_text(*log, read_file(captures + "/" + name + ".keys"));
    EXPECT_EQ(log->counts().malformed, 0u);
    return log;
}

// The direction of the client (the ClientHello's) and the server.
unsigned client_of(const tls::Connection &connection)
{
    return static_cast<unsigned>(std::max(connection.client_direction(), 0));
}

TEST_P(TlsCaptures, DecryptsAsTsharkDoes)
{
    const CaptureCase &test = GetParam();
    const Capture capture = read_capture(captures + "/" + test.name + ".pcap");
    ASSERT_EQ(capture.endpoints.size(), test.connections);
    const auto keys = key_log_of(test.name);
    const Decrypted decrypted = replay(capture, *keys);

    bool resumed = false;
    bool response_marker = false;
    bool request_marker = false;
    for (std::size_t i = 0; i < capture.endpoints.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        tls::Connection &connection = *decrypted.connections[i];
        const Gathered &gathered = *decrypted.gathered[i];
        connection.end();
        EXPECT_EQ(connection.version(), test.version);
        EXPECT_EQ(connection.suite(), test.suite);
        EXPECT_EQ(connection.encrypt_then_mac(), test.encrypt_then_mac);
        EXPECT_EQ(connection.end_reason(0), tls::EndReason::finished);
        EXPECT_EQ(connection.end_reason(1), tls::EndReason::finished);
        const tls::ConnectionCounts &counts = connection.counts();
        EXPECT_EQ(counts.records_failed_authentication, 0u);
        EXPECT_EQ(counts.records_without_keys, 0u);
        EXPECT_EQ(counts.records_malformed, 0u);
        EXPECT_GT(counts.records_decrypted, 0u);
        resumed = resumed || connection.resumed();
        const unsigned client = client_of(connection);
        response_marker =
            response_marker || contains(gathered.application[client ^ 1], test.response_marker);
        request_marker =
            request_marker || contains(gathered.application[client], "request-header-marker");
        if (test.version == tls::tls13 && !connection.resumed()) {
            // The certificate is in the encrypted handshake.
            EXPECT_TRUE(contains(gathered.handshake[client ^ 1], "tls-test.sifta.example"));
        }
    }
    EXPECT_EQ(resumed, test.resumed);
    EXPECT_TRUE(response_marker);

    // The response marker leads back to the records that hold it, and
    // their stream offsets to their headers on the wire.
    for (std::size_t i = 0; i < capture.endpoints.size(); ++i) {
        const unsigned server = client_of(*decrypted.connections[i]) ^ 1;
        const Bytes &plain = decrypted.gathered[i]->plaintext[server];
        const std::string_view marker = test.response_marker;
        const auto found = std::search(plain.begin(), plain.end(), marker.begin(), marker.end());
        if (found == plain.end()) {
            continue;
        }
        const std::uint64_t start = static_cast<std::uint64_t>(found - plain.begin());
        const auto records =
            decrypted.gathered[i]->maps[server].records_of(start, start + marker.size());
        ASSERT_FALSE(records.empty());
        const Bytes wire = stream_of(capture, i, server);
        Bytes held;
        for (const tls::MappedRecord &record : records) {
            EXPECT_EQ(record.content_type, tls::application_data);
            ASSERT_LE(record.record_end, wire.size());
            const std::uint64_t length =
                wire[record.record_begin + 3] << 8 | wire[record.record_begin + 4];
            EXPECT_EQ(record.record_end - record.record_begin, 5 + length);
            EXPECT_EQ(wire[record.record_begin], tls::application_data);
            held.insert(held.end(),
                        plain.begin() + static_cast<std::ptrdiff_t>(record.plaintext_offset),
                        plain.begin() +
                            static_cast<std::ptrdiff_t>(record.plaintext_offset + record.length));
        }
        EXPECT_TRUE(contains(held, marker));
        EXPECT_EQ(records.front().plaintext_offset <= start, true);
        EXPECT_GE(records.back().plaintext_offset + records.back().length, start + marker.size());
    }
    EXPECT_EQ(request_marker, test.request_marker);

    if (!tshark_present()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const auto followed = tshark_follow(test.name, capture.endpoints.size());
    for (std::size_t i = 0; i < capture.endpoints.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        const Gathered &gathered = *decrypted.gathered[i];
        const auto found = followed.find(i);
        if (found == followed.end()) {
            // tshark prints no section for a connection without application data.
            EXPECT_TRUE(gathered.application[0].empty() && gathered.application[1].empty());
            continue;
        }
        const Followed &follow = found->second;
        unsigned node0 = 2;
        for (unsigned direction = 0; direction < 2; ++direction) {
            if (capture.endpoints[i][direction] == follow.node0) {
                node0 = direction;
            }
        }
        if (follow.bytes[0].empty() && follow.bytes[1].empty()) {
            EXPECT_TRUE(gathered.application[0].empty() && gathered.application[1].empty());
            continue;
        }
        ASSERT_LT(node0, 2u) << "tshark's node 0 is " << follow.node0;
        EXPECT_TRUE(gathered.application[node0] == follow.bytes[0]);
        EXPECT_TRUE(gathered.application[node0 ^ 1] == follow.bytes[1]);
        EXPECT_EQ(gathered.application[node0].size(), follow.bytes[0].size());
        EXPECT_EQ(gathered.application[node0 ^ 1].size(), follow.bytes[1].size());
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, TlsCaptures, ::testing::ValuesIn(capture_cases),
                         [](const ::testing::TestParamInfo<CaptureCase> &param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A key log's text with every secret's first hex digit changed.
std::string spoil_secrets(const std::string &text)
{
    std::string spoiled;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t last = line.rfind(' ');
        if (!line.empty() && line[0] != '#' && last != std::string::npos &&
            last + 1 < line.size()) {
            line[last + 1] = line[last + 1] == '0' ? '1' : '0';
        }
        spoiled += line + "\n";
    }
    return spoiled;
}

bool is_prefix(const Bytes &prefix, const Bytes &whole)
{
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

enum class Spoil {
    // The key log is empty.
    no_keys,
    // Every secret in it is wrong (and the bytes come in pieces of
    // `amount` bytes, unless it is 0).
    wrong_keys,
    // Each direction's bytes come in pieces of `amount` bytes.
    cut,
    // The key log is read only after every record arrived.
    late_keys,
    // As late_keys, with room for `amount` bytes to wait.
    late_keys_bounded,
    // The server's bytes stop `amount` bytes early, inside a record.
    truncated,
    // The server's piece number `amount` is lost.
    gap,
};

struct SpoilCase {
    const char *name;
    const char *capture;
    Spoil spoil;
    std::size_t amount;
};

constexpr SpoilCase spoil_cases[] = {
    {"no_keys_tls13", "tls13-aes-128-gcm-sha256", Spoil::no_keys, 0},
    {"no_keys_tls12", "tls12-ecdhe-rsa-aes128-gcm-sha256", Spoil::no_keys, 0},
    {"wrong_keys_tls13", "tls13-chacha20-poly1305-sha256", Spoil::wrong_keys, 0},
    {"wrong_keys_tls12_gcm", "tls12-ecdhe-rsa-aes256-gcm-sha384", Spoil::wrong_keys, 0},
    {"wrong_keys_tls12_cbc_etm", "tls12-ecdhe-rsa-aes128-sha256", Spoil::wrong_keys, 0},
    {"wrong_keys_tls12_cbc", "tls12-ecdhe-rsa-aes128-sha256-no-etm", Spoil::wrong_keys, 0},
    {"wrong_keys_in_five_byte_segments", "tls13-aes-256-gcm-sha384", Spoil::wrong_keys, 5},
    {"wrong_keys_in_five_byte_segments_tls12", "tls12-ecdhe-rsa-aes128-gcm-sha256",
     Spoil::wrong_keys, 5},
    {"one_byte_segments_tls13", "tls13-keyupdate", Spoil::cut, 1},
    {"two_byte_segments_tls12", "tls12-ecdhe-rsa-chacha20-poly1305", Spoil::cut, 2},
    {"three_byte_segments_tls12_cbc", "tls12-ecdhe-rsa-aes256-sha", Spoil::cut, 3},
    {"segments_of_1000_bytes", "tls13-large", Spoil::cut, 1000},
    {"late_keys_tls13", "tls13-keyupdate", Spoil::late_keys, 0},
    {"late_keys_tls12", "tls12-resumed", Spoil::late_keys, 0},
    {"late_keys_beyond_the_bound", "tls13-large", Spoil::late_keys_bounded, 65536},
    {"truncated_record", "tls13-large", Spoil::truncated, 100},
    {"truncated_record_tls12", "tls12-ecdhe-rsa-aes128-sha256", Spoil::truncated, 10},
    {"gap_tls13", "tls13-large", Spoil::gap, 20},
    {"gap_tls12", "tls12-ecdhe-rsa-aes128-gcm-sha256", Spoil::gap, 2},
};

class TlsSpoiled : public ::testing::TestWithParam<SpoilCase> {};

TEST_P(TlsSpoiled, EndsAsItShould)
{
    const SpoilCase &test = GetParam();
    const Capture capture = read_capture(captures + "/" + test.capture + ".pcap");
    const std::string key_text = read_file(captures + "/" + test.capture + ".keys");
    const auto keys = key_log_of(test.capture);
    const Decrypted whole = replay(capture, *keys);

    tls::KeyLog spoiled_keys;
    Replay how;
    switch (test.spoil) {
    case Spoil::no_keys:
    case Spoil::late_keys:
    case Spoil::late_keys_bounded:
        break;
    case Spoil::wrong_keys:
        feed_text(spoiled_keys, spoil_secrets(key_text));
        break;
    case Spoil::cut:
    case Spoil::truncated:
    case Spoil::gap:
        feed_text(spoiled_keys, key_text);
        break;
    }
    const unsigned server = client_of(*whole.connections[0]) ^ 1;
    if (test.spoil == Spoil::cut || test.spoil == Spoil::wrong_keys) {
        how.cut = test.amount;
    } else if (test.spoil == Spoil::truncated) {
        how.truncate = test.amount;
        how.truncate_direction = server;
    } else if (test.spoil == Spoil::gap) {
        how.drop_piece = static_cast<int>(test.amount);
        how.drop_direction = server;
    } else if (test.spoil == Spoil::late_keys_bounded) {
        how.limits.max_waiting_bytes = test.amount;
    }
    Decrypted got = replay(capture, spoiled_keys, how);
    if (test.spoil == Spoil::late_keys || test.spoil == Spoil::late_keys_bounded) {
        for (const auto &connection : got.connections) {
            EXPECT_EQ(connection->counts().records_decrypted, 0u);
        }
        feed_text(spoiled_keys, key_text);
        for (const auto &connection : got.connections) {
            connection->keys_changed();
        }
    }
    tls::Totals totals;
    for (std::size_t i = 0; i < got.connections.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        tls::Connection &connection = *got.connections[i];
        connection.end();
        totals.add(connection);
        whole.connections[i]->end();
        const tls::ConnectionCounts &counts = connection.counts();
        const Gathered &expected = *whole.gathered[i];
        const Gathered &gathered = *got.gathered[i];
        switch (test.spoil) {
        case Spoil::no_keys:
            EXPECT_EQ(counts.records_decrypted, 0u);
            EXPECT_GT(counts.records_without_keys, 0u);
            EXPECT_EQ(connection.end_reason(0), tls::EndReason::no_keys);
            EXPECT_TRUE(gathered.records.empty());
            break;
        case Spoil::wrong_keys:
            EXPECT_EQ(counts.records_decrypted, 0u);
            EXPECT_GT(counts.records_failed_authentication, 0u);
            EXPECT_TRUE(gathered.records.empty());
            break;
        case Spoil::cut:
        case Spoil::late_keys:
            EXPECT_EQ(counts.records_decrypted, whole.connections[i]->counts().records_decrypted);
            EXPECT_TRUE(gathered.application == expected.application);
            EXPECT_TRUE(gathered.handshake == expected.handshake);
            break;
        case Spoil::late_keys_bounded:
            EXPECT_EQ(connection.end_reason(server), tls::EndReason::no_keys);
            EXPECT_GT(counts.records_without_keys, 0u);
            EXPECT_TRUE(is_prefix(gathered.application[server], expected.application[server]));
            EXPECT_LT(gathered.application[server].size(), expected.application[server].size());
            break;
        case Spoil::truncated:
        case Spoil::gap:
            EXPECT_EQ(connection.end_reason(server),
                      test.spoil == Spoil::gap ? tls::EndReason::gap : tls::EndReason::finished);
            EXPECT_TRUE(is_prefix(gathered.application[server], expected.application[server]));
            EXPECT_LT(gathered.records.size(), expected.records.size());
            EXPECT_TRUE(gathered.application[server ^ 1] == expected.application[server ^ 1]);
            EXPECT_EQ(counts.records_failed_authentication, 0u);
            break;
        }
    }
    const std::uint64_t connections = got.connections.size();
    EXPECT_EQ(totals.connections, connections);
    EXPECT_EQ(totals.ended_by[0] +
                  totals.ended_by[static_cast<std::size_t>(tls::EndReason::finished)] +
                  totals.ended_by[static_cast<std::size_t>(tls::EndReason::no_keys)] +
                  totals.ended_by[static_cast<std::size_t>(tls::EndReason::gap)],
              2 * connections);
    if (test.spoil == Spoil::no_keys) {
        EXPECT_EQ(totals.without_keys, connections);
        EXPECT_EQ(totals.decrypted, 0u);
    } else if (test.spoil == Spoil::wrong_keys) {
        EXPECT_EQ(totals.failed_authentication, connections);
        EXPECT_EQ(totals.decrypted, 0u);
        EXPECT_EQ(totals.plaintext_bytes, 0u);
    } else {
        EXPECT_EQ(totals.decrypted, connections);
        EXPECT_EQ(totals.failed_authentication, 0u);
        EXPECT_GT(totals.plaintext_bytes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsSpoiled, ::testing::ValuesIn(spoil_cases),
                         [](const ::testing::TestParamInfo<SpoilCase> &param) {
                             return std::string(param.param.name);
                         });

// Sets the byte at `offset` of a direction's stream.
void set_byte(Capture &capture, std::size_t connection, unsigned direction, std::uint64_t offset,
              std::uint8_t value)
{
    for (Piece &piece : capture.pieces) {
        if (piece.connection == connection && piece.direction == direction && !piece.gap &&
            offset >= piece.offset && offset < piece.offset + piece.bytes.size()) {
            piece.bytes[offset - piece.offset] = value;
            return;
        }
    }
    ADD_FAILURE() << "no byte at " << offset;
}

// The stream offsets of a direction's records.
std::vector<std::uint64_t> record_offsets(const Bytes &stream)
{
    std::vector<std::uint64_t> offsets;
    for (std::size_t at = 0; at + 5 <= stream.size();
         at += 5 + (stream[at + 3] << 8 | stream[at + 4])) {
        offsets.push_back(at);
    }
    return offsets;
}

// Hostile changes to a real connection, and the reason its decryption ends
// with.
enum class Change {
    // The byte at `at` of the record numbered `record` becomes `value`.
    record_byte,
    // The ClientHello may have `value` bytes at most.
    hello_bound,
    // The suite of the ServerHello becomes `value` (two bytes).
    server_suite,
    // The version of the ServerHello becomes `value` (two bytes).
    server_version,
    // Nothing: the connection as it is.
    none,
};

struct HostileCase {
    const char *name;
    const char *capture;
    // The client's direction, else the server's.
    bool client;
    Change change;
    std::size_t record;
    std::size_t at;
    unsigned value;
    tls::EndReason reason;
    // Both directions end so (the handshake), else only the one changed.
    bool both;
};

constexpr HostileCase hostile_cases[] = {
    {"bad_record_version", "tls12-ecdhe-rsa-aes128-gcm-sha256", false, Change::record_byte, 1, 1, 2,
     tls::EndReason::bad_version, false},
    {"bad_record_minor_version", "tls13-aes-128-gcm-sha256", false, Change::record_byte, 2, 2, 9,
     tls::EndReason::bad_version, false},
    {"bad_content_type", "tls13-aes-128-gcm-sha256", true, Change::record_byte, 1, 0, 99,
     tls::EndReason::bad_content_type, false},
    {"record_too_long", "tls12-ecdhe-rsa-aes128-sha256", false, Change::record_byte, 1, 3, 0x49,
     tls::EndReason::record_too_long, false},
    {"hello_too_long", "tls13-aes-256-gcm-sha384", true, Change::hello_bound, 0, 0, 100,
     tls::EndReason::handshake_too_long, true},
    {"server_hello_longer_than_it_is", "tls12-ecdhe-rsa-chacha20-poly1305", false,
     Change::record_byte, 0, 7, 0x01, tls::EndReason::malformed_handshake, true},
    {"server_hello_past_the_bound", "tls12-ecdhe-rsa-chacha20-poly1305", false, Change::record_byte,
     0, 6, 0x7f, tls::EndReason::handshake_too_long, true},
    {"server_hello_tls10", "tls12-ecdhe-rsa-aes128-gcm-sha256", false, Change::server_version, 0, 0,
     0x0301, tls::EndReason::unsupported_version, true},
    {"unknown_suite", "tls12-ecdhe-rsa-aes128-gcm-sha256", false, Change::server_suite, 0, 0,
     0x0005, tls::EndReason::unsupported_suite, true},
    {"tls13_suite_in_tls12", "tls12-ecdhe-rsa-aes128-gcm-sha256", false, Change::server_suite, 0, 0,
     0x1301, tls::EndReason::unsupported_suite, true},
    {"renegotiation", "tls12-renegotiation", false, Change::none, 0, 0, 0,
     tls::EndReason::renegotiation, true},
};

class TlsHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(TlsHostile, EndsCleanlyWithItsReason)
{
    const HostileCase &test = GetParam();
    Capture capture = read_capture(captures + "/" + test.capture + ".pcap");
    const auto keys = key_log_of(test.capture);
    const Decrypted whole = replay(capture, *keys);
    const unsigned client = client_of(*whole.connections[0]);
    const unsigned direction = test.client ? client : client ^ 1;
    const Bytes stream = stream_of(capture, 0, direction);
    const auto records = record_offsets(stream);
    ASSERT_GT(records.size(), test.record);
    // The ServerHello: the record header, the message header, the version,
    // the random, the session ID and its length, the suite.
    const std::uint64_t hello = records[0] + 5 + 4;
    Replay how;
    switch (test.change) {
    case Change::record_byte:
        set_byte(capture, 0, direction, records[test.record] + test.at,
                 static_cast<std::uint8_t>(test.value));
        break;
    case Change::hello_bound:
        how.limits.max_handshake_message = test.value;
        break;
    case Change::server_version:
        set_byte(capture, 0, direction, hello, static_cast<std::uint8_t>(test.value >> 8));
        set_byte(capture, 0, direction, hello + 1, static_cast<std::uint8_t>(test.value));
        break;
    case Change::server_suite: {
        const std::uint64_t suite = hello + 2 + 32 + 1 + stream[hello + 2 + 32];
        set_byte(capture, 0, direction, suite, static_cast<std::uint8_t>(test.value >> 8));
        set_byte(capture, 0, direction, suite + 1, static_cast<std::uint8_t>(test.value));
        break;
    }
    case Change::none:
        break;
    }
    // One byte a segment, as a hostile sender may cut them.
    how.cut = 1;
    Decrypted got = replay(capture, *keys, how);
    tls::Connection &connection = *got.connections[0];
    EXPECT_EQ(connection.end_reason(direction), test.reason);
    if (test.both) {
        EXPECT_EQ(connection.end_reason(direction ^ 1), test.reason);
        EXPECT_TRUE(connection.ended());
    }
    connection.end();
    const Gathered &gathered = *got.gathered[0];
    const Gathered &expected = *whole.gathered[0];
    // What was opened before the change is what opens without it.
    for (unsigned side = 0; side < 2; ++side) {
        EXPECT_TRUE(is_prefix(gathered.application[side], expected.application[side]));
    }
    EXPECT_EQ(connection.counts().records_failed_authentication, 0u);
    if (test.change == Change::none) {
        EXPECT_TRUE(contains(gathered.application[client], "request-header-marker"));
        EXPECT_FALSE(contains(gathered.application[client], "after-renegotiation"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsHostile, ::testing::ValuesIn(hostile_cases),
                         [](const ::testing::TestParamInfo<HostileCase> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
