#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks: the end-to-end bench of the plugin
# binary (one table), then every Google Benchmark micro benchmark that was built.
#   scripts/bench.sh [--e2e-only] [--csv PATH]   (PATH: latency samples for the plot)
set -euo pipefail
cd "$(dirname "$0")/.."

e2e_only=0
csv=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --e2e-only) e2e_only=1 ;;
    --csv) csv="$2"; shift ;;
    *) echo "usage: $0 [--e2e-only] [--csv PATH]" >&2; exit 2 ;;
  esac
  shift
done

cmake --preset release
cmake --build --preset release

bin=build/release/bench
if [[ ! -x "$bin/orvane-e2e-bench" ]]; then
  echo "bench.sh: $bin/orvane-e2e-bench was not built (the plugin target must exist)" >&2
  exit 1
fi

status=0
echo "== end-to-end bench"
if [[ -n "$csv" ]]; then
  "$bin/orvane-e2e-bench" --latency-csv "$csv" || status=$?
else
  "$bin/orvane-e2e-bench" || status=$?
fi

if [[ $e2e_only -eq 0 ]]; then
  shopt -s nullglob
  for b in "$bin"/*_bench; do
    [[ -x "$b" ]] || continue
    echo
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2 || status=$?
  done
fi
exit "$status"
