#!/usr/bin/env python3
"""Writes the seeds of the tls_record and keylog fuzz targets into
corpus/tls_record/ and corpus/keylog/ beside this script, from the captures
and key logs of tests/captures/tls: for tls_record the first connection of
each capture, as tshark lists its TCP payloads, with the key log in front
(see tls_record_fuzz.cpp for the layout); for keylog each key log, fed in
pieces of 7 bytes. Needs tshark. The files are kept in the repository."""

import glob
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURES = os.path.join(HERE, "..", "tests", "captures", "tls")


def chunks(direction, payload):
    out = b""
    for at in range(0, len(payload), 256):
        part = payload[at:at + 256]
        out += bytes([direction, len(part) - 1]) + part
    return out


def main():
    records = os.path.join(HERE, "corpus", "tls_record")
    keylogs = os.path.join(HERE, "corpus", "keylog")
    os.makedirs(records, exist_ok=True)
    os.makedirs(keylogs, exist_ok=True)
    for capture in sorted(glob.glob(os.path.join(CAPTURES, "*.pcap"))):
        name = os.path.basename(capture)[:-5]
        with open(capture[:-5] + ".keys", "rb") as file:
            keys = file.read()
        fields = subprocess.run(
            ["tshark", "-n", "-r", capture, "-Y", "tcp.stream == 0 && tcp.len > 0", "-T",
             "fields", "-e", "tcp.srcport", "-e", "tcp.payload"],
            check=True, capture_output=True, text=True).stdout
        stream = b""
        for line in fields.splitlines():
            port, payload = line.split("\t")
            stream += chunks(1 if port == "4433" else 0, bytes.fromhex(payload))
        stream = stream[:16000]
        with open(os.path.join(records, name), "wb") as file:
            file.write(len(keys).to_bytes(2, "big") + keys + b"\x00" + stream)
        with open(os.path.join(keylogs, name), "wb") as file:
            file.write(b"\x07" + keys)


if __name__ == "__main__":
    main()
