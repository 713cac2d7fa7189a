#!/usr/bin/env bash
# Faults over time: the client process driven through its API while its peers
# misbehave, in the network namespaces of the end-to-end test (tests/e2e/lib.sh).
# Prints figures, and fails when a bound does not hold.
#
#   bench/faults/run.sh [BUILD]     BUILD: the build folder (default: build)
#
#   cycles   CYCLES (default 200) activations and deactivations: the client's
#            resident memory, threads and descriptors stay flat after the first ones
#   node     the tunnel node killed, silent (stopped) and replaced by one that sends
#            garbage, during traffic: "/deactive" answers in under a second
#            throughout, and traffic resumes within the reconnect pause once the
#            node is back
#   flood    the tunnel node killed for OUTAGE (default 30) seconds while the
#            machine sends 4 UDP flows of 1 000 datagrams a second each into the
#            tunnel, then back: threads, descriptors and memory stay flat during
#            and after the outage, the interface is replaced at the link's
#            dialling pace (not per packet) and no more once traffic is back,
#            which it is within the reconnect pause
#   conf     the configuration service down, slower than every time-out, and
#            answering with a 100 MB body: "/active" answers with an error in
#            bounded time and the client's memory stays bounded
#   files    the rules and settings files corrupt, truncated, empty, or a folder:
#            the client starts and the files end up whole; the disk full during a
#            save (a small tmpfs in the client's private mount namespace): the
#            last good files stay as they were
#
# Needs root and /dev/net/tun; exits 77 (skipped) without them. Bounded: every
# wait has a limit, and everything started is stopped by pid on the way out.
# A sanitizer build's client keeps freed memory aside on purpose; run it with
# ASAN_OPTIONS=quarantine_size_mb=1 so that the memory figures mean something.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/e2e/lib.sh"
build=$(cd "${1:-build}" && pwd)
cycles=${CYCLES:-200}
outage=${OUTAGE:-30}

e2e_init "$build/tunnel-client-e2e" "$build/tests/node/tunnel-node"
e2e_network
e2e_services
e2e_client

code_of() { json "$body" code; }

# --------------------------------------------------------------------------
# cycles
read -r rss0 threads0 fds0 < <(figures "$client")
max_active=0 max_deactive=0
for ((i = 1; i <= cycles; i++)); do
  activate "$token"
  [ "$(code_of)" = 0 ] || fail "cycle $i: /active: $body"
  lt "$max_active" "$api_time" && max_active=$api_time
  api /deactive
  [ "$(code_of)" = 0 ] || fail "cycle $i: /deactive: $body"
  lt "$max_deactive" "$api_time" && max_deactive=$api_time
  if [ "$i" -eq 20 ]; then read -r rss20 threads20 fds20 < <(figures "$client"); fi
done
read -r rss1 threads1 fds1 < <(figures "$client")
echo "faults cycles: $cycles activations; rss ${rss0} -> ${rss20:-?} (cycle 20) -> ${rss1} kB;" \
  "threads $threads0 -> ${threads20:-?} -> $threads1; descriptors $fds0 -> ${fds20:-?} -> $fds1;" \
  "slowest /active ${max_active} s, /deactive ${max_deactive} s"
if [ "$cycles" -ge 20 ]; then
  [ $((rss1 - rss20)) -lt 8192 ] || fail "memory grew from cycle 20 on: $rss20 -> $rss1 kB"
  [ "$threads1" -le "$threads20" ] || fail "threads grew from cycle 20 on: $threads20 -> $threads1"
  [ "$fds1" -le "$fds20" ] || fail "descriptors grew from cycle 20 on: $fds20 -> $fds1"
fi
ok "cycles: memory, threads and descriptors flat"

# --------------------------------------------------------------------------
# node
# outage NAME: during a node fault, "/deactive" and "/active" again; both answer
# at once. Then the caller ends the fault and `resumed` measures the way back.
outage() {
  sleep 1
  api /deactive
  [ "$(code_of)" = 0 ] || fail "$1: /deactive: $body"
  lt "$api_time" 1 || fail "$1: /deactive took $api_time s"
  deactive_time=$api_time
  activate "$token"
  [ "$(code_of)" = 0 ] || fail "$1: /active: $body"
  sleep 2
}

activate "$token"
[ "$(code_of)" = 0 ] || fail "node: /active: $body"
ping_through 10.201.0.2 10 || fail "node: no traffic at the start"

kill -TERM "$main_node"
wait "$main_node" 2>/dev/null
outage killed
start_main_node node-back1
gap=$(resumed killed)
echo "faults node killed: /deactive ${deactive_time} s during the outage; traffic back ${gap} s after the node"
lt "$gap" 5 || fail "killed: traffic came back after $gap s"
ok "node killed"

kill -STOP "$main_node"
outage silent
kill -CONT "$main_node"
gap=$(resumed silent)
echo "faults node silent: /deactive ${deactive_time} s during the silence; traffic back ${gap} s after it"
lt "$gap" 5 || fail "silent: traffic came back after $gap s"
ok "node silent"

kill -TERM "$main_node"
wait "$main_node" 2>/dev/null
# A node that answers every connection with random bytes.
start garbage "$N" python3 -c '
import os, socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.99.0.2", 7000)); s.listen(16); print("listening", flush=True)
def serve(c):
    try:
        for _ in range(64): c.sendall(os.urandom(16384))
    except OSError: pass
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
'
garbage=$started
wait_for "$tmp/garbage.out" '^listening' 10 || fail "garbage node did not start"
outage garbage
kill -TERM "$garbage"
wait "$garbage" 2>/dev/null
start_main_node node-back2
gap=$(resumed garbage)
echo "faults node garbage: /deactive ${deactive_time} s while it sent garbage; traffic back ${gap} s after the node"
lt "$gap" 5 || fail "garbage: traffic came back after $gap s"
kill -0 "$client" || fail "client gone after garbage"
ok "node sending garbage"
api /deactive

# --------------------------------------------------------------------------
# flood
outage_under_flood "$outage"
echo "faults flood: ${outage} s outage under 4 x 1000 datagrams/s; threads/descriptors/RSS" \
  "before $threads0/$fds0/$((rss0 / 1024))M, during$during; peak $max_threads/$max_fds/$((max_rss / 1024))M;" \
  "interface replaced $replaced times"
start_main_node node-back3
gap=$(resumed flood)
index_back=$(utun_index)
# One ping a second for ten seconds from the return on, the flood still running
# for the first of them.
lost=0
for ((t = 0; t < 10; t++)); do
  ip netns exec "$C" ping -n -c 1 -W 1 10.201.0.2 >"$tmp/ping.txt" 2>&1 || lost=$((lost + 1))
  sleep 0.5
done
kill -0 "$flood" 2>/dev/null && flood_state=running || flood_state=ended
replaced_after=$(($(utun_index) - index_back))
wait "$flood" 2>/dev/null
sleep 5
read -r rss1 threads1 fds1 < <(figures "$client")
echo "faults flood: node back, traffic after ${gap} s; then $lost of 10 pings lost (flood $flood_state at their end);" \
  "interface replaced $replaced_after times after traffic came back; 5 s after the flood" \
  "threads/descriptors/RSS $threads1/$fds1/$((rss1 / 1024))M"
[ "$max_threads" -le $((threads0 + 10)) ] || fail "flood: threads grew during the outage: $threads0 -> $max_threads"
[ "$max_fds" -le $((fds0 + 12)) ] || fail "flood: descriptors grew during the outage: $fds0 -> $max_fds"
[ $((max_rss - rss0)) -lt 32768 ] || fail "flood: memory grew during the outage: $rss0 -> $max_rss kB"
[ "$threads1" -le $((threads0 + 2)) ] || fail "flood: threads after the outage: $threads0 -> $threads1"
[ "$fds1" -le $((fds0 + 2)) ] || fail "flood: descriptors after the outage: $fds0 -> $fds1"
[ $((rss1 - rss0)) -lt 16384 ] || fail "flood: memory after the outage: $rss0 -> $rss1 kB"
# The link fails once on the kill and once per dial (every 3 s and more): no
# more replacements than that.
[ "$replaced" -le $((outage / 3 + 2)) ] || fail "flood: interface replaced $replaced times in $outage s"
lt "$gap" 5 || fail "flood: traffic came back after $gap s"
[ "$lost" -eq 0 ] || fail "flood: $lost pings lost after traffic came back"
[ "$replaced_after" -eq 0 ] || fail "flood: interface replaced $replaced_after times after traffic came back"
ok "node down under a flood: flat, and back at once"
api /deactive

# --------------------------------------------------------------------------
# conf
# failed_activation NAME LIMIT: "/active" fails with an error within LIMIT seconds;
# prints its time and the client's peak memory growth.
failed_activation() {
  local name=$1 limit=$2 rss_before rss_after
  rss_before=$(awk '/^VmHWM:/ {print $2}' "/proc/$client/status")
  activate "$token"
  rss_after=$(awk '/^VmHWM:/ {print $2}' "/proc/$client/status")
  [ "$rss_after" -ge "$rss_before" ] || rss_after=$rss_before
  [ "$(code_of)" = -1 ] && [ -n "$(json "$body" message)" ] || fail "$name: /active: $body"
  lt "$api_time" "$limit" || fail "$name: /active took $api_time s"
  echo "faults conf $name: /active failed in ${api_time} s with \"$(json "$body" message)\";" \
    "peak memory +$((rss_after - rss_before)) kB"
  [ $((rss_after - rss_before)) -lt 65536 ] || fail "$name: peak memory grew by $((rss_after - rss_before)) kB"
}

kill -TERM "$conf"
wait "$conf" 2>/dev/null
failed_activation down 5
start_conf conf-back
echo slow >"$tmp/conf-behaviour"
failed_activation slow 35
echo huge >"$tmp/conf-behaviour"
failed_activation huge 10
echo normal >"$tmp/conf-behaviour"
activate "$token"
[ "$(code_of)" = 0 ] || fail "conf back to normal: /active: $body"
api /deactive
ok "configuration service down, slow and huge"

# --------------------------------------------------------------------------
# files
app=$tmp/home/.config/.quorvane_tunnel
good_rules='[{"from_ip":"127.0.0.1","from_port":18080,"to_ip":"10.201.0.2","to_port":80,"protocol":"tcp"}]'
good_settings='{"directory":"","passwd":"pw","enable":false}'

# Keeps what the client wrote to standard error: the next start overwrites it.
stop_client() {
  kill -TERM "$client"
  for _ in $(seq 50); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$client" 2>/dev/null
  wait "$client" 2>/dev/null
  cat "$tmp/client.err" >>"$tmp/client-earlier.err"
}
# whole FILE: the file holds one JSON document.
whole() { python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$1" 2>/dev/null; }

for damage in corrupt truncated empty folder; do
  stop_client
  for f in proxy.json zentaro.fs; do
    rm -rf "${app:?}/$f"
    case $damage in
      corrupt) printf '{"from_ip": [1, 2' >"$app/$f" ;;
      truncated) [ "$f" = proxy.json ] && printf '%s' "${good_rules:0:40}" >"$app/$f" || printf '%s' "${good_settings:0:20}" >"$app/$f" ;;
      empty) : >"$app/$f" ;;
      folder) mkdir "$app/$f" ;;
    esac
  done
  : >"$state_dir/tunnel.log"
  e2e_client
  api /proxy/list
  [ "$status" = 200 ] || fail "$damage files: /proxy/list: status $status"
  api /proxy/add --data '{"from_ip":"127.0.0.1","from_port":18081,"to_ip":"10.201.0.2","to_port":80,"protocol":"tcp"}'
  if [ "$damage" != folder ]; then
    whole "$app/proxy.json" || fail "$damage: proxy.json not whole after a save: $(head -c 200 "$app/proxy.json")"
  fi
  logged=$(grep -c . "$state_dir/tunnel.log")
  echo "faults files $damage: client up, /proxy/add $(json "$body" code), $logged log lines:" \
    "$(tr '\n' '|' <"$state_dir/tunnel.log" | head -c 300)"
done
ok "damaged files: the client starts"

# Disk full: the application folder is a 64 KiB tmpfs holding the last good
# files and a filler that takes the rest.
stop_client
rm -rf "${app:?}/proxy.json" "${app:?}/zentaro.fs"
printf '%s' "$good_rules" >"$tmp/good-rules"
printf '%s' "$good_settings" >"$tmp/good-settings"
env_vars=(PATH="$root/tools/linux:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$tmp/home")
start client "$C" env -i "${env_vars[@]}" bash -c '
  mount --bind "$1" /tmp/tunnel-e2e && mount -t tmpfs -o size=64k tmpfs "$2" &&
  cp "$4" "$2/proxy.json" && cp "$5" "$2/zentaro.fs" &&
  { dd if=/dev/zero of="$2/filler" bs=4k 2>/dev/null; true; } && cd "$HOME" && exec "$3" -ppid="$6"' \
  _ "$state_dir" "$app" "$build/tunnel-client-e2e" "$tmp/good-rules" "$tmp/good-settings" "$id"
client=$started
for _ in $(seq 100); do
  code=$(ip netns exec "$C" curl -s --noproxy '*' --max-time 2 -o /dev/null -w '%{http_code}' \
    http://127.0.0.1:30000/state 2>/dev/null)
  [ "$code" = 200 ] && break
  sleep 0.1
done
[ "$code" = 200 ] || fail "client on a full disk did not start"
in_client() { nsenter -t "$client" -m cat "$app/$1"; }
api /proxy/add --data '{"from_ip":"127.0.0.1","from_port":18082,"to_ip":"10.201.0.2","to_port":80,"protocol":"tcp"}'
add_reply=$body
api /fs/update_setting --data '{"directory":"","passwd":"'"$(head -c 3000 /dev/zero | tr '\0' x)"'","enable":false}'
update_reply=$body
[ "$(in_client proxy.json)" = "$good_rules" ] || fail "disk full: proxy.json changed: $(in_client proxy.json | head -c 200)"
[ "$(in_client zentaro.fs)" = "$good_settings" ] || fail "disk full: zentaro.fs changed: $(in_client zentaro.fs | head -c 200)"
echo "faults files disk full: /proxy/add $(json "$add_reply" code) \"$(json "$add_reply" message)\";" \
  "/fs/update_setting $(json "$update_reply" code) \"$(json "$update_reply" message | head -c 80)\"; last good files kept"
ok "disk full during saves: the last good files kept"

kill -0 "$client" 2>/dev/null || fail "client is gone"
if grep -q 'ERROR: AddressSanitizer\|WARNING: ThreadSanitizer\|runtime error:' "$tmp"/client*.err; then
  fail "sanitizer report from the client"
fi
echo "$passed passed, 0 failed"
