#!/usr/bin/env bash
# Usage: bench/proxy/run.sh [build-folder]. Needs socat (Debian package socat)
# and root (the bench runs in a network namespace of its own).
set -euo pipefail
build=${1:-build}
exe="$build/bench/proxy/bench_proxy"
if [ ! -x "$exe" ]; then
  echo "proxy: $exe not built" >&2
  exit 1
fi
if ! command -v socat >/dev/null; then
  echo "proxy: socat not installed (scripts/packages/bench.txt)" >&2
  exit 1
fi
exec "$exe" "$(command -v socat)"
