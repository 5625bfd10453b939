#!/usr/bin/env python3
"""Checks sifta --decode against tshark on the captures of make_decode.sh.

Usage: compare_decode_with_tshark.py SIFTA HTTP_PCAP DNS_PCAP TLS_PCAP

- HTTP: every body tshark decodes (-o http.decompress_body:TRUE,
  http.file_data) holds a "MARKER /path" line; sifta --decode finds each
  marker in a decoded unit and shows the packets it came from.
- DNS: every dns.qry.name, dns.resp.name, dns.cname, MX exchange and SRV
  target is a name in sifta's decoded lines of the same frame.
- TLS: every tls.handshake.extensions_server_name is the sni of a decoded
  ClientHello in the same frame.

Prints how many units agree and exits 1 on the first kind that does not;
77 (skipped) without tshark.
"""
import json
import re
import shutil
import subprocess
import sys


def tshark(path, *arguments):
    result = subprocess.run(["tshark", "-r", path, *arguments], capture_output=True, text=True,
                            check=True)
    return [line.split("\t") for line in result.stdout.splitlines() if line.strip()]


def sifta_units(sifta, path, decoders, pattern):
    """(frame, kind, text) of each decoded unit sifta shows, and the frames."""
    result = subprocess.run([sifta, "-q", "--json", "--decode=" + decoders, "-I", path, pattern],
                            capture_output=True, text=True, check=True)
    units = []
    for line in result.stdout.splitlines():
        packet = json.loads(line)
        if packet.get("type") != "packet":
            continue
        for unit in packet.get("decoded", []):
            data = unit.get("data", {}).get("text")
            if data is None:
                data = "".join(w["data"].get("text", "") for w in unit.get("windows", []))
            units.append((packet["frame"], unit["kind"], data))
    return units


def check_http(sifta, path):
    bodies = tshark(path, "-o", "http.decompress_body:TRUE", "-Y", "http.file_data", "-T",
                    "fields", "-e", "frame.number", "-e", "http.file_data")
    markers = set()
    for frame, data in bodies:
        found = re.search(r"MARKER (/[a-z-]+)", data)
        if found:
            markers.add(found.group(1))
    agree = 0
    for marker in sorted(markers):
        units = sifta_units(sifta, path, "http", "MARKER " + re.escape(marker) + "$")
        if not any("MARKER " + marker in text for _, kind, text in units
                   if kind == "http-response"):
            print(f"http: the body with MARKER {marker} that tshark decodes is not found")
            return False
        agree += 1
    print(f"http: {agree} of {len(markers)} bodies tshark decodes found by their marker")
    return agree == len(markers) and agree > 0


def check_dns(sifta, path):
    rows = tshark(path, "-Y", "dns", "-T", "fields", "-e", "frame.number", "-e", "dns.qry.name",
                  "-e", "dns.resp.name", "-e", "dns.cname", "-e", "dns.mx.mail_exchange", "-e",
                  "dns.srv.target")
    units = sifta_units(sifta, path, "dns", ".")
    names_of = {}
    for frame, kind, text in units:
        if kind == "dns":
            names_of.setdefault(frame, set()).update(
                word.rstrip(".").lower() for word in re.split(r"[ \n]", text) if word.endswith("."))
    agree = total = 0
    for row in rows:
        frame = int(row[0])
        for field in row[1:]:
            for name in filter(None, field.split(",")):
                if name == "<Root>":
                    continue
                total += 1
                if name.lower() not in names_of.get(frame, set()):
                    print(f"dns: frame {frame}: tshark's name {name} is not in sifta's lines")
                    return False
                agree += 1
    print(f"dns: {agree} of {total} names tshark decodes are in sifta's lines")
    return agree == total and agree > 0


def check_tls(sifta, path):
    rows = tshark(path, "-Y", "tls.handshake.extensions_server_name", "-T", "fields", "-e",
                  "frame.number", "-e", "tls.handshake.extensions_server_name")
    units = sifta_units(sifta, path, "sni", "^sni ")
    shown = {(frame, text.split(" ")[1]) for frame, kind, text in units
             if kind == "tls-client-hello"}
    agree = 0
    for frame, name in rows:
        if (int(frame), name) not in shown:
            print(f"tls: frame {frame}: tshark's server name {name} is not sifta's")
            return False
        agree += 1
    print(f"tls: {agree} of {len(rows)} server names tshark decodes agree")
    return agree == len(rows) and agree > 0


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    if shutil.which("tshark") is None:
        print("tshark is not installed")
        sys.exit(77)
    sifta, http, dns, tls = sys.argv[1:]
    ok = check_http(sifta, http)
    ok = check_dns(sifta, dns) and ok
    ok = check_tls(sifta, tls) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
