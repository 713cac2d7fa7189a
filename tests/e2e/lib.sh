# Shared by the end-to-end test (tests/e2e/run.sh) and the tunnel benchmark
# (bench/tunnel/run.sh): the namespaces, the services, the client process and
# the helpers that drive it. Source it, then call
#
#   e2e_init CLIENT NODE [TOOLS...]   checks, names, clean-up trap
#   e2e_network                       namespaces and links
#   e2e_services                      configuration service, main and direct node
#   e2e_client [PPID]                 the client, once its API answers
#
# Three network namespaces, named after the sourcing process:
#
#   client  10.99.0.1 --veth-- 10.99.0.2 / 10.99.0.3  node  10.201.0.1 --veth-- 10.201.0.2  server
#   (tunnel-client-e2e,        (main node in tun mode on        (ip_forward)    (traffic peer;
#    configuration service      10.99.0.2:7000, TUN 10.200.0.1/24;              10.200.0.0/24
#    on 127.0.0.1:8443,         direct node in echo mode                         via 10.201.0.1)
#    HTTP-DNS on 127.0.0.2)     on 10.99.0.3:7001)
#
# The lease gives 10.200.0.2/24 with routes to the server subnet 10.201.0.0/24
# and to the direct prefix 10.202.0.0/24, which the activation hands to the
# direct node. Everything started is stopped by pid and every namespace removed
# on exit, whatever way the script ends.

E2E_SKIP=${E2E_SKIP:-77}  # exit status that tells "skipped"
e2e_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
e2e_root=$(cd "$e2e_lib/../.." && pwd)

token=e2e-access-token
refused=e2e-refused-token
email=e2e@example.test
lease='{"ip":"10.200.0.2","gateway":"10.200.0.1","mask":24,"dns":["10.200.0.53"],"routes":["10.201.0.0/24","10.202.0.0/24"],"uniq_id":"lease-e2e-1","expired_at":4102444800,"mtu":1400,"cluster_id":7}'
main_cipher=abc  # 5 bytes or fewer: both ends use the built-in default cipher
direct_cipher=0123456789abcdef0123456789abcdef
activate_body=$(printf '{"node":{"ip":"10.99.0.2","port":7000,"cipher":"%s"},"direct_node":{"10.202.0.0/24":{"ip":"10.99.0.3","port":7001,"cipher":"%s"}}}' \
  "$main_cipher" "$direct_cipher")

skip() { echo "SKIP: $*"; exit "$E2E_SKIP"; }

passed=0
ok() { passed=$((passed + 1)); echo "ok $passed - $*"; }
diagnostics() {
  for f in "$tmp"/*.out "$tmp"/*.err "$state_dir/tunnel.log"; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f") (last lines)"
    tail -n 25 "$f"
  done
}
# To standard error, so that a failure inside a command substitution shows too.
fail() {
  {
    echo "FAIL: $*"
    diagnostics
    echo "$passed passed, 1 failed"
  } >&2
  exit 1
}

e2e_cleanup() {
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

# e2e_init CLIENT NODE [TOOLS...]: skips without root, /dev/net/tun or one of
# the tools; names the namespaces and links; makes the run's folder.
e2e_init() {
  client_exe=$1 node_exe=$2
  shift 2
  [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TUN interfaces)"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  local tool
  for tool in ip curl python3 ping openssl "$@"; do
    command -v "$tool" >/dev/null || skip "$tool not installed"
  done
  [ -x "$client_exe" ] || { echo "FAIL: $client_exe not built"; exit 1; }
  [ -x "$node_exe" ] || { echo "FAIL: $node_exe not built"; exit 1; }

  id=$$
  C=tce2e-c-$id N=tce2e-n-$id S=tce2e-s-$id
  veth_c=e2c$id veth_n=e2n$id veth_m=e2m$id veth_s=e2s$id
  pids=()
  tmp=$(mktemp -d /tmp/tunnel-e2e-run.XXXXXX)
  # The client's build-time paths live under /tmp/tunnel-e2e; each run binds its
  # own folder there inside the client's private mount namespace.
  state_dir=$tmp/state
  mkdir -p /tmp/tunnel-e2e "$state_dir" "$tmp/home"
  trap e2e_cleanup EXIT
  trap 'exit 130' INT
  trap 'echo "FAIL: stopped (time limit?)"; exit 124' TERM

  # A fifo held open by this script: the helpers started with it as standard
  # input end when this script is gone, whatever way it ended.
  mkfifo "$tmp/hold"
  exec 9<>"$tmp/hold"
}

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
  local file=$1 pattern=$2 limit=$3 nth=${4:-1} i count
  for ((i = 0; i < limit * 10; i++)); do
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
# it took to $api_time.
api() {
  local path=$1 out
  shift
  out=$(ip netns exec "$C" curl -sS --noproxy '*' --max-time 60 -o "$tmp/body" -w '%{http_code} %{time_total}' "$@" \
    "http://127.0.0.1:30000$path") || fail "request $path failed"
  status=${out% *} api_time=${out#* }
  body=$(cat "$tmp/body")
}

# activate TOKEN: "/active" with the main and the direct node.
activate() { api /active -H "Authorization: $1" -H "X-USER-EMAIL: $email" --data "$activate_body"; }

# ping_through DEST TRIES: one echo at a time until one is answered.
ping_through() {
  local dest=$1 tries=$2 i
  for ((i = 0; i < tries; i++)); do
    ip netns exec "$C" ping -n -c 1 -W 1 "$dest" >"$tmp/ping.txt" 2>&1 && return 0
  done
  return 1
}

e2e_network() {
  local ns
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
}

# start_main_node NAME: the main node in tun mode; sets $main_node.
start_main_node() {
  start "$1" "$N" "$node_exe" -listen 10.99.0.2:7000 -mode tun -key "$main_cipher" \
    -tun tnode0 -tun-addr 10.200.0.1/24 -exit-on-stdin-eof
  main_node=$started
  wait_for "$tmp/$1.out" '^listening on' 10 || fail "main node did not start"
}

# start_conf NAME: the configuration and HTTP-DNS services (their acquisition
# replies follow the word in $tmp/conf-behaviour, see conf_service.py); sets $conf.
start_conf() {
  start "$1" "$C" python3 "$e2e_lib/conf_service.py" --cert "$tmp/certs/server.pem" --key "$tmp/certs/server.key" \
    --conf 127.0.0.1:8443 --httpdns 127.0.0.2:443 --lease "$lease" --refused-token "$refused" \
    --resolve-to 127.0.0.1 --log "$tmp/conf-requests.log" --behaviour "$tmp/conf-behaviour"
  conf=$started
  wait_for "$tmp/$1.out" '^ready' 10 || fail "configuration service did not start"
}

e2e_services() {
  mkdir -p "$tmp/certs"
  sh "$e2e_root/tests/fixtures/https/make_certs.sh" "$tmp/certs" || fail "cannot make test certificates"
  cp "$tmp/certs/ca.pem" "$state_dir/ca.pem"

  start_conf conf

  start_main_node node
  start direct "$N" "$node_exe" -listen 10.99.0.3:7001 -mode echo -key "$direct_cipher" -exit-on-stdin-eof
  wait_for "$tmp/direct.out" '^listening on' 10 || fail "direct node did not start"
}

# client_command [PPID]: the command line that runs the client with stand-ins
# for ifconfig/route/networksetup first on the search path, no proxy settings,
# in its own home folder, its build-time folder bound to this run's, and by
# default this script as its parent, so it ends by itself should the script be
# killed (PPID 0: no parent). Sets $client_cmd.
client_command() {
  local ppid=${1:-$id}
  local env_vars=(PATH="$e2e_root/tools/linux:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$tmp/home"
                  TUNNEL_RESOLV_CONF_OUT="$tmp/resolv.conf.out") v
  for v in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    [ -n "${!v:-}" ] && env_vars+=("$v=${!v}")
  done
  client_cmd=(env -i "${env_vars[@]}"
    bash -c 'mount --bind "$1" /tmp/tunnel-e2e && mkdir -p "$HOME/.config" && cd "$HOME" && exec "$2" -ppid="$3"'
    _ "$state_dir" "$client_exe" "$ppid")
}

# e2e_client [PPID]: starts the client of client_command. Sets $client.
e2e_client() {
  client_command "${1:-$id}"
  start client "$C" "${client_cmd[@]}"
  client=$started

  local code=""
  for _ in $(seq 100); do
    code=$(ip netns exec "$C" curl -s --noproxy '*' --max-time 2 -o /dev/null -w '%{http_code}' \
      http://127.0.0.1:30000/state 2>/dev/null)
    [ "$code" = 200 ] && return 0
    kill -0 "$client" 2>/dev/null || fail "client exited at start"
    sleep 0.1
  done
  fail "control API did not come up on port 30000"
}

# lt A B: true when A < B (decimals, or sums of them).
lt() { python3 -c "import sys; sys.exit(0 if $1 < $2 else 1)"; }

# figures PID: "rss_kb threads fds" of the process.
figures() {
  local rss threads
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$1/status")
  echo "$rss $threads $(ls "/proc/$1/fd" | wc -l)"
}

# resumed NAME [LIMIT]: seconds from now until a ping goes through the tunnel
# to the server, trying for LIMIT seconds (default 20); fails after that.
resumed() {
  local t0 limit=${2:-20}
  t0=$(date +%s.%N)
  while lt "$(date +%s.%N)" "$t0 + $limit"; do
    if ip netns exec "$C" ping -n -c 1 -W 1 10.201.0.2 >"$tmp/ping.txt" 2>&1; then
      python3 -c "print(f'{$(date +%s.%N)-$t0:.1f}')"
      return 0
    fi
    sleep 0.2
  done
  fail "$1: no traffic within $limit s: $(cat "$tmp/ping.txt")"
}

# utun_index: the interface index of the client's utun interface (none: 0).
# Each interface made in the client namespace takes the next index, so the
# difference of two readings counts the interfaces made in between.
utun_index() {
  ip -n "$C" -o link show 2>/dev/null | awk -F': ' '$2 ~ /^utun/ {print $1; found=1} END {if (!found) print 0}'
}

# start_flood NAME SECONDS [FLOWS [RATE [SIZE]]]: from the client namespace, UDP
# datagrams of SIZE bytes (default 1400, headers included) to the server's
# discard port through the tunnel, RATE a second in all (default 4000) over
# FLOWS sockets (default 4), for SECONDS; sets $started. A datagram the stack
# refuses (no route while the interface is replaced) is skipped.
start_flood() {
  start "$1" "$C" python3 -c '
import socket, sys, time
secs, flows, rate, size = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(flows)]
data = b"\x5a" * max(size - 28, 1)
t0, sent, refused = time.monotonic(), 0, 0
print("flooding", flush=True)
while True:
    elapsed = time.monotonic() - t0
    if elapsed >= secs:
        break
    for _ in range(int(elapsed * rate) - sent - refused):
        try:
            socks[(sent + refused) % flows].sendto(data, ("10.201.0.2", 9))
            sent += 1
        except OSError:
            refused += 1
    time.sleep(0.001)
print(f"sent {sent} refused {refused}", flush=True)
' "$2" "${3:-4}" "${4:-4000}" "${5:-1400}"
}

# outage_under_flood SECONDS [EVERY]: activates, starts a flood of SECONDS + 15
# seconds (start_flood; sets $flood), kills the main node once it runs and
# watches the client for SECONDS. Sets rss0 threads0 fds0 (before the kill),
# max_rss max_threads max_fds (the peaks), $during (every EVERY seconds,
# default 5, " Ns:threads/descriptors/RSS") and $replaced (interfaces made
# meanwhile).
outage_under_flood() {
  local seconds=$1 every=${2:-5} t rss threads fds index0
  activate "$token"
  [ "$(json "$body" code)" = 0 ] || fail "/active: $body"
  ping_through 10.201.0.2 10 || fail "no traffic at the start: $(cat "$tmp/ping.txt")"
  start_flood flood $((seconds + 15))
  flood=$started
  wait_for "$tmp/flood.out" '^flooding' 10 || fail "the flood did not start"
  sleep 1
  read -r rss0 threads0 fds0 < <(figures "$client")
  index0=$(utun_index)
  kill -TERM "$main_node"
  wait "$main_node" 2>/dev/null
  during="" max_threads=$threads0 max_fds=$fds0 max_rss=$rss0
  for ((t = 1; t <= seconds; t++)); do
    sleep 1
    read -r rss threads fds < <(figures "$client")
    [ "$threads" -gt "$max_threads" ] && max_threads=$threads
    [ "$fds" -gt "$max_fds" ] && max_fds=$fds
    [ "$rss" -gt "$max_rss" ] && max_rss=$rss
    [ $((t % every)) -eq 0 ] && during+=" ${t}s:$threads/$fds/$((rss / 1024))M"
  done
  replaced=$(($(utun_index) - index0))
}
