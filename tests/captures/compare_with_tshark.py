#!/usr/bin/env python3
"""Usage: compare_with_tshark.py SIFTA CAPTURE...

Reads each capture with `sifta -a -q -e -x` (every packet shown, payload in
hex rows) and with tshark, and requires the two to agree frame by frame:
for every frame whose first IP header leads (through IPv6 extension
headers) to TCP, UDP, ICMP or ICMPv6, sifta's header line must be the one
built from tshark's fields (protocol letter, addresses, ports, TCP flags,
ICMP type and code, VLAN identifiers) and its payload length (the bytes of
its hex rows) the one tshark's lengths give; sifta must show no other
packet. Exits 77 (skipped) without tshark.
"""
import shutil
import subprocess
import sys

FIELDS = [
    "frame.protocols", "vlan.id", "ieee8021ad.id",
    "ip.src", "ip.dst", "ip.len", "ip.hdr_len",
    "ipv6.src", "ipv6.dst", "ipv6.plen",
    "ipv6.hopopts.len_oct", "ipv6.dstopts.len_oct", "ipv6.routing.len_oct",
    "tcp.srcport", "tcp.dstport", "tcp.flags", "tcp.len",
    "udp.srcport", "udp.dstport",
    "icmp.type", "icmp.code", "icmpv6.type", "icmpv6.code",
]
FLAG_LETTERS = [(0x10, "A"), (0x02, "S"), (0x04, "R"), (0x01, "F"), (0x20, "U"), (0x08, "P")]
TRANSPORTS = {"tcp": "T", "udp": "U", "icmp": "I", "icmpv6": "I"}


def first(values, name):
    """The outermost occurrence of a field (an ICMP error quotes inner ones)."""
    return values[name].split(",")[0] if values[name] else ""


def expected_packet(values):
    """sifta's header line and payload length for a frame, or None."""
    layers = values["frame.protocols"].split(":")
    network = next((i for i, layer in enumerate(layers) if layer in ("ip", "ipv6")), None)
    if network is None:
        return None
    after = [layer for layer in layers[network + 1:] if not layer.startswith("ipv6.")]
    if not after or after[0] not in TRANSPORTS:
        return None
    transport = after[0]
    version6 = layers[network] == "ipv6"

    def address(name):
        text = first(values, ("ipv6." if version6 else "ip.") + name)
        return "[" + text + "]" if version6 else text

    if version6:
        headers = sum(int(first(values, "ipv6." + kind + ".len_oct") or 0)
                      for kind in ("hopopts", "dstopts", "routing"))
        ip_payload = int(first(values, "ipv6.plen")) - headers
    else:
        ip_payload = int(first(values, "ip.len")) - int(first(values, "ip.hdr_len"))
    line = TRANSPORTS[transport] + " " + address("src")
    if transport in ("tcp", "udp"):
        line += ":" + first(values, transport + ".srcport") + " -> " + address("dst") + ":"
        line += first(values, transport + ".dstport")
    else:
        line += " -> " + address("dst")
    if transport == "tcp":
        flags = int(first(values, "tcp.flags"), 16)
        line += " [" + "".join(letter for bit, letter in FLAG_LETTERS if flags & bit) + "]"
        payload = int(first(values, "tcp.len"))
    elif transport == "udp":
        payload = ip_payload - 8
    else:
        line += " " + first(values, transport + ".type") + ":" + first(values, transport + ".code")
        payload = ip_payload - 4
    # The tags in the order they stand in the frame: 802.1ad and 802.1Q
    # tags are fields of two different protocols.
    ids = {kind: values[field].split(",") if values[field] else []
           for kind, field in (("vlan", "vlan.id"), ("ieee8021ad", "ieee8021ad.id"))}
    tags = [ids[layer].pop(0) for layer in layers[:network] if layer in ids and ids[layer]]
    if tags:
        line += " vlan " + ".".join(tags)
    return line, payload


def tshark_packets(capture):
    command = ["tshark", "-n", "-r", capture, "-T", "fields", "-E", "separator=\t",
               "-E", "occurrence=a", "-E", "aggregator=,"]
    for field in FIELDS:
        command += ["-e", field]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    packets = []
    for number, text in enumerate(output.splitlines(), 1):
        values = dict(zip(FIELDS, text.split("\t")))
        packet = expected_packet(values)
        if packet:
            packets.append((number, *packet))
    return packets


def sifta_packets(sifta, capture):
    result = subprocess.run([sifta, "-a", "-q", "-e", "-x", "-I", capture, ""],
                            capture_output=True, text=True, errors="replace")
    if result.returncode != 0 or result.stderr:
        sys.exit(f"{capture}: sifta ended with {result.returncode}: {result.stderr}")
    packets = []
    for line in result.stdout.split("\n"):
        if line[:2] in ("T ", "U ", "I "):
            packets.append([line, 0])
        elif line.startswith("  ") and packets:
            packets[-1][1] += len(line[2:56].split())
    return packets


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if shutil.which("tshark") is None:
        print("tshark not found: skipped")
        sys.exit(77)
    sifta = sys.argv[1]
    failures = 0
    frames = 0
    for capture in sys.argv[2:]:
        expected = tshark_packets(capture)
        got = sifta_packets(sifta, capture)
        frames += len(expected)
        for index in range(max(len(expected), len(got))):
            want = expected[index] if index < len(expected) else None
            have = got[index] if index < len(got) else None
            if want is None or have is None or want[1] != have[0] or want[2] != have[1]:
                failures += 1
                where = f"frame {want[0]}" if want else "past tshark's last packet"
                print(f"{capture}: {where}:\n  tshark: {want[1:] if want else None}\n"
                      f"  sifta:  {tuple(have) if have else None}")
                if failures > 20:
                    sys.exit(1)
        print(f"{capture}: {len(expected)} packets agree" if len(expected) == len(got) else "")
    print(f"{frames} packets compared, {failures} disagreements")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
