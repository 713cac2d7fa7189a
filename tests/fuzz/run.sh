#!/usr/bin/env bash
# Runs every fuzz target of a TC_FUZZ build for a while and prints, per target,
# the inputs executed, the coverage reached and the failures found.
#   tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# The saved corpus (tests/fuzz/corpus/<target>) seeds each run; what a run
# learns goes to BUILD_DIR/fuzz-work/<target>/corpus, and failing inputs to
# BUILD_DIR/fuzz-work/<target>/ (crash-*, leak-*, timeout-*, oom-*). At most
# FUZZ_JOBS targets (default 4) run at once, at low priority. A target's extra
# libFuzzer flags, if any, are in tests/fuzz/<target>.flags.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-60}
shift 2 || true
jobs=${FUZZ_JOBS:-4}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

run_one() {
  local t=$1 work="$build/fuzz-work/$1" flags=()
  mkdir -p "$work/corpus"
  # Each run reports what it found itself.
  find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -delete
  [ -f "$here/$t.flags" ] && read -r -a flags <"$here/$t.flags"
  nice -n 15 "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "${flags[@]}" "$work/corpus" "$here/corpus/$t" >"$work/log" 2>&1
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*')
  found=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf 'fuzz %-14s executions: %s  coverage: %s edges  crashes: %s\n' "$t" "${execs:-0}" "${cov:-0}" "$found"
  if [ "$found" -gt 0 ]; then
    failed=1
    find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -printf '  %p\n'
  fi
done
exit $failed
