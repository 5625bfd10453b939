// The -O file as pcapng (--pcapng, or a name ending in ".pcapng"): a
// section header, the interfaces the packets came from, and each shown
// packet in an enhanced packet block whose comment says why it is there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "base/run_state.hpp"
#include "output/output.hpp"

// An interface description block: the link type (a LINKTYPE_ number, as
// files carry it), the snap length, the name and description (empty for
// none) and the digits of a second its time stamps count (6: microseconds).
struct PcapngInterface {
    std::uint32_t link_type = 1;
    std::uint32_t snap_length = 65535;
    std::string name;
    std::string description;
    std::uint8_t resolution_digits = 6;
};

// The interfaces of a pcapng file's first section: its interface
// description blocks before the first packet, read from the file's first
// bytes. Empty for bytes that are no pcapng, or whose blocks do not add up.
std::vector<PcapngInterface> pcapng_interfaces_of(std::span<const std::uint8_t> file_start);

// The LINKTYPE_ number a capture file of this capture carries, as libpcap
// writes it.
std::uint32_t file_link_type_of(pcap_t *capture);

// Opens the -O file ("-" is standard output) as pcapng with these
// interfaces (at least one); every packet is written as one of the first,
// in its resolution. Returns the dumper that stands for the open file, or
// null with errno set.
pcap_dumper_t *open_pcapng_file(pcap_t *capture, const char *path,
                                const std::vector<PcapngInterface> &interfaces) noexcept;

// Whether the -O file is pcapng, whose packets carry their match spans.
bool writes_pcapng() noexcept;

// Why a shown packet is there, as its comment says it: "match: pattern 0
// at 0-4, pattern 0 at 10-14" (byte offsets into the payload, the end one
// past the last byte), "no match (-v)", "no pattern", "after context" or
// "before context".
std::string packet_comment(Selection selection, std::span<const MatchSpan> spans);

// Writes a shown packet to the -O file: a pcapng block with its comment,
// or a pcap record. Says whether it was written.
bool write_shown_packet(const pcap_pkthdr &header, const std::uint8_t *bytes, Selection selection,
                        std::span<const MatchSpan> spans) noexcept;
