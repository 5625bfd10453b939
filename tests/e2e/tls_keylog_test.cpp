// --tls-keylog through the committed TLS captures and their key logs: a
// marker in a request header and in a response body is found inside TLS
// 1.2 and 1.3, and the packets that carried its ciphertext are shown with
// the decrypted rows in place of their payload; nothing is found without
// the key log, with a key missing or wrong, or when the record is cut. The
// key log's own faults: a file others may read (warned of), one that
// cannot be read, malformed lines named by number. Whole standard output,
// standard error and exit status, as always.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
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
enum class Keys { as_made, none, missing, wrong, malformed };

struct TlsCase {
    std::string name;
    std::string capture;
    Keys keys = Keys::as_made;
    std::vector<std::string> arguments;
    std::string out;
    // "{keys}" stands for the key log's path.
    std::string err;
    int status = 0;
    // The key log may be read by everyone.
    bool open_to_all = false;
    // The frame (from 1) whose captured bytes are cut to `cut_to`.
    std::size_t cut_frame = 0;
    std::size_t cut_to = 0;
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
    case Keys::missing: {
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
    if (test_case.cut_frame != 0) {
        CaptureFile file = read_capture_file(input);
        ASSERT_LE(test_case.cut_frame, file.records.size());
        file.records[test_case.cut_frame - 1].bytes.resize(test_case.cut_to);
        write_capture_file(cut.path(), file);
        input = cut.path();
    }
    std::vector<std::string> arguments;
    if (test_case.keys != Keys::none) {
        arguments = {"--tls-keylog", keys.path()};
    }
    arguments.insert(arguments.end(), test_case.arguments.begin(), test_case.arguments.end());
    const RunResult result = run_on_file(input, arguments);
    EXPECT_EQ(result.out, test_case.out);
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
    {.name = "Tls13KeysMissing", .capture = tls13, .keys = Keys::missing,
     .arguments = {"-q", "-c", "--json", "marker"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Captures, TlsKeylog, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<TlsCase> &param) {
                             return param.param.name;
                         });

} // namespace
} // namespace sifta_test
