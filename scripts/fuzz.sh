#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, ASan+UBSan) and runs each one, seeded
# from the tests. Prints the executions of each target; fails on any finding.
#
# Usage: scripts/fuzz.sh [--ci] [--time SECONDS] [--jobs N] [--runs N] [target ...]
#   --ci        30 s per target, one process each, a fresh corpus in the build dir
#   --time S    seconds per target (default 600)
#   --jobs N    N fuzzing processes per target sharing one corpus (default 1)
#   --runs N    stop each target after N executions instead of after a time
#   targets     any of: frame json sse event_decode turn translate (default: all)
# By hand the corpus lives in fuzz/corpus-<target>/ and grows from run to run;
# findings are written to build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

all_targets=(frame json sse event_decode turn translate)
ci=0
seconds=600
jobs=1
runs=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=1; seconds=30 ;;
    --time) seconds="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

started=$SECONDS
scripts/setup.sh clang-19 libclang-rt-19-dev perl
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_targets
echo "fuzz: built in $((SECONDS - started))s"

build=build/fuzz
findings="$build/findings"
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
perl fuzz/seeds.pl . "$seeds" >/dev/null
mkdir -p "$findings"

symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0
summary=()
for t in "${targets[@]}"; do
  bin="$root/$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  if [ $ci -eq 1 ]; then
    corpus="$root/$build/corpus-$t"
    rm -rf "$corpus"
  else
    corpus="$root/fuzz/corpus-$t"
  fi
  mkdir -p "$corpus"
  logs="$build/logs-$t"
  rm -rf "$logs"
  mkdir -p "$logs"
  args=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1
        -dict="$root/fuzz/dicts/$t.dict" -artifact_prefix="$root/$findings/$t-")
  if [ -n "$runs" ]; then args+=(-runs="$runs"); else args+=(-max_total_time="$seconds"); fi
  # With -jobs each process writes fuzz-<n>.log into the working directory.
  [ "$jobs" -gt 1 ] && args+=(-jobs="$jobs" -workers="$jobs")
  echo "fuzz: $t for ${runs:+$runs runs}${runs:-${seconds}s} x $jobs (logs: $logs)"
  if (cd "$logs" && "$bin" "${args[@]}" "$corpus" "$seeds/$t" >main.log 2>&1); then
    result=ok
  else
    result=FAILED
    status=1
  fi
  if grep -lE "fuzz check failed|ERROR: |SUMMARY: " "$logs"/*.log >/dev/null 2>&1; then
    result=FAILED
    status=1
    grep -hE "fuzz check failed|ERROR: |SUMMARY: |Test unit written" "$logs"/*.log | head -20 >&2 || true
  fi
  # The executions of every process of this target, added up.
  execs=$(cat "$logs"/*.log | grep -oE "stat::number_of_executed_units: [0-9]+" | grep -oE "[0-9]+$" |
          awk '{s += $1} END {print s + 0}')
  summary+=("$(printf '%-10s %-7s %12s executions' "$t" "$result" "$execs")")
done

echo
printf '%s\n' "${summary[@]}"
exit $status
