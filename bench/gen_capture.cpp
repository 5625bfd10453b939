// gen_capture: writes a deterministic, realistic mixed Ethernet capture (classic pcap) for the
// benchmark.
//
//   gen_capture [--size MB | --bytes N] [--stats FILE] OUT.pcap
//
// The traffic is the same on every machine: one fixed seed, our own PRNG (xoshiro256**) and no
// std:: distributions.  Nothing depends on the requested size except where the output stops, so a
// smaller file is an exact prefix (frame for frame) of a larger one; bench/run relies on that for
// the tshark slice and the small memory-check file.
//
// Mix by frame count: about 62% IPv4 TCP (HTTP/1.1, TLS-like records, SSH-like interactive
// traffic, many empty ACKs, full 1460-byte segments), 25% IPv4 UDP (DNS, syslog text, NTP,
// QUIC-like datagrams), 8% ICMP (echo, unreachable, time exceeded), 5% other (ARP, IPv6, IGMP).
// A few datagrams carry IPv4 options, a few are fragmented.  IPv4, TCP, UDP, ICMP and ICMPv6
// checksums are correct; frames shorter than 60 bytes are padded as on the wire; snaplen 65535,
// caplen == len.
//
// The rare marker text (kMarker) is put into about 0.1% of the frames at a random payload offset.
// The statistics file (key=value lines) gives the frame count, the protocol mix and the number of
// IPv4 TCP/UDP/ICMP frames whose searched payload contains the marker, counted on the frames as
// written.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Traffic is made in whole sessions and written one frame at a time. main draws a traffic class by
// weight, picks one queue from that class's pool, lets refill append a complete session if the
// queue is empty, and pops one frame; so each session keeps its order while many are interleaved.
// All random choices come from the one global rng, which makes the order of draws part of the
// output: one draw more, less or elsewhere changes everything after it. Payloads are marked before
// their checksums are computed, and account inspects each frame as it is written. With
// --connections a separate three-pass path replaces the mix.
constexpr const char *kMarker = "XMARKER-7f3a";
// Must equal the length of kMarker, since copying and searching go by this number and not by the
// terminator.
constexpr std::size_t kMarkerLen = 12;
// Empty segments and payloads shorter than the marker do not take part, so the share over all
// frames comes out lower than this.
constexpr double kMarkerChance = 0.0015; // per payload-carrying segment or datagram
constexpr uint64_t kSeed = 0x51f7a5eedb3c0de1ULL;

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- PRNG (splitmix64 + xoshiro256**)
struct Rng {
    // Generator state. It must not become all zero, because xoshiro would then return zero
    // forever.
    uint64_t s[4];
    // Stretches one 64-bit seed into four state words with splitmix64, so that even seeds close to
    // each other give unrelated states.
    explicit Rng(uint64_t seed)
    {
        for (auto &w : s) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = z ^ (z >> 31);
        }
    }
    // k must lie between 1 and 63; with 0 the right shift would be by the full 64 bits, which C++
    // leaves undefined.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    // The result is taken from the old state, and the xor steps build on each other, so none of
    // these lines can change places.
    uint64_t next()
    {
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Uniform in [0, n), n > 0 (multiply-shift; deterministic everywhere).
    uint32_t below(uint32_t n) { return uint32_t((uint64_t(uint32_t(next() >> 32)) * n) >> 32); }
    // Needs lo <= hi. range(32768, 60999) is 32768 + below(28232). The full 32-bit range cannot be
    // asked for, as hi - lo + 1 would wrap to 0.
    uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); } // inclusive
    // Takes the top 53 bits and divides by 2^53, so the result can be 0 but not 1, and each value
    // is exact in a double.
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Uses one draw whatever p is, so changing a probability here keeps the draws that follow in
    // step as long as the branch taken draws the same number.
    bool chance(double p) { return unit() < p; }
    // Size with a long tail: log-uniform between lo and hi.
    uint32_t log_range(uint32_t lo, uint32_t hi)
    {
        // lo must be above 0 for the logarithm. The middle of the range is the geometric mean: for
        // 300 and 40000 a draw of 0.5 gives about 3464, and half of all sizes are smaller.
        double a = __builtin_log(double(lo)), b = __builtin_log(double(hi));
        return uint32_t(__builtin_exp(a + (b - a) * unit()));
    }
    // Taking the array by reference keeps its length in the type, so the table size need not be
    // passed and cannot get out of step.
    template <class T, std::size_t N> const T &pick(const T (&arr)[N]) { return arr[below(N)]; }
    // Repeating a value in the list is how callers weight it: in {1, 1, 1, 28, 28, 15, 16, 5} the
    // value 1 has three chances in eight. The result is a copy, as the list ends with the call.
    template <class T> T one_of(std::initializer_list<T> l)
    {
        return l.begin()[below(uint32_t(l.size()))];
    }
    // One draw for every 8 bytes and one more for a rest: 20 bytes use three draws. The length
    // asked for therefore decides how far the generator moves.
    void fill(uint8_t *p, std::size_t n)
    {
        while (n >= 8) {
            uint64_t v = next();
            std::memcpy(p, &v, 8);
            p += 8;
            n -= 8;
        }
        if (n) {
            uint64_t v = next();
            std::memcpy(p, &v, n);
        }
    }
};

// Shared by all builders below and set up before main starts.
Rng rng(kSeed);

// ---------------------------------------------------------------- byte helpers
void put8(Bytes &b, uint32_t v)
{
    // Only the low 8 bits are kept, so callers may pass wider values whose upper part does not
    // matter.
    b.push_back(uint8_t(v));
}
// Network byte order, high byte first. The upper half of v is dropped.
void put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
// p must not point into b, since the insertion can move b's storage.
void put(Bytes &b, const void *p, std::size_t n)
{
    auto c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
}
void put(Bytes &b, std::string_view s)
{
    put(b, s.data(), s.size());
}
// Overwrites two bytes already in a frame, for fields such as checksums that are known only after
// the rest has been written.
void set16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put_random(Bytes &b, std::size_t n)
{
    std::size_t at = b.size();
    b.resize(at + n);
    rng.fill(b.data() + at, n);
}
// The attribute has the compiler check arguments against the format. Output is built in a
// 2048-byte buffer and cut at 2047 characters, so long bodies are appended to the string directly
// instead.
void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0)
        s.append(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

// Adds big-endian 16-bit words without folding, so that sums can be chained through acc. An odd
// last byte counts as the high half of a word, which means that every chained piece but the last
// must have an even length. 32 bits are enough for a full 65535-byte datagram.
uint32_t sum16(const uint8_t *p, std::size_t n, uint32_t acc = 0)
{
    for (; n >= 2; p += 2, n -= 2)
        acc += uint32_t(p[0]) << 8 | p[1];
    if (n)
        acc += uint32_t(p[0]) << 8;
    return acc;
}
// Brings the carries back into 16 bits and inverts: 0x23456 becomes 0x3456 + 2 = 0x3458, and the
// result is 0xcba7.
uint16_t fold(uint32_t acc)
{
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(~acc);
}

// ---------------------------------------------------------------- hosts
struct Host {
    // A plain number with the first octet in the top byte; put32 turns it into network order.
    uint32_t ip;
    uint8_t mac[6];
    // Next identification value of this host. ipv4_frames raises it for each datagram, which is
    // why sources are passed as non-const. It counts in the order sessions are generated, so in
    // the file the values of one host can appear out of order.
    uint16_t ip_id;
    uint8_t ttl;
    bool local; // on the captured LAN; others are reached through the router
    uint8_t ip6[16];
};

// Filled once by make_hosts. Connections keep pointers to the elements, so nothing may be added
// afterwards.
std::vector<Host> clients, servers, routers;
Host router_host, dns_host, syslog_host, ntp_host;

uint32_t ip4(int a, int b, int c, int d)
{
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

Host make_host(uint32_t ip, bool local, uint8_t ttl)
{
    Host h{};
    h.ip = ip;
    h.mac[0] = 0x02;
    h.mac[1] = 0x1c;
    h.mac[2] = uint8_t(ip >> 24);
    h.mac[3] = uint8_t(ip >> 16);
    h.mac[4] = uint8_t(ip >> 8);
    h.mac[5] = uint8_t(ip);
    h.ip_id = uint16_t(rng.next());
    h.ttl = ttl;
    h.local = local;
    // The prefix 2001:db8 is reserved for documentation. The third IPv4 octet becomes the subnet,
    // so 10.20.3.x lies in 2001:db8:0:3::/64.
    h.ip6[0] = 0x20;
    h.ip6[1] = 0x01;
    h.ip6[2] = 0x0d;
    h.ip6[3] = 0xb8;
    h.ip6[7] = uint8_t(ip >> 8);
    for (int i = 8; i < 16; ++i)
        h.ip6[i] = uint8_t(rng.next());
    return h;
}

// Has to run before any session is made, as the sessions pick from these lists. The order of the
// calls fixes which draws each host gets.
void make_hosts()
{
    router_host = make_host(ip4(10, 20, 0, 1), true, 64);
    dns_host = make_host(ip4(10, 20, 0, 53), true, 64);
    syslog_host = make_host(ip4(10, 20, 0, 5), true, 64);
    ntp_host = make_host(ip4(192, 0, 2, 123), false, 54);
    for (int i = 0; i < 220; ++i) {
        uint32_t ip =
            i < 160 ? ip4(10, 20, 1 + i / 64, 10 + i % 64) : ip4(192, 168, 7, 20 + (i - 160));
        clients.push_back(make_host(ip, true, i % 5 == 0 ? 128 : 64));
    }
    const uint32_t nets[] = {ip4(198, 51, 100, 0), ip4(203, 0, 113, 0), ip4(192, 0, 2, 0)};
    for (int i = 0; i < 72; ++i) {
        // Steps of 3 spread the servers over three documentation networks; the last, index 71,
        // ends in 2 + 213 = 215, so the sum stays inside its /24. Every ninth server is moved to
        // the LAN instead.
        uint32_t ip = nets[i % 3] + 2 + uint32_t(i) * 3;
        bool internal = i % 9 == 0;
        if (internal)
            ip = ip4(10, 20, 0, 100 + i);
        // Servers outside start with a TTL between 40 and 59, as if some hops had already been
        // used up; those on the LAN show the full 64.
        servers.push_back(make_host(ip, internal, uint8_t(internal ? 64 : 40 + rng.below(20))));
    }
    // Senders for the "time exceeded" messages in icmp_session. They are not local, so their
    // frames carry the LAN router's MAC.
    for (int i = 0; i < 12; ++i)
        routers.push_back(make_host(ip4(100, 64, i, 1), false, 255));
}

// A host beyond the router appears on the LAN with the router's MAC, so all outside hosts share
// one Ethernet address.
const uint8_t *mac_on_lan(const Host &h)
{
    return h.local ? h.mac : router_host.mac;
}

// ---------------------------------------------------------------- frames
using Frames = std::deque<Bytes>;

// Destination comes first on the wire, and also in the arguments. The header is 14 bytes, an
// offset that account relies on.
void eth_header(Bytes &f, const uint8_t *dst, const uint8_t *src, uint16_t type)
{
    put(f, dst, 6);
    put(f, src, 6);
    put16(f, type);
}

// An ACK without options is 14 + 20 + 20 = 54 bytes and gets 6 zero bytes. They lie outside the
// IPv4 total length, so a reader has to go by that length and not by the frame size.
void pad_frame(Bytes &f)
{
    if (f.size() < 60)
        f.resize(60, 0);
}

// Puts the marker into about kMarkerChance of the payloads of at least its length.
void maybe_mark(uint8_t *data, std::size_t len)
{
    // The length test comes first, so payloads that are too short use no draw at all.
    if (len < kMarkerLen || !rng.chance(kMarkerChance))
        return;
    // The + 1 includes the last possible place: 12 bytes allow only offset 0, and 100 bytes allow
    // 0 to 88. Callers have to compute the checksum after this.
    std::memcpy(data + rng.below(uint32_t(len - kMarkerLen + 1)), kMarker, kMarkerLen);
}

// One IPv4 datagram (the transport bytes l4 with their checksum done) as one frame or, when it
// does not fit the 1500-byte MTU, as fragments.  Sometimes carries an IP option.
void ipv4_frames(Frames &q, Host &src, const Host &dst, uint8_t proto, const Bytes &l4, bool df,
                 uint8_t tos = 0, bool force_option = false)
{
    Bytes opts;
    // The largest option here takes 16 bytes, so a random one is added only where it cannot push
    // the datagram over the MTU. Longer datagrams skip the draw. A forced option ignores both
    // conditions.
    if (force_option || (20 + 16 + l4.size() <= 1500 && rng.chance(0.003))) {
        switch (force_option ? 0 : rng.below(3)) {
        case 0: // Router Alert
            put8(opts, 0x94);
            put8(opts, 4);
            put16(opts, 0);
            break;
        // Length 15 is 3 bytes of header and three 4-byte slots. The pointer value 8 names the
        // second slot as the next free one, since the first begins at 4. The end byte makes it 16.
        case 1: { // Record Route with 3 slots, one filled
            put8(opts, 7);
            put8(opts, 15);
            put8(opts, 8);
            put32(opts, router_host.ip);
            put32(opts, 0);
            put32(opts, 0);
            put8(opts, 0); // end of options
            break;
        }
        default: // Timestamp, 2 slots, then padding
            put8(opts, 68);
            put8(opts, 12);
            put8(opts, 5);
            put8(opts, 0);
            put32(opts, rng.next() & 0x7ffffff);
            put32(opts, 0);
            break;
        }
        // The header length field counts 32-bit words, so the options have to fill whole words.
        while (opts.size() % 4)
            put8(opts, 0);
    }
    const std::size_t hl = 20 + opts.size();
    // Fragment offsets count units of 8 bytes, so every fragment but the last must carry a
    // multiple of 8: 1480 with a plain header, and 1472 rather than 1476 with 4 bytes of options.
    const std::size_t max_data = (1500 - hl) & ~std::size_t(7);
    // Taken once per datagram, so that all its fragments share the value a receiver joins them by.
    // It wraps at 65536.
    const uint16_t id = src.ip_id++;
    std::size_t off = 0;
    // Runs at least once, so a datagram without transport bytes would still give a frame.
    do {
        std::size_t chunk = l4.size() - off;
        bool more = false;
        // An echo of 3008 bytes becomes 1480, 1480 and 48 bytes, with offset fields 0, 185 and
        // 370. The options are repeated in each fragment.
        if (hl + chunk > 1500) {
            chunk = max_data;
            more = true;
        }
        Bytes f;
        f.reserve(14 + hl + chunk);
        eth_header(f, mac_on_lan(dst), mac_on_lan(src), 0x0800);
        const std::size_t ip_at = f.size();
        put8(f, 0x40 | uint32_t(hl / 4));
        put8(f, tos);
        put16(f, uint32_t(hl + chunk));
        put16(f, id);
        // "Don't fragment" is set only on a datagram sent whole. The second fragment in the
        // example above holds 0x2000 | 185 = 0x20b9.
        put16(f, (df && !more && off == 0 ? 0x4000 : 0) | (more ? 0x2000 : 0) | uint32_t(off / 8));
        put8(f, src.ttl);
        put8(f, proto);
        put16(f, 0);
        put32(f, src.ip);
        put32(f, dst.ip);
        put(f, opts.data(), opts.size());
        // Covers the header and its options but no payload, and needs the field written as 0
        // above.
        set16(&f[ip_at + 10], fold(sum16(&f[ip_at], hl)));
        put(f, l4.data() + off, chunk);
        pad_frame(f);
        q.push_back(std::move(f));
        off += chunk;
    } while (off < l4.size());
}

// The unfolded sum of the IPv4 pseudo header, meant as the starting value for sum16. len is the
// transport header plus payload, not the IPv4 total length.
uint32_t pseudo4(const Host &s, const Host &d, uint8_t proto, std::size_t len)
{
    uint8_t ph[12];
    ph[0] = uint8_t(s.ip >> 24), ph[1] = uint8_t(s.ip >> 16), ph[2] = uint8_t(s.ip >> 8),
    ph[3] = uint8_t(s.ip);
    ph[4] = uint8_t(d.ip >> 24), ph[5] = uint8_t(d.ip >> 16), ph[6] = uint8_t(d.ip >> 8),
    ph[7] = uint8_t(d.ip);
    ph[8] = 0, ph[9] = proto, ph[10] = uint8_t(len >> 8), ph[11] = uint8_t(len);
    return sum16(ph, 12);
}

// data is taken by value because the marker may be written into it; a caller that sends the same
// bytes again still has them unmarked.
void udp_datagram(Frames &q, Host &src, const Host &dst, uint16_t sport, uint16_t dport, Bytes data,
                  bool force_option = false)
{
    maybe_mark(data.data(), data.size());
    Bytes l4;
    l4.reserve(8 + data.size());
    put16(l4, sport);
    put16(l4, dport);
    put16(l4, uint32_t(8 + data.size()));
    put16(l4, 0);
    put(l4, data.data(), data.size());
    uint16_t c = fold(sum16(l4.data(), l4.size(), pseudo4(src, dst, 17, l4.size())));
    // In UDP over IPv4 a zero field means "no checksum", so a computed zero is sent as 0xffff,
    // which is its equal in one's complement.
    set16(&l4[6], c ? c : 0xffff);
    ipv4_frames(q, src, dst, 17, l4, false, 0, force_option);
}

// rest is the second header word: identifier and sequence number for an echo, zero for the error
// messages. With mark false no marker is placed and no draw is made, which keeps a quoted datagram
// intact.
void icmp_message(Frames &q, Host &src, const Host &dst, uint8_t type, uint8_t code, uint32_t rest,
                  Bytes data, bool force_option = false, bool mark = true)
{
    if (mark)
        maybe_mark(data.data(), data.size());
    Bytes l4;
    put8(l4, type);
    put8(l4, code);
    put16(l4, 0);
    put32(l4, rest);
    put(l4, data.data(), data.size());
    // ICMP for IPv4 has no pseudo header, so the sum covers the message alone.
    set16(&l4[2], fold(sum16(l4.data(), l4.size())));
    ipv4_frames(q, src, dst, 1, l4, false, 0, force_option);
}

// ---------------------------------------------------------------- TCP connections
struct Tcp {
    // Frames are appended here. It is a reference, so the queue must outlive the connection and
    // stay where it is.
    Frames &q;
    Host *cli;
    Host *srv;
    uint16_t cport, sport;
    // The next sequence number of each side. seg sends the other side's value as the
    // acknowledgement, so everything generated earlier counts as received.
    uint32_t cseq, sseq;
    // Timestamps take 12 option bytes in every later segment, so the full payload is 1448 and not
    // 1460. The member has to be declared before mss, which is initialised from it.
    bool ts;
    // Shifting by 40 leaves 24-bit start values, far from wrapping within a connection.
    uint32_t ts_c, ts_s;
    uint16_t mss; // payload bytes per full segment
    uint16_t cwin, swin;

    // Members are initialised in the order they are declared, whatever this list says, so the
    // declarations above also fix the order of the draws. Reordering them would change the whole
    // capture.
    Tcp(Frames &fq, Host *c, Host *s, uint16_t service)
        : q(fq), cli(c), srv(s), cport(uint16_t(rng.range(32768, 60999))), sport(service),
          cseq(uint32_t(rng.next())), sseq(uint32_t(rng.next())), ts(rng.chance(0.3)),
          ts_c(uint32_t(rng.next() >> 40)), ts_s(uint32_t(rng.next() >> 40)), mss(ts ? 1448 : 1460),
          cwin(rng.one_of<uint16_t>({502, 501, 64240, 2052, 1026})),
          swin(rng.one_of<uint16_t>({509, 235, 65535, 28960, 1040}))
    {
    }

    enum : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

    // Builds one segment from the current state, queues it, and then advances the sender's
    // sequence number and timestamp. The order of calls is therefore the order on the wire.
    void seg(bool from_client, uint8_t flags, const uint8_t *data, std::size_t len)
    {
        Host &s = from_client ? *cli : *srv;
        Host &d = from_client ? *srv : *cli;
        // A reference, so that the addition at the end moves the connection's own counter.
        uint32_t &seq = from_client ? cseq : sseq;
        uint32_t ack = from_client ? sseq : cseq;
        Bytes l4;
        l4.reserve(40 + len);
        put16(l4, from_client ? cport : sport);
        put16(l4, from_client ? sport : cport);
        put32(l4, seq);
        put32(l4, (flags & ACK) ? ack : 0);
        put16(l4, 0); // data offset and flags, below
        put16(l4, from_client ? cwin : swin);
        put16(l4, 0);
        put16(l4, 0);
        // A SYN carries 20 option bytes with timestamps and 12 without, giving headers of 40 and
        // 32 bytes. Single NOP bytes fill the options up to multiples of 4.
        if (flags & SYN) {
            put8(l4, 2), put8(l4, 4), put16(l4, 1460); // MSS
            if (ts) {
                put8(l4, 4), put8(l4, 2); // SACK permitted
                put8(l4, 8), put8(l4, 10), put32(l4, from_client ? ts_c : ts_s),
                    put32(l4, from_client ? 0 : ts_c);
                put8(l4, 1), put8(l4, 3), put8(l4, 3), put8(l4, 7); // NOP, window scale 7
            } else {
                put8(l4, 1), put8(l4, 3), put8(l4, 3), put8(l4, 8);
                put8(l4, 1), put8(l4, 1), put8(l4, 4), put8(l4, 2);
            }
        } else if (ts) {
            // Two NOPs and the 10-byte timestamp option make 12 bytes, so the header of a later
            // segment is 32 bytes.
            put8(l4, 1), put8(l4, 1), put8(l4, 8), put8(l4, 10);
            put32(l4, from_client ? ts_c : ts_s);
            put32(l4, from_client ? ts_s : ts_c);
        }
        const std::size_t hlen = l4.size();
        // The data offset counts 32-bit words in the upper four bits: a 32-byte header gives 0x80.
        l4[12] = uint8_t((hlen / 4) << 4);
        l4[13] = flags;
        if (len) {
            std::size_t at = l4.size();
            put(l4, data, len);
            // Marks the copy in the segment and not the caller's data, before the checksum is
            // taken. Each segment gets its own chance.
            maybe_mark(l4.data() + at, len);
        }
        set16(&l4[16], fold(sum16(l4.data(), l4.size(), pseudo4(s, d, 6, l4.size()))));
        // A full segment is exactly 1500 bytes with both headers, so TCP is not fragmented here
        // and can carry the "don't fragment" bit.
        ipv4_frames(q, s, d, 6, l4, true, uint8_t(sport == 22 ? 0x10 : 0));
        // SYN and FIN each use up one sequence number although they carry no data; a pure ACK uses
        // none.
        seq += uint32_t(len) + ((flags & (SYN | FIN)) ? 1 : 0);
        (from_client ? ts_c : ts_s) += 1 + rng.below(3);
    }
    void ack(bool from_client) { seg(from_client, ACK, nullptr, 0); }

    void handshake()
    {
        seg(true, SYN, nullptr, 0);
        if (rng.chance(0.02)) { // retransmitted SYN, same sequence number
            // The first SYN raised the counter by one; taking that back lets the repeated one go
            // out with the same number and leaves it right for the ACK.
            cseq -= 1;
            seg(true, SYN, nullptr, 0);
        }
        seg(false, SYN | ACK, nullptr, 0);
        ack(true);
    }
    // Sends data in full segments, PSH on the last; the receiver ACKs every second segment.
    void send(bool from_client, const Bytes &data, std::size_t chunk_limit = 0)
    {
        // A chunk_limit of 0 means no limit but the segment size, and a larger one is cut to it.
        std::size_t limit = chunk_limit ? std::min<std::size_t>(chunk_limit, mss) : mss;
        std::size_t off = 0, n = 0;
        // 5000 bytes at 1460 go out as 1460, 1460, 1460 and 620, acknowledged after the second and
        // the fourth. An odd count gets its final ACK through last. Empty data sends nothing.
        while (off < data.size()) {
            std::size_t len = std::min(limit, data.size() - off);
            bool last = off + len == data.size();
            seg(from_client, uint8_t(ACK | (last ? PSH : 0)), data.data() + off, len);
            off += len;
            if (++n % 2 == 0 || last)
                ack(!from_client);
        }
    }
    // In 3% of closes one reset ends the connection; otherwise each side sends a FIN and the first
    // side acknowledges the second. The connection is not to be used afterwards.
    void close(bool client_first)
    {
        if (rng.chance(0.03)) {
            seg(client_first, RST | ACK, nullptr, 0);
            return;
        }
        seg(client_first, FIN | ACK, nullptr, 0);
        seg(!client_first, FIN | ACK, nullptr, 0);
        ack(client_first);
    }
};

// ---------------------------------------------------------------- text material
const char *const kWords[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "is",
    "for",
    "that",
    "with",
    "on",
    "as",
    "are",
    "this",
    "by",
    "be",
    "from",
    "at",
    "or",
    "your",
    "all",
    "have",
    "new",
    "more",
    "an",
    "was",
    "we",
    "will",
    "home",
    "can",
    "us",
    "about",
    "if",
    "page",
    "my",
    "has",
    "search",
    "free",
    "but",
    "our",
    "one",
    "other",
    "do",
    "no",
    "information",
    "time",
    "they",
    "site",
    "he",
    "up",
    "may",
    "what",
    "which",
    "their",
    "news",
    "out",
    "use",
    "any",
    "there",
    "see",
    "only",
    "so",
    "his",
    "when",
    "contact",
    "here",
    "business",
    "who",
    "web",
    "also",
    "now",
    "help",
    "get",
    "view",
    "online",
    "first",
    "been",
    "would",
    "how",
    "were",
    "me",
    "services",
    "some",
    "these",
    "click",
    "its",
    "like",
    "service",
    "than",
    "find",
    "price",
    "date",
    "back",
    "top",
    "people",
    "had",
    "list",
    "name",
    "just",
    "over",
    "state",
    "year",
    "day",
    "into",
    "email",
    "two",
    "health",
    "world",
    "next",
    "used",
    "go",
    "work",
    "last",
    "most",
    "products",
    "music",
    "buy",
    "data",
    "make",
    "them",
    "should",
    "product",
    "system",
    "post",
    "her",
    "city",
    "add",
    "policy",
    "number",
    "such",
    "please",
    "available",
    "copyright",
    "support",
    "message",
    "after",
    "best",
    "software",
    "then",
    "jan",
    "good",
    "video",
    "well",
    "where",
    "info",
    "rights",
    "public",
    "books",
    "high",
    "school",
    "through",
    "each",
    "links",
    "she",
    "review",
    "years",
    "order",
    "very",
    "privacy",
    "book",
    "items",
    "company",
    "read",
    "group",
    "need",
    "many",
    "user",
    "said",
    "does",
    "set",
    "under",
    "general",
    "research",
    "university",
    "january",
    "mail",
    "full",
    "map",
    "reviews",
    "program",
    "life",
    "know",
    "games",
    "way",
    "days",
    "management",
    "part",
    "could",
    "great",
    "united",
    "hotel",
    "real",
    "item",
    "international",
    "center",
    "ebay",
    "must",
    "store",
    "travel",
    "comments",
    "made",
    "development",
    "report",
    "off",
    "member",
    "details",
    "line",
    "terms",
    "before",
    "hotels",
    "did",
    "send",
    "right",
    "type",
    "because",
    "local",
    "those",
    "using",
    "results",
    "office",
    "education",
    "national",
    "car",
    "design",
    "take",
    "posted",
    "internet",
    "address",
    "community",
    "within",
    "states",
    "area",
    "want",
    "phone",
    "shipping",
    "reserved",
    "subject",
    "between",
    "forum",
    "family",
    "long",
    "based",
    "code",
    "show",
    "even",
    "black",
    "check",
    "special",
    "prices",
    "website",
    "index",
    "being",
    "women",
    "much",
    "sign",
    "file",
    "link",
    "open",
    "today",
    "technology",
    "south",
    "case",
    "project",
    "same",
    "pages",
    "version",
    "section",
    "own",
    "found",
    "sports",
    "house",
    "related",
    "security",
    "both",
    "county",
    "american",
    "photo",
    "game",
    "members",
    "power",
    "while",
    "care",
    "network",
    "down",
    "computer",
    "systems",
    "three",
    "total",
    "place",
    "end",
    "following",
    "download",
    "him",
    "without",
    "per",
    "access",
    "think",
    "north",
    "resources",
    "current",
    "posts",
    "big",
    "media",
    "law",
    "control",
    "water",
    "history",
    "pictures",
    "size",
    "art",
    "personal",
    "since",
    "including",
    "guide",
    "shop",
    "directory",
    "board",
    "location",
    "change",
    "white",
    "text",
    "small",
    "rating",
    "rate",
    "government",
    "children",
    "during",
    "return",
    "students",
    "shopping",
    "account",
    "times",
    "sites",
    "level",
    "digital",
    "profile",
    "previous",
    "form",
    "events",
    "love",
    "old",
    "john",
    "main",
    "call",
    "hours",
    "image",
    "department",
    "title",
};
// Used wherever a user or mail name is needed, in pages, JSON, form bodies and log lines.
const char *const kNames[] = {"alice", "bob",   "carol",  "dave",  "erin",    "frank",
                              "grace", "heidi", "ivan",   "judy",  "mallory", "oscar",
                              "peggy", "trent", "victor", "walter"};
const char *const kSites[] = {"www.example.com",    "shop.example.com",   "api.example.net",
                              "cdn.example.net",    "static.example.org", "news.example.org",
                              "mail.example.com",   "login.example.test", "www.example.test",
                              "images.example.net", "media.example.com",  "docs.example.org"};
const char *const kPaths[] = {"/",
                              "/index.html",
                              "/about.html",
                              "/contact",
                              "/products",
                              "/products/list",
                              "/cart",
                              "/login",
                              "/api/v1/users",
                              "/api/v1/orders",
                              "/api/v2/search",
                              "/static/css/main.css",
                              "/static/js/app.js",
                              "/images/logo.png",
                              "/images/banner.jpg",
                              "/favicon.ico",
                              "/news/2023/12/",
                              "/docs/guide/install",
                              "/search",
                              "/feed.xml"};
const char *const kAgents[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "curl/7.88.1",
    "Wget/1.21.3",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
};
const char *const kServers[] = {"nginx/1.22.1", "Apache/2.4.57 (Debian)", "nginx",
                                "cloudflare",   "Microsoft-IIS/10.0",     "gunicorn",
                                "envoy"};
const char *const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Moved on only when a frame is written. A session reads it while it is being generated, so its
// stamps are those of the moment it was queued, a little before its frames appear.
long long clock_us; // emission clock, for Date headers and syslog stamps

std::string http_date()
{
    long long t = 1703253600 + clock_us / 1000000; // Fri, 22 Dec 2023 14:00:00 GMT
    int s = int(t % 60), m = int(t / 60 % 60), h = int(t / 3600 % 24);
    // Counts days from midnight of 22 December, a Friday, which has index 4 in kDays. Ten hours
    // after the start this gives day 23 and "Sat". The month is fixed text, so the date is right
    // only while the clock stays in December.
    int day = 22 + int((t - 1703203200) / 86400);
    std::string r;
    appendf(r, "%s, %02d Dec 2023 %02d:%02d:%02d GMT", kDays[(4 + day - 22) % 7], day, h, m, s);
    return r;
}

void phone(std::string &s)
{
    if (rng.chance(0.5)) {
        // Draws are collected in an array because initialisers in braces run from left to right,
        // while the order of function arguments is left to the compiler. The same pattern is used
        // below wherever a call needs several draws; without it two compilers could give different
        // captures.
        const uint32_t v[] = {rng.range(201, 989), rng.range(100, 199)};
        appendf(s, "(%03u) 555-%04u", v[0], v[1]);
    } else {
        const uint32_t v[] = {rng.range(201, 989), rng.range(200, 999), rng.below(10000)};
        appendf(s, "+1 %03u-%03u-%04u", v[0], v[1], v[2]);
    }
}

void words(std::string &s, std::size_t n, bool capital = false)
{
    for (std::size_t i = 0; i < n; ++i) {
        const char *w = rng.pick(kWords);
        if (i)
            s += ' ';
        if (i == 0 && capital) {
            // Subtracting 32 makes a capital only from a lower-case ASCII letter, so every entry
            // in kWords has to start with one.
            s += char(w[0] - 32);
            s += w + 1;
        } else {
            s += w;
        }
        if (rng.chance(0.0008))
            s += " abab"; // rare, for the back-reference case
    }
}

// target is a lower limit: whole elements are added until it is reached and the footer follows, so
// the page comes out somewhat longer. Callers must take the length from the result.
std::string html_body(std::size_t target)
{
    std::string b;
    b.reserve(target + 512);
    b += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    words(b, 3 + rng.below(5), true);
    b +=
        "</title>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<link rel=\"stylesheet\" href=\"/static/css/main.css?v=3\">\n"
        "<script src=\"/static/js/app.js\" defer></script>\n</head>\n<body>\n"
        "<header class=\"site-header\"><nav><a href=\"/\">Home</a> | <a href=\"/products\">Products</a> | "
        "<a href=\"/contact\">Contact</a></nav></header>\n<main class=\"container\">\n<h1>";
    words(b, 2 + rng.below(6), true);
    b += "</h1>\n";
    while (b.size() < target) {
        // Values 4 to 7 go to the paragraph branch, and so do 88% of the threes by falling
        // through. Paragraphs are therefore about 61% of the elements, and a contact line is about
        // 1.5%.
        switch (rng.below(8)) {
        case 0:
            b += "<h2>";
            words(b, 2 + rng.below(5), true);
            b += "</h2>\n";
            break;
        case 1: {
            const char *link = rng.pick(kPaths);
            appendf(b, "<a href=\"%s?id=%u\" class=\"link\">", link, rng.below(100000));
            words(b, 1 + rng.below(4));
            b += "</a>\n";
            break;
        }
        case 2:
            b += "<ul>\n";
            // n is drawn once in the initialiser, so the length of the list is settled before its
            // words are drawn.
            for (uint32_t i = 0, n = 2 + rng.below(6); i < n; ++i) {
                b += "  <li>";
                words(b, 3 + rng.below(8), true);
                b += "</li>\n";
            }
            b += "</ul>\n";
            break;
        case 3:
            if (rng.chance(0.12)) {
                b += "<p class=\"contact\">Call us at ";
                phone(b);
                b += " or write to ";
                b += rng.pick(kNames);
                b += "@example.com</p>\n";
                break;
            }
            [[fallthrough]];
        default:
            b += "<p>";
            words(b, 20 + rng.below(80), true);
            b += ".</p>\n";
            break;
        }
    }
    b +=
        "</main>\n<footer>Copyright 2023 Example Inc. All rights reserved.</footer>\n</body>\n</html>\n";
    return b;
}

std::string json_body(std::size_t target)
{
    std::string b = "{\"status\":\"ok\",\"page\":1,\"results\":[";
    bool first = true;
    while (b.size() < target) {
        // The comma goes in front of every entry but the first, so the array stays valid JSON
        // wherever the loop stops.
        if (!first)
            b += ',';
        first = false;
        const char *n = rng.pick(kNames);
        appendf(b, "{\"id\":%u,\"user\":\"%s\",\"email\":\"%s@example.com\",", rng.below(10000000),
                n, n);
        if (rng.chance(0.3)) {
            b += "\"phone\":\"";
            phone(b);
            b += "\",";
        }
        // Days stop at 28 so that each month gives a valid date. The array also fixes the order of
        // the seven draws.
        const uint32_t v[] = {rng.range(1, 12), rng.range(1, 28), rng.below(24), rng.below(60),
                              rng.below(60),    rng.below(1000),  rng.below(100)};
        const char *tags[] = {rng.pick(kWords), rng.pick(kWords)};
        appendf(
            b,
            "\"created\":\"2023-%02u-%02uT%02u:%02u:%02uZ\",\"score\":%u.%02u,\"tags\":[\"%s\",\"%s\"],\"note\":\"",
            v[0], v[1], v[2], v[3], v[4], v[5], v[6], tags[0], tags[1]);
        words(b, 4 + rng.below(16));
        b += "\"}";
    }
    b += "],\"next\":\"/api/v1/users?page=2\"}\n";
    return b;
}

// Adds whole rules until target is reached, so the result can exceed it by part of a rule.
std::string css_body(std::size_t target)
{
    std::string b = "/* main.css */\n:root{--fg:#222;--bg:#fff;--accent:#0a6cff}\n";
    const char *const props[] = {"margin", "padding", "color",       "background", "font-size",
                                 "border", "display", "line-height", "width",      "max-width"};
    while (b.size() < target) {
        const char *sel[] = {rng.pick(kWords), rng.pick(kWords)};
        appendf(b, ".%s-%s {\n", sel[0], sel[1]);
        for (uint32_t i = 0, n = 1 + rng.below(5); i < n; ++i) {
            const char *prop = rng.pick(props);
            appendf(b, "  %s: %upx;\n", prop, rng.below(64));
        }
        b += "}\n";
    }
    return b;
}

// The kind selects the leading bytes and everything after them is random, so these bodies are
// recognisable by their start but cannot be decoded. A value other than 0, 1 or 2 gives random
// bytes only.
Bytes binary_body(std::size_t n, int kind)
{
    Bytes b;
    b.reserve(n + 16);
    static const uint8_t webp[] = {'R', 'I', 'F', 'F', 0,   0,   0,   0,
                                   'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
    static const uint8_t woff2[] = {'w', 'O', 'F', '2', 0, 1, 0, 0};
    static const uint8_t gz[] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
    if (kind == 0)
        put(b, webp, sizeof webp);
    if (kind == 1)
        put(b, woff2, sizeof woff2);
    if (kind == 2)
        put(b, gz, sizeof gz);
    // The result is exactly n bytes, unless n is smaller than the leading bytes, which are then
    // returned whole.
    if (n > b.size())
        put_random(b, n - b.size());
    return b;
}

// ---------------------------------------------------------------- sessions
void http_exchange(Tcp &t, const char *site)
{
    // One draw against rising limits: 80% GET, 12% POST, 3% PUT, 3% HEAD and 2% DELETE.
    uint32_t r = rng.below(100);
    const char *method = r < 80   ? "GET"
                         : r < 92 ? "POST"
                         : r < 95 ? "PUT"
                         : r < 98 ? "HEAD"
                                  : "DELETE";
    const char *path = rng.pick(kPaths);
    std::string req;
    appendf(req, "%s %s%s HTTP/1.1\r\n", method, path, rng.chance(0.2) ? "?q=search&lang=en" : "");
    appendf(req, "%s: %s\r\n", rng.chance(0.03) ? "host" : "Host", site);
    appendf(req, "User-Agent: %s\r\n", rng.pick(kAgents));
    req +=
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n";
    if (rng.chance(0.6)) {
        const unsigned long long v[] = {rng.next(), rng.next() >> 32, rng.below(1000000000)};
        appendf(req, "Cookie: session=%016llx%08llx; _ga=GA1.2.%llu.1703250000\r\n", v[0], v[1],
                v[2]);
    }
    if (rng.chance(0.3))
        appendf(req, "Referer: http://%s%s\r\n", site, rng.pick(kPaths));
    std::string body;
    // Matches POST and PUT, the two methods that carry a body here.
    if (method[0] == 'P') {
        if (rng.chance(0.5)) {
            const char *who[] = {rng.pick(kNames), rng.pick(kWords)};
            appendf(body, "user=%s&password=%s%u&remember=1", who[0], who[1], rng.below(1000));
            if (rng.chance(0.3)) {
                body += "&phone=";
                phone(body);
            }
            req += "Content-Type: application/x-www-form-urlencoded\r\n";
        } else {
            body = json_body(rng.log_range(60, 6000));
            req += "Content-Type: application/json\r\n";
        }
        // The body is complete by now, so its real length can be given although the header goes
        // first.
        appendf(req, "Content-Length: %zu\r\n", body.size());
    }
    req += "Connection: keep-alive\r\n\r\n";
    req += body;
    t.send(true, Bytes(req.begin(), req.end()));
    if (rng.chance(0.5))
        t.ack(false); // server ACKs before its answer

    uint32_t s = rng.below(100);
    // The limits give 85% 200, 5% 304, 4% 404, 3% 302, 2% 204 and 1% 500.
    int status = s < 85 ? 200 : s < 90 ? 304 : s < 94 ? 404 : s < 97 ? 302 : s < 99 ? 204 : 500;
    const char *reason = status == 200   ? "OK"
                         : status == 304 ? "Not Modified"
                         : status == 404 ? "Not Found"
                         : status == 302 ? "Found"
                         : status == 204 ? "No Content"
                                         : "Internal Server Error";
    std::string head;
    appendf(head, "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: %s\r\n", status, reason,
            http_date().c_str(), rng.pick(kServers));
    Bytes rbody;
    const char *ctype = "text/html; charset=utf-8";
    bool gz = false;
    // The second test leaves out HEAD, whose answer therefore has no body and a Content-Length of
    // 0.
    if (status == 200 && method[0] != 'H') {
        std::string text;
        uint32_t kind = rng.below(100);
        // A quarter of the bodies is drawn from 40000 to 400000 bytes. These few give most of the
        // full segments, while the many small ones give short exchanges.
        std::size_t size =
            rng.chance(0.25) ? rng.log_range(40000, 400000) : rng.log_range(300, 40000);
        // 28% HTML, 14% JSON, 6% CSS, 22% gzip, and the remaining 30% split evenly between image
        // and font.
        if (kind < 28) {
            text = html_body(size);
        } else if (kind < 42) {
            text = json_body(size);
            ctype = "application/json";
        } else if (kind < 48) {
            text = css_body(size);
            ctype = "text/css";
        } else if (kind < 70) {
            rbody = binary_body(size, 2);
            gz = true;
        } else {
            int img = rng.below(2);
            rbody = binary_body(size, img);
            ctype = img ? "font/woff2" : "image/webp";
        }
        // Text bodies are moved into the same byte buffer as binary ones, so the length below is
        // right for both. The binary branches leave text empty.
        if (!text.empty())
            rbody.assign(text.begin(), text.end());
    } else if (status == 404 || status == 500) {
        std::string text;
        appendf(
            text,
            "<html>\r\n<head><title>%d %s</title></head>\r\n<body>\r\n<center><h1>%d %s</h1></center>\r\n"
            "<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n",
            status, reason, status, reason);
        rbody.assign(text.begin(), text.end());
    } else if (status == 302) {
        appendf(head, "Location: http://%s/login?next=%s\r\n", rng.pick(kSites), path);
    }
    // Answers with 304 and 204 have no body and so give neither type nor length. A 302 passes
    // through here with length 0.
    if (status != 304 && status != 204) {
        appendf(head, "Content-Type: %s\r\nContent-Length: %zu\r\n", ctype, rbody.size());
        if (gz)
            head += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
    }
    const uint32_t cache[] = {rng.one_of<uint32_t>({0, 60, 3600, 86400}), uint32_t(rng.next()),
                              rng.below(1u << 20)};
    appendf(head, "Connection: keep-alive\r\nCache-Control: max-age=%u\r\nETag: \"%x-%x\"\r\n",
            cache[0], cache[1], cache[2]);
    if (rng.chance(0.2))
        appendf(head, "Set-Cookie: session=%016llx; Path=/; HttpOnly\r\n",
                (unsigned long long)rng.next());
    head += "\r\n";
    Bytes resp(head.begin(), head.end());
    resp.insert(resp.end(), rbody.begin(), rbody.end());
    // Head and body go out as one stream, so the end of the head can share a segment with the
    // start of the body.
    t.send(false, resp);
}

// The length field has 16 bits and counts only the content after the 5-byte header. A protected
// record may not hold much more than 16384 bytes of content, so callers split larger data.
void tls_record(Bytes &b, uint8_t type, std::size_t len)
{
    put8(b, type);
    put16(b, 0x0303);
    put16(b, uint32_t(len));
    put_random(b, len);
}

Bytes client_hello(const char *sni)
{
    Bytes h;
    put8(h, 1);              // ClientHello
    // Three length bytes, not known yet; they are filled in once the extensions have been added.
    put8(h, 0), put16(h, 0); // length, patched
    put16(h, 0x0303);
    put_random(h, 32);
    put8(h, 32), put_random(h, 32);
    static const uint16_t suites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                      0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                      0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
    // The field wants bytes and not the number of suites, which is what sizeof gives: 15 suites
    // are 30.
    put16(h, sizeof suites);
    for (uint16_t s : suites)
        put16(h, s);
    put8(h, 1), put8(h, 0);
    Bytes ext;
    std::size_t sl = std::strlen(sni);
    // Three lengths lie inside each other. For a name of 15 letters the extension holds 20 bytes,
    // its list 18 and the name 15.
    put16(ext, 0), put16(ext, uint32_t(sl + 5)), put16(ext, uint32_t(sl + 3)), put8(ext, 0),
        put16(ext, uint32_t(sl)), put(ext, sni, sl);
    static const uint8_t alpn[] = {0x00, 0x10, 0x00, 0x0e, 0x00, 0x0c, 0x02, 'h', '2',
                                   0x08, 'h',  't',  't',  'p',  '/',  '1',  '.', '1'};
    put(ext, alpn, sizeof alpn);
    put16(ext, 0x000a), put16(ext, 8), put16(ext, 6), put16(ext, 0x001d), put16(ext, 0x0017),
        put16(ext, 0x0018);
    put16(ext, 0x002b), put16(ext, 5), put8(ext, 4), put16(ext, 0x0304), put16(ext, 0x0303);
    put16(ext, 0x0033), put16(ext, 38), put16(ext, 36), put16(ext, 0x001d), put16(ext, 32),
        put_random(ext, 32);
    // Padding extension up to the usual 512-byte handshake (517-byte record).
    std::size_t used = h.size() + 2 + ext.size() + 4;
    // used already includes the two length bytes of the extension block and the 4-byte header of
    // the padding itself. With a 15-letter name h and ext hold 105 bytes each, so used is 216 and
    // pad 296, and the message is 512 bytes.
    std::size_t pad = used < 512 ? 512 - used : 0;
    put16(ext, 0x0015), put16(ext, uint32_t(pad)), ext.resize(ext.size() + pad, 0);
    // Written after the padding, so that the length covers it.
    put16(h, uint32_t(ext.size()));
    put(h, ext.data(), ext.size());
    // The handshake length leaves out its own 4-byte header: 508 for a 512-byte message, stored as
    // 0, 1, 252.
    std::size_t hl = h.size() - 4;
    h[1] = uint8_t(hl >> 16), h[2] = uint8_t(hl >> 8), h[3] = uint8_t(hl);
    Bytes rec;
    put8(rec, 0x16), put16(rec, 0x0301), put16(rec, uint32_t(h.size()));
    put(rec, h.data(), h.size());
    return rec;
}

// Only the handshake messages have structure; everything that would be encrypted is random.
// Records are joined before sending, so they cross segment borders as they would in a real stream.
void tls_session(Frames &q, Host *c, Host *s)
{
    Tcp t(q, c, s, 443);
    t.handshake();
    t.send(true, client_hello(rng.pick(kSites)));
    Bytes sh;
    tls_record(sh, 0x16, 122);                                    // ServerHello
    put8(sh, 0x14), put16(sh, 0x0303), put16(sh, 1), put8(sh, 1); // ChangeCipherSpec
    tls_record(sh, 0x17, rng.range(2200, 5200)); // encrypted extensions, certificate, finished
    t.send(false, sh);
    Bytes fin;
    put8(fin, 0x14), put16(fin, 0x0303), put16(fin, 1), put8(fin, 1);
    tls_record(fin, 0x17, 53);
    t.send(true, fin);
    for (uint32_t i = 0, n = 1 + rng.below(6); i < n; ++i) {
        Bytes req;
        tls_record(req, 0x17, rng.range(90, 700));
        t.send(true, req);
        Bytes resp;
        std::size_t total =
            rng.chance(0.3) ? rng.log_range(30000, 600000) : rng.log_range(100, 30000);
        // Splits an answer into records of at most 16384 bytes: 40000 becomes 16384, 16384 and
        // 7232. All are collected first and sent as one run of segments.
        while (total) {
            std::size_t r = std::min<std::size_t>(total, 16384);
            tls_record(resp, 0x17, r);
            total -= r;
        }
        t.send(false, resp);
    }
    Bytes alert;
    tls_record(alert, 0x15, 26);
    t.send(true, alert);
    t.close(true);
}

void http_session(Frames &q, Host *c, Host *s)
{
    Tcp t(q, c, s, rng.chance(0.85) ? 80 : 8080);
    t.handshake();
    const char *site = rng.pick(kSites);
    // 30% of the connections carry 1 to 6 exchanges and the others 1 or 2. Both draws are made
    // once, before the loop starts.
    for (uint32_t i = 0, n = 1 + rng.below(rng.chance(0.3) ? 6 : 2); i < n; ++i)
        http_exchange(t, site);
    t.close(rng.chance(0.5));
}

void ssh_session(Frames &q, Host *c, Host *s)
{
    Tcp t(q, c, s, 22);
    t.handshake();
    std::string b = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u2\r\n";
    t.send(false, Bytes(b.begin(), b.end()));
    b = "SSH-2.0-OpenSSH_9.6\r\n";
    t.send(true, Bytes(b.begin(), b.end()));
    // KEXINIT: cookie, ten name-lists, a flag and a reserved word, then padding.
    static const char *const lists[10] = {
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,diffie-hellman-group-exchange-sha256,ext-info-c",
        "ssh-ed25519-cert-v01@openssh.com,ecdsa-sha2-nistp256,ssh-ed25519,rsa-sha2-512,rsa-sha2-256",
        "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com",
        "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com,aes256-gcm@openssh.com",
        "umac-64-etm@openssh.com,umac-128-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com",
        "umac-64-etm@openssh.com,umac-128-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com",
        "none,zlib@openssh.com",
        "none,zlib@openssh.com",
        "",
        ""};
    Bytes body;
    put8(body, 20), put_random(body, 16);
    // Each list is preceded by its length in 4 bytes; the two empty ones are just a zero length.
    for (const char *l : lists)
        put32(body, uint32_t(std::strlen(l))), put(body, l);
    put8(body, 0), put32(body, 0);
    // An SSH packet needs at least 4 bytes of padding and a total that is a multiple of 8. A body
    // of 1000 bytes gets 11: with 4 length bytes and 1 padding count the total is 1016.
    uint32_t padding = 4 + (8 - (body.size() + 5 + 4) % 8) % 8;
    Bytes kex;
    // The packet length leaves out its own 4 bytes but counts the padding count and the padding:
    // 1012 in the example above.
    put32(kex, uint32_t(body.size() + 1 + padding)), put8(kex, padding),
        put(kex, body.data(), body.size());
    kex.resize(kex.size() + padding, 0);
    t.send(true, kex);
    t.send(false, kex);
    // Each round is a key press, its echo and an ACK. seg is called directly, as send would add an
    // ACK after the key, while here the echo already acknowledges it.
    for (uint32_t i = 0, n = rng.range(10, 120); i < n; ++i) {
        Bytes k;
        put_random(k, 36 + 16 * rng.below(4));
        t.seg(true, Tcp::PSH | Tcp::ACK, k.data(), k.size());
        Bytes echo;
        put_random(echo, 36 + 16 * rng.below(8));
        t.seg(false, Tcp::PSH | Tcp::ACK, echo.data(), echo.size());
        t.ack(true);
        // Now and then a command prints a longer output, which goes through send and so is split
        // and acknowledged like other bulk data.
        if (rng.chance(0.05)) {
            Bytes out;
            put_random(out, rng.range(800, 9000));
            t.send(false, out);
        }
    }
    t.close(true);
}

void dns_name(Bytes &b, const char *name)
{
    const char *p = name;
    while (*p) {
        const char *dot = std::strchr(p, '.');
        std::size_t n = dot ? std::size_t(dot - p) : std::strlen(p);
        put8(b, uint32_t(n));
        put(b, p, n);
        p += n + (dot ? 1 : 0);
    }
    put8(b, 0);
}

void dns_exchange(Frames &q, Host *c, Host *server)
{
    const char *name = rng.pick(kSites);
    uint16_t id = uint16_t(rng.next());
    // Repeated values are weights: 3 in 8 queries ask for an A record, 2 in 8 for AAAA and 1 in 8
    // for each of MX, TXT and CNAME.
    uint16_t qtype = rng.one_of<uint16_t>({1, 1, 1, 28, 28, 15, 16, 5});
    uint16_t port = uint16_t(rng.range(32768, 60999));
    Bytes qy;
    // The last header field is the number of additional records, here 0 or 1 by a draw. The test
    // of qy[11] below reads this byte back to decide whether the EDNS record follows.
    put16(qy, id), put16(qy, 0x0120), put16(qy, 1), put16(qy, 0), put16(qy, 0),
        put16(qy, rng.chance(0.5));
    dns_name(qy, name);
    put16(qy, qtype), put16(qy, 1);
    if (qy[11])
        put8(qy, 0), put16(qy, 41), put16(qy, 1232), put32(qy, 0), put16(qy, 0); // EDNS OPT
    udp_datagram(q, *c, *server, port, 53, qy);
    if (rng.chance(0.03))
        return; // lost answer
    Bytes an;
    bool nx = rng.chance(0.06);
    // A rare big answer has twelve text records of 263 bytes each. That exceeds the MTU, so it is
    // the part of DNS traffic that gets fragmented.
    bool big = rng.chance(0.004);
    uint16_t answers = nx ? 0 : uint16_t(big ? 12 : 1 + rng.below(4));
    put16(an, id), put16(an, nx ? 0x8183 : 0x8180), put16(an, 1), put16(an, answers), put16(an, 0),
        put16(an, 0);
    dns_name(an, name);
    put16(an, qtype), put16(an, 1);
    for (uint16_t i = 0; i < answers; ++i) {
        // A compression pointer to offset 12, where the name of the question begins right after
        // the header.
        put16(an, 0xc00c);
        uint16_t type = big ? 16 : qtype;
        put16(an, type), put16(an, 1), put32(an, rng.range(30, 86400));
        if (type == 1) {
            put16(an, 4), put32(an, servers[rng.below(uint32_t(servers.size()))].ip);
        } else if (type == 28) {
            put16(an, 16), put_random(an, 16);
        } else if (type == 15) {
            std::string mx = "mx1.example.com";
            // The encoded name is two bytes longer than its text and the preference takes two
            // more: 15 letters make 19 bytes.
            put16(an, uint32_t(mx.size() + 4)), put16(an, 10);
            dns_name(an, mx.c_str());
        } else if (type == 5) {
            std::string cn = "edge.cdn.example.net";
            put16(an, uint32_t(cn.size() + 2));
            dns_name(an, cn.c_str());
        } else { // TXT
            std::string txt = big ? "" : "v=spf1 include:_spf.example.com ip4:198.51.100.0/24 ~all";
            if (big) {
                txt = "google-site-verification=";
                while (txt.size() < 250)
                    txt += char('a' + rng.below(26));
            }
            // A text string has a single length byte, so it must stay under 256; the loop above
            // stops at 250.
            put16(an, uint32_t(txt.size() + 1)), put8(an, uint32_t(txt.size())), put(an, txt);
        }
    }
    // The answer goes back to the port the query came from, with the same identifier.
    udp_datagram(q, *server, *c, 53, port, an);
}

void syslog_message(Frames &q, Host *c)
{
    static const char *const apps[] = {"sshd",    "nginx",    "CRON", "kernel", "postfix/smtpd",
                                       "systemd", "dhclient", "sudo", "webapp"};
    const char *app = rng.pick(apps);
    long long t = clock_us / 1000000;
    std::string m;
    const uint32_t pri_pid[] = {rng.one_of<uint32_t>({134, 86, 38, 30, 13, 78}),
                                rng.range(100, 65000)};
    // The hour starts at 14 to agree with http_date, and wraps at 24 while the day stays fixed
    // text. The host label is the last octet of the client's address.
    appendf(m, "<%u>Dec 22 %02lld:%02lld:%02lld host-%u %s[%u]: ", pri_pid[0], (14 + t / 3600) % 24,
            t / 60 % 60, t % 60, c->ip & 0xff, app, pri_pid[1]);
    // Cases 0 to 6 have one chance in nine each; the values 7 and 8 both give a line of plain
    // words.
    switch (rng.below(9)) {
    case 0: {
        const char *who = rng.pick(kNames);
        const unsigned long long v[] = {rng.below(4), rng.below(255), rng.range(32768, 60999),
                                        rng.next()};
        appendf(
            m,
            "Accepted publickey for %s from 10.20.%llu.%llu port %llu ssh2: ED25519 SHA256:%016llx",
            who, v[0], v[1], v[2], v[3]);
        break;
    }
    case 1: {
        const uint32_t v[] = {rng.below(4), rng.below(255), rng.below(60), rng.below(60)};
        const char *method = rng.chance(0.8) ? "GET" : "POST";
        const char *path = rng.pick(kPaths);
        const uint32_t w[] = {rng.one_of<uint32_t>({200, 200, 200, 304, 404, 301}),
                              rng.below(90000)};
        appendf(
            m,
            "10.20.%u.%u - - [22/Dec/2023:14:%02u:%02u +0000] \"%s %s HTTP/1.1\" %u %u \"-\" \"%s\"",
            v[0], v[1], v[2], v[3], method, path, w[0], w[1], rng.pick(kAgents));
        break;
    }
    case 2:
        appendf(m, "(root) CMD (/usr/local/bin/backup --quiet --target /srv/backup/%s)",
                rng.pick(kWords));
        break;
    case 3:
        appendf(m, "eth0: renamed from veth%06x; link becomes ready", rng.below(1u << 24));
        break;
    case 4:
        appendf(m, "connect from unknown[198.51.100.%u]", rng.below(255));
        break;
    case 5:
        appendf(m, "pam_unix(sudo:session): session opened for user root(uid=0) by %s(uid=1000)",
                rng.pick(kNames));
        break;
    case 6:
        m += "profile updated for ";
        m += rng.pick(kNames);
        m += ": phone=";
        phone(m);
        m += " status=ok";
        break;
    default:
        words(m, 6 + rng.below(40), true);
        break;
    }
    udp_datagram(q, *c, syslog_host, uint16_t(rng.range(32768, 60999)), 514,
                 Bytes(m.begin(), m.end()));
}

void other_udp(Frames &q, Host *c)
{
    if (rng.chance(0.45)) { // NTP
        Bytes n;
        put8(n, 0x23), put8(n, 0), put8(n, 6), put8(n, 0xe9);
        put_random(n, 44);
        udp_datagram(q, *c, ntp_host, 123, 123, n);
        // The answer uses the request's bytes with the first two changed. The request was passed
        // by value, so a marker placed in it does not appear here again.
        n[0] = 0x24, n[1] = 2;
        udp_datagram(q, ntp_host, *c, 123, 123, n);
        return;
    }
    Host *s = &servers[rng.below(uint32_t(servers.size()))]; // QUIC-like
    uint16_t port = uint16_t(rng.range(32768, 60999));
    for (uint32_t i = 0, n = rng.range(3, 12); i < n; ++i) {
        Bytes d;
        // The first datagram has a long header and 1200 bytes in all, the least a QUIC client
        // sends at the start. Later ones set the 0x40 bit and draw the low six.
        put8(d, i == 0 ? 0xc3 : 0x40 | rng.below(64));
        put_random(d, i == 0 ? 1199 : rng.range(20, 1350));
        // Datagrams 0, 3, 6 and 9 go from client to server and the others come back, so there is
        // about twice as much traffic towards the client.
        bool up = i % 3 == 0;
        udp_datagram(q, up ? *c : *s, up ? *s : *c, up ? port : 443, up ? 443 : port, d);
    }
}

void icmp_session(Frames &q, Host *c)
{
    Host *s = &servers[rng.below(uint32_t(servers.size()))];
    uint32_t k = rng.below(100);
    if (k < 80) { // echo request and reply
        Bytes d;
        bool windows = c->ttl == 128;
        uint32_t big = rng.below(100);
        // Clients with a TTL of 128 send a fixed run of 32 letters; the others send a timestamp
        // and counting bytes.
        if (windows) {
            put(d, "abcdefghijklmnopqrstuvwabcdefghi");
        } else {
            put32(d, uint32_t(1703253600 + clock_us / 1000000)),
                put32(d, uint32_t(clock_us % 1000000));
            // Counting 8 timestamp bytes, 8 of ICMP and 20 of IPv4, sizes up to 1464 fit the MTU
            // and the few above it are fragmented. 2992 gives three fragments. The usual 48 makes
            // the common 64-byte message.
            std::size_t n = big < 3                      ? rng.range(1400, 1472)
                            : big < 4 && rng.chance(0.5) ? 2992
                                                         : 48;
            for (std::size_t i = 0; i < n; ++i)
                put8(d, uint32_t(0x10 + i % 256));
        }
        bool rr = rng.chance(0.04);
        // The identifier fills the upper 16 bits and a sequence number from 0 to 199 the lower
        // ones. The reply repeats the word, which is how the two are matched.
        uint32_t idseq = rng.below(65536) << 16;
        idseq |= rng.below(200);
        icmp_message(q, *c, *s, 8, 0, idseq, d, rr);
        if (rng.chance(0.05))
            return; // no answer
        icmp_message(q, *s, *c, 0, 0, idseq, d, rr);
    } else { // destination unreachable or time exceeded, quoting the offending datagram
        // Of the 20% errors, 15 come from the server as "unreachable" and 5 from a router as "time
        // exceeded". The latter quote ports from 33434 up, as traceroute uses.
        bool ttl = k >= 95;
        Host *from = ttl ? &routers[rng.below(uint32_t(routers.size()))] : s;
        Bytes inner;
        uint16_t dport = uint16_t(ttl ? 33434 + rng.below(30)
                                      : rng.one_of<uint16_t>({53, 123, 161, 5353, 9999}));
        // The quoted datagram is a 20-byte header and the first 8 bytes of UDP. Its total length
        // of 60 matches the UDP length of 40 written below. It names the client's next ip_id
        // without using it up.
        put8(inner, 0x45), put8(inner, 0), put16(inner, 60), put16(inner, c->ip_id),
            put16(inner, 0);
        put8(inner, ttl ? 1 : 63), put8(inner, 17), put16(inner, 0), put32(inner, c->ip),
            put32(inner, s->ip);
        set16(&inner[10], fold(sum16(inner.data(), 20)));
        put16(inner, rng.range(32768, 60999)), put16(inner, dport), put16(inner, 40),
            put16(inner, uint32_t(rng.next()));
        // The marker is turned off so that it cannot overwrite the quoted headers.
        icmp_message(q, *from, *c, ttl ? 11 : 3, ttl ? 0 : rng.one_of<uint8_t>({3, 3, 1, 13}), 0,
                     inner, false, false);
    }
}

void arp_pair(Frames &q)
{
    Host &a = clients[rng.below(uint32_t(clients.size()))];
    Host &b = rng.chance(0.5) ? router_host : clients[rng.below(uint32_t(clients.size()))];
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
    // The second pass swaps the two roles. The request goes to all stations with an empty target
    // MAC, and the reply goes to the asking host alone. Each is 42 bytes and is padded to 60.
    for (int reply = 0; reply < 2; ++reply) {
        const Host &s = reply ? b : a;
        const Host &t = reply ? a : b;
        Bytes f;
        eth_header(f, reply ? t.mac : bcast, s.mac, 0x0806);
        put16(f, 1), put16(f, 0x0800), put8(f, 6), put8(f, 4), put16(f, reply ? 2 : 1);
        put(f, s.mac, 6), put32(f, s.ip), put(f, reply ? t.mac : zero, 6), put32(f, t.ip);
        pad_frame(f);
        q.push_back(std::move(f));
    }
}

// One IPv6 frame; the transport checksum (at csum_at in l4) is computed here.
void ipv6_frame(Frames &q, const uint8_t *smac, const uint8_t *dmac, uint8_t next,
                const uint8_t *src6, const uint8_t *dst6, Bytes l4, std::size_t csum_at)
{
    // The pseudo header is both addresses, the length and the next header number. The order of the
    // additions does not matter, so no such header is built. The checksum field in l4 must be zero
    // on entry.
    uint32_t acc = sum16(src6, 16, sum16(dst6, 16));
    acc += uint32_t(l4.size() >> 16) + uint32_t(l4.size() & 0xffff) + next;
    uint16_t c = fold(sum16(l4.data(), l4.size(), acc));
    // UDP over IPv6 does not allow a zero checksum, so zero is sent as 0xffff; for the other
    // protocols the two are equal in one's complement.
    set16(&l4[csum_at], c ? c : 0xffff);
    Bytes f;
    eth_header(f, dmac, smac, 0x86dd);
    put32(f, 0x60000000u | (rng.next() & 0xfffff));
    // Neighbour discovery messages are accepted only with a hop limit of 255, which shows that no
    // router has passed them on.
    put16(f, uint32_t(l4.size())), put8(f, next), put8(f, next == 58 ? 255 : 64);
    put(f, src6, 16), put(f, dst6, 16);
    put(f, l4.data(), l4.size());
    pad_frame(f);
    q.push_back(std::move(f));
}

// The three kinds of exchange go to ipv6_frame without a call of maybe_mark, so IPv6 frames do not
// carry the marker.
void ipv6_session(Frames &q)
{
    Host &c = clients[rng.below(uint32_t(clients.size()))];
    Host &s = servers[rng.below(uint32_t(servers.size()))];
    // The link-local addresses reuse the lower half of each host's global address, so both belong
    // visibly to the same interface.
    uint8_t ll_c[16] = {0xfe, 0x80}, ll_r[16] = {0xfe, 0x80};
    std::memcpy(ll_c + 8, c.ip6 + 8, 8);
    std::memcpy(ll_r + 8, router_host.ip6 + 8, 8);
    uint32_t k = rng.below(100);
    if (k < 50) { // neighbour solicitation and advertisement
        // The solicited-node group ends in the last three bytes of the address asked for. Its
        // Ethernet address is 33:33 followed by the last four bytes of the group, the first of
        // them 0xff.
        uint8_t sn[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
        std::memcpy(sn + 13, ll_r + 13, 3);
        uint8_t mm[6] = {0x33, 0x33, 0xff, ll_r[13], ll_r[14], ll_r[15]};
        Bytes ns;
        put8(ns, 135), put8(ns, 0), put16(ns, 0), put32(ns, 0), put(ns, ll_r, 16);
        put8(ns, 1), put8(ns, 1), put(ns, c.mac, 6);
        ipv6_frame(q, c.mac, mm, 58, ll_c, sn, ns, 2);
        Bytes na;
        // The flag word sets the router, solicited and override bits.
        put8(na, 136), put8(na, 0), put16(na, 0), put32(na, 0xe0000000u), put(na, ll_r, 16);
        put8(na, 2), put8(na, 1), put(na, router_host.mac, 6);
        ipv6_frame(q, router_host.mac, c.mac, 58, ll_r, ll_c, na, 2);
    } else if (k < 80) { // DNS over IPv6
        const char *name = rng.pick(kSites);
        Bytes d;
        put16(d, rng.below(65536)), put16(d, 0x0100), put16(d, 1), put16(d, 0), put16(d, 0),
            put16(d, 0);
        dns_name(d, name);
        put16(d, 28), put16(d, 1);
        Bytes u;
        uint16_t port = uint16_t(rng.range(32768, 60999));
        put16(u, port), put16(u, 53), put16(u, uint32_t(8 + d.size())), put16(u, 0),
            put(u, d.data(), d.size());
        ipv6_frame(q, c.mac, router_host.mac, 17, c.ip6, dns_host.ip6, u, 6);
        // Turns the query into its answer: new flags and an answer count of 1, after which the
        // record is added behind the question. This works because the query was already copied
        // into u.
        d[2] = 0x81, d[3] = 0x80, d[7] = 1;
        put16(d, 0xc00c), put16(d, 28), put16(d, 1), put32(d, 300), put16(d, 16), put(d, s.ip6, 16);
        Bytes r;
        put16(r, 53), put16(r, port), put16(r, uint32_t(8 + d.size())), put16(r, 0),
            put(r, d.data(), d.size());
        ipv6_frame(q, router_host.mac, c.mac, 17, dns_host.ip6, c.ip6, r, 6);
    } else { // TCP over IPv6: handshake, an encrypted exchange, ACKs
        uint16_t port = uint16_t(rng.range(32768, 60999));
        uint32_t cs = uint32_t(rng.next()), ss = uint32_t(rng.next());
        // Steps 0 to 2 are the handshake, 3 the request, 4 the answer and 5 the last ACK. Only 1
        // and 4 come from the server. 1440 bytes are the most that fit behind an IPv6 and a TCP
        // header.
        for (int i = 0; i < 6; ++i) {
            bool up = i != 1 && i != 4;
            static const uint8_t fl[6] = {0x02, 0x12, 0x10, 0x18, 0x18, 0x10};
            std::size_t len = (i == 3 ? rng.range(100, 600) : i == 4 ? rng.range(200, 1440) : 0);
            Bytes t;
            put16(t, up ? port : 443), put16(t, up ? 443 : port), put32(t, up ? cs : ss),
                put32(t, i ? (up ? ss : cs) : 0);
            put8(t, 0x50), put8(t, fl[i]), put16(t, 502), put16(t, 0), put16(t, 0);
            if (len)
                tls_record(t, 0x17, len - 5);
            (up ? cs : ss) += uint32_t(len) + (i < 2 ? 1 : 0);
            ipv6_frame(q, up ? c.mac : router_host.mac, up ? router_host.mac : c.mac, 6,
                       up ? c.ip6 : s.ip6, up ? s.ip6 : c.ip6, t, 16);
        }
    }
}

void igmp_report(Frames &q)
{
    Host &c = clients[rng.below(uint32_t(clients.size()))];
    // Only a destination for ipv4_frames; it is not kept in a list. Making it still takes nine
    // draws.
    Host group = make_host(ip4(239, 255, 255, 250), true, 1);
    Bytes l4;
    put8(l4, 0x16), put8(l4, 0), put16(l4, 0), put32(l4, group.ip);
    set16(&l4[2], fold(sum16(l4.data(), l4.size())));
    // Reports have to stay on the link, so the client's TTL is 1 for this datagram. It must be put
    // back, as the client is shared by all later sessions.
    uint8_t saved = c.ttl;
    c.ttl = 1;
    ipv4_frames(q, c, group, 2, l4, false, 0xc0, true);
    c.ttl = saved;
    static const uint8_t mmac[6] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa};
    // make_host gave the group an ordinary MAC; this replaces it with the multicast one, 01:00:5e
    // and the low 23 bits of the address. The report is a single frame, so it is the last in the
    // queue, and no checksum covers the Ethernet header.
    std::memcpy(&q.back()[0], mmac, 6);
}

// ---------------------------------------------------------------- pools and the main loop
enum Class { kTcp, kUdp, kIcmp, kOther, kClasses };

// Appends one whole session to an empty queue. Every branch adds at least one frame, which main
// relies on when it pops right afterwards. Client and server are drawn even for classes that use
// neither, so the number of draws before the switch is constant.
void refill(Class cls, Frames &q)
{
    Host *c = &clients[rng.below(uint32_t(clients.size()))];
    Host *s = &servers[rng.below(uint32_t(servers.size()))];
    switch (cls) {
    case kTcp: {
        // These are shares of sessions and not of frames: 46% HTTP, 44% TLS and 10% SSH. The frame
        // shares between the classes are set by kShare in main.
        uint32_t k = rng.below(100);
        if (k < 46)
            http_session(q, c, s);
        else if (k < 90)
            tls_session(q, c, s);
        else
            ssh_session(q, c, s);
        break;
    }
    case kUdp: {
        // 55% DNS, 33% syslog and 12% NTP or QUIC-like. One DNS exchange in five goes to some
        // server instead of the local resolver.
        uint32_t k = rng.below(100);
        if (k < 55)
            dns_exchange(q, c, rng.chance(0.8) ? &dns_host : s);
        else if (k < 88)
            syslog_message(q, c);
        else
            other_udp(q, c);
        break;
    }
    case kIcmp:
        icmp_session(q, c);
        break;
    default: {
        // 42% ARP, 50% IPv6 and 8% IGMP.
        uint32_t k = rng.below(100);
        if (k < 42)
            arp_pair(q);
        else if (k < 92)
            ipv6_session(q);
        else
            igmp_report(q);
        break;
    }
    }
}

struct Stats {
    // bytes includes the 16-byte record header of each frame but not the 24-byte file header.
    unsigned long long frames = 0, bytes = 0, tcp = 0, udp = 0, icmp = 0, ipv4_other = 0, arp = 0,
                       ipv6 = 0;
    unsigned long long tcp_empty = 0, tcp_full = 0, fragments = 0, ip_options = 0,
                       payload_bytes = 0;
    unsigned long long marker_packets = 0, with_payload = 0;
};

// Counts a frame as the benchmarked program sees an IPv4 TCP/UDP/ICMP frame: the payload runs from
// the end of the transport header (not skipped on fragments) to the end given by the IPv4 total
// length.
void account(Stats &st, const Bytes &f)
{
    st.frames++;
    st.bytes += 16 + f.size();
    uint16_t type = uint16_t(f[12] << 8 | f[13]);
    if (type == 0x0806) {
        st.arp++;
        return;
    }
    if (type == 0x86dd) {
        st.ipv6++;
        return;
    }
    const uint8_t *ip = f.data() + 14;
    std::size_t ihl = std::size_t(ip[0] & 15) * 4;
    std::size_t total = std::size_t(ip[2] << 8 | ip[3]);
    // The mask keeps the "more fragments" bit and the offset and leaves out "don't fragment":
    // 0x4000 is a whole datagram, 0x2000 a first fragment and 0x00b9 a last one.
    unsigned fo = unsigned(ip[6] << 8 | ip[7]);
    bool frag = (fo & 0x3fff) != 0;
    if (frag)
        st.fragments++;
    if (ihl > 20)
        st.ip_options++;
    uint8_t proto = ip[9];
    std::size_t thl;
    if (proto == 6) {
        st.tcp++;
        // In a fragment the bytes after the IPv4 header count as payload in full, even in the
        // first one, where a transport header does stand.
        thl = frag ? 0 : std::size_t(ip[ihl + 12] >> 4) * 4;
    } else if (proto == 17) {
        st.udp++;
        thl = frag ? 0 : 8;
    } else if (proto == 1) {
        st.icmp++;
        // Only type, code and checksum are skipped, so identifier and sequence number count as
        // payload and no ICMP message here is empty.
        thl = frag ? 0 : 4;
    } else {
        st.ipv4_other++;
        return;
    }
    // Uses the IPv4 length and not the frame size. For a padded ACK this is 40 - 20 - 20 = 0,
    // while the 60-byte frame would give 6 bytes of padding.
    std::size_t len = total - ihl - thl;
    if (proto == 6 && !frag) {
        if (len == 0)
            st.tcp_empty++;
        // 1448 is a full segment with timestamps, so both segment sizes are covered.
        if (len >= 1448)
            st.tcp_full++;
    }
    if (len == 0)
        return;
    st.with_payload++;
    st.payload_bytes += len;
    if (memmem(ip + ihl + thl, len, kMarker, kMarkerLen))
        st.marker_packets++;
}

// Returns the exit status 2, so that main can print and leave in one statement.
int usage()
{
    std::fprintf(stderr,
                 "usage: gen_capture [--size MB | --bytes N | --connections N] [--stats FILE] "
                 "OUT.pcap\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // One decimal gigabyte; --size also counts in units of 1000000.
    unsigned long long target = 1000ULL * 1000 * 1000;
    const char *out_path = nullptr;
    const char *stats_path = nullptr;
    unsigned long long connections = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // An option given last, without its value, fails this test; as it starts with a dash it
        // then ends in usage.
        if ((a == "--size" || a == "--bytes" || a == "--stats" || a == "--connections") &&
            i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "--stats")
                stats_path = v;
            else if (a == "--connections")
                connections = std::strtoull(v, nullptr, 10);
            else
                target = std::strtoull(v, nullptr, 10) * (a == "--size" ? 1000000ULL : 1ULL);
        } else if (!a.empty() && a[0] != '-' && !out_path) {
            out_path = argv[i];
        } else {
            return usage();
        }
    }
    // 24 is the size of the file header, which is written in any case.
    if (!out_path || target < 24)
        return usage();
    FILE *out = std::fopen(out_path, "wb");
    if (!out) {
        std::perror(out_path);
        return 1;
    }
    make_hosts();

    std::vector<uint8_t> buf;
    buf.reserve(8 << 20);
    // Readers tell the byte order from how the magic number appears, so copying the words as they
    // lie in memory gives a valid file on either kind of machine.
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0,
                            65535,      1}; // magic, version 2.4, zone, sigfigs, snaplen, Ethernet
    buf.resize(24);
    std::memcpy(buf.data(), gh, 24); // native byte order, as libpcap writes it

    // The number of sessions of each class that are in progress side by side. More queues mix more
    // sessions but also hold more generated frames in memory.
    constexpr int kPool[kClasses] = {48, 8, 4, 4};
    constexpr double kShare[kClasses] = {0.62, 0.25, 0.08, 0.05};
    std::vector<Frames> pools[kClasses];
    for (int c = 0; c < kClasses; ++c)
        pools[c].resize(kPool[c]);

    Stats st;
    unsigned long long written = 24;
    // The start of the capture in microseconds, the same moment that http_date counts from.
    long long ts_base = 1703253600LL * 1000000;
    bool ok = true;
    if (connections != 0) {
        // --connections N: N HTTP connections open at once. Every handshake
        // comes first, then every request, then every response; none is
        // closed, so a stream follower holds all of them at the end.
        Frames q;
        std::vector<Tcp> open;
        open.reserve(connections);
        // Goes through all clients before moving to the next server: connection 220 is client 0
        // with server 1. All connections append to the one queue q.
        for (unsigned long long n = 0; n < connections; ++n)
            open.emplace_back(q, &clients[n % clients.size()],
                              &servers[(n / clients.size()) % servers.size()], 80);
        // Writes out everything queued, in order, with gaps of 1 to 20 microseconds. Format,
        // counting and buffering are the same as in the main loop below and have to stay so for
        // the statistics to fit.
        auto flush = [&]() {
            while (!q.empty()) {
                Bytes f = std::move(q.front());
                q.pop_front();
                clock_us += 1 + rng.below(20);
                long long ts = ts_base + clock_us;
                uint32_t rec[4] = {uint32_t(ts / 1000000), uint32_t(ts % 1000000),
                                   uint32_t(f.size()), uint32_t(f.size())};
                std::size_t at = buf.size();
                buf.resize(at + 16 + f.size());
                std::memcpy(buf.data() + at, rec, 16);
                std::memcpy(buf.data() + at + 16, f.data(), f.size());
                written += 16 + f.size();
                account(st, f);
                if (buf.size() >= (8u << 20) - 70000) {
                    ok = ok && std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
                    buf.clear();
                }
            }
        };
        // Pass 0 opens every connection, pass 1 sends the requests and pass 2 the answers. The
        // handshake is written out here rather than through handshake(), which may repeat a SYN.
        for (int pass = 0; pass < 3; ++pass) {
            for (unsigned long long n = 0; n < connections; ++n) {
                Tcp &t = open[n];
                if (pass == 0) {
                    t.seg(true, Tcp::SYN, nullptr, 0);
                    t.seg(false, Tcp::SYN | Tcp::ACK, nullptr, 0);
                    t.ack(true);
                } else {
                    char text[160];
                    const int len =
                        pass == 1
                            ? std::snprintf(text, sizeof text,
                                            "GET /item/%llu HTTP/1.1\r\nHost: shop.example\r\n\r\n",
                                            n)
                            : std::snprintf(text, sizeof text,
                                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                    t.seg(pass == 1, Tcp::PSH | Tcp::ACK, reinterpret_cast<const uint8_t *>(text),
                          std::size_t(len));
                }
                // Emptying the queue after each connection keeps it at three frames or fewer,
                // however many connections there are.
                flush();
            }
        }
        // Makes the condition of the main loop false from the start, so the ordinary mix is left
        // out.
        target = 0;
    }
    // Tested before each frame, so the file ends with the first frame that reaches the target and
    // can be longer than asked by less than one record. No frame is cut.
    while (written < target) {
        double u = rng.unit();
        int cls = 0;
        // Walks the rising sums 0.62, 0.87 and 0.95: a draw of 0.9 passes the first two and stops
        // at class 2, ICMP. The test on cls lets the last class take whatever remains, even if the
        // sum is rounded.
        for (double acc = kShare[0]; cls < kClasses - 1 && u >= acc; acc += kShare[++cls]) {
        }
        Frames &q = pools[cls][rng.below(uint32_t(kPool[cls]))];
        // A queue is refilled only when it has run dry, so the frames of two sessions in one queue
        // do not mix.
        if (q.empty())
            refill(Class(cls), q);
        Bytes f = std::move(q.front());
        q.pop_front();

        // At least 1 microsecond, so time stamps rise strictly. One gap in a hundred is drawn up
        // to 20 ms, the others up to 300 microseconds.
        clock_us += 1 + rng.below(rng.chance(0.01) ? 20000 : 300);
        long long ts = ts_base + clock_us;
        uint32_t rec[4] = {uint32_t(ts / 1000000), uint32_t(ts % 1000000), uint32_t(f.size()),
                           uint32_t(f.size())};
        std::size_t at = buf.size();
        buf.resize(at + 16 + f.size());
        std::memcpy(buf.data() + at, rec, 16);
        std::memcpy(buf.data() + at + 16, f.data(), f.size());
        written += 16 + f.size();
        account(st, f);
        // The buffer is written out 70000 bytes before its reserved 8 MiB are full. A record here
        // is far smaller than that, so appending does not make it grow.
        if (buf.size() >= (8u << 20) - 70000) {
            ok = ok && std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
            buf.clear();
        }
    }
    ok = ok && std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
    // fclose stands first so that it runs even after a failed write. It can fail itself, when the
    // last buffered bytes do not reach the disk.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::perror(out_path);
        return 1;
    }

    // Without --stats the figures go to standard output, which is then not closed below.
    FILE *s = stats_path ? std::fopen(stats_path, "w") : stdout;
    if (!s) {
        std::perror(stats_path);
        return 1;
    }
    std::fprintf(
        s,
        "file_bytes=%llu\nframes=%llu\nipv4_tcp=%llu\nipv4_udp=%llu\nipv4_icmp=%llu\nipv4_other=%llu\n"
        "arp=%llu\nipv6=%llu\ntcp_empty=%llu\ntcp_full=%llu\nfragments=%llu\nip_options=%llu\n"
        "with_payload=%llu\npayload_bytes=%llu\nmarker=%s\nmarker_packets=%llu\n",
        written, st.frames, st.tcp, st.udp, st.icmp, st.ipv4_other, st.arp, st.ipv6, st.tcp_empty,
        st.tcp_full, st.fragments, st.ip_options, st.with_payload, st.payload_bytes, kMarker,
        st.marker_packets);
    if (s != stdout)
        std::fclose(s);
    return 0;
}
