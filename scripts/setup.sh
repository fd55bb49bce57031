#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Usage: scripts/setup.sh [--packaging] [--docs] [--libcxx] [--oldlinux] [extra-package ...]
#   --packaging  also what scripts/package.sh needs: dpkg-shlibdeps (dpkg-dev) for the
#                package's Depends, lintian and file for its check, and rpm (rpmbuild)
#                and rpmlint for the .rpm and its check (scripts/package-rpm.sh)
#   --docs       also graphviz, which renders the pictures in docs/ from their .dot files
#   --libcxx     also clang-19, LLVM's libc++ 19 and GoogleTest's source, for the libcxx
#                preset (scripts/test.sh --preset libcxx)
#   --arm64      also Debian's arm64 cross compiler, qemu-aarch64, and the arm64 libraries
#                the build links and its package's Depends are read from (multiarch: adds
#                the arm64 architecture to dpkg), for the arm64 preset
#   --oldlinux   also debootstrap, which makes the Debian 11 root the release programs
#                are built against and checked in (scripts/sysroot.sh, scripts/oldlinux.sh)
set -euo pipefail

extra=()
arm64=""
for a in "$@"; do
  case "$a" in
    --packaging) extra+=(dpkg-dev lintian file rpm rpmlint) ;;
    --docs) extra+=(graphviz) ;;
    --libcxx) extra+=(clang-19 libc++-19-dev libc++abi-19-dev googletest) ;;
    --arm64)
      arm64=1
      extra+=(g++-aarch64-linux-gnu qemu-user libcurl4-openssl-dev:arm64 libssl-dev:arm64 libfmt-dev:arm64
        libedit-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
      ;;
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
# The arm64 libraries install beside the native ones only once dpkg knows the architecture.
if [ -n "$arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
