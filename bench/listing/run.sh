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
bench="listing bench"
source "$root/bench/common/lib.sh"
duration=${LISTING_BENCH_SECONDS:-4}
entries=${LISTING_BENCH_ENTRIES:-10000}
ours_bin="$build/bench/listing/listing_bench_server"
bench_need_tools wrk nginx python3
[ -x "$ours_bin" ] || { echo "listing bench: $ours_bin is not built"; exit 1; }

bench_workdir listing_bench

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
bench_start_ours "$ours_bin" "$work/app"
python3 - "$ours_port" "$work/www" <<'PY' || { echo "listing bench: could not turn sharing on"; exit 1; }
import json, sys, urllib.request
body = json.dumps({"directory": sys.argv[2], "passwd": "", "enable": True}).encode()
with urllib.request.urlopen("http://127.0.0.1:%s/fs/update_setting" % sys.argv[1], body) as r:
    assert json.load(r)["code"] == 0
PY

# The peer: nginx in the foreground with autoindex on the same folder.
peer_port=$(bench_free_port)
bench_nginx_conf 1024 <<CONF
  server {
    listen 127.0.0.1:$peer_port;
    root $work/www;
    location / { autoindex on; autoindex_localtime on; }
  }
CONF
bench_start_nginx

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

# Times are inverted for the ratio, so above 1 always means we are better.
line() {
  local name=$1 ours=$2 peer=$3 unit=$4 lower_is_better=$5
  awk -v n="$name" -v o="$ours" -v p="$peer" -v u="$unit" -v inv="$lower_is_better" 'BEGIN {
    if (inv == 1) r = (o > 0) ? p / o : 0; else r = (p > 0) ? o / p : 0
    printf "%s: ours %.2f %s | peer %.2f %s | ratio %.2f\n", n, o, u, p, u, r }'
}

o=$(bench_rps 1 "http://127.0.0.1:$ours_port/big")
p=$(bench_rps 1 "http://127.0.0.1:$peer_port/big/")
line "listing_${entries}_c1" "$(awk -v r="${o:-0}" 'BEGIN{print (r>0)?1000/r:0}')" \
  "$(awk -v r="${p:-0}" 'BEGIN{print (r>0)?1000/r:0}')" "ms/listing" 1
o=$(bench_rps 8 "http://127.0.0.1:$ours_port/big")
p=$(bench_rps 8 "http://127.0.0.1:$peer_port/big/")
line "listing_${entries}_c8" "${o:-0}" "${p:-0}" "listings/s" 0
