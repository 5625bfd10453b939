#!/usr/bin/env python3
"""The web server of make_decode.sh: HTTP/1.1 with keep-alive on the port
given, each path a body with its own marker in another coding:

  /gzip /x-gzip /deflate (zlib form) /deflate-raw /br /gzip-br (stacked)
  /chunked (gzip, chunked in pieces of 700 bytes, with a trailer)
  /big (200 KB of text, gzip, over many segments)
  /plain (identity, chunked)

Every body holds the line "MARKER <path>" far from its start. Listens on
the address given only."""
import gzip
import socketserver
import sys
import zlib
from http.server import BaseHTTPRequestHandler

import brotli


def body_for(path, size):
    lines = [b"line %d of %s, nothing to see\n" % (i, path.encode()) for i in range(size)]
    lines.insert(size * 2 // 3, b"MARKER %s\n" % path.encode())
    return b"".join(lines)


def raw_deflate(data):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


CODINGS = {
    "/gzip": ("gzip", lambda b: gzip.compress(b, mtime=0)),
    "/x-gzip": ("x-gzip", lambda b: gzip.compress(b, mtime=0)),
    "/deflate": ("deflate", zlib.compress),
    "/deflate-raw": ("deflate", raw_deflate),
    "/br": ("br", brotli.compress),
    "/gzip-br": ("gzip, br", lambda b: brotli.compress(gzip.compress(b, mtime=0))),
    "/chunked": ("gzip", lambda b: gzip.compress(b, mtime=0)),
    "/big": ("gzip", lambda b: gzip.compress(b, mtime=0)),
    "/plain": (None, lambda b: b),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.do_GET(head=True)

    def do_GET(self, head=False):
        if self.path not in CODINGS:
            self.send_error(404)
            return
        coding, encode = CODINGS[self.path]
        data = encode(body_for(self.path, 6000 if self.path == "/big" else 300))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if coding:
            self.send_header("Content-Encoding", coding)
        if head:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
        elif self.path in ("/chunked", "/plain"):
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Checksum")
            self.end_headers()
            for at in range(0, len(data), 700):
                part = data[at:at + 700]
                self.wfile.write(b"%x;piece=%d\r\n" % (len(part), at // 700) + part + b"\r\n")
            self.wfile.write(b"0\r\nX-Checksum: none\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    Server((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
