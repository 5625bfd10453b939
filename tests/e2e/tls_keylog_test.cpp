// --tls-keylog through the committed TLS captures and their key logs: a
// marker in a request header and in a response body is found inside TLS
// 1.2 and 1.3, and the packets that carried its ciphertext are shown with
// the decrypted rows in place of their payload; nothing is found without
// the key log, with a key missing or wrong, or when the record is cut. The
// key log's own faults: a file others may read (warned of), one that
// cannot be read, malformed lines named by number. Whole standard output,
// standard error and exit status, as always.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "support/frames.hpp"
#include "support/pcap_file.hpp"

namespace sifta_test {
namespace {

const std::string captures = SIFTA_TLS_CAPTURES;

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string &path, const std::string &text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// What the key log of a case holds.
enum class Keys { as_made, none, other_connection, handshake_only, wrong, malformed };

struct TlsCase {
    std::string name;
    std::string capture;
    Keys keys = Keys::as_made;
    std::vector<std::string> arguments;
    std::string out;
    // "{keys}" stands for the key log's path, "{input}" for the capture's.
    std::string err;
    int status = 0;
    // The key log may be read by everyone.
    bool open_to_all = false;
    // The frame (from 1) whose captured bytes are cut to `cut_to`.
    std::size_t cut_frame = 0;
    std::size_t cut_to = 0;
    // A frame (from 1) left out, or sent twice (a retransmission).
    std::size_t drop_frame = 0;
    std::size_t repeat_frame = 0;
};

void PrintTo(const TlsCase &test_case, std::ostream *os)
{
    *os << test_case.name;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The key log as made, changed as the case says.
std::string key_log(const TlsCase &test_case)
{
    const std::string made = file_text(captures + "/" + test_case.capture + ".keys");
    switch (test_case.keys) {
    case Keys::as_made:
    case Keys::none:
        return made;
    case Keys::other_connection:
        // The secrets of another connection: none for this one.
        return file_text(captures + "/tls13-aes-256-gcm-sha384.keys");
    case Keys::handshake_only: {
        // Only the handshake secrets: the application data has no keys.
        std::string kept;
        std::istringstream lines(made);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("HANDSHAKE") != std::string::npos) {
                kept += line + "\n";
            }
        }
        return kept;
    }
    case Keys::wrong: {
        // The last hex digit of every secret changed.
        std::string changed;
        std::istringstream lines(made);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.front() != '#') {
                line.back() = line.back() == '0' ? '1' : '0';
            }
            changed += line + "\n";
        }
        return changed;
    }
    case Keys::malformed:
        return "# made by the tests\n"
               "CLIENT_RANDOM 00112233 0011\n"
               "SOME_OTHER_LABEL whatever\n" +
               made + "SERVER_TRAFFIC_SECRET_0 zz\n";
    }
    return made;
}

class TlsKeylog : public testing::TestWithParam<TlsCase> {};

TEST_P(TlsKeylog, WholeOutput)
{
    const TlsCase &test_case = GetParam();
    TemporaryFile keys("keylog.txt");
    write_text(keys.path(), key_log(test_case), test_case.open_to_all ? 0644 : 0600);
    std::string input = captures + "/" + test_case.capture + ".pcap";
    TemporaryFile cut("cut.pcap");
    if (test_case.cut_frame != 0 || test_case.drop_frame != 0 || test_case.repeat_frame != 0) {
        CaptureFile file = read_capture_file(input);
        ASSERT_LE(std::max({test_case.cut_frame, test_case.drop_frame, test_case.repeat_frame}),
                  file.records.size());
        if (test_case.cut_frame != 0) {
            file.records[test_case.cut_frame - 1].bytes.resize(test_case.cut_to);
        }
        if (test_case.repeat_frame != 0) {
            const auto at =
                file.records.begin() + static_cast<std::ptrdiff_t>(test_case.repeat_frame);
            file.records.insert(at, *(at - 1));
        }
        if (test_case.drop_frame != 0) {
            file.records.erase(file.records.begin() +
                               static_cast<std::ptrdiff_t>(test_case.drop_frame - 1));
        }
        write_capture_file(cut.path(), file);
        input = cut.path();
    }
    std::vector<std::string> arguments;
    if (test_case.keys != Keys::none) {
        arguments = {"--tls-keylog", keys.path()};
    }
    arguments.insert(arguments.end(), test_case.arguments.begin(), test_case.arguments.end());
    const RunResult result = run_on_file(input, arguments);
    EXPECT_EQ(result.out, replaced(test_case.out, "{input}", input));
    EXPECT_EQ(result.err, replaced(test_case.err, "{keys}", keys.path()));
    EXPECT_EQ(result.status, exit_status_text(test_case.status));
}

const std::string tls13 = "tls13-aes-128-gcm-sha256";
const std::string tls12 = "tls12-ecdhe-rsa-aes128-gcm-sha256";
const std::string tls12_cbc = "tls12-ecdhe-rsa-aes128-sha256-no-etm";

const std::string tls13_client = "\nT 192.0.2.1:58186 -> 192.0.2.2:4433 [AP]\n";
const std::string tls13_server = "\nT 192.0.2.2:4433 -> 192.0.2.1:58186 [AP]\n";

const std::string tls13_request =
    tls13_client + "  tls 1.3 application data, decrypted: client record 0, 129 bytes\n" +
    row("GET /index.html HTTP/1.1..Host: 192.0.2.2:4433..User-Agent: curl/7.88.") +
    row("1..Accept: */*..X-Request-Marker: request-header-marker....");
const std::string tls13_response =
    tls13_server + "  tls 1.3 application data, decrypted: server record 2, 92 bytes\n" +
    row("HTTP/1.0 200 ok..Content-type: text/html....response-body-marker: the ") +
    row("page of the TLS tests.");

struct Tally {
    int frames = 0;
    int searched = 0;
    int matched = 0;
    int gaps = 0;
    int connections = 1;
    int decrypted = 0;
    int without_keys = 0;
    int failed_authentication = 0;
    int records_decrypted = 0;
    int records_failed_authentication = 0;
    int records_without_keys = 0;
    int plaintext_bytes = 0;
    int malformed = 0;
};

// What --stats says of a run over one of the captures (one connection).
std::string statistics(const Tally &tally)
{
    const auto line = [](const char *name, int count) {
        return std::string(name) + ": " + std::to_string(count) + "\n";
    };
    return line("frames received", tally.frames) + line("IPv4 packets", tally.frames) +
           "IPv6 packets: 0\nskipped, not IP: 0\nskipped, IPv6 without -a: 0\n"
           "skipped, VLAN without -a: 0\nskipped, header past the captured bytes: 0\n"
           "skipped, another protocol: 0\n"
           "skipped, too many VLAN tags or IPv6 extension headers: 0\n" +
           line("searched", tally.searched) + line("matched", tally.matched) +
           line("shown", tally.matched) + "written to -O: 0\nstreams opened: 1\n" +
           "streams closed: 1\nstreams expired: 0\nstreams evicted: 0\n" +
           line("stream gaps", tally.gaps) + "stream conflicts: 0\n" +
           line("tls connections", tally.connections) +
           line("tls connections decrypted", tally.decrypted) +
           line("tls connections without keys", tally.without_keys) +
           line("tls connections failed authentication", tally.failed_authentication) +
           line("tls records decrypted", tally.records_decrypted) +
           line("tls records failed authentication", tally.records_failed_authentication) +
           line("tls records without keys", tally.records_without_keys) +
           line("tls plaintext bytes searched", tally.plaintext_bytes) +
           line("tls key log lines malformed", tally.malformed);
}

const std::string tls12_client = "\nT 192.0.2.1:34630 -> 192.0.2.2:4433 [AP]\n";
const std::string tls12_server = "\nT 192.0.2.2:4433 -> 192.0.2.1:34630 [AP]\n";
const std::string tls12_request =
    tls12_client + "  tls 1.2 application data, decrypted: client record 1, 129 bytes\n" +
    row("GET /index.html HTTP/1.1..Host: 192.0.2.2:4433..User-Agent: curl/7.88.") +
    row("1..Accept: */*..X-Request-Marker: request-header-marker....");
const std::string tls12_response =
    tls12_server + "  tls 1.2 application data, decrypted: server record 1, 92 bytes\n" +
    row("HTTP/1.0 200 ok..Content-type: text/html....response-body-marker: the ") +
    row("page of the TLS tests.");
const std::string tls12_cbc_response =
    "\nT 192.0.2.2:4433 -> 192.0.2.1:49412 [AP]\n"
    "  tls 1.2 application data, decrypted: server record 1, 92 bytes\n" +
    row("HTTP/1.0 200 ok..Content-type: text/html....response-body-marker: the ") +
    row("page of the TLS tests.");
const std::string tls12_request_hex =
    tls12_client + "  tls 1.2 application data, decrypted: client record 1, 129 bytes\n" +
    hex_row("47 45 54 20 2f 69 6e 64    65 78 2e 68 74 6d 6c 20", "GET /index.html ") +
    hex_row("48 54 54 50 2f 31 2e 31    0d 0a 48 6f 73 74 3a 20", "HTTP/1.1..Host: ") +
    hex_row("31 39 32 2e 30 2e 32 2e    32 3a 34 34 33 33 0d 0a", "192.0.2.2:4433..") +
    hex_row("55 73 65 72 2d 41 67 65    6e 74 3a 20 63 75 72 6c", "User-Agent: curl") +
    hex_row("2f 37 2e 38 38 2e 31 0d    0a 41 63 63 65 70 74 3a", "/7.88.1..Accept:") +
    hex_row("20 2a 2f 2a 0d 0a 58 2d    52 65 71 75 65 73 74 2d", " */*..X-Request-") +
    hex_row("4d 61 72 6b 65 72 3a 20    72 65 71 75 65 73 74 2d", "Marker: request-") +
    hex_row("68 65 61 64 65 72 2d 6d    61 72 6b 65 72 0d 0a 0d", "header-marker...") +
    hex_row("0a", ".");

const std::string other_readable =
    "sifta: --tls-keylog {keys} can be read by other users; it holds the secrets of the "
    "connections in it\n";

// clang-format off
const TlsCase cases[] = {
    {.name = "Tls13RequestHeader", .capture = tls13,
     .arguments = {"-q", "request-header-marker"}, .out = tls13_request},
    {.name = "Tls13ResponseBody", .capture = tls13,
     .arguments = {"-q", "response-body-marker"}, .out = tls13_response},
    {.name = "Tls13BothDirections", .capture = tls13,
     .arguments = {"-q", "marker"}, .out = tls13_request + tls13_response},
    {.name = "Tls13NothingWithoutTheKeyLog", .capture = tls13, .keys = Keys::none,
     .arguments = {"-q", "marker"}},
    {.name = "Tls13Hex", .capture = tls13,
     .arguments = {"-q", "-x", "-o", "request-header-marker"},
     .out = tls13_client + "  tls 1.3 application data, decrypted: client record 0, 129 bytes\n" +
            hex_row("72 65 71 75 65 73 74 2d    68 65 61 64 65 72 2d 6d", "request-header-m") +
            hex_row("61 72 6b 65 72", "arker")},
    // A record spread over segments: the match runs from the end of one
    // packet's ciphertext into the next, and both packets are shown, each
    // with the part it carried.
    {.name = "MatchAcrossTwoPacketsShowsBoth", .capture = "tls13-large",
     .arguments = {"-q", "-o", "line 004489 of the large response, padded to a stead"},
     .out = "\nT 192.0.2.2:4433 -> 192.0.2.1:49414 [A]\n"
            "  tls 1.3 application data, decrypted: server record 20, bytes 0 to 1,442 of 8,734\n" +
            row("line 004489 of the large response, p") +
            "\nT 192.0.2.2:4433 -> 192.0.2.1:49414 [A]\n"
            "  tls 1.3 application data, decrypted: server record 20, bytes 1,443 to 2,890 of "
            "8,734\n" +
            row("added to a stead")},
    {.name = "Tls12RequestHeaderAndResponseBody", .capture = tls12,
     .arguments = {"-q", "--stats", "marker"}, .out = tls12_request + tls12_response,
     .err = statistics({.frames = 17, .searched = 8, .matched = 2, .decrypted = 1,
                        .records_decrypted = 6, .plaintext_bytes = 257})},
    // Without a pattern every packet with a payload is shown (and counted
    // as a match), as without --tls-keylog; the records are decrypted.
    {.name = "NoPatternCountsEveryPacket", .capture = tls12,
     .arguments = {"-q", "-c", "--stats"}, .out = "8\n",
     .err = statistics({.frames = 17, .searched = 8, .matched = 8, .decrypted = 1,
                        .records_decrypted = 6, .plaintext_bytes = 257})},
    // Packets shown as context show the plaintext they carried too: before
    // the match (-B) a pure ACK, the client's Finished and the server's
    // Finished (the records TLS 1.2 encrypts first), after it (-A) the
    // server's alert.
    {.name = "ContextPacketsShowTheirPlaintext", .capture = tls12,
     .arguments = {"-q", "-B3", "-A1", "response-body-marker"},
     .out = "\nT 192.0.2.1:34630 -> 192.0.2.2:4433 [A]\n" + tls12_client +
            "  tls 1.2 handshake, decrypted: client record 0, 16 bytes\n" +
            row(".......6...[..X$") + tls12_server + "  tls 1.2 handshake, decrypted: server record 0, 16 bytes\n" +
            row(".....?....6.....") + tls12_response + tls12_server +
            "  tls 1.2 alert, decrypted: server record 2, 2 bytes\n" + row("..")},
    {.name = "Tls12CbcMacThenEncrypt", .capture = tls12_cbc,
     .arguments = {"-q", "response-body-marker"}, .out = tls12_cbc_response},
    {.name = "Tls12Hex", .capture = tls12,
     .arguments = {"-q", "-x", "request-header"}, .out = tls12_request_hex},
    {.name = "Tls13KeyOfAnotherConnection", .capture = tls13, .keys = Keys::other_connection,
     .arguments = {"-q", "--stats", "marker"},
     .err = statistics({.frames = 19, .searched = 9, .without_keys = 1,
                        .records_without_keys = 11})},
    {.name = "Tls13ApplicationKeysMissing", .capture = tls13, .keys = Keys::handshake_only,
     .arguments = {"-q", "--stats", "marker"},
     .err = statistics({.frames = 19, .searched = 9, .decrypted = 1, .records_decrypted = 5,
                        .records_without_keys = 6, .plaintext_bytes = 1197})},
    {.name = "Tls13WrongKeysFailAuthentication", .capture = tls13, .keys = Keys::wrong,
     .arguments = {"-q", "--stats", "marker"},
     .err = statistics({.frames = 19, .searched = 9, .failed_authentication = 1,
                        .records_failed_authentication = 11})},
    // The response's record loses its last 64 bytes to the snap length:
    // it is never whole, and the direction ends at the gap after it.
    {.name = "Tls13CutRecord", .capture = tls13, .arguments = {"-q", "marker"},
     .out = tls13_request, .cut_frame = 13, .cut_to = 66 + 50},
    // A segment of the large response lost: the record sequence of the
    // server's direction is lost with it, and nothing after the gap is
    // decrypted (the marker is far past it); the stream counts the gap.
    {.name = "GapEndsTheDirection", .capture = "tls13-large",
     .arguments = {"-q", "-c", "large-response-marker"}, .out = "0\n", .drop_frame = 20},
    // A retransmitted segment changes nothing.
    {.name = "RetransmissionChangesNothing", .capture = tls13,
     .arguments = {"-q", "marker"}, .out = tls13_request + tls13_response, .repeat_frame = 13},
    {.name = "OtherReadableKeyLogWarned", .capture = tls13,
     .arguments = {"-q", "response-body-marker"}, .out = tls13_response, .err = other_readable,
     .open_to_all = true},
    {.name = "MalformedLinesNamed", .capture = tls13, .keys = Keys::malformed,
     .arguments = {"-q", "response-body-marker"}, .out = tls13_response,
     .err = "sifta: --tls-keylog {keys}: line 2: the client random is not 32 bytes in hex\n"
            "sifta: --tls-keylog {keys}: line 9: not three fields: label, client random and "
            "secret\n"},
    // A gzip-coded response: its marker is in no plaintext byte, only in
    // the body --decode=http takes from the plaintext; the packet that
    // carried the body shows the body's rows (-o: none of its records holds
    // a match).
    {.name = "GzipBodyNotFoundInThePlaintext", .capture = "tls13-gzip",
     .arguments = {"-q", "gzip-body-marker"}},
    {.name = "GzipBodyDecodedInsideTls", .capture = "tls13-gzip",
     .arguments = {"-q", "-o", "--decode=http", "gzip-body-marker"},
     .out = "\nT 192.0.2.2:4433 -> 192.0.2.1:48634 [AFP]\n"
            "  http response body (gzip), 7,239 bytes, match at 7,200:\n" +
            row(" 0294 ....gzip body line 0295 ....gzip body line 0296 ....gzip body li") +
            row("ne 0297 ....gzip body line 0298 ....gzip body line 0299 ....gzip-body-") +
            row("marker inside the coded body.")},
    {.name = "Colour", .capture = tls12, .arguments = {"-q", "--color=always", "response-body"},
     .out = "\n\x1b[35m\x1b[KT\x1b[m\x1b[K \x1b[35m\x1b[K192.0.2.2:4433\x1b[m\x1b[K "
            "\x1b[36m\x1b[K->\x1b[m\x1b[K \x1b[35m\x1b[K192.0.2.1:34630\x1b[m\x1b[K [AP]\n"
            "  tls 1.2 application data, decrypted: server record 1, 92 bytes\n"
            "  HTTP/1.0 200 ok..Content-type: text/html....\x1b[01;31m\x1b[Kresponse-body"
            "\x1b[m\x1b[K-marker: the \n" +
            row("page of the TLS tests.")},
    // Two connections whose transfers interleave: each is decrypted with
    // its own keys. A pattern without a bound on its length holds each
    // request until its direction ends.
    {.name = "TwoConnectionsInterleaved", .capture = "tls13-interleaved",
     .arguments = {"-q", "-o", "-E", "X-Request-Marker: [a-z-]+|parallel body 001199"},
     .out = "\nT 192.0.2.2:4433 -> 192.0.2.1:43166 [AFP]\n"
            "  tls 1.3 application data, decrypted: server record 8, bytes 9 to 879 of 880\n" +
            row("parallel body 001199") +
            "\nT 192.0.2.1:43166 -> 192.0.2.2:4433 [AP]\n"
            "  tls 1.3 application data, decrypted: client record 0, 126 bytes\n" +
            row("X-Request-Marker: request-header-marker") +
            "\nT 192.0.2.2:4433 -> 192.0.2.1:43180 [AFP]\n"
            "  tls 1.3 application data, decrypted: server record 8, bytes 9 to 879 of 880\n" +
            row("parallel body 001199") +
            "\nT 192.0.2.1:43180 -> 192.0.2.2:4433 [AP]\n"
            "  tls 1.3 application data, decrypted: client record 0, 126 bytes\n" +
            row("X-Request-Marker: request-header-marker")},
    {.name = "Json", .capture = tls13, .arguments = {"--json", "response-body"},
     .out = "{\"type\":\"begin\",\"version\":1,\"input\":{\"file\":\"{input}\"},\"link_type\":1,"
            "\"link_type_name\":\"EN10MB\",\"filter\":null,\"pattern\":{\"text\":\"response-body\"},"
            "\"invert\":false}\n"
            "{\"type\":\"packet\",\"frame\":13,\"time\":\"1798821419.774579\","
            "\"time_iso\":\"2027-01-01T16:36:59.774579Z\",\"link_type\":1,\"ip_version\":4,"
            "\"source\":\"192.0.2.2\",\"destination\":\"192.0.2.1\",\"protocol\":\"tcp\","
            "\"source_port\":4433,\"destination_port\":58186,\"tcp_flags\":[\"ACK\",\"PSH\"],"
            "\"payload_length\":114,\"payload\":{\"base64\":\"FwMDAG1zeWJTh6Xzft0Cv83nZu4U1vRqzo1G"
            "QyIGcQkhmDfSoXouiXpl2A2FDwZmpk3nTVR6zqVhS52aPD/UrsFl2u9/sUZ1yu4oRmfOlD/YYv3Kaw3oTrY"
            "zNErzuAUiiIiGfAWhqdqhJ73Rk5pgwcrQ\"},\"matches\":[],"
            "\"tls\":{\"version\":\"1.3\",\"suite\":\"TLS_AES_128_GCM_SHA256\","
            "\"direction\":\"server\",\"offset\":1595,\"records\":[{\"type\":"
            "\"application_data\",\"epoch\":1,\"sequence\":2,\"start\":0,\"length\":92,"
            "\"record_offset\":0,\"record_length\":92}],\"data\":{\"text\":\"HTTP/1.0 200 "
            "ok\\r\\nContent-type: text/html\\r\\n\\r\\nresponse-body-marker: the page of the TLS "
            "tests\\n\"},\"matches\":[{\"start\":44,\"end\":57,\"pattern\":0}]}}\n"
            "{\"type\":\"end\",\"reason\":\"end_of_input\",\"frames\":19,\"ipv4_packets\":19,"
            "\"ipv6_packets\":0,\"skipped\":{\"not_ip\":0,\"ipv6\":0,\"vlan\":0,\"cut_short\":0,"
            "\"other_protocol\":0,\"long_chain\":0},\"searched\":9,\"matched\":1,\"shown\":1,"
            "\"written\":0,\"streams\":{\"opened\":1,\"closed\":1,\"expired\":0,\"evicted\":0,"
            "\"gaps\":0,\"conflicts\":0},\"tls\":{\"connections\":1,\"decrypted\":1,"
            "\"without_keys\":0,\"failed_authentication\":0,\"records_decrypted\":11,"
            "\"records_failed_authentication\":0,\"records_without_keys\":0,"
            "\"plaintext_bytes\":1856,\"keylog_malformed\":0}}\n"},
};

// -O writes the packets that carried the match as they were captured:
// the ciphertext, never the plaintext.
TEST(TlsKeylogFile, WriteFileKeepsTheCiphertext)
{
    TemporaryFile keys("keylog.txt");
    write_text(keys.path(), file_text(captures + "/" + tls13 + ".keys"), 0600);
    TemporaryFile written("written.pcap");
    const std::string input = captures + "/" + tls13 + ".pcap";
    const RunResult result = run_on_file(
        input, {"-q", "-c", "--tls-keylog", keys.path(), "-O", written.path(), "marker"});
    EXPECT_EQ(result.out, "2\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, exit_status_text(0));
    const CaptureFile original = read_capture_file(input);
    const CaptureFile back = read_capture_file(written.path());
    ASSERT_EQ(back.records.size(), 2u);
    // The request (frame 9) and the response (frame 13), byte for byte.
    EXPECT_EQ(back.records[0].bytes, original.records[8].bytes);
    EXPECT_EQ(back.records[1].bytes, original.records[12].bytes);
}

// A -B packet's JSON object carries the plaintext it carried, as a
// match's does; the -A packet's too.
TEST(TlsKeylogFile, ContextPacketsCarryTheirPlaintextInJson)
{
    TemporaryFile keys("keylog.txt");
    write_text(keys.path(), file_text(captures + "/" + tls12 + ".keys"), 0600);
    const RunResult result =
        run_on_file(captures + "/" + tls12 + ".pcap",
                    {"-q", "-B1", "-A1", "--json", "--tls-keylog", keys.path(), "response-body"});
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u) << result.out;
    const std::string suite = "\"suite\":\"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\"";
    const auto ends_with = [](const std::string &line, const std::string &end) {
        return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(ends_with(lines[1], "\"matches\":[],\"context\":\"before\",\"tls\":{\"version\":"
                                    "\"1.2\"," + suite +
                                    ",\"direction\":\"server\",\"offset\":0,\"records\":[{"
                                    "\"type\":\"handshake\",\"epoch\":0,\"sequence\":0,"
                                    "\"start\":0,\"length\":16,\"record_offset\":0,"
                                    "\"record_length\":16}],\"data\":{\"base64\":"
                                    "\"FAAADA0/t8f1vTYBG+bU4g==\"},\"matches\":[]}}"))
        << lines[1];
    EXPECT_NE(lines[2].find("\"matches\":[{\"start\":44,\"end\":57,\"pattern\":0}]}}"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("\"context\":\"after\",\"tls\":{\"version\":\"1.2\"," + suite +
                            ",\"direction\":\"server\",\"offset\":108,\"records\":[{\"type\":"
                            "\"alert\""),
              std::string::npos)
        << lines[3];
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, exit_status_text(0));
}

// The workers of a many-file run pass the plaintext rows on.
TEST(TlsKeylogFile, ManyFileWorkersShowThePlaintext)
{
    TemporaryFile keys("keylog.txt");
    write_text(keys.path(),
               file_text(captures + "/" + tls13 + ".keys") +
                   file_text(captures + "/" + tls12 + ".keys"),
               0600);
    const RunResult result = run_on_file(captures + "/" + tls13 + ".pcap",
                                         {"-I", captures + "/" + tls12 + ".pcap", "-j", "2", "-q",
                                          "--tls-keylog", keys.path(), "response-body-marker"});
    EXPECT_EQ(result.out, tls13_response + tls12_response);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, exit_status_text(0));
}

// The packets of a report, each from the blank line before its header
// line to its last row.
std::vector<std::string> packet_blocks(const std::string &out)
{
    std::vector<std::string> blocks;
    for (std::size_t at = out.find('\n'); at != std::string::npos;) {
        const std::size_t next = out.find("\n\n", at + 1);
        const std::size_t end = next == std::string::npos ? out.size() : next + 1;
        blocks.push_back(out.substr(at, end - at));
        at = next == std::string::npos ? std::string::npos : next + 1;
    }
    return blocks;
}

std::string header_of(const std::string &block)
{
    return block.substr(0, block.find('\n', 1));
}

// The blocks of a report gathered by direction of each connection: the
// header line without its time and flags.
std::map<std::string, std::string> by_direction(const std::vector<std::string> &blocks)
{
    std::map<std::string, std::string> directions;
    for (const std::string &block : blocks) {
        const std::string header = header_of(block);
        const std::size_t from = header.find(' ');
        const std::size_t to = header.rfind(" [");
        directions[header.substr(from, to - from)] += block;
    }
    return directions;
}

// Without a pattern every packet is shown, as without --tls-keylog: a
// packet whose ciphertext carried plaintext with the decrypted rows that
// the empty pattern shows for it, every other packet (a ClientHello, the
// hellos and certificates TLS 1.2 sends in the clear, a packet that carried
// only a record's tag, everything past a renegotiation) as captured. Each
// direction in the order of the capture; one connection's packets wait for
// the end of their record while the other connection's go on. The capture
// times (-tt) tell the packets apart.
TEST(TlsKeylogFile, WithoutAPatternEveryPacketShownDecryptedWherePlaintext)
{
    struct Capture {
        std::string name;
        bool in_capture_order = true;
    };
    const std::vector<Capture> names = {
        {tls13},           {tls12},           {tls12_cbc},
        {"tls13-large"},   {"tls13-keyupdate"}, {"tls12-resumed"},
        {"tls12-renegotiation"}, {"tls13-interleaved", false}};
    for (const Capture &capture : names) {
        SCOPED_TRACE(capture.name);
        TemporaryFile keys("keylog.txt");
        write_text(keys.path(), file_text(captures + "/" + capture.name + ".keys"), 0600);
        const std::string input = captures + "/" + capture.name + ".pcap";
        const RunResult captured = run_on_file(input, {"-q", "-tt"});
        const RunResult decrypted = run_on_file(input, {"-q", "-tt", "--tls-keylog", keys.path()});
        const RunResult empty =
            run_on_file(input, {"-q", "-tt", "--tls-keylog", keys.path(), ""});
        // Packets with the same header line (and time) come in the order
        // of the capture in both.
        std::map<std::string, std::deque<std::string>> with_plaintext;
        for (const std::string &block : packet_blocks(empty.out)) {
            ASSERT_NE(block.find(", decrypted: "), std::string::npos) << block;
            with_plaintext[header_of(block)].push_back(block);
        }
        ASSERT_FALSE(with_plaintext.empty());
        std::vector<std::string> expected;
        for (const std::string &block : packet_blocks(captured.out)) {
            std::deque<std::string> &found = with_plaintext[header_of(block)];
            if (found.empty()) {
                expected.push_back(block);
            } else {
                expected.push_back(found.front());
                found.pop_front();
            }
        }
        EXPECT_EQ(by_direction(packet_blocks(decrypted.out)), by_direction(expected));
        std::string whole;
        for (const std::string &block : expected) {
            whole += block;
        }
        if (capture.in_capture_order) {
            EXPECT_EQ(decrypted.out, whole);
        } else {
            EXPECT_NE(decrypted.out, whole);
            EXPECT_EQ(decrypted.out.size(), whole.size());
        }
        EXPECT_EQ(decrypted.err, "");
        EXPECT_EQ(decrypted.status, exit_status_text(0));
    }
    // The request and the response, as the cases with a pattern show them.
    TemporaryFile keys("keylog.txt");
    write_text(keys.path(), file_text(captures + "/" + tls13 + ".keys"), 0600);
    const RunResult decrypted =
        run_on_file(captures + "/" + tls13 + ".pcap", {"-q", "--tls-keylog", keys.path()});
    EXPECT_NE(decrypted.out.find(tls13_request), std::string::npos) << decrypted.out;
    EXPECT_NE(decrypted.out.find(tls13_response), std::string::npos) << decrypted.out;
}

// Without the keys (wrong ones, or those of another connection) nothing
// is decrypted, and each direction's packets are shown as without
// --tls-keylog, byte for byte; they wait for keys until the connection
// ends, so the client's come before the server's.
TEST(TlsKeylogFile, WithoutAPatternOrKeysEveryPacketAsCaptured)
{
    const std::string input = captures + "/" + tls13 + ".pcap";
    const RunResult captured = run_on_file(input, {"-q"});
    for (const Keys kind : {Keys::wrong, Keys::other_connection}) {
        TlsCase test_case;
        test_case.capture = tls13;
        test_case.keys = kind;
        TemporaryFile keys("keylog.txt");
        write_text(keys.path(), key_log(test_case), 0600);
        const RunResult decrypted = run_on_file(input, {"-q", "--tls-keylog", keys.path()});
        EXPECT_EQ(by_direction(packet_blocks(decrypted.out)),
                  by_direction(packet_blocks(captured.out)));
        EXPECT_EQ(decrypted.out.size(), captured.out.size());
        EXPECT_EQ(decrypted.err, "");
        EXPECT_EQ(decrypted.status, captured.status);
    }
}

// A connection that carries no TLS is searched as --stream searches it,
// byte for byte the same report: a marker split across two segments, and
// a connection whose first bytes look like a TLS record (held back until
// six bytes decide, then passed on as they came), the marker starting in
// them.
TEST(TlsKeylogFile, ConnectionsWithoutTlsAreSearchedAsStreams)
{
    const auto segment = [](std::uint32_t sequence, const std::string &payload,
                            std::uint8_t flags) {
        Ipv4Packet packet = tcp_packet(payload, flags);
        std::get<TcpHeader>(packet.transport).sequence = sequence;
        return frame(packet);
    };
    const std::vector<std::vector<Frame>> conversations = {
        {segment(0, "", tcp_syn), segment(1, "GET /a HTTP/1.1\r\nX-Mark: SPLIT-MA", tcp_ack),
         segment(34, "RKER here\r\n\r\n", tcp_ack | tcp_psh)},
        {segment(0, "", tcp_syn), segment(1, std::string("\x16\x03SP", 4), tcp_ack),
         segment(5, "LIT-MARKER zz", tcp_ack | tcp_psh)},
    };
    TemporaryFile keys("keylog.txt");
    write_text(keys.path(), file_text(captures + "/" + tls13 + ".keys"), 0600);
    for (const std::vector<Frame> &frames : conversations) {
        TemporaryFile input("plain.pcap");
        write_capture_file(input.path(), capture_of(frames));
        const RunResult stream = run_on_file(input.path(), {"-q", "--stream", "SPLIT-MARKER"});
        const RunResult decrypting =
            run_on_file(input.path(), {"-q", "--tls-keylog", keys.path(), "SPLIT-MARKER"});
        // Both segments hold bytes of the match.
        EXPECT_NE(stream.out.find(" [A]\n"), std::string::npos) << stream.out;
        EXPECT_NE(stream.out.find(" [AP]\n"), std::string::npos) << stream.out;
        EXPECT_EQ(decrypting.out, stream.out);
        EXPECT_EQ(decrypting.err, "");
        EXPECT_EQ(decrypting.status, stream.status);
        // Without a pattern, every packet as without --tls-keylog.
        const RunResult plain = run_on_file(input.path(), {"-q"});
        const RunResult all = run_on_file(input.path(), {"-q", "--tls-keylog", keys.path()});
        EXPECT_NE(plain.out, "");
        EXPECT_EQ(all.out, plain.out);
        EXPECT_EQ(all.err, "");
        EXPECT_EQ(all.status, plain.status);
    }
}

// A key log of junk: the first 20 malformed lines are named, then one line
// says that more are not; --stats counts every one of them, once also when
// the run's workers each hold the key log.
TEST(TlsKeylogFile, MalformedLinesNamedUpToABound)
{
    std::string junk;
    for (int line = 0; line < 25; ++line) {
        junk += "CLIENT_RANDOM 0011 2233\n";
    }
    TemporaryFile keys("keylog.txt");
    write_text(keys.path(), junk + file_text(captures + "/" + tls13 + ".keys"), 0600);
    std::string named;
    for (int line = 1; line <= 20; ++line) {
        named += "sifta: --tls-keylog " + keys.path() + ": line " + std::to_string(line) +
                 ": the client random is not 32 bytes in hex\n";
    }
    named += "sifta: --tls-keylog " + keys.path() +
             ": more malformed lines, not named (--stats counts them)\n";
    const std::string input = captures + "/" + tls13 + ".pcap";
    const RunResult alone =
        run_on_file(input, {"-q", "--tls-keylog", keys.path(), "response-body-marker"});
    EXPECT_EQ(alone.out, tls13_response);
    EXPECT_EQ(alone.err, named);
    EXPECT_EQ(alone.status, exit_status_text(0));
    const RunResult workers =
        run_on_file(input, {"-I", input, "-j", "2", "-q", "-c", "--stats", "--tls-keylog",
                            keys.path(), "response-body-marker"});
    // -c counts each file's packets.
    EXPECT_EQ(workers.out, input + ":1\n" + input + ":1\n");
    EXPECT_EQ(workers.err.substr(0, named.size()), named);
    EXPECT_NE(workers.err.find("\ntls key log lines malformed: 25\n"), std::string::npos)
        << workers.err;
}

// A key log that cannot be read ends the run before the capture, as the
// other files of a run do.
TEST(TlsKeylogFile, UnreadableEndsTheRun)
{
    const RunResult result =
        run_on_file(captures + "/" + tls13 + ".pcap",
                    {"-q", "--tls-keylog", "/nonexistent/keys.txt", "marker"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "sifta: --tls-keylog /nonexistent/keys.txt: No such file or directory\n");
    EXPECT_EQ(result.status, exit_status_text(255));
}
// clang-format on

INSTANTIATE_TEST_SUITE_P(Captures, TlsKeylog, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<TlsCase> &param) {
                             return param.param.name;
                         });

} // namespace
} // namespace sifta_test
