// Prints the bytes of every TCP connection in a capture file as sifta's
// reassembly puts them in order, for comparison with another tool's view
// of the same streams (bench/stream_follow). One block per connection, in
// the order of their first packets:
//   CLIENT-ADDRESS:PORT SERVER-ADDRESS:PORT
//   > hex of the bytes from the first packet's source
//   < hex of the bytes the other way
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include "decode/decode.hpp"
#include "stream/tcp_reassembly.hpp"

namespace {

// Receives the pieces of one direction from its SequenceOrder and appends them as hex text. The
// text only grows, so its order is the order of the calls.
class Collect final : public PieceSink {
public:
    std::string hex;
    void deliver(const OrderedPiece &piece) override
    {
        static const char digits[] = "0123456789abcdef";
        // High nibble first, two digits a byte: 0x4f becomes "4f".
        for (std::uint8_t byte : piece.bytes) {
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
    }
    // The length of the gap is dropped, so holes of different sizes print the same marker.
    void gap(std::uint64_t) override { hex += "|gap|"; }
    bool differs_from_delivered(std::uint64_t, std::span<const std::uint8_t>) const override
    {
        return false;
    }
};

// Both arrays are indexed by the direction that stream_endpoints returns, which need not be 0 for
// the side seen first. first_direction records that side's index for printing.
struct Connection {
    std::string name;
    unsigned first_direction = 0;
    SequenceOrder order[2];
    Collect bytes[2];
};

std::string endpoint(const IpAddress &address, std::uint16_t port)
{
    // The longest IPv6 text needs 46 bytes with its NUL, so 64 holds either family. IPv6 gets no
    // brackets: the port is what follows the last colon, as in "::1:80".
    char text[64];
    inet_ntop(address.version == IpVersion::v4 ? AF_INET : AF_INET6, address.bytes.data(), text,
              sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: stream_bytes CAPTURE\n");
        return 2;
    }
    char error[PCAP_ERRBUF_SIZE];
    pcap_t *capture = pcap_open_offline(argv[1], error);
    if (capture == nullptr) {
        std::fprintf(stderr, "%s\n", error);
        return 1;
    }
    const LinkDecoder *link = link_decoder_for(pcap_datalink(capture));
    // Keyed by a running number, so that the final walk goes in order of first packets; the
    // unordered index only maps a stream key to that number.
    std::map<std::size_t, Connection> connections;
    std::unordered_map<StreamKey, std::size_t, StreamKeyHash> index;
    pcap_pkthdr *header;
    const u_char *data;
    while (pcap_next_ex(capture, &header, &data) == 1) {
        CapturedFrame frame;
        frame.bytes = std::span<const std::uint8_t>(data, header->caplen);
        std::optional<PacketView> view = decode_frame(frame, *link);
        if (!view || view->protocol != protocol_tcp || !view->has_tcp_sequence) {
            continue;
        }
        const StreamEndpoints endpoints = stream_endpoints(*view);
        // index.size() is taken before the insertion, so new connections get 0, 1, 2 and so on; a
        // known key keeps its number.
        auto [place, fresh] = index.try_emplace(endpoints.key, index.size());
        Connection &connection = connections[place->second];
        if (fresh) {
            connection.name = endpoint(view->source, view->source_port) + " " +
                              endpoint(view->destination, view->destination_port);
            connection.first_direction = endpoints.direction;
        }
        SequenceOrder &order = connection.order[endpoints.direction];
        const bool syn = (view->tcp_flags & 0x02) != 0;
        // A SYN uses up one sequence number, so a SYN numbered 1000 puts the first data byte at
        // 1001.
        const std::uint32_t sequence = view->tcp_sequence + (syn ? 1u : 0u);
        // A bare ACK does not start the order. If the capture lacks the SYN, the first segment
        // with payload sets the starting point.
        if (!order.started() && (syn || view->payload_length > 0)) {
            order.start(sequence);
        }
        if (view->payload_length > 0) {
            order.add(sequence, view->payload_bytes(), nullptr,
                      connection.bytes[endpoints.direction]);
        }
    }
    // No more packets can fill the holes now, so each is skipped in turn until nothing waits
    // behind one. This must come before printing, since skipping adds to the hex text.
    for (auto &[number, connection] : connections) {
        for (unsigned direction : {0u, 1u}) {
            while (connection.order[direction].has_waiting()) {
                connection.order[direction].skip_gap(connection.bytes[direction]);
            }
        }
        std::printf("%s\n> %s\n< %s\n", connection.name.c_str(),
                    connection.bytes[connection.first_direction].hex.c_str(),
                    connection.bytes[1 - connection.first_direction].hex.c_str());
    }
    pcap_close(capture);
    return 0;
}
