#!/usr/bin/env bash
# Runs the file-writer benchmark of the build folder given (default: build).
set -euo pipefail
build=${1:-build}
exe="$build/bench/filewriter/bench_filewriter"
if [ ! -x "$exe" ]; then
  echo "bench_filewriter not built (needs libspdlog-dev)" >&2
  exit 1
fi
"$exe"
