#!/usr/bin/env bash
# The main job for a newcomer: installs what is missing, builds, starts a local fake
# of the Messages API that replays a recorded answer, installs the plugin into a
# temporary profile pointed at it, and runs the chat host against it.
# Usage: scripts/demo.sh ["prompt"]      (no prompt: an interactive session)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset ci >/dev/null
cmake --build --preset ci --target orvane-kimi-provider-plugin orvane-kimi-chat orvane-fake-messages-service

build=build/ci
profile=$(mktemp -d "${TMPDIR:-/tmp}/orvane-demo.XXXXXX")
fifo="$profile/service.in"
mkfifo "$fifo"
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$profile"
}
trap cleanup EXIT

# The fake service prints its base URL first and ends when its input closes.
"$build/testing/orvane-fake-messages-service" --port 0 --sse tools/data/demo_answer.sse \
  --delay-ms 25 --exit-on-stdin-eof <"$fifo" >"$profile/service.out" &
service_pid=$!
exec 3>"$fifo"
for _ in $(seq 100); do [ -s "$profile/service.out" ] && break; sleep 0.05; done
base_url=$(head -n 1 "$profile/service.out")

cmake --install "$build" --prefix "$profile" --component plugin >/dev/null
config="$profile/plugins/orvane-kimi-provider/config.json"
printf '{"api_key": "demo-key-not-secret", "base_url": "%s"}\n' "$base_url" >"$config"

echo "demo: fake Messages API at $base_url, profile $profile" >&2
export ORVANE_PROFILE_ROOT="$profile"
if [ $# -gt 0 ]; then
  "$build/tools/orvane-kimi-chat" "$*"
else
  "$build/tools/orvane-kimi-chat"
fi
