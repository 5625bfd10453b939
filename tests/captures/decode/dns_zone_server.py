#!/usr/bin/env python3
"""The DNS server of make_decode.sh, over UDP and TCP port 53 of the address
given: a small zone with a CNAME chain (answers use compression pointers),
TXT, MX, AAAA and SRV records, and NXDOMAIN for any other name."""
import socket
import socketserver
import struct
import sys
import threading


def encode_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.rstrip(".").split(".")) + b"\0"


def read_name(message, at):
    labels = []
    while message[at]:
        labels.append(message[at + 1:at + 1 + message[at]].decode())
        at += 1 + message[at]
    return ".".join(labels).lower(), at + 1


# name -> list of (type, data builder); a builder gets the compression table.
A, NS, CNAME, MX, TXT, AAAA, SRV = 1, 2, 5, 15, 16, 28, 33
ZONE = {
    "www.example.test": [(CNAME, "cdn.example.test")],
    "cdn.example.test": [(CNAME, "edge.cdn.example.net")],
    "edge.cdn.example.net": [(A, "192.0.2.80"), (AAAA, "2001:db8::80")],
    "example.test": [(MX, (10, "mail.example.test")), (MX, (20, "backup.example.net")),
                     (TXT, ["v=spf1 mx -all", "marker text record"])],
    "_sip._tcp.example.test": [(SRV, (10, 60, 5060, "sip.example.test"))],
}


class Writer:
    """Builds a message, compressing names against those already written."""

    def __init__(self):
        self.data = bytearray()
        self.names = {}

    def name(self, name):
        labels = name.rstrip(".").split(".")
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]).lower()
            if suffix in self.names:
                self.data += b"".join(bytes([len(p)]) + p.encode() for p in labels[:i])
                self.data += struct.pack("!H", 0xC000 | self.names[suffix])
                return
            if len(self.data) < 0x3FFF:
                self.names[suffix] = len(self.data) + sum(len(p) + 1 for p in labels[:i])
        self.data += encode_name(name)

    def record(self, owner, kind, value):
        self.name(owner)
        self.data += struct.pack("!HHI", kind, 1, 60)
        length_at = len(self.data)
        self.data += b"\0\0"
        if kind == A:
            self.data += socket.inet_pton(socket.AF_INET, value)
        elif kind == AAAA:
            self.data += socket.inet_pton(socket.AF_INET6, value)
        elif kind == CNAME:
            self.name(value)
        elif kind == MX:
            self.data += struct.pack("!H", value[0])
            self.name(value[1])
        elif kind == SRV:
            self.data += struct.pack("!HHH", *value[:3])
            self.name(value[3])
        elif kind == TXT:
            for text in value:
                self.data += bytes([len(text)]) + text.encode()
        struct.pack_into("!H", self.data, length_at, len(self.data) - length_at - 2)


def answer(query):
    if len(query) < 12:
        return None
    ident, _flags, count = struct.unpack("!HHH", query[:6])
    if count != 1:
        return None
    name, at = read_name(query, 12)
    kind, klass = struct.unpack("!HH", query[at:at + 4])
    writer = Writer()
    writer.data += b"\0" * 12
    writer.name(name)
    writer.data += struct.pack("!HH", kind, klass)
    answers = 0
    current = name
    while current in ZONE:
        followed = False
        for record_kind, value in ZONE[current]:
            if record_kind == kind or record_kind == CNAME or kind == 255:
                writer.record(current, record_kind, value)
                answers += 1
                if record_kind == CNAME:
                    current = value
                    followed = True
        if not followed:
            break
    rcode = 0 if answers or name in ZONE else 3
    struct.pack_into("!6H", writer.data, 0, ident, 0x8580 | rcode, 1, answers, 0, 0)
    return bytes(writer.data)


class Udp(socketserver.BaseRequestHandler):
    def handle(self):
        reply = answer(self.request[0])
        if reply:
            self.request[1].sendto(reply, self.client_address)


class Tcp(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            length = self.rfile.read(2)
            if len(length) < 2:
                return
            query = self.rfile.read(struct.unpack("!H", length)[0])
            reply = answer(query)
            if not reply:
                return
            self.wfile.write(struct.pack("!H", len(reply)) + reply)


if __name__ == "__main__":
    address = sys.argv[1]
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    tcp = socketserver.ThreadingTCPServer((address, 53), Tcp)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    socketserver.UDPServer((address, 53), Udp).serve_forever()
