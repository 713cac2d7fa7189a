#!/usr/bin/env bash
# Relay throughput at 64, 512 and 1400-byte packets: ours against the Go
# pipeline and against sealing alone. Usage: run.sh [build folder] [seconds per case]
set -euo pipefail
build=${1:-build}
seconds=${2:-${RELAY_SECONDS:-2}}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exec "$build/bench/relay/relay_bench" "$build/bench/relay/relay-go" "$seconds"
