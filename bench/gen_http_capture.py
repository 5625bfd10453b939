#!/usr/bin/env python3
"""Writes an HTTP-heavy capture for the --decode benchmark rows: CONNECTIONS
keep-alive connections on port 80, each with REQUESTS requests whose
responses alternate gzip with Content-Length, gzip chunked, br (when
python3-brotli is there, else deflate) and identity chunked bodies of about
16 KB of text, sent in 1448-byte segments. The four bodies of one connection in 125 hold the marker
"XDECODED-4d2c" (on the wire as it stands only in the identity chunked one).
Fixed seed: the same file every time.

Usage: gen_http_capture.py OUTPUT [CONNECTIONS [REQUESTS]]"""
import gzip
import random
import struct
import sys
import zlib

try:
    import brotli
except ImportError:
    brotli = None

MSS = 1448


def frame(src, dst, sport, dport, seq, ack, flags, payload):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4,
                      flags, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0,
                     bytes(src), bytes(dst))
    return b"\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x08\x00" + ip + tcp + payload


def main():
    out = sys.argv[1]
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    rng = random.Random(42)
    words = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot", b"golf", b"hotel",
             b"india", b"juliet", b"kilo", b"lima", b"mike", b"november", b"oscar", b"papa"]
    count = 0
    seconds = 1700000000
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))

        def write(data):
            nonlocal seconds
            seconds += 0
            f.write(struct.pack("<IIII", seconds, count % 1000000, len(data), len(data)) + data)

        for c in range(connections):
            client = [10, 1, (c >> 8) & 255, c & 255]
            server = [10, 2, 0, 1]
            port = 10000 + c % 50000
            cseq, sseq = 1000, 5000
            write(frame(client, server, port, 80, cseq, 0, 0x02, b""))
            write(frame(server, client, 80, port, sseq, cseq + 1, 0x12, b""))
            cseq += 1
            sseq += 1
            for r in range(requests):
                count += 1
                request = b"GET /page/%d/%d HTTP/1.1\r\nHost: bench.example\r\n" \
                          b"Accept-Encoding: gzip, br\r\n\r\n" % (c, r)
                write(frame(client, server, port, 80, cseq, sseq, 0x18, request))
                cseq += len(request)
                body = b" ".join(rng.choice(words) for _ in range(2400)) + b"\n"
                if (count - 1) // 4 % 125 == 0:
                    body = body[:8000] + b" XDECODED-4d2c " + body[8000:]
                kind = r % 4
                if kind == 0:
                    encoded = gzip.compress(body, 6, mtime=0)
                    head = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" \
                           % len(encoded)
                    data = head + encoded
                elif kind == 1:
                    encoded = gzip.compress(body, 6, mtime=0)
                    chunks = b"".join(b"%x\r\n" % len(encoded[i:i + 4000]) + encoded[i:i + 4000] +
                                      b"\r\n" for i in range(0, len(encoded), 4000))
                    data = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" \
                           b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"
                elif kind == 2:
                    coding = b"br" if brotli else b"deflate"
                    encoded = brotli.compress(body, quality=5) if brotli else zlib.compress(body)
                    data = b"HTTP/1.1 200 OK\r\nContent-Encoding: %s\r\nContent-Length: %d\r\n\r\n" \
                           % (coding, len(encoded)) + encoded
                else:
                    chunks = b"".join(b"%x\r\n" % len(body[i:i + 4000]) + body[i:i + 4000] +
                                      b"\r\n" for i in range(0, len(body), 4000))
                    data = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + \
                           b"0\r\n\r\n"
                for i in range(0, len(data), MSS):
                    write(frame(server, client, 80, port, sseq, cseq, 0x18, data[i:i + MSS]))
                    sseq += len(data[i:i + MSS])
                write(frame(client, server, port, 80, cseq, sseq, 0x10, b""))
            write(frame(client, server, port, 80, cseq, sseq, 0x11, b""))
            write(frame(server, client, 80, port, sseq, cseq + 1, 0x11, b""))


if __name__ == "__main__":
    main()
