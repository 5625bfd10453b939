#!/usr/bin/env bash
# Usage: make.sh OUTPUT_FOLDER
#
# Makes the real captures that tests/captures/compare_with_tshark.py reads.
# Three network namespaces of their own: a client and a server, and between
# them a "switch" whose two relays (vlan_relay.py) carry the client's
# frames over a trunk link with VLAN tags (IPv6 on VLAN 100, the rest on
# 802.1ad 200 with 802.1Q 20 inside), as a trunk port between two switches
# would; this kernel has no VLAN subinterfaces. IPv6 is on only on the
# client's and the server's own link ends. The traffic is real: HTTP
# (python3's http.server bound to ::), DNS over UDP (dns_responder.py),
# ping and ping6, and the kernel's own neighbour and MLD messages.
#   ipv6.pcap       the client's link, IPv6 only (Ethernet)
#   vlan.pcap       the trunk link, every frame tagged (Ethernet)
#   any-sll.pcap    the "any" device of the switch in DLT_LINUX_SLL
#   any-sll2.pcap   the same in DLT_LINUX_SLL2
# Traffic stays between the namespaces' own interfaces. Needs root,
# iproute2, ethtool, tcpdump, curl, ping and python3.
set -euo pipefail
out=${1:?usage: make.sh OUTPUT_FOLDER}
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
client=sifta-capture-$$-client
switch=sifta-capture-$$-switch
server=sifta-capture-$$-server
work=$(mktemp -d)
services=()
captures=()

cleanup() {
    for pid in "${captures[@]}" "${services[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for ns in "$client" "$switch" "$server"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

for ns in "$client" "$switch" "$server"; do
    ip netns add "$ns"
    ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
                               echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
                               ip link set lo up'
done
ip link add c0 netns "$client" type veth peer name a0 netns "$switch"
ip link add s0 netns "$server" type veth peer name a1 netns "$switch"
ip -n "$switch" link add t0 mtu 1600 type veth peer name t1 mtu 1600
for dev in a0 a1 t0 t1; do
    ip netns exec "$switch" sh -c "echo 1 > /proc/sys/net/ipv6/conf/$dev/disable_ipv6"
    ip -n "$switch" link set "$dev" up
done

# The two ends: IPv4 and IPv6 addresses, duplicate address detection off
# so that the addresses are usable at once.
setup_end() {
    local ns=$1 dev=$2 v4=$3 v6=$4
    ip netns exec "$ns" sh -c "echo 0 > /proc/sys/net/ipv6/conf/$dev/accept_dad &&
                               echo 0 > /proc/sys/net/ipv6/conf/$dev/disable_ipv6"
    ip -n "$ns" addr add "$v4" dev "$dev"
    ip -n "$ns" addr add "$v6" dev "$dev" nodad
    # The relays pass frames on as they read them: checksums must be whole
    # already, not left to an offload that a relayed frame never reaches.
    ip netns exec "$ns" ethtool -K "$dev" tx off >/dev/null
    ip -n "$ns" link set "$dev" up
}
setup_end "$client" c0 192.0.2.1/24 2001:db8:12::1/64
setup_end "$server" s0 192.0.2.2/24 2001:db8:12::2/64

mkdir -p "$work/www"
printf 'hello over IPv6\n' >"$work/www/index.html"
ip netns exec "$switch" python3 "$here/vlan_relay.py" a0 t0 &
services+=($!)
ip netns exec "$switch" python3 "$here/vlan_relay.py" a1 t1 &
services+=($!)
ip netns exec "$server" python3 -m http.server --bind :: --directory "$work/www" 8080 \
    >/dev/null 2>&1 &
services+=($!)
ip netns exec "$server" python3 "$here/dns_responder.py" &
services+=($!)
sleep 1

# A capture that has opened its interface before the traffic starts.
start_capture() {
    local ns=$1 file=$2
    shift 2
    ip netns exec "$ns" tcpdump -U -n -w "$out/$file" "$@" 2>"$work/$file.log" &
    captures+=($!)
    for _ in $(seq 100); do
        grep -q 'listening on' "$work/$file.log" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "tcpdump for $file did not start" >&2
    return 1
}

stop_captures() {
    sleep 0.5
    for pid in "${captures[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
    for pid in "${captures[@]}"; do wait "$pid" 2>/dev/null || true; done
    captures=()
}

traffic() {
    ip netns exec "$client" curl -s -g -o /dev/null "http://[2001:db8:12::2]:8080/index.html"
    ip netns exec "$client" python3 "$here/dns_responder.py" --query 2001:db8:12::2
    ip netns exec "$client" ping -6 -c 1 -W 1 2001:db8:12::2 >/dev/null
    ip netns exec "$client" curl -s -o /dev/null "http://192.0.2.2:8080/"
    ip netns exec "$client" python3 "$here/dns_responder.py" --query 192.0.2.2
    ip netns exec "$client" ping -c 1 -W 1 192.0.2.2 >/dev/null
}

start_capture "$client" ipv6.pcap -i c0 ip6
start_capture "$switch" vlan.pcap -i t1
start_capture "$switch" any-sll.pcap -i any -y LINUX_SLL
start_capture "$switch" any-sll2.pcap -i any -y LINUX_SLL2
traffic
stop_captures
ls -l "$out"
