#!/usr/bin/env bash
# Builds the Debian package and the plugin tarballs (cpack, release-glibc2.31 preset:
# programs for glibc 2.31 and later) into build/release-glibc2.31/packages/, and with
# --check proves them: contents, the glibc and C++ runtime versions needed, Depends,
# lintian, and a turn served against the fake service by the plugin from each.
#
# Usage: scripts/package.sh [--check | --fresh-machine] [--arch arm64]
#   --check          what CI runs: build, then check both packages on this machine,
#                    then (native packages only) the .rpm (scripts/package-rpm.sh --check)
#   --arch arm64     the arm64 packages instead (preset arm64-release, into
#                    build/arm64-release/packages/), cross-built; --check runs their
#                    programs here under qemu-aarch64
#   --fresh-machine  build, then install the .deb with dpkg -i on a brand-new Debian 12
#                    (fresh-machine.sh, as root; $FRESH_MACHINE, else
#                    ../shared/tools/fresh-machine/fresh-machine.sh) and serve a turn there
#   --installed DEB SERVICE SSE
#                    (run inside that machine) install DEB and serve turns with it
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

name=orvane-kimi-provider
# Every plugin the package holds, as name:executable; the first is the package's own.
plugins=(orvane-kimi-provider:orvane-kimi-provider-plugin orvane-anthropic-provider:orvane-anthropic-provider-plugin)
prompt="Write a function that reverses the words of a sentence"
# What the recorded answer (tools/data/demo_answer.sse) prints, and its last line.
expect_text="Here is a small function that reverses the words of a sentence:"
expect_done="[done] stop:"

# The release programs: built against glibc $glibc_floor, needing no C++ runtime of
# the system (scripts/sysroot.sh, cmake/GlibcFloor.cmake).
glibc_floor=2.31

say() { echo "package: $*" >&2; }
fail() { echo "package: FAILED: $*" >&2; exit 1; }

# The machine the packages are for: by default this one. for_arch ARCH: another,
# cross-built; its programs run here through the emulator.
# The native packages are the glibc $glibc_floor build; the arm64 ones are built against
# the cross toolchain's own glibc (no floor root for arm64 yet).
preset=release-glibc2.31 deb_arch=$(dpkg --print-architecture) cpu=$(uname -m) emulator="" setup_arch=--oldlinux
release_dir=build/$preset
for_arch() {
  case "$1" in
    "$(dpkg --print-architecture)") ;;
    arm64) preset=arm64-release deb_arch=arm64 cpu=aarch64 emulator=qemu-aarch64 setup_arch=--arm64
      release_dir=build/$preset ;;
    *) fail "no packages for the architecture '$1' (arm64 is built here)" ;;
  esac
}
# What file(1) calls the processor of the packages' programs.
elf_machine() {
  case "$deb_arch" in
    amd64) echo x86-64 ;;
    arm64) echo "ARM aarch64" ;;
    *) fail "no processor known for the architecture $deb_arch" ;;
  esac
}

# runnable DIR: under the emulator, each program for the packages' machine in DIR
# becomes a script that starts it, moved beside as NAME.elf, through the emulator
# (this kernel cannot start it); the programs find their neighbours from their own
# path, which the emulator reports as NAME.elf's. A script copied elsewhere gets its
# program copied beside it.
runnable() {
  [ -n "$emulator" ] || return 0
  local f elf
  while IFS= read -r -d '' f; do
    if file -b "$f" | grep -qF ", $(elf_machine),"; then
      mv "$f" "$f.elf"
      printf '#!/bin/sh\n# emulated: %s\nexec %s "$(dirname "$(readlink -f "$0")")/%s.elf" "$@"\n' \
        "$f.elf" "$emulator" "$(basename "$f")" >"$f"
      chmod 755 "$f"
    elif elf=$(sed -n '2s/^# emulated: //p' "$f") && [ -n "$elf" ] && [ ! -e "$f.elf" ]; then
      cp "$elf" "$f.elf"
    fi
  done < <(find "$1" -type f -perm -u+x ! -name '*.elf' -print0)
}

# start_service BINARY SSE DIR: starts the fake Messages API on a loopback port and
# sets base_url. It ends when fd 3 closes (at the latest when this script ends).
start_service() {
  local fifo="$3/service.in"
  mkfifo "$fifo"
  ${emulator:+"$emulator"} "$1" --port 0 --sse "$2" --delay-ms 1 --exit-on-stdin-eof <"$fifo" >"$3/service.out" &
  service_pid=$!
  exec 3>"$fifo"
  for _ in $(seq 200); do [ -s "$3/service.out" ] && break; sleep 0.05; done
  base_url=$(head -n 1 "$3/service.out")
  case "$base_url" in
    http://127.0.0.1:*|http://localhost:*|http://\[::1\]:*) ;;
    *) fail "the fake service gave no loopback base URL (got '$base_url')" ;;
  esac
}

stop_service() {
  { exec 3>&-; } 2>/dev/null || true
  if [ -n "${service_pid:-}" ]; then wait "$service_pid" 2>/dev/null || true; fi
  service_pid=""
}

# new_profile DIR [PLUGIN]: a profile whose config.json for PLUGIN (the package's
# own by default) names the fake service.
new_profile() {
  local plugin=${2:-$name}
  mkdir -p "$1/plugins/$plugin"
  printf '{"api_key": "package-check-key", "base_url": "%s"}\n' "$base_url" >"$1/plugins/$plugin/config.json"
}

# turn WHAT CHAT PROFILE [ARGS...]: one turn through CHAT (given ARGS) with the plugin
# it finds for PROFILE.
turn() {
  local what=$1 chat=$2 profile=$3 out
  shift 3
  runnable "$work"
  out=$(ORVANE_PROFILE_ROOT="$profile" "$chat" "$@" "$prompt" 2>&1) || { echo "$out" >&2; fail "$what: the turn failed"; }
  grep -qF -- "$expect_text" <<<"$out" || { echo "$out" >&2; fail "$what: the answer is missing"; }
  grep -qF -- "$expect_done" <<<"$out" || { echo "$out" >&2; fail "$what: the stream did not end"; }
  say "turn served: $what"
}

# check_links PROFILE PACKAGED [PLUGIN EXECUTABLE]: the profile's plugin folder holds
# links to the packaged files, and its config.json is still the user's own file.
check_links() {
  local dir="$1/plugins/${3:-$name}" f
  for f in "${4:-orvane-kimi-provider-plugin}" manifest.json; do
    [ -L "$dir/$f" ] || fail "$dir/$f is not a link"
    [ "$(readlink -f "$dir/$f")" = "$(readlink -f "$2/$f")" ] || fail "$dir/$f points at $(readlink "$dir/$f")"
  done
  [ -f "$dir/config.json" ] && [ ! -L "$dir/config.json" ] || fail "$dir/config.json was touched"
  grep -q package-check-key "$dir/config.json" || fail "$dir/config.json was rewritten"
}

build() {
  scripts/setup.sh --packaging $setup_arch
  sysroot=""
  [ -n "$emulator" ] || sysroot=$(scripts/sysroot.sh)
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target "${plugins[@]#*:}" orvane-kimi-chat \
    orvane-shlibdeps-probe orvane-package-docs orvane-fake-messages-service
  rm -rf "$release_dir/packages"
  cpack --preset "$preset" >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release_dir/CMakeCache.txt")
  arch=$deb_arch
  deb="$root/$release_dir/packages/${name}_${version}_${arch}.deb"
  tgz="$root/$release_dir/packages/${name}-${version}-linux-$cpu.tar.gz"
  [ -f "$deb" ] || fail "no $deb"
  local p
  for p in "${plugins[@]%%:*}"; do
    [ -f "$(tarball "$p")" ] || fail "no $(tarball "$p")"
  done
  service="$root/$release_dir/testing/orvane-fake-messages-service"
  sse="$root/tools/data/demo_answer.sse"
}

# tarball PLUGIN: the plugin's archive (each plugin carries its own version).
tarball() {
  local v
  v=$(sed -n 's/.*"version":"\([^"]*\)".*/\1/p' "$root/$release_dir/$1/manifest.json")
  echo "$root/$release_dir/packages/$1-$v-linux-$cpu.tar.gz"
}

# needs ELF: the packages ELF needs by dpkg-shlibdeps, sorted, on one line; the
# oldest system's libraries are what it links against (as cpack's Depends).
needs() {
  local dir
  dir=$(mktemp -d "$work/needs.XXXXXX")
  mkdir "$dir/debian" && : >"$dir/debian/control"
  (cd "$dir" && dpkg-shlibdeps ${sysroot:+--admindir="$root/$sysroot/var/lib/dpkg"} -O "$1") | sed 's/^shlibs:Depends=//' | tr ',' '\n' |
    sed 's/^ *//; s/[ (].*//' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

# symbol_versions ELF: the symbol versions ELF needs of its shared libraries, one a
# line (GLIBC_2.17, ...).
symbol_versions() {
  readelf -W -V "$1" | sed -n 's/.*Name: \([A-Z][A-Z_]*_[0-9][0-9.]*\).*/\1/p' | sort -u -V
}

# check_glibc_floor ELF...: each needs glibc $glibc_floor at most and no version of
# the C++ runtime (GLIBCXX_, CXXABI_) or of libgcc_s (GCC_): both are linked in.
check_glibc_floor() {
  local f versions highest
  for f in "$@"; do
    versions=$(symbol_versions "$f")
    highest=$(grep '^GLIBC_' <<<"$versions" | tail -n 1)
    [ -n "$highest" ] || fail "$f needs no glibc version at all (not a dynamic program?)"
    [ "$(printf '%s\n' "$highest" "GLIBC_$glibc_floor" | sort -V | tail -n 1)" = "GLIBC_$glibc_floor" ] ||
      fail "${f#"$work"/} needs $highest, newer than glibc $glibc_floor: $(tr '\n' ' ' <<<"$versions")"
    if grep -qE '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions"; then
      fail "${f#"$work"/} needs the system's C++ runtime: $(grep -E '^(GLIBCXX|CXXABI|GCC)_' <<<"$versions" | tr '\n' ' ')"
    fi
    say "versions: ${f#"$work"/} needs $highest at most (floor $glibc_floor), no C++ runtime"
  done
}

check() {
  local listing depends soname floor owner out p plugin exe libc
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-package.XXXXXX")
  trap 'stop_service; rm -rf "$work"' EXIT

  # Contents: exactly these files, with these modes.
  listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}' | sed 's# \./# /#' | sort -k2)
  diff -u <(sort -k2 <<EOF
drwxr-xr-x /usr/
drwxr-xr-x /usr/bin/
-rwxr-xr-x /usr/bin/orvane-kimi-chat
drwxr-xr-x /usr/lib/
drwxr-xr-x /usr/share/
drwxr-xr-x /usr/share/doc/
drwxr-xr-x /usr/share/doc/$name/
-rw-r--r-- /usr/share/doc/$name/changelog.gz
-rw-r--r-- /usr/share/doc/$name/copyright
drwxr-xr-x /usr/share/man/
drwxr-xr-x /usr/share/man/man1/
-rw-r--r-- /usr/share/man/man1/orvane-kimi-chat.1.gz
$(for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    printf '%s\n' "-rwxr-xr-x /usr/bin/$plugin-link" "drwxr-xr-x /usr/lib/$plugin/" \
      "-rw-r--r-- /usr/lib/$plugin/manifest.json" "-rwxr-xr-x /usr/lib/$plugin/$exe" \
      "-rw-r--r-- /usr/share/man/man1/$plugin-link.1.gz"
  done)
EOF
) <(echo "$listing") || fail "the .deb holds other files than these"
  dpkg-deb -x "$deb" "$work/deb"
  for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    diff -u <(printf '%s\n' "drwxr-xr-x $plugin/" "-rw-r--r-- $plugin/manifest.json" \
                "-rwxr-xr-x $plugin/$exe" | sort -k2) \
      <(tar -tvzf "$(tarball "$plugin")" | awk '{print $1, $6}' | sort -k2) ||
      fail "the tarball $(basename "$(tarball "$plugin")") holds other files than these"
    mkdir -p "$work/tgz-$plugin"
    tar -xzf "$(tarball "$plugin")" -C "$work/tgz-$plugin"
    for dir in "$work/deb/usr/lib/$plugin" "$work/tgz-$plugin/$plugin"; do
      cmp -s "$dir/manifest.json" "$release_dir/$plugin/manifest.json" ||
        fail "$dir/manifest.json differs from the one the build wrote"
      file -b "$dir/$exe" | grep -q '^ELF .*, stripped$' || fail "$dir/$exe is not a stripped ELF file"
      file -b "$dir/$exe" | grep -qF ", $(elf_machine)," || fail "$dir/$exe is not built for $deb_arch"
    done
    say "contents: $(basename "$(tarball "$plugin")")"
  done
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$deb_arch" ] ||
    fail "the .deb says Architecture: $(dpkg-deb -f "$deb" Architecture), not $deb_arch"
  say "contents: $(basename "$deb")"
  grep -qF "\"version\":\"$version\"" "$release_dir/$name/manifest.json" ||
    fail "manifest.json does not carry the project version $version"
  zcat "$work/deb/usr/share/doc/$name/changelog.gz" | head -n 1 | grep -qF "$name ($version)" ||
    fail "the changelog's first entry is not version $version (cmake/packaging/changelog)"

  # Every program of both packages loads on glibc 2.31 (Debian 11) and later.
  local elves=("$work/deb/usr/bin/orvane-kimi-chat")
  for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    elves+=("$work/deb/usr/lib/$plugin/$exe" "$work/tgz-$plugin/$plugin/$exe")
  done
  if [ -z "$emulator" ]; then
    check_glibc_floor "${elves[@]}"
  fi

  # Depends: exactly what the binaries need (cmake/Packaging.cmake). The plugins:
  # libc6 and the libcurl they open at run time, from its floor on; the chat tool:
  # libc6, libedit2 and libcurl (its C++ runtime is linked in). Nothing else (no
  # libssl3: what libcurl speaks TLS with is its own dependency).
  depends=$(dpkg-deb -f "$deb" Depends)
  soname=$(grep -oE 'kCurlSoname\[\] = "libcurl\.so[^"]*"' anthropic-compat-client/anthropic/curl_api.h | cut -d'"' -f2)
  [ -n "$soname" ] || fail "no dlopen'ed library (kCurlSoname) found in curl_api.h"
  floor=$(grep -oE 'kCurlFloor\[\] = "[^"]+"' anthropic-compat-client/anthropic/curl_api.h | cut -d'"' -f2)
  [ -n "$floor" ] || fail "no libcurl floor (kCurlFloor) found in curl_api.h"
  owner=$(dpkg -S "/usr/lib/$(dpkg-architecture -a "$deb_arch" -qDEB_HOST_MULTIARCH)/$soname" | cut -d: -f1)
  # The floor build links the C++ runtime in; the arm64 one still needs the system's.
  local cxx_runtime=""
  [ -z "$emulator" ] || cxx_runtime=" libgcc-s1 libstdc++6"
  diff -u <(printf '%s\n' libc6 "$owner" libedit2 $cxx_runtime | sort) \
    <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort) ||
    fail "Depends names other packages than the binaries need: $depends"
  # And each binary by itself: a plugin needs the C library alone (its libcurl is
  # opened at run time, its C++ library linked in).
  for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    [ "$(needs "$work/deb/usr/lib/$plugin/$exe")" = libc6 ] ||
      fail "$plugin/$exe needs more than libc6: $(needs "$work/deb/usr/lib/$plugin/$exe")"
  done
  [ "$(needs "$work/deb/usr/bin/orvane-kimi-chat")" = "libc6 $owner libedit2$cxx_runtime" ] ||
    fail "orvane-kimi-chat needs other packages than these: $(needs "$work/deb/usr/bin/orvane-kimi-chat")"
  say "needs: each plugin libc6; orvane-kimi-chat $(needs "$work/deb/usr/bin/orvane-kimi-chat")"
  grep -qE "(^|, )libc6 \(>= [^)]+\)" <<<"$depends" || fail "Depends has no lowest libc6: $depends"
  libc=$(grep -oE "(^|, )libc6 \(>= [^)]+\)" <<<"$depends" | sed 's/.*>= //; s/)//')
  [ -n "$emulator" ] || [ "$(printf '%s\n' "$libc" "$glibc_floor" | sort -V | tail -n 1)" = "$glibc_floor" ] ||
    fail "Depends asks for libc6 $libc, newer than the floor $glibc_floor: $depends"
  grep -qE "(^|, )$owner \(>= $floor\)(,|$)" <<<"$depends" ||
    fail "Depends does not ask for $owner from the floor $floor on: $depends"
  say "Depends: $depends"

  out=$(lintian --no-cfg --fail-on error,warning "$deb" 2>&1) || { echo "$out" >&2; fail "lintian"; }
  say "lintian: no errors or warnings"

  start_service "$service" "$sse" "$work"
  # The chat tool of the package falls back to the packaged plugin (../lib) when the
  # profile holds none; the plugin still reads config.json from the profile.
  new_profile "$work/profile-deb"
  turn "the .deb's packaged plugin (dpkg -x)" "$work/deb/usr/bin/orvane-kimi-chat" "$work/profile-deb"
  ORVANE_PROFILE_ROOT="$work/profile-deb" "$work/deb/usr/bin/orvane-kimi-provider-link" 2>/dev/null
  check_links "$work/profile-deb" "$work/deb/usr/lib/$name"
  # Each other plugin's link command links its own folder, and only that.
  for p in "${plugins[@]:1}"; do
    plugin=${p%%:*} exe=${p#*:}
    new_profile "$work/profile-deb" "$plugin"
    ORVANE_PROFILE_ROOT="$work/profile-deb" "$work/deb/usr/bin/$plugin-link" 2>/dev/null
    check_links "$work/profile-deb" "$work/deb/usr/lib/$plugin" "$plugin" "$exe"
  done
  check_links "$work/profile-deb" "$work/deb/usr/lib/$name"
  # A chat tool with nothing packaged beside it finds only the profile's links.
  mkdir -p "$work/bare/bin"
  cp "$work/deb/usr/bin/orvane-kimi-chat" "$work/bare/bin/"
  turn "the .deb's plugin linked into a profile" "$work/bare/bin/orvane-kimi-chat" "$work/profile-deb"
  new_profile "$work/profile-tgz"
  tar -xzf "$tgz" -C "$work/profile-tgz/plugins"
  turn "the tarball unpacked into a profile" "$work/bare/bin/orvane-kimi-chat" "$work/profile-tgz"
  for p in "${plugins[@]:1}"; do
    plugin=${p%%:*}
    turn "the .deb's $plugin linked into a profile" "$work/bare/bin/orvane-kimi-chat" "$work/profile-deb" \
      --plugin-name "$plugin"
    new_profile "$work/profile-tgz" "$plugin"
    tar -xzf "$(tarball "$plugin")" -C "$work/profile-tgz/plugins"
    turn "the $plugin tarball unpacked into a profile" "$work/bare/bin/orvane-kimi-chat" "$work/profile-tgz" \
      --plugin-name "$plugin"
  done
  stop_service
  say "checked $(basename "$deb") and the tarballs of ${plugins[*]%%:*}"
}

# Inside a fresh Debian 12, as root: the .deb through dpkg -i, then turns.
installed() {
  local deb=$1 service=$2 sse=$3
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if dpkg -i "$deb"; then
    say "dpkg -i: installed"
  else
    say "dpkg -i: dependencies missing, as expected on a new machine; apt-get -f install brings them"
    apt-get install -f -y -qq --no-install-recommends
  fi
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$name" | grep -q "install ok installed" ||
    fail "$name is not installed"
  say "Depends: $(dpkg-query -W -f='${Depends}' "$name")"
  command -v orvane-kimi-chat >/dev/null || fail "orvane-kimi-chat is not on the PATH"
  work=$(mktemp -d)
  trap 'stop_service; rm -rf "$work"' EXIT
  start_service "$service" "$sse" "$work"
  new_profile "$work/profile"
  turn "the installed package, plugin from /usr/lib/$name" orvane-kimi-chat "$work/profile"
  local p plugin
  for p in "${plugins[@]:1}"; do
    plugin=${p%%:*}
    new_profile "$work/profile" "$plugin"
    turn "the installed package's $plugin, from /usr/lib/$plugin" orvane-kimi-chat "$work/profile" \
      --plugin-name "$plugin"
  done
  mkdir -p "$work/home"
  cp -r "$work/profile" "$work/home/.orvane"
  (unset ORVANE_PROFILE_ROOT; HOME="$work/home" orvane-kimi-provider-link)
  check_links "$work/home/.orvane" "/usr/lib/$name"
  mkdir -p "$work/bare/bin" && cp /usr/bin/orvane-kimi-chat "$work/bare/bin/"
  turn "the installed package linked into ~/.orvane" "$work/bare/bin/orvane-kimi-chat" "$work/home/.orvane"
  # dpkg replaces the packaged files on an upgrade; the profile's links name their
  # paths, so they reach the new files with nothing to redo.
  dpkg -i "$deb" >/dev/null
  check_links "$work/home/.orvane" "/usr/lib/$name"
  turn "the profile's links after the package was installed again" "$work/bare/bin/orvane-kimi-chat" \
    "$work/home/.orvane"
  stop_service
  say "fresh machine: PASSED"
}

fresh_machine() {
  local tool=${FRESH_MACHINE:-$root/../shared/tools/fresh-machine/fresh-machine.sh}
  [ -x "$tool" ] || fail "no fresh-machine tool at $tool (set FRESH_MACHINE)"
  stage=$(mktemp -d "${TMPDIR:-/tmp}/orvane-fresh.XXXXXX")
  trap 'rm -rf "$stage"' EXIT
  # fresh-machine.sh clones a git checkout: the package, the fake service and this script.
  mkdir -p "$stage/project/scripts"
  cp "$deb" "$service" "$sse" "$stage/project/"
  cp scripts/package.sh "$stage/project/scripts/"
  git -C "$stage/project" init -q
  git -C "$stage/project" add -A
  git -C "$stage/project" -c user.name=package -c user.email=package@localhost commit -qm "package check"
  "$tool" "$stage/project" -- bash scripts/package.sh --installed "$(basename "$deb")" \
    "$(basename "$service")" "$(basename "$sse")"
}

# Sourced by scripts/package-rpm.sh for the helpers above: no command of its own.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || fail "--arch needs an architecture"; for_arch "$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]}"
[ -z "$emulator" ] || [ "${1:-}" != --fresh-machine ] || fail "--fresh-machine installs this machine's own package"

case "${1:-}" in
  "") build; say "built $deb"; say "built $tgz" ;;
  --check) build; check; [ -n "$emulator" ] || scripts/package-rpm.sh --check ;;
  --fresh-machine) build; fresh_machine ;;
  --installed) [ $# -eq 4 ] || fail "usage: $0 --installed DEB SERVICE SSE"; installed "$root/$2" "$root/$3" "$root/$4" ;;
  -h|--help) sed -n '2,17p' "$0" ;;
  *) echo "usage: $0 [--check | --fresh-machine] [--arch arm64]" >&2; exit 2 ;;
esac
