#!/usr/bin/env python3
"""A DNS responder for the capture script, and its client.

Without arguments: answers every query on UDP port 53 of every IPv6 (and
IPv4-mapped) address with one AAAA record, 2001:db8::53. With --query
ADDRESS: sends one query for www.example.test AAAA to ADDRESS and waits for
the answer (one second at most). Only the two test namespaces' own
addresses are ever used.
"""
import socket
import struct
import sys


def query(address):
    if ":" not in address:
        address = "::ffff:" + address
    question = b"".join(bytes([len(p)]) + p for p in (b"www", b"example", b"test")) + b"\0"
    message = struct.pack("!6H", 0x1234, 0x0100, 1, 0, 0, 0) + question + struct.pack("!2H", 28, 1)
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sock:
        sock.settimeout(1)
        sock.sendto(message, (address, 53))
        try:
            sock.recvfrom(512)
        except socket.timeout:
            sys.exit("no answer")


def serve():
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", 53))
        while True:
            message, peer = sock.recvfrom(512)
            if len(message) < 12:
                continue
            ident = message[:2]
            question = message[12:]
            answer = (struct.pack("!H", 0xC00C) + struct.pack("!HHIH", 28, 1, 60, 16)
                      + socket.inet_pton(socket.AF_INET6, "2001:db8::53"))
            reply = ident + struct.pack("!5H", 0x8180, 1, 1, 0, 0) + question + answer
            sock.sendto(reply, peer)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--query":
        query(sys.argv[2])
    else:
        serve()
