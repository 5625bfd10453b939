#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/frame/,
corpus/pattern/, corpus/fast_match/ and corpus/json/ beside this script (the
fast_match target reads the pattern target's layout and starts from the same
seeds). Run it again after changing a seed; the files are kept in the
repository."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Link types in the frame target's order, with their header bytes.
LINK = {
    "null": (0, b"\x02\x00\x00\x00"),
    "ether": (1, b"\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x08\x00"),
    "tokenring": (2, b"\x10\x40" + b"\x00\x11\x22\x33\x44\x55" + b"\x66\x77\x88\x99\xaa\xbb"),
    "slip": (3, bytes(16)),
    "ppp": (4, b"\xff\x03\x00\x21"),
    "fddi": (5, b"\x50" + bytes(12) + b"\xaa\xaa\x03\x00\x00\x00\x08\x00"),
    "raw": (6, b""),
}

# With all traffic (-a, link index 7) a third byte indexes these.
ALL_LINK = {
    "null": (0, b"\x18\x00\x00\x00"),
    "ether": (1, b"\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb"),
    "ppp": (4, b"\xff\x03\x00\x57"),
    "raw": (6, b""),
    "loop": (7, b"\x00\x00\x00\x1e"),
    "sll": (8, b"\x00\x00\x00\x01\x00\x06\x00\x11\x22\x33\x44\x55\x00\x00"),
    "ipv4": (9, b""),
    "ipv6": (10, b""),
    "sll2": (11, None),
}
ALL_TRAFFIC = 7

SHOW_EMPTY, HEX, INVERT, QUIET, DUMP = 0x08, 0x10, 0x20, 0x40, 0x80
# Second byte: after-count index (bits 0-2), matcher (bits 3-4), wire extra.
MATCH_ALL, MATCH_HTTP, MATCH_EMPTY, MATCH_WORD = 0 << 3, 1 << 3, 2 << 3, 3 << 3


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(protocol, body, *, ihl=5, total=None, ident=0x1234, frag=0, version=4, options=b""):
    header_length = ihl * 4
    opts = (options + bytes(max(0, header_length - 20)))[: max(0, header_length - 20)]
    if total is None:
        total = 20 + len(opts) + len(body)
    header = struct.pack("!BBHHHBBH4s4s", version << 4 | (ihl & 0x0F), 0, total & 0xFFFF, ident,
                         frag, 64, protocol, 0, bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    header += opts
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + body


def tcp(payload, *, sport=999, dport=80, flags=0x18, offset=5, options=b""):
    header = struct.pack("!HHIIBBHHH", sport, dport, 1, 1, offset << 4, flags, 65535, 0, 0)
    return header + options + payload


def udp(payload, *, sport=514, dport=53, length=None):
    return struct.pack("!HHHH", sport, dport, length if length is not None else 8 + len(payload), 0) + payload


def icmp(payload, *, kind=8, code=0):
    return struct.pack("!BBH", kind, code, 0) + payload


def frame(link, ip, options=0, more=0):
    index, header = LINK[link]
    return bytes([index | options, more]) + header + ip


def ipv6(next_header, body, *, plen=None, version=6):
    """An IPv6 header from 2001:db8::1 to 2001:db8::2 in front of `body`,
    which holds the extension headers and the upper layer."""
    source = bytes.fromhex("20010db8000000000000000000000001")
    destination = bytes.fromhex("20010db8000000000000000000000002")
    length = len(body) if plen is None else plen
    return struct.pack("!IHBB", version << 28, length, next_header, 64) + source + destination + body


def extension(next_header, data=b"\x01\x04\x00\x00\x00\x00"):
    """A hop-by-hop, routing or destination-options header (8-byte units)."""
    return bytes([next_header, (len(data) + 2) // 8 - 1]) + data


def fragment6(next_header, offset, more, ident):
    return struct.pack("!BBHI", next_header, 0, offset | (1 if more else 0), ident)


def tags(*pairs):
    """VLAN tags (type, control) and the EtherType after them."""
    out = b""
    for kind, control in pairs:
        out += struct.pack("!HH", kind, control)
    return out


def all_frame(link, typed_body, ethertype=0x86DD, options=0, more=0, vlan=b""):
    """A frame for the all-traffic table: link header, the type field (for
    Ethernet and the cooked links: tags, then the EtherType), the body."""
    index, header = ALL_LINK[link]
    if link == "sll2":
        first = vlan[:2] if vlan else struct.pack("!H", ethertype)
        rest = vlan[2:] + struct.pack("!H", ethertype) if vlan else b""
        header = first + b"\x00\x00\x00\x00\x00\x01\x00\x01\x00\x06" + bytes(8) + rest
        return bytes([ALL_TRAFFIC | options, more, index]) + header + typed_body
    if link in ("ether", "sll"):
        header += vlan + struct.pack("!H", ethertype)
    return bytes([ALL_TRAFFIC | options, more, index]) + header + typed_body


HTTP = b"GET / HTTP/1.0\r\n\r\n"
DNS = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07example\x04test\x00\x00\x01\x00\x01"
BINARY = bytes(range(256))

FRAMES = {
    "ether-tcp-http": frame("ether", ipv4(6, tcp(HTTP)), QUIET),
    "ether-tcp-http-hex": frame("ether", ipv4(6, tcp(HTTP)), HEX),
    "ether-tcp-http-pattern": frame("ether", ipv4(6, tcp(HTTP)), 0, MATCH_HTTP | 2),
    "ether-tcp-http-word": frame("ether", ipv4(6, tcp(b"a get b")), HEX, MATCH_WORD),
    "ether-tcp-http-invert-after": frame("ether", ipv4(6, tcp(b"xaybz")), INVERT, MATCH_HTTP | 3),
    "ether-tcp-syn-empty": frame("ether", ipv4(6, tcp(b"", flags=0x02)), SHOW_EMPTY),
    "ether-tcp-empty-pattern": frame("ether", ipv4(6, tcp(b"", flags=0x12)), SHOW_EMPTY, MATCH_EMPTY),
    "ether-tcp-options": frame("ether", ipv4(6, tcp(b"data", offset=8, options=bytes(12)))),
    "ether-tcp-offset-below-five": frame("ether", ipv4(6, tcp(b"payload", offset=2))),
    "ether-tcp-offset-past-frame": frame("ether", ipv4(6, tcp(b"", offset=15))),
    "ether-tcp-all-flags": frame("ether", ipv4(6, tcp(b"x", flags=0xFF)), HEX),
    "ether-udp-dns": frame("ether", ipv4(17, udp(DNS)), HEX),
    "ether-udp-dns-dump": frame("ether", ipv4(17, udp(DNS)), DUMP, 0xE0),
    "ether-udp-binary-text": frame("ether", ipv4(17, udp(BINARY))),
    "ether-udp-binary-hex": frame("ether", ipv4(17, udp(BINARY)), HEX | QUIET),
    "ether-udp-ports-extreme": frame("ether", ipv4(17, udp(b"p", sport=0, dport=65535))),
    "ether-icmp-echo": frame("ether", ipv4(1, icmp(b"\x00\x01\x00\x01abcdefgh"))),
    "ether-icmp-unreachable": frame("ether", ipv4(1, icmp(ipv4(17, udp(b"q"))[:28], kind=3, code=3)), HEX),
    "ether-ip-options": frame("ether", ipv4(6, tcp(HTTP), ihl=7, options=b"\x94\x04\x00\x00")),
    "ether-ihl-below-five": frame("ether", ipv4(17, udp(b"x"), ihl=3)),
    "ether-ihl-zero": frame("ether", ipv4(17, udp(b"x"), ihl=0)),
    "ether-version-six-nibble": frame("ether", ipv4(6, tcp(HTTP), version=6)),
    "ether-total-below-headers": frame("ether", ipv4(6, tcp(b"abc"), total=30), SHOW_EMPTY),
    "ether-total-zero-gso": frame("ether", ipv4(6, tcp(b"z" * 3000), total=0), HEX),
    "ether-total-past-capture": frame("ether", ipv4(6, tcp(HTTP), total=1500), 0, 0xE0),
    "ether-padding-after-total": frame("ether", ipv4(17, udp(b"hi")) + bytes(30)),
    "ether-frag-first-udp": frame("ether", ipv4(17, udp(b"u" * 40), frag=0x2000, ident=777), HEX),
    "ether-frag-first-tcp": frame("ether", ipv4(6, tcp(b"t" * 10), frag=0x2000)),
    "ether-frag-first-icmp": frame("ether", ipv4(1, icmp(b"i" * 8), frag=0x2000)),
    "ether-frag-first-tcp-short": frame("ether", ipv4(6, b"\x00\x50\x01\xbb\x00\x00", frag=0x2000)),
    "ether-frag-later": frame("ether", ipv4(17, b"v" * 100, frag=0x0045, ident=777)),
    "ether-frag-later-negative": frame("ether", ipv4(6, b"w" * 8, frag=0x2001, total=10), SHOW_EMPTY),
    "ether-frag-max-offset": frame("ether", ipv4(1, b"m" * 8, frag=0x1FFF)),
    "ether-dont-fragment": frame("ether", ipv4(17, udp(b"df"), frag=0x4000)),
    "ether-reserved-bit": frame("ether", ipv4(17, udp(b"rb"), frag=0x8000)),
    "ether-igmp": frame("ether", ipv4(2, b"\x11\x64\x00\x00" + bytes(4)), 0, MATCH_HTTP | 2),
    "ether-gre": frame("ether", ipv4(47, bytes(8))),
    "ether-arp": bytes([1, 0]) + LINK["ether"][1][:12] + b"\x08\x06" + bytes.fromhex("0001080006040001") + bytes(20),
    "ether-ipv6": bytes([1, 0]) + LINK["ether"][1][:12] + b"\x86\xdd" + b"\x60" + bytes(39),
    "ether-truncated-in-link": frame("ether", b"")[:10],
    "ether-truncated-in-ip": frame("ether", ipv4(6, tcp(HTTP)))[:2 + 14 + 12],
    "ether-truncated-in-ip-options": frame("ether", ipv4(6, tcp(HTTP), ihl=15))[:2 + 14 + 40],
    "ether-truncated-in-tcp": frame("ether", ipv4(6, tcp(HTTP)))[:2 + 14 + 20 + 13],
    "ether-truncated-tcp-flags": frame("ether", ipv4(6, tcp(HTTP)))[:2 + 14 + 20 + 14],
    "ether-truncated-in-udp": frame("ether", ipv4(17, udp(DNS)))[:2 + 14 + 20 + 5],
    "ether-truncated-in-icmp": frame("ether", ipv4(1, icmp(b"abc")))[:2 + 14 + 20 + 1],
    "ether-truncated-payload": frame("ether", ipv4(6, tcp(HTTP)))[:-5],
    "null-udp": frame("null", ipv4(17, udp(b"loopback"))),
    "tokenring-tcp": frame("tokenring", ipv4(6, tcp(HTTP)), HEX),
    "slip-icmp": frame("slip", ipv4(1, icmp(b"slip"))),
    "ppp-udp": frame("ppp", ipv4(17, udp(DNS)), SHOW_EMPTY),
    "fddi-tcp": frame("fddi", ipv4(6, tcp(b"fddi payload"))),
    "raw-tcp-http": frame("raw", ipv4(6, tcp(HTTP)), 0, MATCH_HTTP | 1),
    "raw-after-runaway": frame("raw", ipv4(17, udp(b"a.b axb")), 0, MATCH_HTTP | 5),
    "raw-after-wrap": frame("raw", ipv4(17, udp(b"a b")), INVERT, MATCH_HTTP | 6),
    "raw-empty": bytes([6, 0]),
    "raw-71-text": frame("raw", ipv4(17, udp(b"r" * 63))),
    "raw-17-hex": frame("raw", ipv4(17, udp(b"h" * 9)), HEX),
    # All traffic (-a): IPv6 and its extension chain, tags, cooked links.
    "all-ether-ipv6-tcp": all_frame("ether", ipv6(6, tcp(HTTP)), options=HEX),
    "all-ether-ipv6-udp-dns": all_frame("ether", ipv6(17, udp(DNS)), more=MATCH_HTTP),
    "all-ether-icmpv6-echo": all_frame("ether", ipv6(58, icmp(b"\x00\x01\x00\x01ping", kind=128))),
    # Hop-by-hop, routing, destination options, AH (4-byte units), UDP.
    "all-ether-ipv6-chain": all_frame("ether", ipv6(0, bytes([43, 0]) + bytes(6) + bytes([60, 0]) + bytes(6)
                                               + bytes([51, 0]) + bytes(6) + bytes([17, 1]) + bytes(10)
                                               + udp(b"chain"))),
    # The same with an atomic fragment header before TCP.
    "all-ether-ipv6-every-header": all_frame("ether", ipv6(0, bytes([43, 0]) + bytes(6) + bytes([60, 0]) + bytes(6)
                                                      + bytes([51, 0]) + bytes(6) + bytes([44, 1]) + bytes(10)
                                                      + fragment6(6, 0, False, 1) + tcp(b"deep"))),
    "all-ether-ipv6-frag-first": all_frame("ether", ipv6(44, fragment6(60, 0, True, 3000000000)
                                                    + extension(17) + udp(b"first" * 4)), options=HEX),
    "all-ether-ipv6-frag-later": all_frame("ether", ipv6(44, fragment6(17, 1448, False, 7) + b"rest")),
    "all-ether-ipv6-frag-later-chain": all_frame("ether", ipv6(44, fragment6(60, 8, True, 7) + bytes(8))),
    "all-ether-ipv6-esp": all_frame("ether", ipv6(50, bytes(24))),
    "all-ether-ipv6-no-next": all_frame("ether", ipv6(59, b"")),
    "all-ether-ipv6-unknown": all_frame("ether", ipv6(60, bytes([253, 0]) + bytes(6))),
    "all-ether-ipv6-long-chain": all_frame("ether", ipv6(60, (bytes([60, 0]) + bytes(6)) * 20 + tcp(b"x"))),
    "all-ether-ipv6-jumbo": all_frame("ether", ipv6(0, bytes([17, 0, 0xC2, 4, 0, 1, 0, 0]) + udp(b"jumbo"), plen=0)),
    "all-ether-ipv6-plen-short": all_frame("ether", ipv6(6, tcp(b"abc"), plen=10), options=SHOW_EMPTY),
    "all-ether-ipv6-padding": all_frame("ether", ipv6(17, udp(b"pad")) + bytes(20)),
    "all-ether-ipv6-cut-in-chain": all_frame("ether", ipv6(0, bytes([6, 4]) + bytes(10))),
    "all-ether-vlan-ipv4": all_frame("ether", ipv4(6, tcp(HTTP)), 0x0800, vlan=tags((0x8100, 100))),
    "all-ether-qinq-ipv6": all_frame("ether", ipv6(17, udp(b"q")), vlan=tags((0x88A8, 200), (0x8100, 20))),
    "all-ether-nine-tags": all_frame("ether", ipv4(17, udp(b"t")), 0x0800, vlan=tags(*[(0x8100, n) for n in range(9)])),
    "all-ether-arp": all_frame("ether", bytes(28), 0x0806),
    "all-null-ipv6": all_frame("null", ipv6(17, udp(b"loop6"))),
    "all-loop-ipv6": all_frame("loop", ipv6(6, tcp(b"loop"))),
    "all-ppp-ipv6": all_frame("ppp", ipv6(58, icmp(b"ppp6", kind=129))),
    "all-raw-ipv6": all_frame("raw", ipv6(17, udp(b"raw6"))),
    "all-ipv4-link": all_frame("ipv4", ipv4(17, udp(b"v4"))),
    "all-ipv6-link": all_frame("ipv6", ipv6(6, tcp(b"v6", flags=0x12))),
    "all-sll-ipv6": all_frame("sll", ipv6(6, tcp(HTTP)), more=MATCH_WORD),
    "all-sll-vlan": all_frame("sll", ipv4(17, udp(DNS)), 0x0800, vlan=tags((0x8100, 5))),
    "all-sll2-ipv6": all_frame("sll2", ipv6(17, udp(DNS))),
    "all-sll2-vlan": all_frame("sll2", ipv6(58, icmp(b"x", kind=1)), vlan=tags((0x88A8, 9))),
}

# Pattern target: options (bit 0 -i, bit 1 -w, bit 2 length byte), pattern,
# NUL, payload.
IC, WORD, LENGTH = 0x01, 0x02, 0x04


def pattern(options, text, payload):
    if options & LENGTH:
        return bytes([options, len(text)]) + text + payload
    return bytes([options]) + text + b"\0" + payload


REQUEST = b"GET /index.html HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: x/1.0\r\n\r\n"

PATTERNS = {
    "alternation": pattern(0, b"HTTP|GET", REQUEST),
    "anchored-line": pattern(0, b"^Host", REQUEST),
    "end-of-line-cr": pattern(0, b"abc$", b"abc\r\n"),
    "brace-literal": pattern(0, b"a{2}", b"a{2} aa"),
    "leading-star": pattern(0, b"*abc", b"abc"),
    "classes": pattern(0, b"[[:alpha:]]+[[:digit:]]{0}[[:space:]]", REQUEST),
    "all-classes": pattern(0, b"[[:alnum:][:blank:][:cntrl:][:graph:][:lower:][:print:][:punct:][:upper:][:xdigit:]]", BINARY),
    "bad-class": pattern(0, b"[[:foo:]]", b"x"),
    "collating": pattern(0, b"[[.a.][=b=]]", b"ab"),
    "bracket-close-first": pattern(0, b"[]a]+", b"]a]"),
    "negated-close-first": pattern(0, b"[^]a]", b"b"),
    "negated-newline": pattern(0, b"[^x]", b"\n"),
    "backref": pattern(0, b"(a+)b\\1", b"aabaa"),
    "backref-two": pattern(WORD, b"(a)(b)\\2\\1", b" abba "),
    "backref-unopened": pattern(0, b"\\1(a)", b"a"),
    "backref-nine": pattern(WORD, b"(a)\\9", b"a"),
    "backref-eight-word": pattern(WORD, b"((((((((a))))))))\\8", b"aa"),
    "backref-in-list-word": pattern(WORD, b"(a)[\\1]", b"a1"),
    "backref-nested-star": pattern(0, b"((a*)*)*\\2", b"aaaaaaaaaaaaaaaa"),
    "word-escapes": pattern(0, b"\\bfoo\\B\\w\\W\\<x\\>", b"foox x"),
    "word-escapes-ic": pattern(IC, b"A\\WB", b"a_b a-b"),
    "buffer-anchors": pattern(0, b"\\`GET.*\\'", REQUEST),
    "escaped-specials": pattern(0, b"\\(\\)\\|\\.\\*\\[\\]\\{\\}", b"()|.*[]{}"),
    "newline-alternation": pattern(0, b"foo\nbar", b"xbar"),
    "empty": pattern(0, b"", b""),
    "empty-word": pattern(WORD, b"", b"a  b"),
    "star-empty-payload": pattern(0, b"x*", b""),
    "unmatched-open": pattern(0, b"(", b"("),
    "unmatched-close": pattern(0, b")", b")"),
    "unmatched-close-word": pattern(WORD, b"a)(b", b"a)(b"),
    "unmatched-bracket": pattern(0, b"[abc", b"abc"),
    "unclosed-class-name": pattern(IC, b"[[:ALPHA", b"A"),
    "trailing-backslash": pattern(0, b"abc\\", b"abc"),
    "range-upper-ic": pattern(IC, b"[A-Z]+", b"HELLO hello"),
    "range-lowered-invalid": pattern(IC, b"[Z-a]", b"_"),
    "range-reversed": pattern(0, b"[z-a]", b"q"),
    "ic-word": pattern(IC | WORD, b"Foo", b"FOO "),
    "ic-escape-in-list": pattern(IC, b"[\\W]", b"\\w"),
    "high-bytes": pattern(IC, b"\xc4[\x80-\xff]", b"\xc4\xe4"),
    "nul-in-pattern": pattern(LENGTH, b"a\0b", b"a\0b"),
    "length-byte": pattern(LENGTH | IC | WORD, b"Host|get", REQUEST),
    "intervals": pattern(0, b"(ab){2,3}c{1}d{,2}", b"ababcdd"),
    "nested-groups": pattern(0, b"((a|b)(c|d)*)+e?", b"acdbce"),
    "dot-newline": pattern(0, b"a.b", b"a\nb axb"),
    "long-pattern": pattern(0, b"(x|y|z)" * 9 + b"w", b"xyz" * 20 + b"w"),
}


def json_input(link, payload, *, search=True, digits=6, seconds=1700000000, fraction=42):
    """The json target's input: options, 5 bytes of seconds, 3 of fraction, then the bytes."""
    options = LINK[link][0] | (0x08 if search else 0) | digits << 4
    return (bytes([options]) + (seconds & (1 << 40) - 1).to_bytes(5, "big")
            + fraction.to_bytes(3, "big") + payload)


JSON = {
    "text-packet": json_input("ether", LINK["ether"][1] + ipv4(6, tcp(b"a GET xx\x00"))),
    "hostile-udp": json_input("raw", ipv4(17, udp(b'"\\\x00\x1f\x7f\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80'))),
    "invalid-utf8": json_input("ether", LINK["ether"][1] + ipv4(6, tcp(b"\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82"))),
    "icmp-fragment": json_input("null", LINK["null"][1] + ipv4(1, icmp(b"ping"), frag=0x2000), digits=9,
                                fraction=999999),
    "before-1970": json_input("raw", ipv4(17, udp(b"x")), seconds=-1, fraction=250000),
    "plain-bytes": json_input("raw", b"\xc3\xa9\xe2\x82\xac not a frame", search=False),
}


# The fast_match target reads two more option bits: -E and --bytes.
EXTENDED = 0x08
BYTES = 0x10
FAST_MATCH_PATTERNS = dict(PATTERNS)
FAST_MATCH_PATTERNS.update({
    "extended-intervals": pattern(EXTENDED, b"x(ab){2,3}c{1}d{,2}[0-9]{3}", b"xababcdd123"),
    "extended-leading-brace": pattern(EXTENDED | WORD, b"x|{2}", b" 2} "),
    "bytes-dns-name": pattern(BYTES, b"\\x03www\\x07example\\x03com\\x00", b"\x03www\x07example\x03com\x00"),
    "bytes-tls-list": pattern(BYTES | EXTENDED, b"\\x16\\x03[\\x01-\\x03].{2}", b"\x16\x03\x01\n\xff"),
    "bytes-awkward-list": pattern(BYTES | IC, b"[\\x5d\\x2d\\x5e]\\x0a.[^a]", b"]\n\n\n"),
    "bytes-word": pattern(BYTES | WORD, b"a\nb", b"\x00a\nb\xff"),
})
# Bit 5: the pattern is a list of patterns, one a line.
SET = 0x20
FAST_MATCH_PATTERNS.update({
    "set-literals": pattern(SET, b"evil.example\nHost: \nabc", b"GET / HTTP/1.1\r\nHost: abc\r\n"),
    "set-overlapping": pattern(SET | IC, b"abcd\ncd\nb\nd|ab\nx*", b"xABCDabcd"),
    "set-backref-empty-line": pattern(SET, b"(ab)\\1\n\n^$\n[0-9]+$", b"abab\n12\n"),
    "set-word": pattern(SET | WORD, b"foo\nbar\\>\nba", b"foo bar.ba"),
    "set-bad-line": pattern(SET, b"ok\n(\nalso", b"ok"),
})


def write(folder, cases):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(path, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write("frame", FRAMES)
    write("pattern", PATTERNS)
    write("fast_match", FAST_MATCH_PATTERNS)
    write("json", JSON)
    print("frame: %d seeds, pattern: %d seeds, fast_match: %d seeds, json: %d seeds"
          % (len(FRAMES), len(PATTERNS), len(FAST_MATCH_PATTERNS), len(JSON)))
