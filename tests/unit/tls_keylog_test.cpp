// The key log reader: a table of lines and what each gives (a secret, a
// report with its line number, nothing), the same text fed in any pieces,
// and the bounds a hostile file meets: long lines, many connections,
// binary bytes, reports. Then the file read as it grows and when it is cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tls/keylog.hpp"

namespace {

const std::string random_a(64, 'a');
const std::string random_b = std::string(62, '0') + "0b";
const std::string secret_48(96, '1');
const std::string secret_32(64, '2');

void feed(tls::KeyLog &log, std::string_view text)
{
    log.feed({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
}

tls::Random random_of(const std::string &hex)
{
    tls::Random random = {};
    for (std::size_t i = 0; i < 32; ++i) {
        random[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return random;
}

struct LineCase {
    const char *name;
    std::string line;
    // The label it must give a secret under, or none.
    bool secret;
    tls::KeyLabel label;
    std::size_t secret_size;
    // The reason of its report, or null for none.
    const char *report;
    // The client random the secret is found by.
    std::string random = random_a;
};

std::vector<LineCase> line_cases()
{
    using L = tls::KeyLabel;
    const char *random_bad = "the client random is not 32 bytes in hex";
    return {
        {"client_random", "CLIENT_RANDOM " + random_a + " " + secret_48, true, L::client_random, 48,
         nullptr},
        {"client_handshake_32", "CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random_a + " " + secret_32,
         true, L::client_handshake_traffic, 32, nullptr},
        {"server_handshake_48", "SERVER_HANDSHAKE_TRAFFIC_SECRET " + random_a + " " + secret_48,
         true, L::server_handshake_traffic, 48, nullptr},
        {"client_traffic", "CLIENT_TRAFFIC_SECRET_0 " + random_a + " " + secret_32, true,
         L::client_traffic_0, 32, nullptr},
        {"server_traffic_crlf", "SERVER_TRAFFIC_SECRET_0 " + random_a + " " + secret_32 + "\r",
         true, L::server_traffic_0, 32, nullptr},
        {"tabs_and_runs_of_blanks", "CLIENT_RANDOM\t" + random_a + "   " + secret_48 + " ", true,
         L::client_random, 48, nullptr},
        {"upper_case_hex", "CLIENT_RANDOM " + std::string(64, 'F') + " " + std::string(96, 'E'),
         true, L::client_random, 48, nullptr, std::string(64, 'F')},
        {"comment", "# CLIENT_RANDOM " + random_a + " " + secret_48, false, L::client_random, 0,
         nullptr},
        {"empty", "", false, L::client_random, 0, nullptr},
        {"unknown_label", "EXPORTER_SECRET " + random_a + " " + secret_32, false, L::client_random,
         0, nullptr},
        {"later_secret_skipped", "CLIENT_TRAFFIC_SECRET_1 " + random_a + " " + secret_32, false,
         L::client_random, 0, nullptr},
        {"two_fields", "CLIENT_RANDOM " + random_a, false, L::client_random, 0,
         "not three fields: label, client random and secret"},
        {"four_fields", "CLIENT_RANDOM " + random_a + " " + secret_48 + " x", false,
         L::client_random, 0, "not three fields: label, client random and secret"},
        {"short_random", "CLIENT_RANDOM " + random_a.substr(2) + " " + secret_48, false,
         L::client_random, 0, random_bad},
        {"random_not_hex", "CLIENT_RANDOM " + std::string(64, 'g') + " " + secret_48, false,
         L::client_random, 0, random_bad},
        {"master_secret_32", "CLIENT_RANDOM " + random_a + " " + secret_32, false, L::client_random,
         0, "the master secret is not 48 bytes in hex"},
        {"traffic_secret_odd", "CLIENT_TRAFFIC_SECRET_0 " + random_a + " " + secret_32 + "1", false,
         L::client_random, 0, "the secret is not 32 or 48 bytes in hex"},
        {"traffic_secret_64", "CLIENT_TRAFFIC_SECRET_0 " + random_a + " " + std::string(128, '3'),
         false, L::client_random, 0, "the secret is not 32 or 48 bytes in hex"},
        {"too_long", "CLIENT_RANDOM " + random_a + " " + secret_48 + std::string(1000, ' '), false,
         L::client_random, 0, "the line is too long"},
        {"binary", std::string("\x00\x01\xff CLIENT_RANDOM\x00", 17), false, L::client_random, 0,
         nullptr},
    };
}

TEST(TlsKeyLog, LinesOfTheTable)
{
    for (const LineCase &test : line_cases()) {
        SCOPED_TRACE(test.name);
        tls::KeyLog log;
        // A line before it, so that the line number is 2.
        feed(log, "# SSL/TLS secrets log file\n" + test.line + "\n");
        const auto reports = log.take_reports();
        if (test.report != nullptr) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].line, 2u);
            EXPECT_STREQ(reports[0].reason, test.report);
            EXPECT_EQ(log.counts().malformed, 1u);
        } else {
            EXPECT_TRUE(reports.empty());
        }
        const tls::ConnectionSecrets *found = log.find(random_of(test.random));
        if (test.secret) {
            ASSERT_NE(found, nullptr);
            const tls::Secret *secret = found->get(test.label);
            ASSERT_NE(secret, nullptr);
            EXPECT_EQ(secret->size(), test.secret_size);
            EXPECT_EQ(log.counts().secrets, 1u);
        } else {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(log.connections(), 0u);
        }
    }
}

TEST(TlsKeyLog, AnyPiecesGiveTheSameLog)
{
    std::string text;
    for (const LineCase &test : line_cases()) {
        text += test.line + "\n";
    }
    text += "CLIENT_RANDOM " + random_b + " " + secret_48; // no newline at the end
    tls::KeyLog whole;
    feed(whole, text);
    EXPECT_EQ(whole.find(random_of(random_b)), nullptr) << "a line waits for its newline";
    whole.finish();
    const auto expected = whole.take_reports();
    for (std::size_t piece : {1, 2, 7, 100}) {
        SCOPED_TRACE(piece);
        tls::KeyLog log;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            feed(log, std::string_view(text).substr(at, piece));
        }
        log.finish();
        const auto reports = log.take_reports();
        ASSERT_EQ(reports.size(), expected.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].line, expected[i].line);
            EXPECT_STREQ(reports[i].reason, expected[i].reason);
        }
        EXPECT_EQ(log.counts().secrets, whole.counts().secrets);
        EXPECT_EQ(log.counts().lines, whole.counts().lines);
        ASSERT_NE(log.find(random_of(random_b)), nullptr);
        EXPECT_NE(log.find(random_of(random_b))->get(tls::KeyLabel::client_random), nullptr);
    }
}

TEST(TlsKeyLog, ForgetsTheSecretsOfAnEndedConnection)
{
    tls::KeyLog log;
    feed(log, "CLIENT_RANDOM " + random_a + " " + secret_48 + "\nCLIENT_RANDOM " + random_b + " " +
                  secret_48 + "\n");
    log.forget(random_of(random_a));
    log.forget(random_of(random_a));
    EXPECT_EQ(log.find(random_of(random_a)), nullptr);
    EXPECT_NE(log.find(random_of(random_b)), nullptr);
    EXPECT_EQ(log.connections(), 1u);
    // The order of the others stays whole: the bound still drops the
    // oldest first.
    feed(log, "CLIENT_RANDOM " + random_a + " " + secret_48 + "\n");
    EXPECT_EQ(log.connections(), 2u);
}

TEST(TlsKeyLog, HostileFilesStayWithinTheBounds)
{
    tls::KeyLogLimits limits;
    limits.max_connections = 100;
    limits.max_reports = 5;
    tls::KeyLog log(limits);
    // A line of 10 MB of a known label, and one of binary bytes.
    feed(log, "CLIENT_RANDOM ");
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 10; ++i) {
        feed(log, block);
    }
    feed(log, "\n");
    std::string binary(1 << 20, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>(i * 131 + 7);
    }
    feed(log, binary);
    feed(log, "\n");
    // A million lines of different client randoms.
    std::string lines;
    char random[65];
    for (int i = 0; i < 1000000; ++i) {
        std::snprintf(random, sizeof random, "%064x", i);
        lines += "CLIENT_RANDOM ";
        lines += random;
        lines += " " + secret_48 + "\n";
        if (lines.size() > (1 << 20)) {
            feed(log, lines);
            lines.clear();
        }
    }
    feed(log, lines);
    // Malformed lines past the reports kept.
    for (int i = 0; i < 10; ++i) {
        feed(log, "CLIENT_RANDOM x y\n");
    }
    EXPECT_EQ(log.connections(), 100u);
    EXPECT_EQ(log.counts().dropped, 1000000u - 100u);
    EXPECT_EQ(log.counts().secrets, 1000000u);
    // The newest stay.
    std::snprintf(random, sizeof random, "%064x", 999999);
    EXPECT_NE(log.find(random_of(random)), nullptr);
    std::snprintf(random, sizeof random, "%064x", 0);
    EXPECT_EQ(log.find(random_of(random)), nullptr);
    const auto reports = log.take_reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0].line, 1u);
    EXPECT_STREQ(reports[0].reason, "the line is too long");
    EXPECT_EQ(log.counts().malformed, 11u);
    EXPECT_EQ(log.counts().reports_dropped, 6u);
    EXPECT_TRUE(log.take_reports().empty());
}

// A file in a fresh temporary folder, removed at the end.
struct TempFile {
    std::string folder;
    std::string path;
    TempFile()
    {
        char name[] = "/tmp/sifta-keylog-XXXXXX";
        folder = mkdtemp(name);
        path = folder + "/keys";
    }
    ~TempFile()
    {
        unlink(path.c_str());
        rmdir(folder.c_str());
    }
    void write(const std::string &text, bool append)
    {
        FILE *file = std::fopen(path.c_str(), append ? "ab" : "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
};

TEST(TlsKeyLogFile, ReadsWhatTheFileGrowsByAndAgainWhenCut)
{
    TempFile temp;
    temp.write("# keys\nCLIENT_RANDOM " + random_a + " " + secret_48.substr(0, 40), false);
    ASSERT_EQ(chmod(temp.path.c_str(), 0600), 0);
    tls::KeyLogFile file;
    int error = 0;
    ASSERT_TRUE(file.open(temp.path.c_str(), error));
    EXPECT_FALSE(file.readable_by_others());
    tls::KeyLog log;
    EXPECT_GT(file.poll(log, 1 << 20, error), 0u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(log.find(random_of(random_a)), nullptr) << "the writer is in the middle of a line";
    const std::uint64_t before = log.generation();
    temp.write(secret_48.substr(40) + "\nCLIENT_RANDOM zz " + secret_48 + "\n", true);
    EXPECT_GT(file.poll(log, 1 << 20, error), 0u);
    EXPECT_NE(log.find(random_of(random_a)), nullptr);
    EXPECT_GT(log.generation(), before);
    auto reports = log.take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].line, 3u);
    EXPECT_EQ(file.poll(log, 1 << 20, error), 0u);

    // Cut and written again: read from the start, lines counted from 1.
    temp.write("CLIENT_RANDOM q\n", false);
    EXPECT_GT(file.poll(log, 1 << 20, error), 0u);
    reports = log.take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].line, 1u);
    // The budget bounds one call.
    std::string many;
    for (int i = 0; i < 1000; ++i) {
        many += "# comment line of some length .............................\n";
    }
    temp.write(many, true);
    EXPECT_EQ(file.poll(log, 1000, error), 1000u);
    EXPECT_EQ(file.poll(log, 1 << 20, error), many.size() - 1000);

    ASSERT_EQ(chmod(temp.path.c_str(), 0644), 0);
    EXPECT_TRUE(file.readable_by_others());
    tls::KeyLogFile missing;
    EXPECT_FALSE(missing.open((temp.folder + "/none").c_str(), error));
    EXPECT_EQ(error, ENOENT);
}

} // namespace
