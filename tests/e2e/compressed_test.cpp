// Compressed capture files, known by their first bytes whatever their
// name: gzip, zstd, lz4 frames, xz and bzip2, from a file, from a pipe and
// in a many-file run, give the run of the file itself; several streams one
// after another are one file; a corrupt or cut stream ends the run like a
// cut capture file, after the packets before the fault.
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/pcapng_file.hpp"

namespace sifta_test {
namespace {

struct Format {
    std::string name;
    // The command that compresses standard input to standard output.
    std::string compressor;
};

const std::vector<Format> &formats()
{
    static const std::vector<Format> all = {
        // lz4 in 64 KiB blocks, so that a cut falls after whole blocks.
        {"gzip", "gzip -c"}, {"zstd", "zstd -q -c"}, {"lz4", "lz4 -q -c -B4"},
        {"xz", "xz -c"},     {"bzip2", "bzip2 -c"},
    };
    return all;
}

Bytes file_bytes(const std::string &path)
{
    std::ifstream stream(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char *>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
}

bool have_compressor(const Format &format)
{
    const std::string tool = format.compressor.substr(0, format.compressor.find(' '));
    return access(("/usr/bin/" + tool).c_str(), X_OK) == 0;
}

// The bytes compressed by the format's own tool.
Bytes compressed(const Format &format, const Bytes &plain)
{
    TemporaryFile in("plain");
    TemporaryFile out("packed");
    write_bytes(in.path(), plain);
    RunRequest request;
    request.program = "/bin/sh";
    request.argv0 = "sh";
    request.arguments = {"-c", format.compressor + " < '" + in.path() + "' > '" + out.path() + "'"};
    const RunResult result = run(request);
    if (result.status != exit_status_text(0)) {
        ADD_FAILURE() << format.compressor << ": " << result.status << " " << result.err;
    }
    return file_bytes(out.path());
}

// Many packets with payloads that compress poorly, so that the compressed
// stream spans many blocks of every format.
CaptureFile many_packets(std::size_t count)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < count; ++at) {
        std::string noise(at % 3 == 0 ? 400 : 100, ' ');
        for (char &c : noise) {
            c = static_cast<char>(letter(random));
        }
        frames.push_back(at % 3 == 0 ? tcp("hit " + std::to_string(at) + noise)
                                     : udp("miss " + std::to_string(at) + noise));
    }
    return capture_of(frames);
}

Bytes pcap_bytes_of(const CaptureFile &file)
{
    TemporaryFile path("plain.pcap");
    write_capture_file(path.path(), file);
    return file_bytes(path.path());
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class Compressed : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override
    {
        if (!have_compressor(GetParam())) {
            GTEST_SKIP() << "no " << GetParam().compressor;
        }
    }
};

// From a file, from a pipe and from standard input redirected from the
// file: the run of the plain file, banners, -x rows and counts alike.
TEST_P(Compressed, ReadsAsThePlainFile)
{
    const CaptureFile capture = many_packets(2000);
    TemporaryFile plain("plain.pcap");
    TemporaryFile packed("packed.pcap");
    write_capture_file(plain.path(), capture);
    write_bytes(packed.path(), compressed(GetParam(), file_bytes(plain.path())));
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-x", "hit"}, {"-c", "hit"}, {"--json", "-n", "5", "1"}}) {
        SCOPED_TRACE(arguments.front());
        const RunResult expected = run_on_file(plain.path(), arguments);
        ASSERT_EQ(exit_status_text(0), expected.status) << expected.err;
        const RunResult from_file = run_on_file(packed.path(), arguments);
        EXPECT_EQ(replaced(expected.out, plain.path(), packed.path()), from_file.out);
        EXPECT_EQ("", from_file.err);
        EXPECT_EQ(expected.status, from_file.status);

        RunRequest piped = program_request({"-I", "-"});
        piped.arguments.insert(piped.arguments.end(), arguments.begin(), arguments.end());
        const Bytes packed_bytes = file_bytes(packed.path());
        piped.standard_input = std::string(packed_bytes.begin(), packed_bytes.end());
        const RunResult from_pipe = run(piped);
        RunRequest redirected = piped;
        redirected.standard_input.reset();
        redirected.standard_input_path = packed.path();
        const RunResult from_redirect = run(redirected);
        const std::string on_standard_input =
            replaced(expected.out, "input: " + plain.path(), "input: -");
        const std::string json_on_standard_input =
            replaced(on_standard_input, "\"file\":\"" + plain.path() + "\"", "\"file\":\"-\"");
        for (const RunResult *result : {&from_pipe, &from_redirect}) {
            EXPECT_EQ(json_on_standard_input, result->out);
            EXPECT_EQ("", result->err);
            EXPECT_EQ(exit_status_text(0), result->status);
        }
    }
}

// A pcapng file, compressed, keeps what pcapng says: here the nanosecond
// stamps of its interface.
TEST_P(Compressed, PcapngInside)
{
    CaptureFile capture = capture_of({tcp("one hit"), udp("two"), tcp("three hit")});
    capture.precision = TimestampPrecision::nano;
    capture.records[2].fraction = 123456789;
    TemporaryFile plain("plain.pcapng");
    TemporaryFile packed("packed.pcapng");
    write_pcapng_file(plain.path(), capture);
    write_bytes(packed.path(), compressed(GetParam(), file_bytes(plain.path())));
    const std::vector<std::string> arguments = {"-q", "--time-format=epoch", "hit"};
    const RunResult expected = run_on_file(plain.path(), arguments);
    ASSERT_EQ(exit_status_text(0), expected.status);
    EXPECT_NE(std::string::npos, expected.out.find("1700000002.123456789")) << expected.out;
    expect_run(run_on_file(packed.path(), arguments), expected.out, "", 0);
}

// Streams one after another (gzip members, zstd and lz4 frames, xz and
// bzip2 streams) are one file: what the tools write when asked to append.
TEST_P(Compressed, StreamsOneAfterAnother)
{
    const Bytes plain = pcap_bytes_of(many_packets(300));
    const std::size_t middle = plain.size() / 2;
    Bytes joined = compressed(GetParam(), Bytes(plain.begin(), plain.begin() + middle));
    const Bytes second = compressed(GetParam(), Bytes(plain.begin() + middle, plain.end()));
    joined.insert(joined.end(), second.begin(), second.end());
    TemporaryFile plain_path("plain.pcap");
    TemporaryFile joined_path("joined.pcap");
    write_bytes(plain_path.path(), plain);
    write_bytes(joined_path.path(), joined);
    const RunResult expected = run_on_file(plain_path.path(), {"-q", "hit"});
    expect_run(run_on_file(joined_path.path(), {"-q", "hit"}), expected.out, "", 0);
}

// The output of a run over the first `packets` packets of the capture.
std::string output_before(const CaptureFile &capture, std::size_t packets,
                          const std::vector<std::string> &arguments)
{
    CaptureFile before = capture;
    before.records.resize(packets);
    TemporaryFile path("before.pcap");
    write_capture_file(path.path(), before);
    return run_on_file(path.path(), arguments).out;
}

// The number N of a line "PREFIX N SUFFIX" (N decimal digits), or none when
// the line has another shape. Written without std::regex, whose inlined
// code g++ 12 warns about in the sanitizer build.
std::optional<std::size_t> number_between(const std::string &line, const std::string &prefix,
                                          const std::string &suffix)
{
    if (line.size() < prefix.size() + suffix.size() + 1 ||
        line.compare(0, prefix.size(), prefix) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoul(digits);
}

// A stream cut short ends the run with status 255 and one line naming the
// file and the cut, after exactly the packets before the cut: those a run
// over the plain file's first packets shows. From a file and from a pipe.
TEST_P(Compressed, CutEndsLikeACutFile)
{
    const CaptureFile capture = many_packets(12000);
    const Bytes packed = compressed(GetParam(), pcap_bytes_of(capture));
    ASSERT_GT(packed.size(), 1000u);
    const Bytes cut(packed.begin(),
                    packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    TemporaryFile path("cut.pcap");
    write_bytes(path.path(), cut);
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "from a pipe" : "from a file");
        RunRequest request = program_request({"-q", "-I", piped ? "-" : path.path(), "hit"});
        if (piped) {
            request.standard_input = std::string(cut.begin(), cut.end());
        }
        const RunResult result = run(request);
        EXPECT_EQ(exit_status_text(255), result.status);
        const std::optional<std::size_t> counted =
            number_between(result.err,
                           "sifta: " + std::string(piped ? "standard input" : path.path()) + ": " +
                               GetParam().name + " data cut short after ",
                           " packets\n");
        ASSERT_TRUE(counted.has_value()) << result.err;
        const std::size_t packets = *counted;
        EXPECT_GT(packets, 0u);
        EXPECT_LT(packets, capture.records.size());
        EXPECT_EQ(output_before(capture, packets, {"-q", "hit"}), result.out);
    }
}

// Corrupt bytes in the middle: status 255 and one line naming the file,
// after the packets before them. The line is the decoder's ("corrupt gzip
// data (...)"), or a broken record's when the format checks its data only
// at the end of a block and the bytes decoded wrongly reach the capture
// first.
TEST_P(Compressed, CorruptEndsLikeACutFile)
{
    const CaptureFile capture = many_packets(12000);
    Bytes corrupt = compressed(GetParam(), pcap_bytes_of(capture));
    ASSERT_GT(corrupt.size(), 1000u);
    for (std::size_t at = corrupt.size() / 2; at < corrupt.size() / 2 + 64; ++at) {
        corrupt[at] = static_cast<std::uint8_t>(corrupt[at] ^ 0x5a);
    }
    TemporaryFile path("corrupt.pcap");
    write_bytes(path.path(), corrupt);
    const RunResult result = run_on_file(path.path(), {"-q", "hit"});
    EXPECT_EQ(exit_status_text(255), result.status);
    const std::string prefix = "sifta: " + path.path() + ": ";
    EXPECT_TRUE(result.err.size() > prefix.size() + 1 &&
                result.err.compare(0, prefix.size(), prefix) == 0 &&
                result.err.find('\n') == result.err.size() - 1)
        << result.err;
    const std::string first = output_before(capture, 100, {"-q", "hit"});
    EXPECT_EQ(first, result.out.substr(0, first.size()));
}

INSTANTIATE_TEST_SUITE_P(Format, Compressed, ::testing::ValuesIn(formats()),
                         [](const auto &format) { return format.param.name; });

// A many-file run over files compressed each its own way: the run over the
// plain files, however many workers read them.
TEST(CompressedManyFiles, EachFileItsOwnFormat)
{
    std::vector<std::unique_ptr<TemporaryFile>> plain;
    std::vector<std::unique_ptr<TemporaryFile>> packed;
    std::vector<std::string> plain_arguments;
    std::vector<std::string> packed_arguments;
    for (std::size_t at = 0; at < formats().size(); ++at) {
        if (!have_compressor(formats()[at])) {
            GTEST_SKIP() << "no " << formats()[at].compressor;
        }
        plain.push_back(std::make_unique<TemporaryFile>("many.pcap"));
        packed.push_back(std::make_unique<TemporaryFile>("many-packed.pcap"));
        const Bytes bytes = pcap_bytes_of(many_packets(50 + 40 * at));
        write_bytes(plain.back()->path(), bytes);
        write_bytes(packed.back()->path(), compressed(formats()[at], bytes));
        plain_arguments.insert(plain_arguments.end(), {"-I", plain.back()->path()});
        packed_arguments.insert(packed_arguments.end(), {"-I", packed.back()->path()});
    }
    for (const std::string workers : {"1", "3"}) {
        SCOPED_TRACE(workers);
        std::vector<std::string> tail = {"-j", workers, "-c", "hit"};
        std::vector<std::string> with_plain = plain_arguments;
        std::vector<std::string> with_packed = packed_arguments;
        with_plain.insert(with_plain.end(), tail.begin(), tail.end());
        with_packed.insert(with_packed.end(), tail.begin(), tail.end());
        std::string expected = run(program_request(with_plain)).out;
        for (std::size_t at = 0; at < plain.size(); ++at) {
            expected = replaced(expected, plain[at]->path(), packed[at]->path());
        }
        expect_run(run(program_request(with_packed)), expected, "", 0);
        tail = {"-j", workers, "-x", "1"};
        with_plain = plain_arguments;
        with_packed = packed_arguments;
        with_plain.insert(with_plain.end(), tail.begin(), tail.end());
        with_packed.insert(with_packed.end(), tail.begin(), tail.end());
        expected = run(program_request(with_plain)).out;
        for (std::size_t at = 0; at < plain.size(); ++at) {
            expected = replaced(expected, plain[at]->path(), packed[at]->path());
        }
        expect_run(run(program_request(with_packed)), expected, "", 0);
    }
}

} // namespace
} // namespace sifta_test
