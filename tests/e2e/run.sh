#!/usr/bin/env bash
# End-to-end test of the client core: the process, driven only through its HTTP
# API, leases an address from a configuration service, opens a real TUN
# interface and carries real traffic through a real smux tunnel node and back
# (the set-up, in network namespaces of its own, is described in lib.sh).
#
#   run.sh CLIENT NODE        CLIENT: tunnel-client-e2e, NODE: the Go test node
#
# Needs root and /dev/net/tun; exits 77 (skipped) without them.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

e2e_init "${1:?usage: run.sh CLIENT NODE}" "${2:?usage: run.sh CLIENT NODE}" sha256sum
e2e_network
e2e_services
e2e_client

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

# A refused lease: the direct request and the HTTP-DNS fallback both get 200003.
activate "$refused"
[ "$status" = 200 ] && [ "$(json "$body" code)" = -1 ] && [ "$(json "$body" message)" = "<200003> 用户不存在" ] ||
  fail "refused lease: status $status, $body"
grep -q '"service": "httpdns"' "$tmp/conf-requests.log" || fail "no HTTP-DNS lookup after the refused direct request"
[ "$(grep -c '"path": "/api/v1/tunnel/lumora/network/acquire"' "$tmp/conf-requests.log")" -eq 2 ] ||
  fail "expected a direct and a fallback acquisition: $(cat "$tmp/conf-requests.log")"
grep -q '^\[127.0.0.1\]$' "$tmp/client.out" || fail "the resolved addresses were not printed"
api /state
[ "$(json "$body" data.state)" = DISCONNECTED ] && [ "$(json "$body" data.flow)" = null ] ||
  fail "state after refused lease: $body"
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

ping_through 10.201.0.2 10 || fail "no ping reply from 10.201.0.2 through the tunnel: $(cat "$tmp/ping.txt")"
ip netns exec "$C" ping -n -c 3 -i 0.2 -W 2 10.201.0.2 >"$tmp/ping.txt" 2>&1 ||
  fail "ping through the tunnel: $(cat "$tmp/ping.txt")"
grep -q '3 received' "$tmp/ping.txt" || fail "ping through the tunnel: $(cat "$tmp/ping.txt")"
ok "ping 10.201.0.2 answered through the tunnel"

head -c $((10 * 1024 * 1024)) /dev/urandom >"$tmp/blob"
want=$(sha256sum <"$tmp/blob" | cut -d' ' -f1)
# transfer DIRECTION: "up" sends the blob from the client to the server, "down" back.
transfer() {
  local dir=$1 port server_mode client_mode server_file client_file received
  if [ "$dir" = up ]; then
    port=5001 server_mode=recv client_mode=send server_file=$tmp/up.bin client_file=$tmp/blob received=$tmp/up.bin
  else
    port=5002 server_mode=send client_mode=recv server_file=$tmp/blob client_file=$tmp/down.bin received=$tmp/down.bin
  fi
  start "tcp-$dir" "$S" timeout 90 python3 "$here/blob.py" serve 10.201.0.2 "$port" "$server_mode" "$server_file"
  local server=$started
  wait_for "$tmp/tcp-$dir.out" '^ready' 10 || fail "TCP server ($dir) did not start"
  ip netns exec "$C" timeout 90 python3 "$here/blob.py" connect 10.201.0.2 "$port" "$client_mode" "$client_file" ||
    fail "TCP transfer ($dir) failed"
  wait "$server" || fail "TCP server ($dir) failed"
  local got
  got=$(sha256sum <"$received" | cut -d' ' -f1)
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
python3 -c "import sys; sys.exit(0 if $api_time < 1 else 1)" || fail "second /active took $api_time s"
ok "/active while active: code 0, same did, answered at once (${api_time} s), nothing asked"

# The node goes away and comes back. Packets sent meanwhile cannot be written
# (they reset the device once per failure of the link); the client dials again
# after its pause.
kill -TERM "$main_node"
wait "$main_node" 2>/dev/null
killed_at=$(date +%s.%N)
ip netns exec "$C" ping -n -c 4 -i 0.3 -W 1 10.201.0.2 >"$tmp/ping.txt" 2>&1 && fail "ping answered with the node down"
wait_for "$state_dir/tunnel.log" 'write to udp' 5 || fail "no write failure logged with the node down"
api /state
[ "$(json "$body" data.state)" = CONNECTED ] || fail "state with the node down: $body"
start_main_node node2
wait_for "$tmp/node2.out" '"identity"' 20 || fail "no reconnection to the restarted node"
back_at=$(date +%s.%N)
gap=$(python3 -c "print(f'{$back_at-$killed_at:.1f}')")
python3 -c "import sys; sys.exit(0 if 2.5 <= $back_at-$killed_at <= 15 else 1)" ||
  fail "reconnected after $gap s, expected the 3 s pause"
ping_through 10.201.0.2 10 || fail "no ping reply after reconnection: $(cat "$tmp/ping.txt")"
ip netns exec "$C" ping -n -c 3 -i 0.2 -W 2 10.201.0.2 >"$tmp/ping.txt" 2>&1 ||
  fail "ping after reconnection: $(cat "$tmp/ping.txt")"
ok "node restarted: CONNECTED throughout, reconnected after $gap s, traffic flows again"

api /reset_token -H "Authorization: e2e-new-token"
[ "$status" = 200 ] && [ -z "$body" ] || fail "/reset_token: status $status, body $body"
ok "/reset_token: empty 200 reply"

api /deactive
[ "$(json "$body" code)" = 0 ] && [ "$(json "$body" data)" = null ] || fail "/deactive: $body"
api /state
[ "$(json "$body" data.state)" = DISCONNECTED ] || fail "state after deactivation: $body"
flow=$(json "$body" data.flow)
[ "${flow:0:1}" = "[" ] || fail "flow after deactivation: $body"
for _ in $(seq 50); do ip -n "$C" link show utun0 >/dev/null 2>&1 || break; sleep 0.1; done
ip -n "$C" link show utun0 >/dev/null 2>&1 && fail "utun0 still there after deactivation"
ok "/deactive: code 0; /state DISCONNECTED; interface closed"

# Two activations at once after deactivation: one sets up the tunnel, the
# other waits for it and answers with the identity; one lease is asked for.
: >"$tmp/conf-requests.log"
racers=()
for i in 1 2; do
  ip netns exec "$C" curl -sS --noproxy '*' --max-time 60 -o "$tmp/active-$i.json" -H "Authorization: $token" \
    -H "X-USER-EMAIL: $email" --data "$activate_body" http://127.0.0.1:30000/active &
  racers+=($!)
done
for pid in "${racers[@]}"; do wait "$pid" || fail "concurrent /active failed"; done
for i in 1 2; do
  reply=$(cat "$tmp/active-$i.json")
  [ "$(json "$reply" code)" = 0 ] && [ "$(json "$reply" data.did)" = "$did" ] || fail "concurrent /active: $reply"
done
[ "$(grep -c '/network/acquire' "$tmp/conf-requests.log")" -eq 1 ] || fail "concurrent /active asked for two leases"
wait_for "$tmp/node2.out" '"identity"' 15 2 || fail "no handshake after reactivation"
ping_through 10.201.0.2 10 || fail "no ping reply after reactivation: $(cat "$tmp/ping.txt")"
api /deactive
[ "$(json "$body" code)" = 0 ] || fail "second /deactive: $body"
ok "two activations at once: one lease, both code 0 with the did; traffic flows; deactivated"

# A node that never answers (the node namespace drops what is sent to it): the
# activation does not wait for the connection, and neither does the deactivation.
ip -n "$N" route add blackhole 10.99.5.5
api /active -H "Authorization: $token" --data '{"node":{"ip":"10.99.5.5","port":7000,"cipher":"abc"}}'
[ "$(json "$body" code)" = 0 ] || fail "/active with a silent node: $body"
sleep 0.5
api /deactive
[ "$(json "$body" code)" = 0 ] || fail "/deactive with a silent node: $body"
python3 -c "import sys; sys.exit(0 if $api_time < 2 else 1)" || fail "/deactive waited $api_time s for the dial"
ok "a node that never answers: /active and /deactive answer at once (/deactive ${api_time} s)"

# A second client while the first holds port 30000: it ends at once with
# status 0, says nothing and writes nothing to the log.
log_size=$(stat -c %s "$state_dir/tunnel.log")
client_command
ip netns exec "$C" timeout 20 "${client_cmd[@]}" <"$tmp/hold" >"$tmp/second.out" 2>"$tmp/second.err" 9>&-
rc=$?
[ "$rc" = 0 ] || fail "second client on a taken port: status $rc"
[ ! -s "$tmp/second.out" ] && [ ! -s "$tmp/second.err" ] ||
  fail "second client on a taken port printed: $(cat "$tmp/second.out" "$tmp/second.err")"
[ "$(stat -c %s "$state_dir/tunnel.log")" = "$log_size" ] || fail "second client on a taken port wrote to the log"
ok "port 30000 taken: a second client ends with status 0 and no output"

kill -0 "$client" 2>/dev/null || fail "client is gone"
grep -qF -- "$token" "$state_dir/tunnel.log" "$tmp/client.out" "$tmp/client.err" && fail "the access token reached the log"
if grep -q 'ERROR: AddressSanitizer\|WARNING: ThreadSanitizer\|runtime error:' "$tmp/client.err"; then fail "sanitizer report from the client"; fi
echo "$passed passed, 0 failed"
