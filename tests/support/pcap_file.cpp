/*
 * Converts between in-memory capture files and pcap files on disk, with libpcap doing the encoding
 * and decoding. records_of turns test frames into timed records, write_capture_file sends such
 * records through a dump handle, and read_capture_file rebuilds a CaptureFile from what libpcap
 * hands back. Reading asks for nanoseconds, so a file written with microseconds comes back with
 * scaled fractions and nano as its precision. pcap_file_precision goes around libpcap to the first
 * four bytes, which still show what the file itself declares.
 */
#include "pcap_file.hpp"

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include <pcap/pcap.h>

namespace sifta_test {

std::vector<CaptureRecord> records_of(const std::vector<Frame> &frames, std::int64_t first_second)
{
    std::vector<CaptureRecord> records;
    for (const Frame &frame : frames) {
        CaptureRecord record;
        // The number of records so far is the offset: the first frame gets 1700000000 by default,
        // the second 1700000001. The fraction stays 0.
        record.seconds = first_second + static_cast<std::int64_t>(records.size());
        record.bytes = frame.bytes;
        // Taken from the frame, not from the byte count, so a frame that was cut keeps its longer
        // wire length.
        record.original_length = static_cast<std::uint32_t>(frame.wire_length);
        records.push_back(std::move(record));
    }
    return records;
}

void write_capture_file(const std::string &path, const CaptureFile &file)
{
    const unsigned precision = file.precision == TimestampPrecision::nano
                                   ? PCAP_TSTAMP_PRECISION_NANO
                                   : PCAP_TSTAMP_PRECISION_MICRO;
    // Declared before the dumper and therefore closed after it; the error text for a failed open
    // also lives in this handle.
    std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(
        pcap_open_dead_with_tstamp_precision(file.link_type, file.snap_length, precision),
        &pcap_close);
    if (!dead) {
        throw std::runtime_error("pcap_open_dead_with_tstamp_precision failed");
    }
    std::unique_ptr<pcap_dumper_t, decltype(&pcap_dump_close)> dumper(
        pcap_dump_open(dead.get(), path.c_str()), &pcap_dump_close);
    if (!dumper) {
        throw std::runtime_error(path + ": " + pcap_geterr(dead.get()));
    }
    for (const CaptureRecord &record : file.records) {
        pcap_pkthdr header = {};
        header.ts.tv_sec = static_cast<time_t>(record.seconds);
        // With nanosecond precision libpcap writes this field as nanoseconds.
        header.ts.tv_usec = static_cast<suseconds_t>(record.fraction);
        header.caplen = static_cast<bpf_u_int32>(record.bytes.size());
        header.len = record.original_length;
        pcap_dump(reinterpret_cast<u_char *>(dumper.get()), &header, record.bytes.data());
    }
    // pcap_dump returns nothing, so a failed write has to be caught here; the close in the deleter
    // has no way to report one.
    if (pcap_dump_flush(dumper.get()) != 0) {
        throw std::runtime_error(path + ": writing the capture file failed");
    }
}

CaptureFile read_capture_file(const std::string &path)
{
    char error[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, decltype(&pcap_close)> reader(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error),
        &pcap_close);
    if (!reader) {
        throw std::runtime_error(error);
    }
    CaptureFile file;
    file.link_type = pcap_datalink(reader.get());
    file.snap_length = pcap_snapshot(reader.get());
    file.precision = TimestampPrecision::nano;
    for (;;) {
        pcap_pkthdr *header = nullptr;
        const u_char *bytes = nullptr;
        const int result = pcap_next_ex(reader.get(), &header, &bytes);
        // The regular end of the file. A record that is cut off gives PCAP_ERROR instead and takes
        // the throw below.
        if (result == PCAP_ERROR_BREAK) {
            return file;
        }
        if (result != 1) {
            throw std::runtime_error(path + ": " + pcap_geterr(reader.get()));
        }
        CaptureRecord record;
        record.seconds = header->ts.tv_sec;
        record.fraction = static_cast<std::uint32_t>(header->ts.tv_usec);
        // The bytes belong to libpcap and last until the next read, so the record takes a copy.
        record.bytes.assign(bytes, bytes + header->caplen);
        record.original_length = header->len;
        file.records.push_back(std::move(record));
    }
}

std::optional<TimestampPrecision> pcap_file_precision(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 4> magic = {};
    in.read(reinterpret_cast<char *>(magic.data()), magic.size());
    // A file that is missing or shorter than four bytes has no magic number to judge.
    if (!in) {
        return std::nullopt;
    }
    // Either byte order: a1b2c3d4 for microseconds, a1b23c4d for nanoseconds.
    for (const auto &[word, precision] : {std::pair{0xa1b2c3d4u, TimestampPrecision::micro},
                                          std::pair{0xa1b23c4du, TimestampPrecision::nano}}) {
        // The bytes d4 c3 b2 a1 give d4c3b2a1 here and a1b2c3d4 in the other order, so they match
        // as microseconds.
        const std::uint32_t big = static_cast<std::uint32_t>(magic[0]) << 24 |
                                  static_cast<std::uint32_t>(magic[1]) << 16 |
                                  static_cast<std::uint32_t>(magic[2]) << 8 | magic[3];
        const std::uint32_t little = static_cast<std::uint32_t>(magic[3]) << 24 |
                                     static_cast<std::uint32_t>(magic[2]) << 16 |
                                     static_cast<std::uint32_t>(magic[1]) << 8 | magic[0];
        if (big == word || little == word) {
            return precision;
        }
    }
    return std::nullopt;
}

} // namespace sifta_test
