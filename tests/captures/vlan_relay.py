#!/usr/bin/env python3
"""A two-port VLAN trunk for the capture script, where the kernel has no
VLAN subinterfaces: it joins an access link to a trunk link.

Usage: vlan_relay.py ACCESS TRUNK

Frames from ACCESS go out of TRUNK with tags pushed: IPv6 frames with an
802.1Q tag of VLAN 100, every other frame with an 802.1ad tag of 200 and an
802.1Q tag of 20 inside it. Frames from TRUNK go out of ACCESS with their
tags taken off. Two relays back to back over a veth pair carry a real
conversation between two namespaces, and a capture of the trunk link sees
it tagged. Frames the relay sent itself are not taken up again.
"""
import select
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
TAG_TYPES = (0x8100, 0x88A8)
PACKET_AUXDATA = 8
SOL_PACKET = 263


def open_port(name):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((name, 0))
    return sock


def tagged(frame):
    if struct.unpack("!H", frame[12:14])[0] == 0x86DD:
        tags = struct.pack("!HH", 0x8100, 100)
    else:
        tags = struct.pack("!HHHH", 0x88A8, 200, 0x8100, 20)
    return frame[:12] + tags + frame[12:]


def untagged(frame):
    while len(frame) >= 18 and struct.unpack("!H", frame[12:14])[0] in TAG_TYPES:
        frame = frame[:12] + frame[16:]
    return frame


def main():
    access, trunk = open_port(sys.argv[1]), open_port(sys.argv[2])
    for sock in (access, trunk):
        # The receiving kernel takes the outer tag off into the packet's
        # metadata; it is not wanted here, the frame is untagged anyway.
        sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    while True:
        ready, _, _ = select.select([access, trunk], [], [])
        for sock in ready:
            frame, _, _, address = sock.recvmsg(65536, 512)
            if address[2] == PACKET_OUTGOING:
                continue
            if sock is access:
                trunk.send(tagged(frame))
            else:
                access.send(untagged(frame))


if __name__ == "__main__":
    main()
