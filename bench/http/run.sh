#!/usr/bin/env bash
# Requests/s of a small JSON route and bytes/s of a 1 MiB static file, ours
# against nginx (serving a small file and the same 1 MiB file), at 1, 16 and 64
# connections, driven by wrk on loopback. Both servers are our children and are
# stopped by pid.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
duration=${HTTP_BENCH_SECONDS:-4}
ours_bin="$build/bench/http/http_bench_server"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "http bench: $tool is missing (scripts/packages/bench.txt)"; exit 1; }
done
[ -x "$ours_bin" ] || { echo "http bench: $ours_bin is not built"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/http_bench.XXXXXX)
chmod 755 "$work"
ours_pid= peer_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c 1048576 /dev/urandom > "$work/www/big.bin"
printf '{"code":0,"message":"","data":{"flow":123456,"state":1}}' > "$work/www/small.json"
chmod 644 "$work/www/"*

# Ours.
"$ours_bin" "$work/www" > "$work/ours.port" 2> "$work/ours.err" &
ours_pid=$!
for _ in $(seq 50); do [ -s "$work/ours.port" ] && break; sleep 0.1; done
ours_port=$(head -n1 "$work/ours.port")
[ -n "$ours_port" ] || { echo "http bench: our server did not start: $(cat "$work/ours.err")"; exit 1; }

# The peer: nginx in the foreground with a configuration of our own.
peer_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
user root root;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  types { application/json json; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$peer_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err" &
peer_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$peer_port/small.json" 2>/dev/null && break
  python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$peer_port)))" && break
  sleep 0.1
done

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
check "http://127.0.0.1:$peer_port/small.json" "200 56"
check "http://127.0.0.1:$ours_port/big.bin" "200 1048576"
check "http://127.0.0.1:$peer_port/big.bin" "200 1048576"

# Requests per second of one wrk run.
rps() {
  local conns=$1 url=$2 threads=$1
  [ "$threads" -gt 4 ] && threads=4
  wrk -t "$threads" -c "$conns" -d "${duration}s" "$url" 2>/dev/null | awk '/^Requests\/sec:/ {print $2}'
}
line() {
  local name=$1 ours=$2 peer=$3 unit=$4
  awk -v n="$name" -v o="$ours" -v p="$peer" -v u="$unit" 'BEGIN {
    r = (p > 0) ? o / p : 0
    printf "%s: ours %.1f %s | peer %.1f %s | ratio %.2f\n", n, o, u, p, u, r }'
}

for c in 1 16 64; do
  o=$(rps "$c" "http://127.0.0.1:$ours_port/state")
  p=$(rps "$c" "http://127.0.0.1:$peer_port/small.json")
  line "json_vs_small_file_c$c" "${o:-0}" "${p:-0}" "req/s"
done
for c in 1 16 64; do
  o=$(rps "$c" "http://127.0.0.1:$ours_port/big.bin")
  p=$(rps "$c" "http://127.0.0.1:$peer_port/big.bin")
  line "file_1MiB_c$c" "$(awk -v r="${o:-0}" 'BEGIN{print r}')" "$(awk -v r="${p:-0}" 'BEGIN{print r}')" "MiB/s"
done
