#!/usr/bin/env bash
# Usage: make_decode.sh OUTPUT_FOLDER (tests/captures/decode holds what it made)
#
# Makes the real captures of the content decoders' tests, in two network
# namespaces of their own joined by a veth pair (IPv6 off, a small MTU so
# that large messages span many segments):
#   http.pcap  curl --compressed against web_server.py on port 8080: gzip,
#              x-gzip, deflate in both forms, br, gzip then br, chunked with
#              extensions and a trailer, a 200 KB body, keep-alive (several
#              URLs on one connection), and pipelined requests with a HEAD
#              (pipelined_client.py)
#   dns.pcap   dig against dns_zone_server.py over UDP and TCP: a CNAME
#              chain with compression, TXT, MX, SRV, AAAA, NXDOMAIN
#   tls.pcap   curl https against openssl s_server, TLS 1.3 and 1.2, with
#              the ffdhe8192 group, whose 1 KB key share splits the
#              ClientHello over segments, and ALPN h2,http/1.1
# Traffic stays between the namespaces' own interfaces. Needs root,
# iproute2, ethtool, tcpdump, curl, dig (bind9-dnsutils), openssl and
# Debian's python3 with python3-brotli.
set -euo pipefail
out=${1:?usage: make_decode.sh OUTPUT_FOLDER}
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
client=sifta-decode-$$-client
server=sifta-decode-$$-server
work=$(mktemp -d)
services=()
captures=()

cleanup() {
    for pid in "${captures[@]}" "${services[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for ns in "$client" "$server"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

for ns in "$client" "$server"; do
    ip netns add "$ns"
    ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
                               echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
                               ip link set lo up'
done
ip link add c0 netns "$client" mtu 1000 type veth peer name s0 netns "$server" mtu 1000
ip -n "$client" addr add 192.0.2.1/24 dev c0
ip -n "$server" addr add 192.0.2.2/24 dev s0
for pair in "$client c0" "$server s0"; do
    set -- $pair
    # Whole segments and checksums on the wire, as a real link has them.
    ip netns exec "$1" ethtool -K "$2" tx off tso off gso off gro off >/dev/null
    ip -n "$1" link set "$2" up
done

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=sni.example.test \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
ip netns exec "$server" "$python" "$here/web_server.py" 192.0.2.2 8080 &
services+=($!)
ip netns exec "$server" "$python" "$here/dns_zone_server.py" 192.0.2.2 &
services+=($!)
ip netns exec "$server" openssl s_server -quiet -accept 4433 -cert "$work/cert.pem" \
    -key "$work/key.pem" -www -groups ffdhe8192:X25519 -alpn http/1.1 </dev/null >/dev/null 2>&1 &
services+=($!)
sleep 1

start_capture() {
    local file=$1
    ip netns exec "$client" tcpdump --immediate-mode -U -n -s 0 -w "$out/$file" -i c0 2>"$work/$file.log" &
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
    [ -n "${SIFTA_DEBUG:-}" ] && cat "$work"/*.log >&2
    captures=()
}

in_client() { ip netns exec "$client" "$@"; }


start_capture http.pcap
base=http://192.0.2.2:8080
in_client curl -s --compressed -o /dev/null "$base/gzip" -o /dev/null "$base/x-gzip" \
    -o /dev/null "$base/deflate" -o /dev/null "$base/deflate-raw"
in_client curl -s --compressed -o /dev/null "$base/br" -o /dev/null "$base/gzip-br"
in_client curl -s --compressed -o /dev/null "$base/chunked" -o /dev/null "$base/plain"
in_client curl -s --compressed -o /dev/null "$base/big"
in_client "$python" "$here/pipelined_client.py" 192.0.2.2 8080
stop_captures

start_capture dns.pcap
dig() { in_client dig @192.0.2.2 +tries=1 +time=2 "$@" >/dev/null; }
dig www.example.test A
dig +tcp www.example.test AAAA
dig example.test TXT
dig +tcp example.test MX
dig _sip._tcp.example.test SRV
dig missing.example.test A
stop_captures

start_capture tls.pcap
tls() {
    in_client curl -s -k -o /dev/null --connect-timeout 3 --max-time 5 \
        --resolve sni.example.test:4433:192.0.2.2 "$@" https://sni.example.test:4433/ || true
}
tls --tlsv1.3 --curves ffdhe8192
tls --tlsv1.2 --tls-max 1.2 --http1.1
tls --tlsv1.3 --curves X25519 --http1.1
stop_captures
ls -l "$out"
