#!/usr/bin/env bash
# Relay throughput at 64, 512 and 1400-byte packets: ours against the Go
# pipeline and against sealing alone, each the best of RELAY_ROUNDS runs of
# RELAY_SECONDS. Usage: run.sh [build folder]
set -euo pipefail
build=${1:-build}
seconds=${RELAY_SECONDS:-1}
rounds=${RELAY_ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
exec "$build/bench/relay/relay_bench" "$build/bench/relay/relay-go" "$seconds" "$rounds"
