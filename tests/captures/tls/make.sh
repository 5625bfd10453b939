#!/usr/bin/env bash
# Makes the TLS captures of this folder: real connections between two
# network namespaces joined by a veth pair, each written by tcpdump on the
# server's end into NAME.pcap, with the key log the client (curl or
# openssl s_client, through SSLKEYLOGFILE or -keylogfile) wrote in
# NAME.keys. The servers are openssl s_server and a Python ssl server.
#
#   tests/captures/tls/make.sh [OUTPUT_FOLDER [NAME...]]
#
# OUTPUT_FOLDER defaults to this folder; with NAMEs only those captures are
# written (the others are made all the same, into a scratch folder).
#
# Needs root, iproute2, ethtool, tcpdump, curl, openssl and python3. The
# bytes differ from run to run (keys, randoms, times); the tests compare
# with tshark's decryption of whatever the files hold.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
shift || true
only=("$@")
mkdir -p "$out"
out=$(cd "$out" && pwd)
client=sifta-tls-$$-client
server=sifta-tls-$$-server
work=$(mktemp -d)
services=()

cleanup() {
    for pid in "${services[@]}"; do kill "$pid" 2>/dev/null || true; done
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
ip link add c0 netns "$client" type veth peer name s0 netns "$server"
# Segments as they go on a wire: whole checksums, no segmentation or
# coalescing offload that would hand tcpdump 64 KiB "segments".
for pair in "$client c0 192.0.2.1/24" "$server s0 192.0.2.2/24"; do
    read -r ns dev address <<<"$pair"
    ip -n "$ns" addr add "$address" dev "$dev"
    ip netns exec "$ns" ethtool -K "$dev" tx off tso off gso off gro off >/dev/null
    ip -n "$ns" link set "$dev" up
done

# The server's certificate names a host the tests search for in the
# decrypted handshake of TLS 1.3.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 3650 -subj "/CN=tls-test.sifta.example" \
    -addext "subjectAltName=DNS:tls-test.sifta.example" 2>/dev/null
mkdir -p "$work/www"
printf 'response-body-marker: the page of the TLS tests\n' >"$work/www/index.html"
# A large response: numbered text lines, about 300 KB, with a marker near
# the end.
python3 -c '
import sys
lines = ["line %06d of the large response, padded to a steady width......\n" % i for i in range(4600)]
lines[4500] = "large-response-marker at line 4500 ...............................\n"
sys.stdout.write("".join(lines))' >"$work/www/large.txt"
python3 -c '
import sys
sys.stdout.write("".join("first parallel body %06d .........................................\n" % i for i in range(1200)))' >"$work/www/one.txt"
python3 -c '
import sys
sys.stdout.write("".join("second parallel body %06d ........................................\n" % i for i in range(1200)))' >"$work/www/two.txt"

port=4433
# capture NAME: starts tcpdump for the next connection(s) into NAME.pcap.
capture_pid=
dest=$out
capture() {
    dest=$out
    if [ ${#only[@]} -ne 0 ] && [[ " ${only[*]} " != *" $1 "* ]]; then
        dest=$work/skipped
        mkdir -p "$dest"
    fi
    rm -f "$dest/$1.pcap" "$dest/$1.keys"
    ip netns exec "$server" tcpdump -i s0 --immediate-mode -U -s 0 -w "$dest/$1.pcap" "tcp port $port" \
        2>/dev/null &
    capture_pid=$!
    services+=("$capture_pid")
    sleep 1
}
# done_capture NAME: stops tcpdump and makes the key log readable by its
# owner alone, as a key log should be.
done_capture() {
    sleep 0.5
    kill "$capture_pid"
    wait "$capture_pid" 2>/dev/null || true
    chmod 600 "$dest/$1.keys"
    echo "$1: $(stat -c %s "$dest/$1.pcap") bytes, $(wc -l <"$dest/$1.keys") key log lines"
}
# s_server ARGS...: openssl s_server on the port, serving the www folder;
# its PID in server_pid.
server_pid=
s_server() {
    (cd "$work/www" && exec ip netns exec "$server" openssl s_server -accept $port \
        -cert "$work/cert.pem" -key "$work/key.pem" -WWW -quiet "$@" >/dev/null 2>&1) &
    server_pid=$!
    services+=("$server_pid")
    sleep 0.5
}
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}
# fetch NAME PATH CURL_ARGS...: curl with the key log NAME.keys, a request
# header with a marker.
fetch() {
    local name=$1 path=$2
    shift 2
    SSLKEYLOGFILE="$dest/$name.keys" ip netns exec "$client" curl -sk -o /dev/null \
        -H 'X-Request-Marker: request-header-marker' "$@" "https://192.0.2.2:$port$path"
}

# TLS 1.3, each suite, curl against s_server.
for suite in TLS_AES_128_GCM_SHA256 TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256; do
    name=tls13-$(tr '[:upper:]_' '[:lower:]-' <<<"${suite#TLS_}")
    s_server -ciphersuites "$suite"
    capture "$name"
    fetch "$name" /index.html --tlsv1.3 --tls13-ciphers "$suite"
    done_capture "$name"
    stop_server
done

# TLS 1.2: AEAD suites and a CBC suite with and without encrypt-then-MAC.
for suite in ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-AES256-GCM-SHA384 \
    ECDHE-RSA-CHACHA20-POLY1305 ECDHE-RSA-AES128-SHA256 ECDHE-RSA-AES256-SHA; do
    name=tls12-$(tr '[:upper:]' '[:lower:]' <<<"$suite")
    s_server -cipher "$suite"
    capture "$name"
    fetch "$name" /index.html --tlsv1.2 --tls-max 1.2 --ciphers "$suite"
    done_capture "$name"
    stop_server
done
name=tls12-ecdhe-rsa-aes128-sha256-no-etm
s_server -cipher ECDHE-RSA-AES128-SHA256 -no_etm
capture "$name"
fetch "$name" /index.html --tlsv1.2 --tls-max 1.2 --ciphers ECDHE-RSA-AES128-SHA256
done_capture "$name"
stop_server

# A HelloRetryRequest: the client's key share is X25519, the server takes
# P-256 only, and asks for a second ClientHello.
name=tls13-hello-retry
s_server -tls1_3 -groups P-256
capture "$name"
fetch "$name" /index.html --tlsv1.3 --curves X25519:P-256
done_capture "$name"
stop_server

# A large response over TLS 1.3 with AES-256-GCM.
name=tls13-large
s_server -ciphersuites TLS_AES_256_GCM_SHA384
capture "$name"
fetch "$name" /large.txt --tlsv1.3
done_capture "$name"
stop_server

# Resumed sessions: TLS 1.2 by session ID (s_client reconnects with the
# session of the first connection) and TLS 1.3 by a ticket.
name=tls12-resumed
s_server -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256
capture "$name"
(printf 'GET /index.html HTTP/1.0\r\n\r\n'; sleep 1) |
    ip netns exec "$client" openssl s_client -connect 192.0.2.2:$port -tls1_2 -reconnect \
        -no_ticket -keylogfile "$dest/$name.keys" -quiet >/dev/null 2>&1 || true
done_capture "$name"
stop_server

name=tls13-resumed
s_server -tls1_3
capture "$name"
for round in 1 2; do
    sessions=(-sess_out "$work/session.pem")
    [ "$round" -eq 2 ] && sessions=(-sess_in "$work/session.pem")
    (printf 'GET /index.html HTTP/1.0\r\nX-Request-Marker: request-header-marker\r\n\r\n'
        sleep 1) |
        ip netns exec "$client" openssl s_client -connect 192.0.2.2:$port -tls1_3 \
            "${sessions[@]}" -keylogfile "$dest/$name.keys" -ign_eof >/dev/null 2>&1 || true
done
done_capture "$name"
stop_server

# Renegotiation (TLS 1.2): s_client's "R" command starts a new handshake
# inside the connection, after a first request and before a second one.
# The server serves no file: it reads what comes.
name=tls12-renegotiation
ip netns exec "$server" openssl s_server -accept $port -cert "$work/cert.pem" \
    -key "$work/key.pem" -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -client_renegotiation \
    -quiet < <(sleep 6) >/dev/null 2>&1 &
server_pid=$!
services+=("$server_pid")
sleep 0.5
capture "$name"
(sleep 0.5
    printf 'GET /index.html HTTP/1.0\r\nX-Request-Marker: request-header-marker\r\n\r\n'
    sleep 0.5; printf 'R\n'; sleep 0.5
    printf 'GET /index.html HTTP/1.0\r\nX-Request-Marker: after-renegotiation\r\n\r\n'
    sleep 1) |
    ip netns exec "$client" openssl s_client -connect 192.0.2.2:$port -tls1_2 \
        -keylogfile "$dest/$name.keys" >/dev/null 2>&1 || true
done_capture "$name"
stop_server

# KeyUpdate: s_client's "K" command sends one that asks the server for its
# own, before the request; the server's KeyUpdate follows.
name=tls13-keyupdate
s_server -tls1_3
capture "$name"
(sleep 0.5; printf 'K\n'; sleep 0.5
    printf 'GET /index.html HTTP/1.0\r\nX-Request-Marker: request-header-marker\r\n\r\n'
    sleep 1.5) |
    ip netns exec "$client" openssl s_client -connect 192.0.2.2:$port -tls1_3 \
        -keylogfile "$dest/$name.keys" >/dev/null 2>&1 || true
done_capture "$name"
stop_server

# A Python ssl server (TLS 1.3, threads per connection): one fetch, a gzip
# body (for --decode=http inside TLS), and two
# connections whose transfers interleave (curl's parallel transfers).
cat >"$work/server.py" <<'EOF'
import gzip, http.server, ssl, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        # /gzip: a gzip-coded body with a marker that only its decoding
        # shows.
        if self.path != "/gzip":
            return super().do_GET()
        text = "".join("gzip body line %04d ...\n" % i for i in range(300))
        text += "gzip-body-marker inside the coded body\n"
        body = gzip.compress(text.encode(), mtime=0)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server = http.server.ThreadingHTTPServer(("192.0.2.2", int(sys.argv[3])), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
EOF
(cd "$work/www" && exec ip netns exec "$server" python3 "$work/server.py" "$work/cert.pem" \
    "$work/key.pem" $port >/dev/null 2>&1) &
server_pid=$!
services+=("$server_pid")
sleep 1
name=tls13-python
capture "$name"
fetch "$name" /index.html --tlsv1.3
done_capture "$name"
name=tls13-gzip
capture "$name"
fetch "$name" /gzip --tlsv1.3
done_capture "$name"
name=tls13-interleaved
capture "$name"
SSLKEYLOGFILE="$dest/$name.keys" ip netns exec "$client" curl -sk --parallel \
    --parallel-immediate --limit-rate 400k -s -o /dev/null -o /dev/null \
    -H 'X-Request-Marker: request-header-marker' \
    "https://192.0.2.2:$port/one.txt" "https://192.0.2.2:$port/two.txt" 2>/dev/null
done_capture "$name"
stop_server
