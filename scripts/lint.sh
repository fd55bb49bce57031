#!/usr/bin/env bash
# The code style and static checks over the tracked C++ files.
#
# Usage: scripts/lint.sh [format [--fix] | tidy [FILE...]]   (default: format, then tidy)
#   format         fails on any line clang-format-19 would change (.clang-format)
#   format --fix   rewrites the files in place instead
#   tidy           clang-tidy-19 (.clang-tidy) with the compile database of the ci
#                  preset (and of the fuzz preset for fuzz/), warnings as errors;
#                  FILE... limits it to those sources
#   ORVANE_LINT_JOBS  parallel processes (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${ORVANE_LINT_JOBS:-$(nproc)}

format() {
  local mode=(--dry-run --Werror)
  [ "${1:-}" = --fix ] && mode=(-i)
  scripts/setup.sh git clang-format-19
  local files
  mapfile -t files < <(git ls-files '*.cc' '*.h')
  [ ${#files[@]} -gt 0 ] || { echo "lint: format: no tracked C++ files found" >&2; return 1; }
  if printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 8 clang-format-19 --style=file "${mode[@]}"; then
    [ "${1:-}" = --fix ] && echo "lint: format: ${#files[@]} files formatted" || echo "lint: format: ${#files[@]} files clean"
  else
    echo "lint: format: unformatted lines above; scripts/lint.sh format --fix rewrites them" >&2
    return 1
  fi
}

# The sources a compile database lists, as paths relative to the repository.
db_files() {
  [ -f "$1" ] || return 0
  sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$1" | sed "s#^$(pwd)/##" | sort -u
}

tidy() {
  scripts/setup.sh git clang-tidy-19 clang-19 libclang-rt-19-dev
  cmake --preset ci >/dev/null
  local tracked ci fuzz targets=() f
  tracked=$(if [ $# -gt 0 ]; then printf '%s\n' "$@"; else git ls-files '*.cc'; fi)
  [ -n "$tracked" ] || { echo "lint: tidy: no sources found" >&2; return 1; }
  ci=$(db_files build/ci/compile_commands.json)
  if grep -q '^fuzz/' <<<"$tracked"; then
    cmake --preset fuzz >/dev/null
    fuzz=$(db_files build/fuzz/compile_commands.json)
  fi
  for f in $tracked; do
    if grep -qxF "$f" <<<"$ci"; then targets+=("build/ci $f")
    elif grep -qxF "$f" <<<"${fuzz:-}"; then targets+=("build/fuzz $f")
    else echo "lint: tidy: $f is in no compile database; skipped" >&2
    fi
  done
  # g++-only warning flags in the database mean nothing to clang.
  if printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -L 1 sh -c \
      'clang-tidy-19 --quiet -p "$0" --extra-arg=-Wno-unknown-warning-option "$1" 2>/dev/null'; then
    echo "lint: tidy: ${#targets[@]} sources clean"
  else
    echo "lint: tidy: findings above" >&2
    return 1
  fi
}

case "${1:-}" in
  format) shift; format "$@" ;;
  --fix) format --fix ;;
  tidy) shift; tidy "$@" ;;
  "") status=0; format || status=1; tidy || status=1; exit $status ;;
  -h|--help) sed -n '2,11p' "$0" ;;
  *) echo "usage: $0 [format [--fix] | tidy [FILE...]]" >&2; exit 2 ;;
esac
