#!/usr/bin/env bash
# Requests/s of a small JSON route (one run as "/state" is: answered on the
# event loop while its lock is free, as here, and on a worker while it is held;
# and a quick one always answered on the loop) and bytes/s of a 1 MiB static file, ours
# against nginx (serving a small file and the same 1 MiB file), at 1, 16 and 64
# connections, driven by wrk on loopback. Both servers are our children and are
# stopped by pid.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bench="http bench"
source "$root/bench/common/lib.sh"
duration=${HTTP_BENCH_SECONDS:-4}
ours_bin="$build/bench/http/http_bench_server"
bench_need_tools wrk nginx
[ -x "$ours_bin" ] || { echo "http bench: $ours_bin is not built"; exit 1; }

bench_workdir http_bench

mkdir -p "$work/www"
head -c 1048576 /dev/urandom > "$work/www/big.bin"
printf '{"code":0,"message":"","data":{"flow":123456,"state":1}}' > "$work/www/small.json"
chmod 644 "$work/www/"*

# Ours.
bench_start_ours "$ours_bin" "$work/www"

# The peer: nginx in the foreground with a configuration of our own.
peer_port=$(bench_free_port)
bench_nginx_conf 4096 <<CONF
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  types { application/json json; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$peer_port;
    root $work/www;
  }
CONF
bench_start_nginx

# Both must answer 200 with the bodies measured, or the numbers mean nothing.
check() {
  local url=$1 want=$2
  local got
  got=$(python3 - "$url" <<'PY'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1]) as r:
    print(r.status, len(r.read()))
PY
)
  [ "$got" = "$want" ] || { echo "http bench: $url answered '$got', want '$want'"; exit 1; }
}
check "http://127.0.0.1:$ours_port/state" "200 56"
check "http://127.0.0.1:$ours_port/quick" "200 56"
check "http://127.0.0.1:$peer_port/small.json" "200 56"
check "http://127.0.0.1:$ours_port/big.bin" "200 1048576"
check "http://127.0.0.1:$peer_port/big.bin" "200 1048576"

line() {
  local name=$1 ours=$2 peer=$3 unit=$4
  awk -v n="$name" -v o="$ours" -v p="$peer" -v u="$unit" 'BEGIN {
    r = (p > 0) ? o / p : 0
    printf "%s: ours %.1f %s | peer %.1f %s | ratio %.2f\n", n, o, u, p, u, r }'
}

for c in 1 16 64; do
  o=$(bench_rps "$c" "http://127.0.0.1:$ours_port/state")
  p=$(bench_rps "$c" "http://127.0.0.1:$peer_port/small.json")
  line "json_vs_small_file_c$c" "${o:-0}" "${p:-0}" "req/s"
  o=$(bench_rps "$c" "http://127.0.0.1:$ours_port/quick")
  line "json_quick_vs_small_file_c$c" "${o:-0}" "${p:-0}" "req/s"
done
for c in 1 16 64; do
  o=$(bench_rps "$c" "http://127.0.0.1:$ours_port/big.bin")
  p=$(bench_rps "$c" "http://127.0.0.1:$peer_port/big.bin")
  line "file_1MiB_c$c" "$(awk -v r="${o:-0}" 'BEGIN{print r}')" "$(awk -v r="${p:-0}" 'BEGIN{print r}')" "MiB/s"
done
