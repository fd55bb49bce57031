#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Usage: scripts/setup.sh [--packaging] [--docs] [--libcxx] [--oldlinux] [extra-package ...]
#   --packaging  also what scripts/package.sh needs: dpkg-shlibdeps (dpkg-dev) for the
#                package's Depends, lintian and file for its check
#   --docs       also graphviz, which renders the pictures in docs/ from their .dot files
#   --libcxx     also clang-19, LLVM's libc++ 19 and GoogleTest's source, for the libcxx
#                preset (scripts/test.sh --preset libcxx)
#   --oldlinux   also debootstrap, which makes the Debian 11 root the release programs
#                are built against and checked in (scripts/sysroot.sh, scripts/oldlinux.sh)
set -euo pipefail

extra=()
for a in "$@"; do
  case "$a" in
    --packaging) extra+=(dpkg-dev lintian file) ;;
    --docs) extra+=(graphviz) ;;
    --libcxx) extra+=(clang-19 libc++-19-dev libc++abi-19-dev googletest) ;;
    --oldlinux) extra+=(debootstrap) ;;
    *) extra+=("$a") ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config ca-certificates openssl
  libcurl4-openssl-dev libssl-dev libfmt-dev libedit-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  unicode-data time
  "${extra[@]}"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
