#!/usr/bin/env bash
# Proves the release packages on Debian 11 (glibc 2.31, libcurl 7.74), in a copy of
# the root of scripts/sysroot.sh (libcurl4 and ca-certificates installed there): the
# C++ runtime's glibc stand-ins are checked at work; the .deb goes in with dpkg -i,
# which checks its Depends against bullseye's packages; its chat tool, run inside the
# chroot, has each plugin tarball's plugin serve an HTTP and an HTTPS turn, and the
# package's own plugin, linked into a profile by its link command, one more. The fake
# service runs on this machine's loopback, which the chroot shares; the HTTPS turns
# trust its throwaway CA through SSL_CERT_FILE, and one without it must be refused.
#
# Usage: scripts/oldlinux.sh    (as root, or through sudo: chroot needs it)
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$0")/.."
root=$(pwd)

name=orvane-kimi-provider
plugins=(orvane-kimi-provider orvane-anthropic-provider)
prompt="Write a function that reverses the words of a sentence"
# What the recorded answer (tools/data/demo_answer.sse) prints, and its last line.
expect_text="Here is a small function that reverses the words of a sentence:"
expect_done="[done] stop:"

say() { echo "oldlinux: $*" >&2; }
fail() { echo "oldlinux: FAILED: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "chroot needs root or sudo"
  exec sudo "$self" "$@"
fi
start=$(date +%s)

# The packages, built against the root (scripts/package.sh makes the root too).
bash scripts/package.sh
sysroot=$(scripts/sysroot.sh)
release_dir=build/release-glibc2.31
cmake --build --preset release-glibc2.31 --target orvane-glibc-floor-check >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release_dir/CMakeCache.txt")
deb="$release_dir/packages/${name}_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
service="$root/$release_dir/testing/orvane-fake-messages-service"
sse="$root/tools/data/demo_answer.sse"

# The run happens in a copy, so that the build's root never holds the package.
work=$(mktemp -d "$root/build/oldlinux.XXXXXX")
chroot_dir="$work/root"
service_pids=()
cleanup() {
  local fd
  for fd in 4 5; do { eval "exec $fd>&-"; } 2>/dev/null || true; done
  for p in "${service_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cp -a "$sysroot" "$chroot_dir"
grep -q '^VERSION_ID="11"' "$chroot_dir/etc/os-release" || fail "$sysroot is not Debian 11"
say "root: Debian $(cat "$chroot_dir/etc/debian_version"), glibc $(chroot "$chroot_dir" /usr/bin/ldd --version | sed -n '1s/.* //p'), $(chroot "$chroot_dir" /usr/bin/dpkg-query -W -f='libcurl4 ${Version}' libcurl4)"

# in_root CMD...: CMD inside the chroot with a clean environment (no proxies).
in_root() {
  chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# The stand-ins for glibc's newer symbols (sdk/support/glibc_floor.cc) at work: a
# throw caught through the unwinder, exact reference counts, random_device.
cp "$release_dir/orvane-glibc-floor-check" "$chroot_dir/tmp/"
out=$(in_root /tmp/orvane-glibc-floor-check 2>&1) || { echo "$out" >&2; fail "orvane-glibc-floor-check in Debian 11"; }
say "the C++ runtime on glibc 2.31: $(grep -c '^ok: ' <<<"$out") checks passed"

cp "$deb" "$chroot_dir/tmp/"
out=$(in_root dpkg -i "/tmp/$(basename "$deb")" 2>&1) || { echo "$out" >&2; fail "dpkg -i $(basename "$deb") in Debian 11"; }
say "dpkg -i: installed, Depends met by Debian 11: $(in_root dpkg-query -W -f='${Depends}' "$name")"

# start_service FD DIR [ARGS...]: the fake service on a loopback port, ended when fd
# FD closes; sets base_url.
start_service() {
  local fd=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  mkfifo "$dir/in"
  "$service" --port 0 --sse "$sse" --delay-ms 1 --exit-on-stdin-eof "$@" <"$dir/in" >"$dir/out" &
  service_pids+=($!)
  eval "exec $fd>\"\$dir/in\""
  for _ in $(seq 200); do [ -s "$dir/out" ] && break; sleep 0.05; done
  base_url=$(head -n 1 "$dir/out")
  case "$base_url" in
    http://127.0.0.1:*|https://127.0.0.1:*) ;;
    *) fail "the fake service gave no loopback base URL (got '$base_url')" ;;
  esac
}

# A throwaway CA and a server certificate it signs, for 127.0.0.1.
certs="$work/certs"
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=orvane-oldlinux-ca -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n') \
  -out "$certs/server.pem" 2>/dev/null
mkdir -p "$chroot_dir/work"
cp "$certs/ca.pem" "$chroot_dir/work/ca.pem"

start_service 4 "$work/http"
http_url=$base_url
start_service 5 "$work/https" --https --cert "$certs/server.pem" --key "$certs/server.key"
https_url=$base_url

# turn WHAT PROFILE PLUGIN URL [CHAT ARGS...]: a config.json for PLUGIN naming URL,
# then one turn through the installed chat tool inside the chroot; PROFILE is a path
# inside the root.
turn() {
  local what=$1 profile=$2 plugin=$3 url=$4 out
  shift 4
  mkdir -p "$chroot_dir$profile/plugins/$plugin"
  printf '{"api_key": "oldlinux-check-key", "base_url": "%s"}\n' "$url" >"$chroot_dir$profile/plugins/$plugin/config.json"
  out=$(in_root ORVANE_PROFILE_ROOT="$profile" SSL_CERT_FILE=/work/ca.pem orvane-kimi-chat \
    --plugin-name "$plugin" "$@" "$prompt" 2>&1) || { echo "$out" >&2; fail "$what: the turn failed"; }
  grep -qF -- "$expect_text" <<<"$out" || { echo "$out" >&2; fail "$what: the answer is missing"; }
  grep -qF -- "$expect_done" <<<"$out" || { echo "$out" >&2; fail "$what: the stream did not end"; }
  say "turn served in Debian 11: $what"
}

for plugin in "${plugins[@]}"; do
  tgz=$(ls "$release_dir/packages/$plugin"-*-linux-"$(uname -m)".tar.gz)
  mkdir -p "$chroot_dir/work/profile-tgz/plugins"
  tar -xzf "$tgz" -C "$chroot_dir/work/profile-tgz/plugins"
  exe=$(sed -n 's/.*"executable":"\([^"]*\)".*/\1/p' "$chroot_dir/work/profile-tgz/plugins/$plugin/manifest.json")
  [ -n "$exe" ] || fail "no executable in $plugin's manifest.json"
  for url in "$http_url" "$https_url"; do
    turn "$(basename "$tgz")'s plugin over ${url%%:*}" /work/profile-tgz "$plugin" "$url" \
      --plugin "/work/profile-tgz/plugins/$plugin/$exe"
  done
done
# TLS is verified on this libcurl too: without the CA the same turn is refused.
printf '{"api_key": "oldlinux-check-key", "base_url": "%s"}\n' "$https_url" \
  >"$chroot_dir/work/profile-tgz/plugins/$name/config.json"
out=$(in_root ORVANE_PROFILE_ROOT=/work/profile-tgz orvane-kimi-chat --plugin-name "$name" \
  --plugin "/work/profile-tgz/plugins/$name/$name-plugin" "$prompt" 2>&1) &&
  { echo "$out" >&2; fail "an https turn was served without the CA being trusted"; }
grep -qF "SSL certificate problem" <<<"$out" || { echo "$out" >&2; fail "an untrusted https turn failed for another reason"; }
say "refused in Debian 11: an https turn without the CA ($(grep -oF 'SSL certificate problem' <<<"$out"))"

in_root ORVANE_PROFILE_ROOT=/work/profile-link "$name-link" >/dev/null 2>&1 || fail "$name-link in Debian 11"
[ -L "$chroot_dir/work/profile-link/plugins/$name/manifest.json" ] || fail "$name-link linked nothing"
turn "the .deb's plugin, linked by $name-link, over https" /work/profile-link "$name" "$https_url"

say "PASSED in $(($(date +%s) - start)) s"
