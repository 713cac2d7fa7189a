#!/usr/bin/env bash
# Usage: bench/flood/run.sh [build-folder]. Runs as root: the floods go only
# through a network namespace that flood_bench makes for itself.
set -euo pipefail
build=${1:-build}
exe="$build/bench/flood/flood_bench"
if [ ! -x "$exe" ]; then
  echo "flood: $exe not built" >&2
  exit 1
fi
exec timeout 600 "$exe" "$build/bench/flood/flood_bench_server"
