#!/usr/bin/env bash
# Packets per second written into and read out of a TUN interface, inside a
# private network namespace that the benchmark makes and drops itself.
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/../.." && pwd)
exe="$root/$build/bench/tun/bench_tun"
[ -x "$exe" ] || { echo "bench_tun not built in $build" >&2; exit 1; }
"$exe"
