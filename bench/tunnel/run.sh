#!/usr/bin/env bash
# The client process measured through the whole tunnel, against wireguard-go
# (userspace, MTU 1400) in the same three namespaces as the peer. The node end
# of our tunnel is tunbench-node, built to outrun the client, so the figures are
# the client's own:
#   - uplink ceiling: UDP flooded into the client's interface, the sealed frames
#     opened and counted by the node (no TUN on that path); for the peer, the
#     sealed datagrams arriving on the node's link;
#   - downlink ceiling: the node sends pre-sealed frames as fast as the socket
#     takes them, counted as datagrams delivered to a socket in the client
#     namespace (large ones taken as a bulk receiver takes them, see below);
#     the peer's node, wireguard-go as well, has to seal datagrams flooded
#     into it, and its CPU note shows when that limits the peer;
#   - one and eight TCP streams (iperf3), client to server;
#   - the ping round trip;
#   - the client process's CPU seconds per GB at a fixed 1 Gbit/s, each way;
#   - as a note, no ratio: what the link carries as one TCP connection alone.
# Every ratio above 1 means ours is better: ours/peer, or peer/ours where lower
# is better. Best of a few rounds, since the machine is shared. Each
# measurement also prints, indented, the CPU share of the client and the node,
# which shows which side limits it. Uses the end-to-end test's namespaces (tests/e2e/lib.sh),
# made and removed by this script.
#
#   run.sh [BUILD_DIR]
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
E2E_SKIP=0  # a benchmark that cannot run here is no failure
source "$root/tests/e2e/lib.sh"

bench=$root/$build/bench/tunnel
rounds=2
flood_seconds=2
iperf_seconds=2
# Routed into the tunnel (the lease's server subnet) but answered by no one:
# our node opens and counts what is sent there.
sink_addr=10.201.0.250
# The downlink floods land on a socket in the client namespace, one per size
# (downlink_sink_SIZE: port, and "gro" where it takes joined datagrams). Large
# datagrams are taken as a bulk receiver such as a QUIC stack takes them, with
# UDP_GRO: a run of them the tunnel wrote as one super-packet arrives whole
# instead of being cut again for the socket; the uplink's large datagrams are
# sent the same way. Small ones are taken one by one, as they are sent.
downlink_sink_1400="5001 gro"
downlink_sink_64="5002"
# The uplink flood: eight flows. The client's interface steers each flow to
# one of its receive queues, so a flood of two flows would reach at most two of
# them, and which ones varies from run to run. The senders per size
# (uplink_senders_SIZE: threads, flows, datagrams per send, and at most how
# many a second): sent one by one, a thread offers about 1.8 M datagrams of
# 1400 B a second into an interface nobody reads, but only 0.4-1.0 M while a
# client reads them (it wakes the readers, and the machine's cores are
# shared), and a second thread takes a core from the client measured. So
# large datagrams go 47 to a send, cut by the kernel as a bulk sender's are
# (UDP segmentation offload), handed to each tunnel as the kernel hands a
# bulk sender's: whole to a reader that takes segmentation offload, cut into
# datagrams for one that does not. One thread then offers 7-9 M a second,
# copying and dropping most of them on a core and a memory bus the client
# shares; 2-3 M, two or three times the target, floods as well and leaves
# them alone (side by side, 2 M gave the higher best of two rounds in 4 of 5
# pairs, 11 % on average, and 3 M the same as 2 M). The note of each uplink
# ceiling tells what the sender offered, so a client that takes nearly all
# of it shows the sender as the limit. Small datagrams cost the client less
# each, and are measured one per send, which takes two threads to outrun it.
uplink_senders_1400="1 8 47 3000000"
uplink_senders_64="2 8"
hz=$(getconf CLK_TCK)

e2e_init "$root/$build/tunnel-client-e2e" "$root/$build/tests/node/tunnel-node" iperf3 wireguard-go wg
for exe in tunbench-node tunbench-udp; do
  [ -x "$bench/$exe" ] || fail "$bench/$exe not built"
done
e2e_network

# Our node takes the Go test node's place as the main node.
start_main_node() {
  mkfifo "$tmp/node.cmd"
  start "$1" "$N" "$bench/tunbench-node" -listen 10.99.0.2:7000 -key "$main_cipher" -tun tnode0 -queues 2 \
    -sink "$sink_addr" -commands "$tmp/node.cmd"
  main_node=$started
  wait_for "$tmp/$1.out" '^listening on' 10 || fail "main node did not start"
  ip -n "$N" addr add 10.200.0.1/24 dev tnode0 && ip -n "$N" link set tnode0 up ||
    fail "cannot set up the node's interface"
}

# ---------------------------------------------------------------------------
# Measuring helpers. $client_pid and $node_pid name the processes whose CPU
# share is noted; $side is "ours" or "peer".

# cpu_ticks PID: user plus system time of PID, in clock ticks.
cpu_ticks() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  s=${s##*) }
  set -- $s
  echo $((${12} + ${13}))
}

# cpu_begin, cpu_stop, then cpu_note CASE VALUE UNIT: notes the CPU share of
# client and node between begin and stop, and how much of the time their
# busiest threads ran and waited for a CPU (on a busy machine the wait shows
# what held the figure back).
cpu_snapshot() {
  python3 -c 'import os, sys, time
print(time.monotonic())
for pid in sys.argv[1:]:
    for t in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
        try:
            f = open(f"/proc/{pid}/task/{t}/stat").read().rsplit(")", 1)[1].split()
            waited = open(f"/proc/{pid}/task/{t}/schedstat").read().split()[1]
            print(pid, t, int(f[11]) + int(f[12]), waited)
        except OSError:
            pass' "$client_pid" "$node_pid"
}
cpu_begin() { cpu_snapshot >"$tmp/cpu0"; }
cpu_stop() { cpu_snapshot >"$tmp/cpu1"; }
# cpu_note CASE VALUE UNIT [MORE]: MORE is added to the case's line.
cpu_note() {
  python3 - "$tmp/cpu0" "$tmp/cpu1" "$hz" "$client_pid" "$node_pid" "$side, $1: $2 $3${4:+ ($4)}" <<'PY'
import sys
def load(path):
    lines = open(path).read().split("\n")
    ticks = {}
    for l in lines[1:]:
        if l:
            pid, tid, v, w = l.split()
            ticks[(pid, tid)] = (int(v), int(w))
    return float(lines[0]), ticks
t0, a = load(sys.argv[1])
t1, b = load(sys.argv[2])
hz, span = int(sys.argv[3]), t1 - t0
def share(pid):
    per = [((v - a.get(k, (0, 0))[0]) / hz / span * 100, (w - a.get(k, (0, 0))[1]) / 1e7 / span)
           for k, (v, w) in b.items() if k[0] == pid]
    run, wait = max(per, default=(0, 0))
    return f"{sum(p[0] for p in per):.0f}% (busiest thread {run:.0f}% running, {wait:.0f}% waiting for a cpu)"
print(f"  {sys.argv[6]}; cpu client {share(sys.argv[4])}, node {share(sys.argv[5])}")
PY
}

# best KIND OLD NEW: the better of two values; KIND is max or min.
best() {
  if [ -z "$2" ]; then echo "$3"; else python3 -c "print($1($2, $3))"; fi
}

# burst_rate FILE SEEN UNIT SIZE: waits for the report after the SEEN reports
# already in FILE ("received N packets B bytes in T s") and prints its rate:
# Mbit/s of IP packets, or thousands of packets a second (UNIT kpkt/s).
burst_rate() {
  wait_for "$1" '^received' 15 $(($2 + 1)) || fail "no burst reported in $(basename "$1")"
  grep '^received' "$1" | sed -n "$(($2 + 1))p" | python3 -c 'import sys
f = sys.stdin.read().split(); n, b, t = int(f[1]), int(f[3]), float(f[6])
print(f"{b * 8 / t / 1e6:.0f}" if sys.argv[1] == "Mbit/s" else f"{n / t / 1e3:.0f}")' "$3"
}
reports() { grep -c '^received' "$1" 2>/dev/null || true; }

now() { date +%s.%N; }

# rx_rate NS IFACE UNIT SECONDS: packets received on IFACE over SECONDS, as
# burst_rate gives them (the packets counted at their IP size $size).
rx_rate() {
  local p0 p1 ta tb
  p0=$(ip netns exec "$1" cat "/sys/class/net/$2/statistics/rx_packets") ta=$(now)
  sleep "$4"
  p1=$(ip netns exec "$1" cat "/sys/class/net/$2/statistics/rx_packets") tb=$(now)
  python3 -c 'import sys
n = int(sys.argv[2]) - int(sys.argv[1]); t = float(sys.argv[4]) - float(sys.argv[3])
print(f"{n * int(sys.argv[6]) * 8 / t / 1e6:.0f}" if sys.argv[5] == "Mbit/s" else f"{n / t / 1e3:.0f}")' \
    "$p0" "$p1" "$ta" "$tb" "$3" "$size"
}

# uplink SIZE UNIT: the uplink ceiling, into ${side}_up_SIZE.
uplink() {
  local size=$1 unit=$2 v var=${side}_up_$1 seen
  local senders_var=uplink_senders_$1
  # shellcheck disable=SC2206 # threads, flows, ... split on purpose
  local send=(ip netns exec "$C" "$bench/tunbench-udp" send "$sink_addr" 9 "$size" "$flood_seconds" ${!senders_var})
  cpu_begin
  if [ "$side" = ours ]; then
    seen=$(reports "$tmp/node.out")
    "${send[@]}" >"$tmp/sent.out" || fail "uplink sender failed"
    cpu_stop
    v=$(burst_rate "$tmp/node.out" "$seen" "$unit" "$size") || exit 1
  else
    "${send[@]}" >"$tmp/sent.out" &
    local sender=$!
    sleep 0.3
    v=$(rx_rate "$N" "$veth_n" "$unit" "$(python3 -c "print($flood_seconds - 0.6)")") || exit 1
    wait "$sender" || fail "uplink sender failed"
    cpu_stop
  fi
  # "sent N packets in T s"
  local offered
  offered=$(awk '/^sent/ {printf "sender offered %.0f kpkt/s", $2 / $5 / 1e3}' "$tmp/sent.out")
  cpu_note "uplink ceiling $size B" "$v" "$unit" "$offered"
  printf -v "$var" '%s' "$(best max "${!var:-}" "$v")"
}

# downlink SIZE UNIT: the downlink ceiling, into ${side}_down_SIZE.
downlink() {
  local size=$1 unit=$2 v var=${side}_down_$1 seen
  local sink_var=downlink_sink_$1
  local port=${!sink_var%% *}
  seen=$(reports "$tmp/sink$size.out")
  cpu_begin
  if [ "$side" = ours ]; then
    local flooded
    flooded=$(grep -c '^flooded' "$tmp/node.out")
    echo "flood $size $flood_seconds $port" >"$tmp/node.cmd"
    wait_for "$tmp/node.out" '^flooded' 15 $((flooded + 1)) || fail "node did not flood"
  else
    ip netns exec "$N" "$bench/tunbench-udp" send 10.200.0.2 "$port" "$size" "$flood_seconds" >/dev/null ||
      fail "downlink sender failed"
  fi
  cpu_stop
  v=$(burst_rate "$tmp/sink$size.out" "$seen" "$unit" "$size") || exit 1
  cpu_note "downlink ceiling $size B" "$v" "$unit"
  printf -v "$var" '%s' "$(best max "${!var:-}" "$v")"
}

# iperf NAME IPERF-ARGS...: one iperf3 run from the client namespace to the
# server (or to the node's end of the link: iperf_ns, iperf_addr); its JSON
# report in $tmp/NAME.json.
iperf() {
  local name=$1 ns=${iperf_ns:-$S} addr=${iperf_addr:-10.201.0.2}
  shift
  start "iperf-$name" "$ns" timeout 30 iperf3 -s -1 -B "$addr" -p 5201 --forceflush
  local server=$started
  wait_for "$tmp/iperf-$name.out" 'Server listening' 10 || fail "iperf3 server did not start"
  ip netns exec "$C" timeout 30 iperf3 -c "$addr" -p 5201 -J "$@" >"$tmp/$name.json" ||
    fail "iperf3 run failed: $(tail -5 "$tmp/$name.json")"
  wait "$server"
}
json_file() { python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."): v = v[k]
print(v)' "$1" "$2"; }

# tcp STREAMS: throughput of STREAMS TCP streams, into ${side}_tcp_STREAMS.
tcp() {
  local v var=${side}_tcp_$1 name=$side-tcp$1-$round
  cpu_begin
  iperf "$name" -t "$iperf_seconds" -O 1 -P "$1"
  cpu_stop
  v=$(python3 -c "print(f'{$(json_file "$tmp/$name.json" end.sum_received.bits_per_second) / 1e6:.0f}')")
  cpu_note "tcp $1 stream(s)" "$v" Mbit/s
  printf -v "$var" '%s' "$(best max "${!var:-}" "$v")"
}

# cpu_per_gb DIRECTION: the client's CPU seconds per GB carried at 1 Gbit/s,
# client to server (up) or back (down), into ${side}_cpu_DIRECTION.
cpu_per_gb() {
  local v var=${side}_cpu_$1 name=$side-cpu$1-$round reverse=() before after
  [ "$1" = down ] && reverse=(-R)
  before=$(cpu_ticks "$client_pid")
  cpu_begin
  iperf "$name" -t "$iperf_seconds" -b 1G "${reverse[@]}"
  cpu_stop
  after=$(cpu_ticks "$client_pid")
  v=$(python3 -c "print(f'{($after - $before) / $hz / ($(json_file "$tmp/$name.json" end.sum_received.bytes) / 1e9):.3f}')")
  cpu_note "cpu per GB at 1 Gbit/s $1" "$v" s/GB
  printf -v "$var" '%s' "$(best min "${!var:-}" "$v")"
}

# rtt: the average round trip of 200 quick echoes, into ${side}_rtt.
rtt() {
  local v var=${side}_rtt
  ip netns exec "$C" ping -n -q -c 200 -i 0.005 -W 1 10.201.0.2 >"$tmp/ping.txt" 2>&1 || fail "ping: $(cat "$tmp/ping.txt")"
  v=$(sed -n 's|^rtt min/avg/max/mdev = [^/]*/\([^/]*\)/.*|\1|p' "$tmp/ping.txt")
  printf -v "$var" '%s' "$(best min "${!var:-}" "$v")"
}

measure() {
  for ((round = 0; round < rounds; round++)); do
    rtt
    rtt
    tcp 1
    tcp 8
    cpu_per_gb up
    cpu_per_gb down
    uplink 1400 Mbit/s
    uplink 64 kpkt/s
    downlink 1400 Mbit/s
    downlink 64 kpkt/s
  done
}

# link_alone: what the link between client and node carries as one TCP
# connection each way, the tunnel's own carrier, with nothing sealed (iperf3
# writing 64 KiB at a time), best of the rounds. No ratio: it tells how near
# the ceilings at 1400 B come to the link itself, where each such packet takes
# 1444 B of carrier (smux header, frame header, nonce and tag).
link_alone() {
  local up="" down="" v name
  for ((round = 0; round < rounds; round++)); do
    for way in up down; do
      name=link-$way-$round
      local reverse=()
      [ "$way" = down ] && reverse=(-R)
      iperf_ns=$N iperf_addr=10.99.0.2 iperf "$name" -t "$iperf_seconds" -O 1 -l 64K "${reverse[@]}"
      v=$(python3 -c "print(f'{$(json_file "$tmp/$name.json" end.sum_received.bits_per_second) / 1e6:.0f}')")
      printf -v "$way" '%s' "$(best max "${!way}" "$v")"
    done
  done
  python3 -c 'import sys
up, down = float(sys.argv[1]), float(sys.argv[2])
k = lambda v: f"{v * 1e6 / 8 / 1444 / 1e3:.0f}"
print(f"  link alone, one TCP connection: {up:.0f} Mbit/s client to node, {down:.0f} node to client;"
      f" the carrier of {k(up)} and {k(down)} kpkt/s of 1400 B")' "$up" "$down"
}

# stop PID: ends one process this script started and waits for it.
stop() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
}

# ---------------------------------------------------------------------------
# Ours: the client through tunbench-node.

link_alone
e2e_services
e2e_client
# The datagrams of the downlink floods land here, in both halves.
for size in 1400 64; do
  sink_var=downlink_sink_$size
  # shellcheck disable=SC2086 # port and mode, split on purpose
  start "sink$size" "$C" "$bench/tunbench-udp" sink 0.0.0.0 ${!sink_var}
  wait_for "$tmp/sink$size.out" '^ready' 10 || fail "sink did not start"
done

activate "$token"
[ "$(json "$body" code)" = 0 ] || fail "/active: $body"
wait_for "$tmp/node.out" '"identity"' 15 || fail "main node got no handshake"
ping_through 10.201.0.2 10 || fail "no ping reply through the tunnel"
ip -n "$C" route get 10.201.0.2 | grep -q 'dev utun0' || fail "the server is not routed through the tunnel"
side=ours client_pid=$client node_pid=$main_node
measure
api /deactive
stop "$client"
stop "$main_node"

# ---------------------------------------------------------------------------
# The peer: wireguard-go at both ends, the same addresses and routes. The two
# instances need names of their own: their control sockets share one folder
# whatever the namespace.

wg_c=wgc$id wg_n=wgn$id
(umask 077 && wg genkey >"$tmp/wgc.key" && wg genkey >"$tmp/wgn.key") || fail "cannot make keys"
start wgc "$C" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wg_c"
wg_client=$started
start wgn "$N" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wg_n"
wg_node=$started
for _ in $(seq 50); do
  ip -n "$C" link show "$wg_c" >/dev/null 2>&1 && ip -n "$N" link show "$wg_n" >/dev/null 2>&1 && break
  sleep 0.1
done
ip netns exec "$N" wg set "$wg_n" listen-port 51820 private-key "$tmp/wgn.key" \
  peer "$(wg pubkey <"$tmp/wgc.key")" allowed-ips 10.200.0.2/32 || fail "cannot configure $wg_n"
ip netns exec "$C" wg set "$wg_c" private-key "$tmp/wgc.key" \
  peer "$(wg pubkey <"$tmp/wgn.key")" endpoint 10.99.0.2:51820 allowed-ips 10.200.0.0/24,10.201.0.0/24 ||
  fail "cannot configure $wg_c"
ip -n "$N" addr add 10.200.0.1/24 dev "$wg_n" && ip -n "$N" link set "$wg_n" mtu 1400 up &&
  ip -n "$C" addr add 10.200.0.2/24 dev "$wg_c" && ip -n "$C" link set "$wg_c" mtu 1400 up &&
  ip -n "$C" route add 10.201.0.0/24 dev "$wg_c" || fail "cannot set up the wireguard interfaces"
ping_through 10.201.0.2 10 || fail "no ping reply through wireguard-go"
side=peer client_pid=$wg_client node_pid=$wg_node
measure

python3 - "$ours_up_1400" "$peer_up_1400" "$ours_up_64" "$peer_up_64" \
  "$ours_down_1400" "$peer_down_1400" "$ours_down_64" "$peer_down_64" \
  "$ours_tcp_1" "$peer_tcp_1" "$ours_tcp_8" "$peer_tcp_8" "$ours_rtt" "$peer_rtt" \
  "$ours_cpu_up" "$peer_cpu_up" "$ours_cpu_down" "$peer_cpu_down" <<'PY'
import sys
v = list(map(float, sys.argv[1:]))
def line(case, ours, peer, unit, lower_better=False, digits=0):
    ratio = peer / ours if lower_better else ours / peer
    print(f"{case}: ours {ours:.{digits}f} {unit} | peer {peer:.{digits}f} {unit} | ratio {ratio:.2f}")
line("uplink ceiling 1400 B", v[0], v[1], "Mbit/s")
line("uplink ceiling 64 B", v[2], v[3], "kpkt/s")
line("downlink ceiling 1400 B", v[4], v[5], "Mbit/s")
line("downlink ceiling 64 B", v[6], v[7], "kpkt/s")
line("tcp 1 stream", v[8], v[9], "Mbit/s")
line("tcp 8 streams", v[10], v[11], "Mbit/s")
line("ping round trip (lower is better; ratio peer/ours)", v[12], v[13], "ms", True, 3)
line("client cpu per GB at 1 Gbit/s uplink (lower is better; ratio peer/ours)", v[14], v[15], "s/GB", True, 3)
line("client cpu per GB at 1 Gbit/s downlink (lower is better; ratio peer/ours)", v[16], v[17], "s/GB", True, 3)
PY
