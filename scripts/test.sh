#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs all tests.
# Usage: scripts/test.sh [--preset libcxx | --preset arm64 | --preset nosse2]
#   --preset libcxx  the same with clang-19, libc++ and the POSIX-only system layer
#   --preset arm64   cross-built for arm64 with Debian's cross g++, the tests run under
#                    qemu-aarch64
#   --preset nosse2  the JSON code's portable paths (-U__SSE2__) and the suites that use
#                    them, on x86_64: what processors without SSE2 run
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
  "--preset arm64")
    scripts/setup.sh --arm64
    cmake --preset arm64
    cmake --build --preset arm64
    ctest --preset arm64
    ;;
  "--preset nosse2")
    scripts/setup.sh
    cmake --preset nosse2
    cmake --build --preset nosse2
    ctest --preset nosse2
    ;;
  *) echo "usage: scripts/test.sh [--preset libcxx | --preset arm64 | --preset nosse2]" >&2; exit 2 ;;
esac
