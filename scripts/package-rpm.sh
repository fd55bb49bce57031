#!/usr/bin/env bash
# Builds the .rpm for Fedora, RHEL and Amazon Linux (cpack, from the glibc 2.31 build:
# preset release-glibc2.31) into build/release-glibc2.31/packages/, and with --check
# proves it: its files with their modes
# and owners, its Requires, its header, rpmlint, an install into an empty root with
# rpm, a turn served against the fake service by each plugin from there, linked
# into a profile by the package's own link command, and an erase that leaves nothing.
#
# Usage: scripts/package-rpm.sh [--check]
#   --check  what CI runs (through scripts/package.sh --check): build, then check
set -euo pipefail
# name, plugins, say/fail and the turn helpers of the .deb's check.
# shellcheck source=scripts/package.sh
source "$(dirname "$0")/package.sh"

# The C library's files: all a plugin may need (its libcurl is opened at run time,
# its C++ library linked in). The loader's name differs per CPU, hence the pattern;
# built against glibc 2.31, dlopen and the threads still live in libdl and libpthread.
c_library='^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|ld-linux[-a-z0-9_]*\.so\.[0-9]+)$'

build_rpm() {
  scripts/setup.sh --packaging $setup_arch
  scripts/sysroot.sh >/dev/null
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target "${plugins[@]#*:}" orvane-kimi-chat orvane-rpm-docs \
    orvane-fake-messages-service
  rm -f "$release_dir"/packages/*.rpm
  cpack --preset rpm >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release_dir/CMakeCache.txt")
  arch=$(sed -n 's/^set(CPACK_RPM_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$release_dir/CPackConfig.cmake")
  [ -n "$arch" ] || fail "no CPACK_RPM_PACKAGE_ARCHITECTURE in $release_dir/CPackConfig.cmake"
  rpm="$root/$release_dir/packages/${name}-${version}-1.${arch}.rpm"
  [ -f "$rpm" ] || fail "no $rpm"
  service="$root/$release_dir/testing/orvane-fake-messages-service"
  sse="$root/tools/data/demo_answer.sse"
}

# in_root ARGS...: rpm on the check's root with its database inside it. Debian's rpm
# warns on every install that it is not the system's package manager: dropped.
in_root() {
  local rc=0
  rpm --root "$work/root" --dbpath /var/lib/rpm "$@" 2>"$work/rpm.err" || rc=$?
  grep -v -e 'use Alien instead' -e 'assuming you know what you are doing' "$work/rpm.err" >&2 || true
  return $rc
}

check_rpm() {
  local listing requires expected soname floor bits out p plugin exe f needed glibc
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-rpm.XXXXXX")
  trap 'stop_service; rm -rf "$work"' EXIT

  # Header: what dnf info shows, and no relocation prefix (its paths are fixed).
  diff -u <(printf '%s\n' "$name $version-1 $arch" LicenseRef-all-rights-reserved \
              https://orvane-kimi-provider.example/ \
              "Kimi coding service provider plugins for the Orvane host" "prefixes:") \
    <(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}\n%{LICENSE}\n%{URL}\n%{SUMMARY}\nprefixes:[ %{PREFIXES}]\n' "$rpm") ||
    fail "the .rpm's header fields are not these"
  rpm -qp --changelog "$rpm" | head -n 1 | grep -qE "^\* .* - $version-1\$" ||
    fail "the changelog's first entry is not $version-1 (cmake/packaging/rpm-changelog)"
  say "header: $(basename "$rpm")"

  # Contents: exactly these files and folders of its own, with these modes, owned
  # by root; the system's folders (/usr/bin, /usr/libexec, ...) are not claimed.
  listing=$(rpm -qplv "$rpm" | awk '{print $1, $3 ":" $4, $9}' | sort -k3)
  diff -u <(sort -k3 <<EOF
drwxr-xr-x root:root /usr/share/licenses/$name
-rw-r--r-- root:root /usr/share/licenses/$name/copyright
$(for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    printf '%s\n' "-rwxr-xr-x root:root /usr/bin/$plugin-link" "drwxr-xr-x root:root /usr/libexec/$plugin" \
      "-rw-r--r-- root:root /usr/libexec/$plugin/manifest.json" "-rwxr-xr-x root:root /usr/libexec/$plugin/$exe" \
      "-rw-r--r-- root:root /usr/share/man/man1/$plugin-link.1.gz"
  done)
EOF
) <(echo "$listing") || fail "the .rpm holds other files than these"
  [ "$(rpm -qpL "$rpm")" = "/usr/share/licenses/$name/copyright" ] ||
    fail "the licence file is not marked as one: $(rpm -qpL "$rpm")"

  # Installed by rpm into an empty root (its dependencies are the real system's
  # business, so --nodeps), with a database of its own.
  mkdir -p "$work/root"
  in_root --nodeps -i "$rpm" ||
    fail "rpm -i into an empty root failed"
  # Owners are the listing's to check: run by a user, rpm installs as that user.
  in_root -V --nodeps --nouser --nogroup "$name" ||
    fail "rpm -V: the installed files differ from the package's"
  for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    cmp -s "$work/root/usr/libexec/$plugin/manifest.json" "$release_dir/$plugin/manifest.json" ||
      fail "$plugin/manifest.json differs from the one the build wrote"
    file -b "$work/root/usr/libexec/$plugin/$exe" | grep -q '^ELF .*, stripped$' ||
      fail "$plugin/$exe is not a stripped ELF file"
    zcat "$work/root/usr/share/man/man1/$plugin-link.1.gz" | grep -qF "/usr/libexec/$plugin/" ||
      fail "the manual of $plugin-link does not name /usr/libexec/$plugin/"
  done
  say "contents: $(basename "$rpm")"

  out=$(rpmlint -c cmake/packaging/rpmlint.toml -s "$rpm" 2>&1) || { echo "$out" >&2; fail "rpmlint"; }
  say "rpmlint: no errors or warnings"

  # Requires: exactly what was asked for and what rpm's own scan finds in the files.
  # Asked for (cmake/packaging/Rpm.cmake): libcurl from the floor on and the file the
  # plugin opens, both from curl_api.h, and ca-certificates. Found: the C library
  # for the plugins (which versions of it follows how they are built), /bin/sh for
  # the link commands. rpm's own rpmlib() features are left aside.
  soname=$(grep -oE 'kCurlSoname\[\] = "libcurl\.so[^"]*"' anthropic-compat-client/anthropic/curl_api.h | cut -d'"' -f2)
  [ -n "$soname" ] || fail "no dlopen'ed library (kCurlSoname) found in curl_api.h"
  floor=$(grep -oE 'kCurlFloor\[\] = "[^"]+"' anthropic-compat-client/anthropic/curl_api.h | cut -d'"' -f2)
  [ -n "$floor" ] || fail "no libcurl floor (kCurlFloor) found in curl_api.h"
  bits=""
  file -b "$work/root/usr/libexec/$name/${plugins[0]#*:}" | grep -q '^ELF 64-bit' && bits="(64bit)"
  for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    # Each plugin by itself needs the C library alone.
    needed=$(/usr/lib/rpm/rpmdeps --requires "$work/root/usr/libexec/$plugin/$exe" |
      sed -n 's/^\([^(]*\.so\.[0-9]*\)(.*/\1/p' | sort -u)
    for f in $needed; do
      [[ $f =~ $c_library ]] || fail "$plugin/$exe needs more than the C library: $f"
    done
  done
  expected=$( {
    printf '%s\n' "libcurl >= $floor" "$soname()$bits" ca-certificates
    /usr/lib/rpm/rpmdeps --requires "$work/root/usr/libexec"/*/* "$work/root/usr/bin"/*
  } | LC_ALL=C sort -u)
  requires=$(rpm -qpR "$rpm" | grep -v '^rpmlib(' | LC_ALL=C sort -u)
  diff -u <(echo "$expected") <(echo "$requires") || fail "Requires names other capabilities than these"
  grep -qx '/bin/sh' <<<"$requires" || fail "Requires has no /bin/sh for the link commands"
  grep -qx "libc\.so\.6()$bits" <<<"$requires" || fail "Requires has no C library"
  glibc=$(sed -n 's/^libc\.so\.6(GLIBC_\([0-9.]*\)).*/\1/p' <<<"$requires" | sort -V | tail -n 1)
  say "Requires: libcurl >= $floor, $soname()$bits, ca-certificates, /bin/sh, the C library (GLIBC_$glibc at most)"

  # The installed plugins serve a turn each, linked into a profile by their own link
  # command, through the build's chat tool alone in a folder (nothing packaged beside it).
  start_service "$service" "$sse" "$work"
  mkdir -p "$work/bare/bin"
  cp "$release_dir"/tools/orvane-kimi-chat "$work/bare/bin/"
  for p in "${plugins[@]}"; do
    plugin=${p%%:*} exe=${p#*:}
    new_profile "$work/profile" "$plugin"
    ORVANE_PROFILE_ROOT="$work/profile" "$work/root/usr/bin/$plugin-link" 2>/dev/null
    check_links "$work/profile" "$work/root/usr/libexec/$plugin" "$plugin" "$exe"
    turn "the .rpm's $plugin linked into a profile" "$work/bare/bin/orvane-kimi-chat" "$work/profile" \
      --plugin-name "$plugin"
  done
  stop_service

  # Erased, it takes every file and folder of its own with it, and only those.
  in_root -e "$name" || fail "rpm -e failed"
  listing=$(cd "$work/root" && find . -path ./var/lib/rpm -prune -o \( -type f -o -type l \) -print | sort)
  [ -z "$listing" ] || fail "rpm -e left files behind: $listing"
  for f in "${plugins[@]%%:*}"; do
    [ ! -e "$work/root/usr/libexec/$f" ] || fail "rpm -e left /usr/libexec/$f behind"
  done
  [ ! -e "$work/root/usr/share/licenses/$name" ] || fail "rpm -e left /usr/share/licenses/$name behind"
  say "rpm -i, -V, -e: installed, verified and erased"
  say "checked $(basename "$rpm")"
}

case "${1:-}" in
  "") build_rpm; say "built $rpm" ;;
  --check) build_rpm; check_rpm ;;
  -h|--help) sed -n '2,9p' "$0" ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
