#!/usr/bin/env python3
"""Sends three HTTP/1.1 requests in one write on one connection (a HEAD
among them) and reads until the server has answered all three."""
import socket
import sys

address, port = sys.argv[1], int(sys.argv[2])
requests = b"".join(
    b"%s %s HTTP/1.1\r\nHost: pipelined.example.test\r\nAccept-Encoding: gzip, br\r\n%s\r\n"
    % (method, path, b"Connection: close\r\n" if last else b"")
    for method, path, last in ((b"GET", b"/br", False), (b"HEAD", b"/gzip", False),
                               (b"GET", b"/chunked", True)))
with socket.create_connection((address, port), timeout=5) as sock:
    sock.sendall(requests)
    while sock.recv(65536):
        pass
