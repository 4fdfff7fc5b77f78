#!/usr/bin/env bash
# What recording costs: corvane shows the test sender's 1080p60 stream (with 48 kHz stereo
# audio) in a private Xvfb, alternately without and with --record, in one run, and reports
# corvane's CPU time (all threads) per decoded frame for each, medians over the repetitions,
# and their ratio. The recording goes to a folder under /tmp (the disk's speed is not measured,
# only corvane's own work: the muxer's copy into its clusters and the writes).
#
#   bench/record_cost.sh [SECONDS per run, default 10] [REPETITIONS, default 3]
#   env: BUILD=dir (default build), SIZE=WxH (default 1920x1080), WINDOW=WxH (default 1280x720)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
reps=${2:-3}
size=${SIZE:-1920x1080}
window=${WINDOW:-1280x720}
warm=3
BUILD=${BUILD:-$root/build}
ninja -C "$BUILD" corvane corvane-send decode_limit >/dev/null
bin=$BUILD/bin

tmp=$(mktemp -d /tmp/corvane-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n "${KEEP:-}" ]] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${window}x24" -nolisten tcp -noreset 3>"$tmp/display" \
  >/dev/null 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/home/.config SDL_AUDIODRIVER=dummy
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo '{}' >"$tmp/config.json"
"$bin/decode_limit" --write "$tmp/jpeg" "$size" 60

cpu_of() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
# The CPU seconds of the process's thread named "recorder" (0 when there is none).
recorder_cpu_of() {
  local task
  for task in /proc/"$1"/task/*; do
    if [[ "$(cat "$task/comm" 2>/dev/null)" == recorder ]]; then
      awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "$task/stat"
      return
    fi
  done
  echo 0
}
wait_for() {  # FILE TEXT SECONDS
  local i
  for i in $(seq $(($3 * 10))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

"$bin/corvane-send" --listen 127.0.0.1 --port 0 --jpeg-dir "$tmp/jpeg" --fps 60 \
  --audio-format 2 --audio-rate 48000 --audio-channels 2 2>"$tmp/send.log" &
pids+=($!)
wait_for "$tmp/send.log" "listening on" 10
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$tmp/send.log" | head -n1)

run_case() {  # NAME REP ARGS...
  local name=$1 rep=$2 log=$tmp/$1.$2
  shift 2
  "$bin/corvane" --config "$tmp/config.json" --connect "127.0.0.1:$port" \
    --stats "$log.stats" "$@" 2>"$log.view" &
  local view=$!
  pids+=($view)
  wait_for "$log.view" "receive: connected" 15
  sleep "$warm"
  local d0 c0 d1 c1 r1 w0 w1
  d0=$(tail -n1 "$log.stats" | jq .frames.received)
  c0=$(cpu_of "$view")
  w0=$(recorder_cpu_of "$view")
  sleep "$seconds"
  d1=$(tail -n1 "$log.stats" | jq .frames.received)
  c1=$(cpu_of "$view")
  w1=$(recorder_cpu_of "$view")
  r1=$(tail -n1 "$log.stats" | jq '.record.dropped')
  kill -TERM "$view"
  wait "$view" || true
  echo "$name $rep $((d1 - d0)) $(echo "$c1 - $c0" | bc) $r1 $(echo "$w1 - $w0" | bc)" >>"$tmp/runs"
  rm -f "$tmp"/*.mkv
}

: >"$tmp/runs"
for rep in $(seq "$reps"); do
  run_case plain "$rep"
  run_case record "$rep" --record "$tmp/rec.mkv"
done
load=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$tmp/runs" "$size" "$window" "$load" "$(nproc)" <<'PY'
import statistics, sys
runs, size, window, load, cores = sys.argv[1:6]
cases = {}
for line in open(runs):
    name, rep, frames, cpu, dropped, rec_cpu = line.split()
    frames = int(frames)
    per = lambda s: float(s) * 1000 / frames if frames else float("nan")
    cases.setdefault(name, []).append((per(cpu), frames, int(dropped), per(rec_cpu)))
print(f"frames {size} at 60/s with 48 kHz stereo audio in a {window} window; "
      f"load average {load} on {cores} cores")
print(f"{'case':<8} {'runs':>4} {'CPU ms/frame (median)':>22} {'each run':>36} {'frames/run':>10} "
      f"{'rec dropped':>11} {'recorder thread ms/frame':>24}")
med = {}
for name, rs in cases.items():
    med[name] = statistics.median(r[0] for r in rs)
    each = " ".join(f"{r[0]:.2f}" for r in rs)
    print(f"{name:<8} {len(rs):>4} {med[name]:>22.2f} {each:>36} "
          f"{int(statistics.median(r[1] for r in rs)):>10} {max(r[2] for r in rs):>11} "
          f"{statistics.median(r[3] for r in rs):>24.3f}")
if "plain" in med and "record" in med:
    rec = statistics.median(r[3] for r in cases["record"])
    print(f"record / plain: {med['record'] / med['plain']:.3f}; "
          f"the recorder thread alone: {rec / med['plain'] * 100:.1f}% of plain's CPU per frame")
PY
