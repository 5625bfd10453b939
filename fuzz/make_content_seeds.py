#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the content decoders' fuzz targets
(http, coding, dns, client_hello, quic) into corpus/TARGET/ beside this script. Run it
again after changing a seed; the files are kept in the repository."""

import gzip
import os
import struct
import zlib

try:
    import brotli
except ImportError:  # python3-brotli
    brotli = None

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, cases):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(path, name), "wb") as out:
            out.write(data)


def records(*pieces, options=0):
    """http target input: the options byte, then (direction, bytes) pairs
    as records, cut at 255 bytes."""
    out = bytes([options])
    for direction, data in pieces:
        for at in range(0, len(data), 255):
            part = data[at:at + 255]
            out += bytes([direction, len(part)]) + part
    return out


def chunked(body, size):
    out = b""
    for at in range(0, len(body), size):
        part = body[at:at + size]
        out += b"%x;ext=1\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\nTrailer: x\r\n\r\n"


BODY = b"".join(b"line %d of the body, marker here\n" % i for i in range(40))
GET = b"GET / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip, br\r\n\r\n"


def response(headers, body):
    return b"HTTP/1.1 200 OK\r\n" + headers + b"\r\n" + body


def raw_deflate(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


codings = {
    "gzip": gzip.compress(BODY, mtime=0),
    "deflate": zlib.compress(BODY),
    "raw": raw_deflate(BODY),
}
if brotli:
    codings["br"] = brotli.compress(BODY)

HTTP = {
    "plain": records((0, GET), (1, response(b"Content-Length: %d\r\n" % len(BODY), BODY))),
    "pipelined": records((0, GET + b"HEAD / HTTP/1.1\r\n\r\n" + GET),
                         (1, response(b"Content-Length: 3\r\n", b"abc") +
                          b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" +
                          b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n")),
    "to-end": records((1, b"HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
                       gzip.compress(BODY, mtime=0)), options=1),
}
for name, encoded in codings.items():
    header = b"deflate" if name == "raw" else name.encode()
    HTTP["length-" + name] = records((1, response(
        b"Content-Length: %d\r\nContent-Encoding: %s\r\n" % (len(encoded), header), encoded)))
    HTTP["chunked-" + name] = records((1, response(
        b"Transfer-Encoding: chunked\r\nContent-Encoding: %s\r\n" % header,
        chunked(encoded, 50))), options=1)

CODING = {"gzip": b"\x00" + codings["gzip"], "deflate": b"\x11" + codings["deflate"],
          "raw": b"\x21" + codings["raw"], "gzip-gzip": b"\x34" + gzip.compress(codings["gzip"], mtime=0)}
if brotli:
    CODING["br"] = b"\x42" + codings["br"]
    CODING["br-gzip"] = b"\x5c" + brotli.compress(gzip.compress(BODY, mtime=0))


def name(dotted):
    out = b""
    for label in dotted.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def rr(owner, kind, data):
    return owner + struct.pack(">HHIH", kind, 1, 300, len(data)) + data


DNS_ANSWER = (struct.pack(">HHHHHH", 0x1234, 0x8180, 1, 4, 0, 1) +
              name("www.example.com") + struct.pack(">HH", 1, 1) +
              rr(b"\xc0\x0c", 5, b"\x03cdn\xc0\x10") +
              rr(b"\xc0\x2d", 1, bytes([192, 0, 2, 7])) +
              rr(b"\xc0\x10", 15, b"\x00\x0a\x04mail\xc0\x10") +
              rr(b"\xc0\x10", 16, b"\x0bv=spf1 -all") +
              b"\x00" + struct.pack(">HHIH", 41, 4096, 0, 0))
DNS = {
    "query": struct.pack(">HHHHHH", 1, 0x0100, 1, 0, 0, 0) + name("www.example.com") +
    struct.pack(">HH", 28, 1),
    "answer": DNS_ANSWER,
    "loop": struct.pack(">HHHHHH", 1, 0x8180, 1, 0, 0, 0) + b"\x01a\xc0\x0c\x00\x01\x00\x01",
    "tcp": struct.pack(">H", len(DNS_ANSWER)) + DNS_ANSWER,
}


def extension(kind, data):
    return struct.pack(">HH", kind, len(data)) + data


def client_hello(host, protocols, share=1216):
    sni = struct.pack(">BH", 0, len(host)) + host
    alpn = b"".join(bytes([len(p)]) + p for p in protocols)
    extensions = (extension(51, struct.pack(">HHH", share + 4, 0x11ec, share) + b"k" * share) +
                  extension(0, struct.pack(">H", len(sni)) + sni) +
                  extension(16, struct.pack(">H", len(alpn)) + alpn))
    body = (b"\x03\x03" + b"r" * 32 + b"\x20" + b"s" * 32 + b"\x00\x04\x13\x01\x13\x02\x01\x00" +
            struct.pack(">H", len(extensions)) + extensions)
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def tls_records(data, size):
    out = b""
    for at in range(0, len(data), size):
        part = data[at:at + size]
        out += b"\x16\x03\x01" + struct.pack(">H", len(part)) + part
    return out


HELLO = client_hello(b"www.example.com", [b"h2", b"http/1.1"], 200)
TLS = {
    "one-record": b"\x00" + tls_records(HELLO, 16384),
    "records": b"\x10" + tls_records(HELLO, 100),
    "retry": b"\x05" + tls_records(HELLO, 16384) + b"\x14\x03\x03\x00\x01\x01" +
    tls_records(HELLO, 16384),
}

def varint2(value):
    return struct.pack(">H", 0x4000 | value)


DCID = bytes.fromhex("8394c8f03e515708")
QUIC_HELLO = client_hello(b"quic.example.test", [b"h3"], 100)
QUIC = {
    # Options: a connection ID of 8 bytes, a packet number of 4.
    "crypto": bytes([0x68]) + DCID + b"\x06\x00" + varint2(len(QUIC_HELLO)) + QUIC_HELLO +
    bytes(200),
    "split": bytes([0x08]) + DCID + b"\x01\x02\x00\x00\x00\x00" +
    b"\x06" + varint2(100) + varint2(len(QUIC_HELLO) - 100) + QUIC_HELLO[100:] +
    b"\x06\x00" + varint2(100) + QUIC_HELLO[:100],
    "server": bytes([0x88]) + DCID + bytes(40),
}

if __name__ == "__main__":
    write("http", HTTP)
    write("coding", CODING)
    write("dns", DNS)
    write("client_hello", TLS)
    write("quic", QUIC)
