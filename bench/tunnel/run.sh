#!/usr/bin/env bash
# One TCP stream's throughput (iperf3) and the ping round-trip time from the
# client namespace to the server namespace, through the whole tunnel (TUN,
# client process, smux link, node, node's TUN) and, as the peer, over the bare
# path (the same veths and forwarding, no tunnel). Best of several rounds,
# since the machine is shared. Uses the end-to-end test's namespaces (see
# tests/e2e/lib.sh), made and removed by this script.
#
#   run.sh [BUILD_DIR]
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
E2E_SKIP=0  # a benchmark that cannot run here is no failure
source "$root/tests/e2e/lib.sh"

rounds=3
iperf_seconds=3
e2e_init "$root/$build/tunnel-client-e2e" "$root/$build/tests/node/tunnel-node" iperf3
e2e_network
# The bare path: the server answers the client's own address through the node namespace.
ip -n "$S" route add 10.99.0.0/24 via 10.201.0.1
e2e_services
e2e_client

# tcp_mbits ROUND: one iperf3 run from the client to the server; prints Mbit/s.
tcp_mbits() {
  start "iperf-$1" "$S" timeout 30 iperf3 -s -1 -B 10.201.0.2 -p 5201 --forceflush
  local server=$started
  wait_for "$tmp/iperf-$1.out" 'Server listening' 10 || fail "iperf3 server did not start"
  ip netns exec "$C" timeout 30 iperf3 -c 10.201.0.2 -p 5201 -t "$iperf_seconds" -J >"$tmp/iperf-client-$1.json" ||
    fail "iperf3 run failed: $(tail -5 "$tmp/iperf-client-$1.json")"
  wait "$server"
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6)' \
    "$tmp/iperf-client-$1.json"
}

# rtt_ms: the average round-trip time of 200 quick echoes; prints ms.
rtt_ms() {
  ip netns exec "$C" ping -n -q -c 200 -i 0.005 -W 1 10.201.0.2 >"$tmp/ping.txt" 2>&1 || fail "ping: $(cat "$tmp/ping.txt")"
  sed -n 's|^rtt min/avg/max/mdev = [^/]*/\([^/]*\)/.*|\1|p' "$tmp/ping.txt"
}

# measure LABEL: best throughput and best average round trip of the rounds,
# into ${LABEL}_tcp and ${LABEL}_rtt.
measure() {
  local best_tcp=0 best_rtt="" i v
  for ((i = 0; i < rounds; i++)); do
    v=$(tcp_mbits "$1-$i") || exit 1
    best_tcp=$(python3 -c "print(max($best_tcp, $v))")
    v=$(rtt_ms) || exit 1
    best_rtt=$(python3 -c "print(min(${best_rtt:-$v}, $v))")
  done
  printf -v "${1}_tcp" '%s' "$best_tcp"
  printf -v "${1}_rtt" '%s' "$best_rtt"
}

# The bare path first, while no tunnel routes exist.
ping_through 10.201.0.2 5 || fail "bare path does not answer"
measure bare

activate "$token"
[ "$(json "$body" code)" = 0 ] || fail "/active: $body"
wait_for "$tmp/node.out" '"identity"' 15 || fail "main node got no handshake"
ping_through 10.201.0.2 10 || fail "no ping reply through the tunnel"
ip -n "$C" route get 10.201.0.2 | grep -q 'dev utun0' || fail "the server is not routed through the tunnel"
measure tunnel

python3 - "$tunnel_tcp" "$bare_tcp" "$tunnel_rtt" "$bare_rtt" <<'PY'
import sys
tt, bt, tr, br = map(float, sys.argv[1:])
print(f"tcp stream throughput: ours {tt:.0f} Mbit/s | peer {bt:.0f} Mbit/s | ratio {tt / bt:.2f}")
print(f"ping round trip: ours {tr:.3f} ms | peer {br:.3f} ms | ratio {br / tr:.3f}")
PY
api /deactive
