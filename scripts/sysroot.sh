#!/usr/bin/env bash
# Makes the Debian 11 (bullseye) root that the release binaries are built against
# (glibc 2.31, the oldest C library among the systems the plugin supports) and that
# scripts/oldlinux.sh runs them in. The root is kept under build/sysroot/ and made
# again only when the list of packages below changes.
#
# Usage: scripts/sysroot.sh [DIR]     (default build/sysroot/bullseye; prints DIR)
# Needs root (through sudo when you are not). The mirror is the first Debian one in this
# machine's apt sources; $ORVANE_DEBIAN_MIRROR names another.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."

dir=${1:-build/sysroot/bullseye}
suite=bullseye
# The build needs the C library's and the kernel's headers, the libraries the chat
# tool links (libcurl, libedit) and OpenSSL's headers for the build tree's test
# service; the run needs libcurl4 and the CA certificates.
packages=(libc6-dev linux-libc-dev libcurl4-openssl-dev libedit-dev libssl-dev libcurl4 ca-certificates)

say() { echo "sysroot: $*" >&2; }
fail() { echo "sysroot: FAILED: $*" >&2; exit 1; }

# mirror: the URI of the first Debian archive (not its security archive) that apt
# on this machine reads, from the deb822 sources or the one-line list.
mirror() {
  local uri
  if [ -n "${ORVANE_DEBIAN_MIRROR:-}" ]; then
    echo "$ORVANE_DEBIAN_MIRROR"
    return
  fi
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n' |
    grep -v -e '^$' -e 'security' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' |
      grep -v security | head -n 1 || true)
  fi
  [ -n "$uri" ] || fail "no Debian mirror in /etc/apt/sources.list.d/*.sources (URIs:) or /etc/apt/sources.list; set ORVANE_DEBIAN_MIRROR"
  echo "$uri"
}

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "debootstrap needs root or sudo"
  exec sudo ORVANE_DEBIAN_MIRROR="${ORVANE_DEBIAN_MIRROR:-}" "$self" "$@"
fi
command -v debootstrap >/dev/null || fail "no debootstrap (scripts/setup.sh --oldlinux installs it)"

arch=$(dpkg --print-architecture)
stamp="$dir/.orvane-sysroot"
# Made again when the packages change, or the versions of what comes from this machine.
want="$suite ${packages[*]} $(dpkg-query -W -f='${Package}=${Version} ' libfmt-dev:"$arch" libcurl4-openssl-dev:"$arch" 2>/dev/null || true)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  say "reusing $dir"
  echo "$dir"
  exit 0
fi

rm -rf "$dir"
mkdir -p "$(dirname "$dir")"
url=$(mirror)
say "debootstrap $suite from $url into $dir"
start=$(date +%s)
log="$dir.log"
# debootstrap fetches with wget, which knows only the environment's proxy; where apt
# reaches the registry through one of its own, so must it.
if [ -z "${http_proxy:-}" ]; then
  eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
  if [ -n "${http_proxy:-}" ] && [ "$http_proxy" != DIRECT ]; then export http_proxy; else unset http_proxy; fi
fi
if ! debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" "$suite" "$dir" "$url" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  fail "debootstrap $suite from $url (whole log: $log)"
fi
# The libraries' absolute links (libm.so -> /lib/...) would point at this machine's
# files when the root is a sysroot; relative ones mean the same inside the chroot.
find "$dir/usr/lib" "$dir/usr/lib64" -type l -lname '/*' | while read -r l; do
  ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$dir$(readlink "$l")")" "$l"
done
# Two things come from this machine instead: fmt, used header-only (bullseye's
# fmt 7 lacks the compile-time-checked format strings), and libcurl's headers (the
# code names the options of later versions that it falls back from; the functions
# newer than the floor it looks up at run time, so linking against bullseye's
# libcurl still proves that nothing else is newer).
host_files() {
  dpkg -L "$1:$arch" 2>/dev/null || fail "no $1 on this machine (scripts/setup.sh installs it)"
}
files=$({ host_files libfmt-dev; host_files libfmt9; host_files libcurl4-openssl-dev | grep '/include/'; } |
  while read -r f; do if [ -f "$f" ] || [ -L "$f" ]; then echo "${f#/}"; fi; done)
tar -C / -cf - --no-recursion $files | tar -C "$dir" -xf -
echo "$want" >"$stamp"
say "made $dir in $(($(date +%s) - start)) s"
echo "$dir"
