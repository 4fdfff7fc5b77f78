#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the bundled test sender on loopback and
# corvane connected to it. With a display the window stays until you close it; without one both
# run under a private Xvfb for a few seconds and a screenshot is saved and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build corvane corvane-send >/dev/null

port=${CORVANE_DEMO_PORT:-9756}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

out=${CORVANE_DEMO_OUT:-$PWD/out}
mkdir -p "$out"
./build/bin/corvane-send --listen 127.0.0.1 --port "$port" --size 1280x720 --fps 30 \
  2>"$out/corvane-send.log" &
pids+=($!)
for _ in $(seq 1 100); do grep -q "listening on" "$out/corvane-send.log" && break; sleep 0.05; done

if [ -n "${DISPLAY:-}" ] && [ -z "${CORVANE_DEMO_HEADLESS:-}" ]; then
  ./build/bin/corvane --connect "127.0.0.1:$port" "$@"
  exit 0
fi

dfile=$(mktemp)
Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp >"$dfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$dfile" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$dfile")"
rm -f "$dfile"

./build/bin/corvane --connect "127.0.0.1:$port" "$@" 2>"$out/corvane.log" &
viewer=$!
pids=("$viewer" "${pids[@]}")
sleep "${CORVANE_DEMO_SECONDS:-6}"
shot="$out/corvane-demo.png"
import -window root "$shot"
kill -TERM "$viewer"
wait "$viewer" || true
cat "$out/corvane.log" >&2
echo "$shot"
