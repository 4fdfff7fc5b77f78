#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the bundled test sender on loopback and
# corvane connected to it. With a display the window stays until you close it; without one both
# run under a private Xvfb for a few seconds and a screenshot is saved and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build corvane corvane-send >/dev/null

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

out=${CORVANE_DEMO_OUT:-$PWD/out}
mkdir -p "$out"
# Port 0 lets the kernel pick a free port, so another program on 9756 cannot stand in for the
# sender; the port it got is read back from its first line.
./build/bin/corvane-send --listen 127.0.0.1 --port "${CORVANE_DEMO_PORT:-0}" --size 1280x720 \
  --fps 30 2>"$out/corvane-send.log" &
sender=$!
pids+=("$sender")
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*listening on .*:\([0-9][0-9]*\); .*/\1/p' "$out/corvane-send.log" | head -n1)
  [ -n "$port" ] && break
  kill -0 "$sender" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "demo: the test sender did not start:" >&2
  cat "$out/corvane-send.log" >&2
  exit 1
fi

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
if ! kill -0 "$viewer" 2>/dev/null; then
  cat "$out/corvane.log" >&2
  echo "demo: corvane ended early (its log is above and in $out/corvane.log)" >&2
  exit 1
fi
shot="$out/corvane-demo.png"
import -window root "$shot"
kill -TERM "$viewer"
wait "$viewer" || true
cat "$out/corvane.log" >&2
# The test pattern is colour bars: a screen of one colour means no picture arrived.
spread=$(convert "$shot" -colorspace gray -format '%[fx:standard_deviation]' info:)
if awk -v s="$spread" 'BEGIN { exit !(s < 0.02) }'; then
  echo "demo: the window shows no picture ($shot)" >&2
  exit 1
fi
echo "$shot"
