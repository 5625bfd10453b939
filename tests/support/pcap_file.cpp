#include "pcap_file.hpp"

#include <memory>
#include <stdexcept>

#include <pcap/pcap.h>

namespace sifta_test {

std::vector<CaptureRecord> records_of(const std::vector<Frame> &frames, std::int64_t first_second)
{
    std::vector<CaptureRecord> records;
    for (const Frame &frame : frames) {
        CaptureRecord record;
        record.seconds = first_second + static_cast<std::int64_t>(records.size());
        record.bytes = frame.bytes;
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
    if (pcap_dump_flush(dumper.get()) != 0) {
        throw std::runtime_error(path + ": writing the capture file failed");
    }
}

} // namespace sifta_test
