// Fuzz target: arbitrary bytes as a capture file, read by the in-place
// record reader and by libpcap's own reader; both must agree.
//
// Input layout: the whole input is the file. It is put in an in-memory
// regular file; libpcap opens it (the file header is its business, as in a
// run) and, when the in-place reader takes the records over (through read(),
// through mapped windows and through the smallest windows), every record
// (stamp, lengths, bytes) and the end (the end of the file, or libpcap's
// error text) must be what libpcap's reader gives for the same bytes, in
// both time-stamp precisions. A difference stops the run with a report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include "input/pcap_reader.hpp"

namespace {

struct Record {
    long seconds;
    long fraction;
    std::uint32_t captured;
    std::uint32_t wire;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Record &) const = default;
};

struct Reading {
    std::vector<Record> records;
    std::string error;
};

Record record_of(const pcap_pkthdr &header, const std::uint8_t *data)
{
    return {static_cast<long>(header.ts.tv_sec), static_cast<long>(header.ts.tv_usec),
            header.caplen, header.len, std::vector<std::uint8_t>(data, data + header.caplen)};
}

pcap_t *open_on(int fd, int precision, std::FILE **file)
{
    lseek(fd, 0, SEEK_SET);
    *file = fdopen(dup(fd), "rb");
    if (*file == nullptr) {
        std::abort();
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *capture = pcap_fopen_offline_with_tstamp_precision(*file, precision, errbuf);
    if (capture == nullptr) {
        std::fclose(*file);
    }
    return capture;
}

[[noreturn]] void differ(const char *what, std::size_t record)
{
    std::fprintf(stderr, "in-place reader and libpcap differ: %s at record %zu\n", what, record);
    std::abort();
}

void compare(int fd, int precision)
{
    std::FILE *file = nullptr;
    pcap_t *expected_capture = open_on(fd, precision, &file);
    if (expected_capture == nullptr) {
        return;
    }
    Reading expected;
    pcap_pkthdr *header = nullptr;
    const u_char *data = nullptr;
    int result;
    while ((result = pcap_next_ex(expected_capture, &header, &data)) == 1) {
        expected.records.push_back(record_of(*header, data));
    }
    if (result == PCAP_ERROR) {
        expected.error = pcap_geterr(expected_capture);
    }
    pcap_close(expected_capture);

    // Through read(), through mapped windows, and through the smallest
    // windows (every record at a window's edge).
    for (const std::size_t window_size : {std::size_t{0}, std::size_t{8} << 20, std::size_t{1}}) {
        pcap_t *capture = open_on(fd, precision, &file);
        if (capture == nullptr) {
            differ("opening", 0);
        }
        static InPlaceReader reader;
        reader.map_file = window_size != 0;
        reader.window_size = window_size != 0 ? window_size : reader.window_size;
        if (start_in_place_reading(reader, capture, fileno(file))) {
            Reading got;
            pcap_pkthdr record_header;
            const std::uint8_t *record_data = nullptr;
            RecordResult next;
            while ((next = next_record(reader, record_header, record_data)) ==
                   RecordResult::record) {
                const std::size_t at = got.records.size();
                got.records.push_back(record_of(record_header, record_data));
                if (at >= expected.records.size() || !(got.records[at] == expected.records[at])) {
                    differ("a record", at);
                }
            }
            if (next == RecordResult::error) {
                got.error = reader.error;
            }
            if (got.records.size() != expected.records.size()) {
                differ("the number of records", got.records.size());
            }
            if (got.error != expected.error) {
                std::fprintf(stderr, "libpcap: \"%s\"\nin place: \"%s\"\n", expected.error.c_str(),
                             got.error.c_str());
                differ("the end", got.records.size());
            }
        }
        pcap_close(capture);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int fd = memfd_create("capture", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0) {
        std::abort();
    }
    for (std::size_t written = 0; written < size;) {
        const ssize_t count =
            pwrite(fd, data + written, size - written, static_cast<off_t>(written));
        if (count <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(count);
    }
    compare(fd, PCAP_TSTAMP_PRECISION_NANO);
    compare(fd, PCAP_TSTAMP_PRECISION_MICRO);
    return 0;
}
