#!/usr/bin/env bash
# End-to-end test of the client core: the process, driven only through its HTTP
# API, leases an address from a configuration service, opens a real TUN
# interface and carries real traffic through a real smux tunnel node and back.
#
#   run.sh CLIENT NODE        CLIENT: tunnel-client-e2e, NODE: the Go test node
#
# Three network namespaces of its own, named after this process:
#
#   client  10.99.0.1 --veth-- 10.99.0.2 / 10.99.0.3  node  10.201.0.1 --veth-- 10.201.0.2  server
#   (tunnel-client-e2e,        (main node in tun mode on        (ip_forward)    (traffic peer;
#    configuration service      10.99.0.2:7000, TUN 10.200.0.1/24;              10.200.0.0/24
#    on 127.0.0.1:8443,         direct node in echo mode                         via 10.201.0.1)
#    HTTP-DNS on 127.0.0.2)     on 10.99.0.3:7001)
#
# The lease gives 10.200.0.2/24 with routes to the server subnet 10.201.0.0/24
# and to the direct prefix 10.202.0.0/24, which the activation hands to the
# direct node. Needs root and /dev/net/tun; exits 77 (skipped) without them.
# Everything it starts is stopped by pid and every namespace removed on exit.
set -uo pipefail

SKIP=77
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
client_exe=${1:?usage: run.sh CLIENT NODE}
node_exe=${2:?usage: run.sh CLIENT NODE}

skip() { echo "SKIP: $*"; exit $SKIP; }
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TUN interfaces)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for tool in ip curl python3 ping openssl sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool not installed"
done
[ -x "$client_exe" ] || { echo "FAIL: $client_exe not built"; exit 1; }
[ -x "$node_exe" ] || { echo "FAIL: $node_exe not built"; exit 1; }

# ---------------------------------------------------------------------------
# Names, files, clean-up.

id=$$
C=tce2e-c-$id N=tce2e-n-$id S=tce2e-s-$id
veth_c=e2c$id veth_n=e2n$id veth_m=e2m$id veth_s=e2s$id
tmp=$(mktemp -d /tmp/tunnel-e2e-run.XXXXXX)
# The client's build-time paths live under /tmp/tunnel-e2e; each run binds its
# own folder there inside the client's private mount namespace.
state_dir=$tmp/state
mkdir -p /tmp/tunnel-e2e "$state_dir" "$tmp/home"

pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  for ns in "$C" "$N" "$S"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  exec 9>&- 2>/dev/null
  if [ "$status" -eq 0 ]; then rm -rf "$tmp"; else echo "files kept in $tmp"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'echo "FAIL: stopped (time limit?)"; exit 124' TERM

passed=0
ok() { passed=$((passed + 1)); echo "ok $passed - $*"; }
diagnostics() {
  for f in "$tmp"/*.out "$tmp"/*.err "$state_dir/tunnel.log"; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f") (last lines)"
    tail -n 25 "$f"
  done
}
fail() {
  echo "FAIL: $*"
  diagnostics
  echo "$passed passed, 1 failed"
  exit 1
}

# A fifo held open by this script: the helpers started with it as standard
# input end when this script is gone, whatever way it ended.
mkfifo "$tmp/hold"
exec 9<>"$tmp/hold"

# start NAME NS CMD... : runs CMD in namespace NS in the background, standard
# output to $tmp/NAME.out and errors to $tmp/NAME.err; sets $started.
start() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" <"$tmp/hold" >"$tmp/$name.out" 2>"$tmp/$name.err" 9>&- &
  started=$!
  pids+=("$started")
}

# wait_for FILE PATTERN SECONDS [NTH]: waits until FILE has NTH (default 1)
# lines matching PATTERN.
wait_for() {
  local file=$1 pattern=$2 limit=$3 nth=${4:-1} i
  for ((i = 0; i < limit * 10; i++)); do
    local count
    count=$(grep -c -- "$pattern" "$file" 2>/dev/null)
    [ "${count:-0}" -ge "$nth" ] && return 0
    sleep 0.1
  done
  return 1
}

# json TEXT PATH: the value at PATH ("data.did", "data.flow.0") of JSON TEXT;
# texts unquoted, everything else as compact JSON.
json() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
for k in filter(None, sys.argv[2].split(".")):
    v = v[int(k)] if isinstance(v, list) else v[k]
print(v if isinstance(v, str) else json.dumps(v, separators=(",", ":"), ensure_ascii=False))
' "$1" "$2"
}

# api PATH [CURL ARGS...]: a request to the control API from loopback inside the
# client namespace; the body goes to $body, the status to $status and the time
# it took to $seconds.
api() {
  local path=$1
  shift
  local out
  out=$(ip netns exec "$C" curl -sS --noproxy '*' --max-time 60 -o "$tmp/body" -w '%{http_code} %{time_total}' "$@" \
    "http://127.0.0.1:30000$path") || fail "request $path failed"
  status=${out% *} seconds=${out#* }
  body=$(cat "$tmp/body")
}

# ---------------------------------------------------------------------------
# Namespaces and links.

for ns in "$C" "$N" "$S"; do
  ip netns add "$ns" || fail "cannot make namespace $ns"
  ip -n "$ns" link set lo up
done
ip link add "$veth_c" netns "$C" type veth peer name "$veth_n" netns "$N" || fail "cannot make veth pair"
ip link add "$veth_m" netns "$N" type veth peer name "$veth_s" netns "$S" || fail "cannot make veth pair"
ip -n "$C" addr add 10.99.0.1/24 dev "$veth_c"
ip -n "$C" link set "$veth_c" up
ip -n "$C" route add default via 10.99.0.2
ip -n "$N" addr add 10.99.0.2/24 dev "$veth_n"
ip -n "$N" addr add 10.99.0.3/24 dev "$veth_n"
ip -n "$N" link set "$veth_n" up
ip -n "$N" addr add 10.201.0.1/24 dev "$veth_m"
ip -n "$N" link set "$veth_m" up
ip -n "$S" addr add 10.201.0.2/24 dev "$veth_s"
ip -n "$S" link set "$veth_s" up
ip -n "$S" route add 10.200.0.0/24 via 10.201.0.1
ip netns exec "$N" sysctl -qw net.ipv4.ip_forward=1 || fail "cannot turn on forwarding"
for ns in "$C" "$N" "$S"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
done

# The client namespace's own name files: the configuration host is local, and
# the resolver file names one server that the device keeps behind the leased ones.
mkdir -p "/etc/netns/$C"
printf '127.0.0.1 localhost\n127.0.0.1 conf.test\n' >"/etc/netns/$C/hosts"
printf 'nameserver 10.99.0.2\n' >"/etc/netns/$C/resolv.conf"

# ---------------------------------------------------------------------------
# The services.

mkdir -p "$tmp/certs"
sh "$root/tests/fixtures/https/make_certs.sh" "$tmp/certs" || fail "cannot make test certificates"
cp "$tmp/certs/ca.pem" "$state_dir/ca.pem"

token=e2e-access-token
refused=e2e-refused-token
email=e2e@example.test
lease='{"ip":"10.200.0.2","gateway":"10.200.0.1","mask":24,"dns":["10.200.0.53"],"routes":["10.201.0.0/24","10.202.0.0/24"],"uniq_id":"lease-e2e-1","expired_at":4102444800,"mtu":1400,"cluster_id":7}'
start conf "$C" python3 "$here/conf_service.py" --cert "$tmp/certs/server.pem" --key "$tmp/certs/server.key" \
  --conf 127.0.0.1:8443 --httpdns 127.0.0.2:443 --lease "$lease" --refused-token "$refused" \
  --resolve-to 127.0.0.1 --log "$tmp/conf-requests.log"
wait_for "$tmp/conf.out" '^ready' 10 || fail "configuration service did not start"

main_cipher=abc  # 5 bytes or fewer: both ends use the built-in default cipher
direct_cipher=0123456789abcdef0123456789abcdef
start_main_node() {
  start "$1" "$N" "$node_exe" -listen 10.99.0.2:7000 -mode tun -key "$main_cipher" \
    -tun tnode0 -tun-addr 10.200.0.1/24 -exit-on-stdin-eof
  main_node=$started
  wait_for "$tmp/$1.out" '^listening on' 10 || fail "main node did not start"
}
start_main_node node
start direct "$N" "$node_exe" -listen 10.99.0.3:7001 -mode echo -key "$direct_cipher" -exit-on-stdin-eof
wait_for "$tmp/direct.out" '^listening on' 10 || fail "direct node did not start"

# The client: stand-ins for ifconfig/route/networksetup first on the search
# path, no proxy settings, its build-time folder bound to this run's, and this
# script as its parent, so it ends by itself should the script be killed.
env_vars=(PATH="$root/tools/linux:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$tmp/home"
          TUNNEL_RESOLV_CONF_OUT="$tmp/resolv.conf.out")
for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  [ -n "${!v:-}" ] && env_vars+=("$v=${!v}")
done
start client "$C" env -i "${env_vars[@]}" \
  bash -c 'mount --bind "$1" /tmp/tunnel-e2e && exec "$2" -ppid="$3"' _ "$state_dir" "$client_exe" "$id"
client=$started

for _ in $(seq 100); do
  status=$(ip netns exec "$C" curl -s --noproxy '*' --max-time 2 -o /dev/null -w '%{http_code}' \
    http://127.0.0.1:30000/state 2>/dev/null)
  [ "$status" = 200 ] && break
  kill -0 "$client" 2>/dev/null || fail "client exited at start"
  sleep 0.1
done
[ "$status" = 200 ] || fail "control API did not come up on port 30000"

# ---------------------------------------------------------------------------
# Checks.

api /state
[ "$(json "$body" data.state)" = DISCONNECTED ] && [ "$(json "$body" data.flow)" = null ] ||
  fail "state before activation: $body"
ok "/state before activation: DISCONNECTED, no flow"

status_remote=$(ip netns exec "$N" curl -s --noproxy '*' --max-time 10 -o "$tmp/body" -w '%{http_code}' \
  http://10.99.0.1:30000/state)
[ "$status_remote" = 403 ] && [ "$(cat "$tmp/body")" = '{"code":-1,"message":"forbidden","data":null}' ] ||
  fail "/state from the node namespace: status $status_remote, body $(cat "$tmp/body")"
status_remote=$(ip netns exec "$N" curl -s --noproxy '*' --max-time 10 -o "$tmp/body" -w '%{http_code}' \
  -H "Authorization: $token" --data '{}' http://10.99.0.1:30000/active)
[ "$status_remote" = 403 ] || fail "/active from the node namespace: status $status_remote"
ok "JSON routes refuse a caller on the network with 403"

activate_body=$(printf '{"node":{"ip":"10.99.0.2","port":7000,"cipher":"%s"},"direct_node":{"10.202.0.0/24":{"ip":"10.99.0.3","port":7001,"cipher":"%s"}}}' \
  "$main_cipher" "$direct_cipher")
activate() { api /active -H "Authorization: $1" -H "X-USER-EMAIL: $email" --data "$activate_body"; }

# A refused lease: the direct request and the HTTP-DNS fallback both get 200003.
activate "$refused"
[ "$status" = 200 ] && [ "$(json "$body" code)" = -1 ] && [ "$(json "$body" message)" = "<200003> 用户不存在" ] ||
  fail "refused lease: status $status, $body"
grep -q '"service": "httpdns"' "$tmp/conf-requests.log" || fail "no HTTP-DNS lookup after the refused direct request"
[ "$(grep -c '"path": "/api/v1/tunnel/lumora/network/acquire"' "$tmp/conf-requests.log")" -eq 2 ] ||
  fail "expected a direct and a fallback acquisition: $(cat "$tmp/conf-requests.log")"
grep -q '^\[127.0.0.1\]$' "$tmp/client.out" || fail "the resolved addresses were not printed"
api /state
[ "$(json "$body" data.state)" = DISCONNECTED ] || fail "state after refused lease: $body"
ip -n "$C" link show utun0 >/dev/null 2>&1 && fail "a refused activation left an interface"
ok "refused lease: code -1, <200003> 用户不存在, via direct and HTTP-DNS fallback, nothing left"

: >"$tmp/conf-requests.log"
activate "$token"
[ "$status" = 200 ] && [ "$(json "$body" code)" = 0 ] || fail "/active: status $status, $body"
did=$(json "$body" data.did)
[ -n "$did" ] && [ "$did" = "$(cat "$state_dir/zentaro.id")" ] || fail "did $did is not the machine identity"
first_acquire=$(grep -m1 '/network/acquire' "$tmp/conf-requests.log")
[ "$(json "$first_acquire" authorization)" = "$token" ] && [ "$(json "$first_acquire" did)" = "$did" ] &&
  [ "$(json "$first_acquire" platform)" = darwin ] || fail "acquisition headers: $first_acquire"
ok "/active: code 0 with did $did; the lease request carried token, identity and platform"

ip -n "$C" -4 addr show dev utun0 | grep -q 'inet 10.200.0.2/24' || fail "utun0 has no 10.200.0.2/24"
ip -n "$C" link show dev utun0 | grep -q 'mtu 1400' || fail "utun0 mtu is not 1400"
ip -n "$C" route show 10.201.0.0/24 | grep -q 'dev utun0' || fail "no route to 10.201.0.0/24 through utun0"
ip -n "$C" route show 10.99.0.2 | grep -q 'via 10.99.0.2' || fail "node address not pinned to the default gateway"
grep -qx 'nameserver 10.200.0.53' "$tmp/resolv.conf.out" && grep -qx 'nameserver 10.99.0.2' "$tmp/resolv.conf.out" ||
  fail "DNS servers: $(cat "$tmp/resolv.conf.out" 2>/dev/null)"
ok "utun0 configured: 10.200.0.2/24, mtu 1400, leased routes, node pinned, DNS servers"

api /state
[ "$(json "$body" data.state)" = CONNECTED ] && [ "$(json "$body" data.flow)" = '[]' ] ||
  fail "state after activation: $body"
ok "/state: CONNECTED, empty flow"

# The node prints each handshake it reads: the tunnel is up once it has.
wait_for "$tmp/node.out" '"identity"' 15 || fail "main node got no handshake"
hs=$(grep -m1 '"identity"' "$tmp/node.out")
[ "$(json "$hs" identity)" = "$token" ] && [ "$(json "$hs" internal_ip)" = 10.200.0.2 ] &&
  [ "$(json "$hs" cluster_id)" = 7 ] && [ "$(json "$hs" email)" = "$email" ] || fail "handshake: $hs"
ok "main node handshake: token, tunnel address, cluster id, e-mail"

# ping_through DEST TRIES: one echo at a time until one is answered.
ping_through() {
  local dest=$1 tries=$2 i
  for ((i = 0; i < tries; i++)); do
    ip netns exec "$C" ping -n -c 1 -W 1 "$dest" >"$tmp/ping.txt" 2>&1 && return 0
  done
  return 1
}
ping_through 10.201.0.2 10 || fail "no ping reply from 10.201.0.2 through the tunnel: $(cat "$tmp/ping.txt")"
ip netns exec "$C" ping -n -c 3 -i 0.2 -W 2 10.201.0.2 >"$tmp/ping.txt" 2>&1 ||
  fail "ping through the tunnel: $(cat "$tmp/ping.txt")"
grep -q '3 received' "$tmp/ping.txt" || fail "ping through the tunnel: $(cat "$tmp/ping.txt")"
ok "ping 10.201.0.2 answered through the tunnel"

head -c $((10 * 1024 * 1024)) /dev/urandom >"$tmp/blob"
want=$(sha256sum <"$tmp/blob" | cut -d' ' -f1)
# transfer DIRECTION: "up" sends the blob from the client to the server, "down" back.
transfer() {
  local dir=$1 port server_mode client_mode server_file client_file
  if [ "$dir" = up ]; then
    port=5001 server_mode=recv client_mode=send server_file=$tmp/up.bin client_file=$tmp/blob
  else
    port=5002 server_mode=send client_mode=recv server_file=$tmp/blob client_file=$tmp/down.bin
  fi
  start "tcp-$dir" "$S" timeout 90 python3 "$here/blob.py" serve 10.201.0.2 "$port" "$server_mode" "$server_file"
  local server=$started
  wait_for "$tmp/tcp-$dir.out" '^ready' 10 || fail "TCP server ($dir) did not start"
  ip netns exec "$C" timeout 90 python3 "$here/blob.py" connect 10.201.0.2 "$port" "$client_mode" "$client_file" ||
    fail "TCP transfer ($dir) failed"
  wait "$server" || fail "TCP server ($dir) failed"
  local got
  got=$(sha256sum <"${tmp}/$([ "$dir" = up ] && echo up.bin || echo down.bin)" | cut -d' ' -f1)
  [ "$got" = "$want" ] || fail "TCP transfer ($dir): sha256 $got, want $want"
}
t0=$(date +%s.%N)
transfer up
transfer down
t1=$(date +%s.%N)
ok "10 MiB each way through the tunnel arrived intact ($(python3 -c "print(f'{$t1-$t0:.1f}')") s)"

api /state
[ "$(json "$body" data.state)" = CONNECTED ] || fail "state after traffic: $body"
ok "/state: CONNECTED after traffic"

wait_for "$tmp/direct.out" '"identity"' 15 || fail "direct node got no handshake"
ping_through 10.202.0.5 10 || fail "no ping reply from the direct prefix: $(cat "$tmp/ping.txt")"
ip netns exec "$C" ping -n -c 3 -i 0.2 -W 2 10.202.0.5 >"$tmp/ping.txt" 2>&1 ||
  fail "ping to the direct prefix: $(cat "$tmp/ping.txt")"
grep -q '3 received' "$tmp/ping.txt" && grep -q 'from 10.202.0.5' "$tmp/ping.txt" ||
  fail "ping to the direct prefix: $(cat "$tmp/ping.txt")"
# Through the main node the same address has no route at all: the echoes can
# only have come from the direct node.
ok "ping 10.202.0.5 answered by the direct node"

api /active -H "Authorization: other" --data 'not even json'
[ "$(json "$body" code)" = 0 ] && [ "$(json "$body" data.did)" = "$did" ] || fail "second /active: $body"
grep -c '/network/acquire' "$tmp/conf-requests.log" | grep -qx 1 || fail "second /active asked for a lease"
python3 -c "import sys; sys.exit(0 if $seconds < 1 else 1)" || fail "second /active took $seconds s"
ok "/active while active: code 0, same did, answered at once (${seconds} s), nothing asked"

# The node goes away and comes back: the client dials again after its pause.
kill -TERM "$main_node"
wait "$main_node" 2>/dev/null
killed_at=$(date +%s.%N)
start_main_node node2
wait_for "$tmp/node2.out" '"identity"' 20 || fail "no reconnection to the restarted node"
back_at=$(date +%s.%N)
gap=$(python3 -c "print(f'{$back_at-$killed_at:.1f}')")
python3 -c "import sys; sys.exit(0 if 2.5 <= $back_at-$killed_at <= 15 else 1)" ||
  fail "reconnected after $gap s, expected the 3 s pause"
api /state
[ "$(json "$body" data.state)" = CONNECTED ] || fail "state after reconnection: $body"
ping_through 10.201.0.2 10 || fail "no ping reply after reconnection: $(cat "$tmp/ping.txt")"
ok "node restarted: reconnected after $gap s, traffic flows again"

api /deactive
[ "$(json "$body" code)" = 0 ] && [ "$(json "$body" data)" = null ] || fail "/deactive: $body"
api /state
[ "$(json "$body" data.state)" = DISCONNECTED ] || fail "state after deactivation: $body"
flow=$(json "$body" data.flow)
[ "${flow:0:1}" = "[" ] || fail "flow after deactivation: $body"
for _ in $(seq 50); do ip -n "$C" link show utun0 >/dev/null 2>&1 || break; sleep 0.1; done
ip -n "$C" link show utun0 >/dev/null 2>&1 && fail "utun0 still there after deactivation"
ok "/deactive: code 0; /state DISCONNECTED; interface closed"

# A second activation after deactivation works like the first.
: >"$tmp/conf-requests.log"
activate "$token"
[ "$(json "$body" code)" = 0 ] && [ "$(json "$body" data.did)" = "$did" ] || fail "reactivation: $body"
wait_for "$tmp/node2.out" '"identity"' 15 2 || fail "no handshake after reactivation"
ping_through 10.201.0.2 10 || fail "no ping reply after reactivation: $(cat "$tmp/ping.txt")"
api /deactive
[ "$(json "$body" code)" = 0 ] || fail "second /deactive: $body"
ok "reactivation carries traffic again; deactivated"

kill -0 "$client" 2>/dev/null || fail "client is gone"
if grep -q 'ERROR: AddressSanitizer\|runtime error:' "$tmp/client.err"; then fail "sanitizer report from the client"; fi
echo "$passed passed, 0 failed"
