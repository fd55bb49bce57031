#!/usr/bin/env bash
# Runs the test suites under the sanitizers: every suite under ASan+UBSan, the
# concurrent ones (queues and contexts, connection, relay, client, provider, and
# the plugin binary end to end) under TSan, and the 1,000-stream run of the plugin
# under valgrind's leak checker. Fails on any report.
#
# Usage: scripts/sanitize.sh [--ci] [asan] [tsan] [valgrind]   (default: all three)
#   --ci               what CI runs: all three steps, built quickly (-O0 -g1)
#   ORVANE_CTEST_JOBS  parallel tests (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

steps=()
ci=0
for a in "$@"; do
  case "$a" in
    --ci) ci=1 ;;
    *) steps+=("$a") ;;
  esac
done
# CI builds without optimisation and with minimal debug information (-O0 -g1): the
# ASan build then takes 264 s on two cores instead of 581 s at -O1 (and more at -O2
# -g), the suites still run in seconds, and reports keep file and line.
flags=()
[ $ci -eq 1 ] && flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan valgrind)
jobs=${ORVANE_CTEST_JOBS:-$(nproc)}

extra=()
for s in "${steps[@]}"; do [ "$s" = valgrind ] && extra+=(valgrind); done
scripts/setup.sh "${extra[@]}"

# Reports end the process with a failure; the plugin's children inherit these.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

timings=()
for s in "${steps[@]}"; do
  started=$SECONDS
  case "$s" in
    asan)
      echo "sanitize: ASan+UBSan, all suites"
      cmake --preset asan "${flags[@]}" >/dev/null
      cmake --build --preset asan
      ctest --preset asan -j "$jobs"
      ;;
    tsan)
      echo "sanitize: TSan, concurrent suites"
      cmake --preset tsan "${flags[@]}" >/dev/null
      # Only the binaries of the suites run here.
      cmake --build --preset tsan --target support_test mcp_test plugin_relay_test plugin_test anthropic_test \
        kimi_test kimi_e2e_test faults_test
      ctest --preset tsan -j "$jobs" -L '^(support|mcp|relay|plugin|anthropic|kimi|e2e|faults)$'
      ;;
    valgrind)
      # The plain optimised build: valgrind brings its own allocator.
      echo "sanitize: valgrind leak check over 1,000 streams"
      cmake --preset ci >/dev/null
      cmake --build --preset ci --target faults_test orvane-kimi-provider-plugin
      ORVANE_FAULTS_VALGRIND="$(command -v valgrind)" \
        build/ci/tests/faults/faults_test --gtest_filter='Faults.ThousandStreamsLeaveNothingBehind'
      ;;
    *)
      echo "sanitize: unknown step $s (asan, tsan, valgrind)" >&2
      exit 2
      ;;
  esac
  timings+=("$s $((SECONDS - started))s")
done
echo "sanitize: clean (${timings[*]})"
