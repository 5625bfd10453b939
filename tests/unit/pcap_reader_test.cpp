// The in-place reader against libpcap's own: every capture of the public
// corpus and of the project, and those files turned into the other byte
// order, the other stamp precision and every way of being cut short or
// damaged, read through both (the in-place reader through read() and
// through mapped windows), must give the same records (stamps, lengths,
// bytes), the same link type and snap length, and the same end: the end of
// the file, or the same error text after the same record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <pcap/pcap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "input/pcap_reader.hpp"
#include "support/frames.hpp"
#include "support/pcap_file.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Record {
    long seconds;
    long fraction;
    std::uint32_t captured;
    std::uint32_t wire;
    Bytes bytes;
    bool operator==(const Record &) const = default;
};

// What a reader made of a file.
struct Reading {
    bool opened = false;
    int link_type = 0;
    int snap_length = 0;
    std::vector<Record> records;
    std::string error; // empty at the end of the file
    bool operator==(const Reading &) const = default;
};

void PrintTo(const Reading &reading, std::ostream *os)
{
    *os << "link " << reading.link_type << " snap " << reading.snap_length << ", "
        << reading.records.size() << " records, end: \""
        << (reading.error.empty() ? "end of file" : reading.error) << "\"";
}

struct PcapCloser {
    void operator()(pcap_t *capture) const { pcap_close(capture); }
};
using CapturePtr = std::unique_ptr<pcap_t, PcapCloser>;

Record record_of(const pcap_pkthdr &header, const std::uint8_t *data)
{
    return {static_cast<long>(header.ts.tv_sec), static_cast<long>(header.ts.tv_usec),
            header.caplen, header.len, Bytes(data, data + header.caplen)};
}

CapturePtr open_with_libpcap(const std::string &path, int precision, std::string &error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    CapturePtr capture(pcap_open_offline_with_tstamp_precision(path.c_str(), precision, errbuf));
    if (!capture) {
        error = errbuf;
    }
    return capture;
}

Reading read_with_libpcap(const std::string &path, int precision)
{
    Reading reading;
    CapturePtr capture = open_with_libpcap(path, precision, reading.error);
    if (!capture) {
        return reading;
    }
    reading.opened = true;
    reading.link_type = pcap_datalink(capture.get());
    reading.snap_length = pcap_snapshot(capture.get());
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    int result;
    while ((result = pcap_next_ex(capture.get(), &header, &data)) == 1) {
        reading.records.push_back(record_of(*header, data));
    }
    if (result == PCAP_ERROR) {
        reading.error = pcap_geterr(capture.get());
    }
    return reading;
}

// How the in-place reader brings the file's bytes in: read() into its
// buffer, mapped windows of the usual size, or windows no larger than the
// record at hand, so that every record sits at a window's edge.
enum class Bringing { read_calls, windows, smallest_windows };

// Reads the file with the in-place reader, after libpcap has opened it and
// read its file header, as the program does. `taken` tells whether the
// reader took the records over.
Reading read_in_place(const std::string &path, int precision, Bringing bringing, bool &taken)
{
    Reading reading;
    taken = false;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        reading.error = "cannot open";
        return reading;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    CapturePtr capture(pcap_fopen_offline_with_tstamp_precision(file, precision, errbuf));
    if (!capture) {
        std::fclose(file);
        reading.error = errbuf;
        return reading;
    }
    reading.opened = true;
    reading.link_type = pcap_datalink(capture.get());
    reading.snap_length = pcap_snapshot(capture.get());
    InPlaceReader reader;
    reader.map_file = bringing != Bringing::read_calls;
    if (bringing == Bringing::smallest_windows) {
        reader.window_size = 1;
    }
    taken = start_in_place_reading(reader, capture.get(), fileno(file));
    if (!taken) {
        return read_with_libpcap(path, precision);
    }
    pcap_pkthdr header;
    const std::uint8_t *data = nullptr;
    for (;;) {
        const RecordResult result = next_record(reader, header, data);
        if (result == RecordResult::record) {
            reading.records.push_back(record_of(header, data));
            continue;
        }
        if (result == RecordResult::error) {
            reading.error = reader.error;
        }
        return reading;
    }
}

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string scratch_path(const std::string &name)
{
    return ::testing::TempDir() + "sifta-reader-" + std::to_string(getpid()) + "-" + name;
}

// Both readers, both precisions; returns whether the in-place reader took
// the records over.
bool expect_same_reading(const std::string &path)
{
    bool taken_any = false;
    for (const int precision : {PCAP_TSTAMP_PRECISION_NANO, PCAP_TSTAMP_PRECISION_MICRO}) {
        SCOPED_TRACE(precision == PCAP_TSTAMP_PRECISION_NANO ? "nanoseconds" : "microseconds");
        const Reading expected = read_with_libpcap(path, precision);
        for (const Bringing bringing :
             {Bringing::read_calls, Bringing::windows, Bringing::smallest_windows}) {
            SCOPED_TRACE(bringing == Bringing::read_calls ? "read()"
                         : bringing == Bringing::windows  ? "mapped windows"
                                                          : "smallest mapped windows");
            bool taken = false;
            const Reading got = read_in_place(path, precision, bringing, taken);
            EXPECT_EQ(expected, got);
            if (expected != got) {
                for (std::size_t at = 0; at < expected.records.size() && at < got.records.size();
                     ++at) {
                    if (!(expected.records[at] == got.records[at])) {
                        ADD_FAILURE()
                            << "first differing record: " << at << " stamp "
                            << expected.records[at].seconds << "." << expected.records[at].fraction
                            << " / " << got.records[at].seconds << "." << got.records[at].fraction;
                        break;
                    }
                }
            }
            taken_any = taken_any || taken;
        }
    }
    return taken_any;
}

std::uint32_t get32(const Bytes &bytes, std::size_t at, bool swapped)
{
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return swapped ? __builtin_bswap32(value) : value;
}

void put32(Bytes &bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, 4);
}

// The same classic pcap file in the other byte order: every field of the
// file header and of each record header swapped.
Bytes swapped_copy(const Bytes &file)
{
    Bytes copy = file;
    const std::uint32_t magic = get32(file, 0, false);
    const bool swapped = magic != 0xa1b2c3d4 && magic != 0xa1b23c4d;
    put32(copy, 0, __builtin_bswap32(magic));
    for (std::size_t at : {4u, 6u}) {
        std::uint16_t half;
        std::memcpy(&half, file.data() + at, 2);
        half = __builtin_bswap16(half);
        std::memcpy(copy.data() + at, &half, 2);
    }
    for (std::size_t at : {8u, 12u, 16u, 20u}) {
        put32(copy, at, __builtin_bswap32(get32(file, at, false)));
    }
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const std::uint32_t captured = get32(file, at + 8, swapped);
        for (std::size_t field = 0; field < 16; field += 4) {
            put32(copy, at + field, __builtin_bswap32(get32(file, at + field, false)));
        }
        at += 16 + captured;
    }
    return copy;
}

bool is_classic_pcap(const Bytes &file)
{
    if (file.size() < 24) {
        return false;
    }
    const std::uint32_t magic = get32(file, 0, false);
    for (std::uint32_t known : {0xa1b2c3d4u, 0xa1b23c4du}) {
        if (magic == known || magic == __builtin_bswap32(known)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> files_in(const std::filesystem::path &folder,
                                  const std::string &suffix = "")
{
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().string().ends_with(suffix)) {
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// ---------------------------------------------------------------------------

TEST(InPlaceReader, ReadsThePublicCorpusAsLibpcapDoes)
{
    const std::vector<std::string> files = files_in(SIFTA_PUBLIC_CORPUS);
    if (files.empty()) {
        GTEST_SKIP() << "no public corpus at " << SIFTA_PUBLIC_CORPUS;
    }
    std::size_t taken = 0;
    std::size_t classic = 0;
    const std::string swapped = scratch_path("swapped.pcap");
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        taken += expect_same_reading(path) ? 1 : 0;
        const Bytes bytes = read_file(path);
        if (is_classic_pcap(bytes)) {
            ++classic;
            write_file(swapped, swapped_copy(bytes));
            SCOPED_TRACE("in the other byte order");
            expect_same_reading(swapped);
        }
    }
    std::remove(swapped.c_str());
    // The reader takes over most classic files (the others have link types
    // whose records libpcap rewrites, or older versions).
    EXPECT_GT(taken, classic / 2) << taken << " of " << classic << " classic files read in place";
}

// The project's own captures: the sample, and files the frame builder
// writes in both precisions.
TEST(InPlaceReader, ReadsTheProjectsCapturesAsLibpcapDoes)
{
    std::vector<std::string> files = files_in(SIFTA_SAMPLES, ".pcap");
    using namespace sifta_test;
    for (const TimestampPrecision precision :
         {TimestampPrecision::micro, TimestampPrecision::nano}) {
        CaptureFile file;
        file.precision = precision;
        file.records = records_of({tcp("GET / HTTP/1.1\r\n\r\n"), udp("dns?"), icmp(8, 0, "ping"),
                                   cut_short(tcp("cut in the capture"), 50)});
        file.records[1].fraction = precision == TimestampPrecision::nano ? 999'999'999 : 999'999;
        const std::string path =
            scratch_path(precision == TimestampPrecision::nano ? "nano.pcap" : "micro.pcap");
        write_capture_file(path, file);
        files.push_back(path);
    }
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(expect_same_reading(path));
        const Bytes bytes = read_file(path);
        const std::string swapped = scratch_path("own-swapped.pcap");
        write_file(swapped, swapped_copy(bytes));
        EXPECT_TRUE(expect_same_reading(swapped));
        std::remove(swapped.c_str());
    }
    for (std::size_t at = files.size() - 2; at < files.size(); ++at) {
        std::remove(files[at].c_str());
    }
}

// A small file cut at every length, and with its records' fields set to
// the values that make libpcap complain or cut: the same records before the
// same error text.
TEST(InPlaceReader, DamagedFilesEndWithLibpcapsText)
{
    using namespace sifta_test;
    CaptureFile file;
    file.snap_length = 100;
    file.records = records_of({tcp("first"), udp("second record"), icmp(0, 0, "third")});
    const std::string original = scratch_path("original.pcap");
    write_capture_file(original, file);
    const Bytes whole = read_file(original);
    std::remove(original.c_str());
    const std::string path = scratch_path("damaged.pcap");

    for (std::size_t size = 24; size <= whole.size(); ++size) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        write_file(path, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
        expect_same_reading(path);
    }

    // The second record's captured length, stamp and length on the wire.
    const std::size_t second = 24 + 16 + get32(whole, 24 + 8, false);
    struct Change {
        const char *name;
        std::size_t field;
        std::uint32_t value;
    };
    for (const Change &change : std::initializer_list<Change>{
             {"captured length past the snap length, within the file", 8, 100 + 1},
             {"captured length past the snap length and the file", 8, 5000},
             {"captured length past the largest libpcap accepts", 8, 262145},
             {"captured length near the largest 32-bit number", 8, 0xffffffff},
             {"zero captured length", 8, 0},
             {"negative seconds", 0, 0x80000000},
             {"fraction past a second", 4, 0xfffffff0},
             {"length on the wire below the captured length", 12, 1},
         }) {
        SCOPED_TRACE(change.name);
        Bytes damaged = whole;
        put32(damaged, second + change.field, change.value);
        write_file(path, damaged);
        expect_same_reading(path);
        write_file(path, swapped_copy(damaged));
        SCOPED_TRACE("in the other byte order");
        expect_same_reading(path);
    }
    std::remove(path.c_str());
}

// A snap length of 0 or beyond the largest in the file header is mended by
// libpcap; the reader takes the mended one and cuts as libpcap cuts.
TEST(InPlaceReader, TakesTheSnapLengthLibpcapMends)
{
    using namespace sifta_test;
    for (const std::uint32_t snap_length : {0u, 300000u, 60u}) {
        SCOPED_TRACE(snap_length);
        CaptureFile file;
        file.records = records_of({tcp(std::string(200, 'a')), udp("b")});
        const std::string path = scratch_path("snap.pcap");
        write_capture_file(path, file);
        Bytes bytes = read_file(path);
        put32(bytes, 16, snap_length);
        write_file(path, bytes);
        EXPECT_TRUE(expect_same_reading(path));
        std::remove(path.c_str());
    }
}

// A mapped file that another process truncates while it is read does not end
// the process with SIGBUS: the records before the cut come whole, the one
// the cut went through may hold zeros where its lost bytes were, and the
// reading ends with the cut's error. A cut inside a page (which keeps its
// zeros past the new end) and at a page boundary (whose lost pages raise
// SIGBUS), each after two records were read.
TEST(InPlaceReader, FileCutWhileMappedEndsWithAnError)
{
    using namespace sifta_test;
    CaptureFile file;
    std::vector<Frame> frames;
    for (int index = 0; index < 40; ++index) {
        frames.push_back(udp(std::string(1000, static_cast<char>('a' + index % 26))));
    }
    file.records = records_of(frames);
    const std::string path = scratch_path("cut-while-read.pcap");
    write_capture_file(path, file);
    const Reading whole = read_with_libpcap(path, PCAP_TSTAMP_PRECISION_NANO);
    ASSERT_EQ(whole.records.size(), 40u);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (const std::size_t cut : {page + page / 3, 2 * page}) {
        SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
        write_capture_file(path, file);
        std::FILE *stream = std::fopen(path.c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        CapturePtr capture(
            pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, errbuf));
        ASSERT_TRUE(capture) << errbuf;
        InPlaceReader reader;
        ASSERT_TRUE(start_in_place_reading(reader, capture.get(), fileno(stream)));
        std::vector<Record> got;
        pcap_pkthdr header;
        const std::uint8_t *data = nullptr;
        RecordResult result = RecordResult::record;
        while (result == RecordResult::record) {
            if (got.size() == 2) {
                ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
            }
            result = next_record(reader, header, data);
            if (result == RecordResult::record) {
                got.push_back(record_of(header, data));
            }
        }
        EXPECT_EQ(result, RecordResult::error);
        EXPECT_STREQ(reader.error, "error reading dump file: cut short while it was being read");
        // Whole records before the cut: 24 bytes of file header, then 16 of
        // record header and the frame each.
        std::size_t whole_before_cut = 0;
        for (std::size_t at = 24; whole_before_cut < whole.records.size();) {
            at += 16 + whole.records[whole_before_cut].captured;
            if (at > cut) {
                break;
            }
            ++whole_before_cut;
        }
        ASSERT_GE(got.size(), whole_before_cut);
        ASSERT_LE(got.size(), whole_before_cut + 1);
        for (std::size_t at = 0; at < whole_before_cut; ++at) {
            EXPECT_EQ(got[at], whole.records[at]) << "record " << at;
        }
    }
    std::remove(path.c_str());
}

} // namespace
