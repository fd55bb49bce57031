#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs all tests.
# Usage: scripts/test.sh [--preset libcxx]
#   --preset libcxx  the same with clang-19, libc++ and the POSIX-only system layer
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  scripts/setup.sh
  cmake --preset ci
  cmake --build --preset ci
  ctest --preset ci
  exit 0
fi
case "$*" in
  "--preset libcxx")
    scripts/setup.sh --libcxx
    cmake --preset libcxx
    cmake --build --preset libcxx
    ctest --preset libcxx
    ;;
  *) echo "usage: scripts/test.sh [--preset libcxx]" >&2; exit 2 ;;
esac
