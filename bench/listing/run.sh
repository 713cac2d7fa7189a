#!/usr/bin/env bash
# Time to serve the listing page of a folder with 10 000 entries: ours (the
# shared-folder pages) against nginx's autoindex of the same folder, driven by
# wrk on loopback with 1 connection (time per listing) and 8 connections
# (listings per second). Both servers are our children and are stopped by pid.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
duration=${LISTING_BENCH_SECONDS:-4}
entries=${LISTING_BENCH_ENTRIES:-10000}
ours_bin="$build/bench/listing/listing_bench_server"
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "listing bench: $tool is missing (scripts/packages/bench.txt)"; exit 1; }
done
[ -x "$ours_bin" ] || { echo "listing bench: $ours_bin is not built"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/listing_bench.XXXXXX)
chmod 755 "$work"
ours_pid= peer_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The folder: files of a few sizes and some sub-folders, names of varied length.
mkdir -p "$work/www/big" "$work/app"
python3 - "$work/www/big" "$entries" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    name = os.path.join(d, "entry_%05d_%s" % (i, "x" * (i % 17)))
    if i % 50 == 0:
        os.mkdir(name)
    else:
        with open(name + ".txt", "wb") as f:
            f.write(b"y" * (i % 3000))
PY
chmod -R a+rX "$work/www"

# Ours, sharing $work/www.
"$ours_bin" "$work/app" > "$work/ours.port" 2> "$work/ours.err" &
ours_pid=$!
for _ in $(seq 50); do [ -s "$work/ours.port" ] && break; sleep 0.1; done
ours_port=$(head -n1 "$work/ours.port")
[ -n "$ours_port" ] || { echo "listing bench: our server did not start: $(cat "$work/ours.err")"; exit 1; }
python3 - "$ours_port" "$work/www" <<'PY' || { echo "listing bench: could not turn sharing on"; exit 1; }
import json, sys, urllib.request
body = json.dumps({"directory": sys.argv[2], "passwd": "", "enable": True}).encode()
with urllib.request.urlopen("http://127.0.0.1:%s/fs/update_setting" % sys.argv[1], body) as r:
    assert json.load(r)["code"] == 0
PY

# The peer: nginx in the foreground with autoindex on the same folder.
peer_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
user root root;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  server {
    listen 127.0.0.1:$peer_port;
    root $work/www;
    location / { autoindex on; autoindex_localtime on; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" -e "$work/nginx.err" &
peer_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$peer_port)))" && break
  sleep 0.1
done

# Both must answer 200 with every entry listed, or the numbers mean nothing.
check() {
  local url=$1
  local got
  got=$(python3 - "$url" <<'PY'
import re, sys, urllib.request
with urllib.request.urlopen(sys.argv[1]) as r:
    body = r.read().decode()
    print(r.status, len(set(re.findall(r'href="[^"]*(entry_\d{5})', body))))
PY
)
  [ "$got" = "200 $entries" ] || { echo "listing bench: $url answered '$got', want '200 $entries'"; exit 1; }
}
check "http://127.0.0.1:$ours_port/big"
check "http://127.0.0.1:$peer_port/big/"

# Requests per second of one wrk run.
rps() {
  local conns=$1 url=$2 threads=$1
  [ "$threads" -gt 4 ] && threads=4
  wrk -t "$threads" -c "$conns" -d "${duration}s" "$url" 2>/dev/null | awk '/^Requests\/sec:/ {print $2}'
}
# Times are inverted for the ratio, so above 1 always means we are better.
line() {
  local name=$1 ours=$2 peer=$3 unit=$4 lower_is_better=$5
  awk -v n="$name" -v o="$ours" -v p="$peer" -v u="$unit" -v inv="$lower_is_better" 'BEGIN {
    if (inv == 1) r = (o > 0) ? p / o : 0; else r = (p > 0) ? o / p : 0
    printf "%s: ours %.2f %s | peer %.2f %s | ratio %.2f\n", n, o, u, p, u, r }'
}

o=$(rps 1 "http://127.0.0.1:$ours_port/big")
p=$(rps 1 "http://127.0.0.1:$peer_port/big/")
line "listing_${entries}_c1" "$(awk -v r="${o:-0}" 'BEGIN{print (r>0)?1000/r:0}')" \
  "$(awk -v r="${p:-0}" 'BEGIN{print (r>0)?1000/r:0}')" "ms/listing" 1
o=$(rps 8 "http://127.0.0.1:$ours_port/big")
p=$(rps 8 "http://127.0.0.1:$peer_port/big/")
line "listing_${entries}_c8" "${o:-0}" "${p:-0}" "listings/s" 0
