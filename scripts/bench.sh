#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks: the end-to-end bench of the plugin
# binary (one table), then every Google Benchmark micro benchmark that was built.
#   scripts/bench.sh [--e2e-only] [--only DIGITS] [--runs N] [--csv PATH] [--plot PNG]
#     --only DIGITS  only these scenarios of the end-to-end bench, e.g. 5 or 289 (1 startup,
#                  2 relay, 3 latency, 4 request, 5 concurrency, 6 stall, 7 reuse,
#                  8 concurrency sweep, 9 mixed load)
#     --runs N     run the end-to-end bench N times (one table each): wall figures move
#                  with the machine, so compare medians of a few runs
#     --csv PATH   keep the per-event latency samples (of the last run)
#     --plot PNG   draw the latency distribution against the baseline (needs matplotlib)
# Every figure moves with other work on the machine: run it on a quiet one.
set -euo pipefail
cd "$(dirname "$0")/.."

e2e_only=0
runs=1
csv=""
plot=""
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --e2e-only) e2e_only=1 ;;
    --runs) runs="$2"; shift ;;
    --only) only="$2"; shift ;;
    --csv) csv="$2"; shift ;;
    --plot) plot="$2"; shift ;;
    *) echo "usage: $0 [--e2e-only] [--only DIGITS] [--runs N] [--csv PATH] [--plot PNG]" >&2; exit 2 ;;
  esac
  shift
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "bench.sh: --runs takes a positive count" >&2
  exit 2
fi
if [[ -n "$only" && ! "$only" =~ ^[1-9]+$ ]]; then
  echo "bench.sh: --only takes scenario digits 1-9" >&2
  exit 2
fi
if [[ -n "$plot" && -z "$csv" ]]; then
  csv="$(mktemp --suffix=.csv)"
  trap 'rm -f "$csv"' EXIT
fi

scripts/setup.sh
cmake --preset release
cmake --build --preset release

bin=build/release/bench
if [[ ! -x "$bin/orvane-e2e-bench" ]]; then
  echo "bench.sh: $bin/orvane-e2e-bench was not built (the plugin target must exist)" >&2
  exit 1
fi

status=0
for ((run = 1; run <= runs; run++)); do
  echo "== end-to-end bench at $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet 2>/dev/null || echo ' (uncommitted changes)')$([[ $runs -gt 1 ]] && echo ", run $run of $runs")"
  "$bin/orvane-e2e-bench" ${csv:+--latency-csv "$csv"} ${only:+--only "$only"} || status=$?
done

if [[ -n "$plot" ]]; then
  # The first python3 that has matplotlib (a pyenv shim may shadow the system one).
  py=""
  for cand in python3 /usr/bin/python3; do
    if command -v "$cand" >/dev/null && "$cand" -c 'import matplotlib' 2>/dev/null; then py="$cand"; break; fi
  done
  if [[ -z "$py" ]]; then
    echo "bench.sh: no python3 with matplotlib (apt-get install python3-matplotlib); no plot" >&2
  else
    "$py" bench/e2e/plot_latency.py "$csv" "$plot" && echo "latency plot: $plot"
  fi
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
