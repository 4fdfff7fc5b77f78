#!/usr/bin/env bash
# Whole-program benchmark of the display path: corvane shows the test sender's stream in a
# private Xvfb, and the decoder's limit (decode_limit: one thread calling tjDecompress2 to BGRA
# in a loop over the same JPEGs) is measured in the same run, between the corvane runs. Cases:
#   paced        SIZE (1080p) at 60 fps
#   unpaced      SIZE as fast as corvane reads (a flood shows how little is wasted, not capacity)
#   paced240     SIZE at 240 fps into the 60 Hz window: frames that cannot be shown cost little
#   tiny         16x16 frames as fast as corvane reads: presents capped at the display's rate
#   hd60         1280x720 at 60 fps, the stream tiny is held against
#
# Reported per case, medians over the repetitions: frames decoded and presented per second, the
# time from the end of a packet's read to the present that shows it (median and p99 of every
# presented frame), corvane's CPU time (all threads) per presented frame, also as a ratio to the
# limit's CPU time per frame, and its CPU per second (cores), also as a ratio to the paced case
# (unpaced, paced240) or to hd60 (tiny). The load average is printed before and after.
#
# The read-to-present times come from a build with -DCORVANE_FRAME_TRACE=ON, which logs one
# line per presented frame; the script makes that build in build-trace unless BUILD names one.
#
#   bench/whole_program.sh [SECONDS per run, default 10] [REPETITIONS, default 3]
#   env: BUILD=dir (a trace build to use), SIZE=WxH (default 1920x1080), WINDOW=WxH (the
#        Xvfb screen and window size, default 1280x720), SDL_RENDER_DRIVER (to force one),
#        CASES="paced unpaced ..." (default all five), BASELINE=path (another corvane binary,
#        without the trace, measured in the same run for decoded frames and CPU only: cases
#        paced-base and unpaced-base)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
reps=${2:-3}
size=${SIZE:-1920x1080}
window=${WINDOW:-1280x720}
warm=3

if [[ -z "${BUILD:-}" ]]; then
  BUILD=$root/build-trace
  cmake -S . -B "$BUILD" -G Ninja -DCORVANE_FRAME_TRACE=ON >/dev/null
  ninja -C "$BUILD" -j8 corvane corvane-send decode_limit >/dev/null
fi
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

# A private X server; -displayfd tells which display number it took.
Xvfb -displayfd 3 -screen 0 "${window}x24" -nolisten tcp -noreset 3>"$tmp/display" \
  >/dev/null 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/home/.config
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
echo '{}' >"$tmp/config.json"

"$bin/decode_limit" --write "$tmp/jpeg" "$size" 60
"$bin/decode_limit" --write "$tmp/jpeg-tiny" 16x16 60
"$bin/decode_limit" --write "$tmp/jpeg-hd" 1280x720 60
cases=${CASES:-paced unpaced paced240 tiny hd60}

# Seconds of CPU (user + system, all threads) a process has used so far.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$1/stat"; }

wait_for() {  # FILE TEXT SECONDS
  local i
  for i in $(seq $(($3 * 10))); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

run_case() {  # NAME FPS REP [CORVANE] (JPEGS=dir picks the frames, default SIZE's)
  local name=$1 fps=$2 rep=$3 log=$tmp/$1.$3 corvane=${4:-$bin/corvane} ready="trace present"
  [[ $# -ge 4 ]] && ready="streaming"
  "$bin/corvane-send" --listen 127.0.0.1 --port 0 --jpeg-dir "${JPEGS:-$tmp/jpeg}" --fps "$fps" \
    2>"$log.send" &
  local send=$!
  pids+=($send)
  wait_for "$log.send" "listening on" 10
  local port
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$log.send" | head -n1)
  "$corvane" --config "$tmp/config.json" --connect "127.0.0.1:$port" 2>"$log.view" &
  local view=$!
  pids+=($view)
  wait_for "$log.view" "$ready" 15
  sleep "$warm"
  local n0 c0 n1 c1 t0 t1 l0 l1
  l0=$(wc -l <"$log.view")
  n0=$(grep -c "trace present" "$log.view" || true)
  c0=$(cpu_of "$view")
  t0=$(date +%s.%N)
  sleep "$seconds"
  n1=$(grep -c "trace present" "$log.view" || true)
  c1=$(cpu_of "$view")
  l1=$(wc -l <"$log.view")
  t1=$(date +%s.%N)
  kill -TERM "$view" "$send"
  wait "$view" || true
  wait "$send" || true
  sed -n "$((n0 + 1)),${n1}p" "$log.view" | sed -n 's/.*trace present \([0-9]*\) us.*/\1/p' \
    >"$log.lat"
  # The 5-second statistics lines inside the window count the decoded frames.
  sed -n "$((l0 + 1)),${l1}p" "$log.view" | sed -n 's/.*(\([0-9]*\) frames\/5s).*/\1/p' \
    >"$log.dec"
  echo "$name $rep $(echo "$t1 - $t0" | bc) $(echo "$c1 - $c0" | bc) $log.lat $log.dec" >>"$tmp/runs"
}

run_limit() {  # REP
  "$bin/decode_limit" "$tmp/jpeg" 5 | sed "s/^/limit $1 /" >>"$tmp/limits"
}

: >"$tmp/runs"
: >"$tmp/limits"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for rep in $(seq "$reps"); do
  for c in $cases; do
    run_limit "$rep"
    case $c in
      paced) run_case paced 60 "$rep" ;;
      unpaced) run_case unpaced 0 "$rep" ;;
      paced240) run_case paced240 240 "$rep" ;;
      tiny) JPEGS=$tmp/jpeg-tiny run_case tiny 0 "$rep" ;;
      hd60) JPEGS=$tmp/jpeg-hd run_case hd60 60 "$rep" ;;
    esac
  done
  if [[ -n "${BASELINE:-}" ]]; then
    run_case paced-base 60 "$rep" "$BASELINE"
    run_case unpaced-base 0 "$rep" "$BASELINE"
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$tmp/runs" "$tmp/limits" "$size" "$window" "$load_before" "$load_after" "$(nproc)" <<'EOF'
import statistics, sys
runs, limits, size, window, load_before, load_after, cores = sys.argv[1:8]
nan = float("nan")
lim_fps, lim_cpu = [], []
for line in open(limits):
    f = line.split()  # limit REP limit fps F cpu_ms_per_frame C frames N
    lim_fps.append(float(f[4])); lim_cpu.append(float(f[6]))
lfps, lcpu = statistics.median(lim_fps), statistics.median(lim_cpu)
print(f"frames {size} in a {window} window; limit (median of {len(lim_fps)}): "
      f"{lfps:.1f} fps, {lcpu:.2f} ms CPU per frame")
print(f"load average (1, 5, 15 min) before: {load_before}; after: {load_after}; {cores} cores")
cases = {}
for line in open(runs):
    name, rep, wall, cpu, lat, dec = line.split()
    decoded = [int(x) for x in open(dec) if x.strip()]
    us = sorted(int(x) for x in open(lat) if x.strip())
    n = len(us)
    dec_s = sum(decoded) / (5.0 * len(decoded)) if decoded else 0.0
    nan = float("nan")
    cases.setdefault(name, []).append({
        "dec": dec_s,
        "fps": n / float(wall) if n else nan,
        "med": statistics.median(us) / 1000 if n else nan,
        "p99": us[min(n - 1, int(n * 0.99))] / 1000 if n else nan,
        "cpu": float(cpu) * 1000 / n if n else nan,
        "cpud": float(cpu) / float(wall) * 1000 / dec_s if dec_s else nan,
        "cores": float(cpu) / float(wall),
    })
# The case each one's CPU per second is held against.
against = {"paced240": "paced", "unpaced": "paced", "tiny": "hd60"}
print(f"{'case':<12} {'runs':>4} {'decoded/s':>9} {'x limit':>7} {'presented/s':>11} "
      f"{'read->present ms med/p99':>24} {'CPU ms/presented':>16} {'x limit':>7} "
      f"{'CPU ms/decoded':>14} {'x limit':>7} {'cores':>6} {'x':>5} {'against':<8}")
medians = {name: {k: statistics.median(r[k] for r in rs) for k in rs[0]}
           for name, rs in cases.items()}
for name, rs in cases.items():
    m = medians[name]
    base = against.get(name)
    ratio = m["cores"] / medians[base]["cores"] if base in medians else nan
    print(f"{name:<12} {len(rs):>4} {m['dec']:>9.1f} {m['dec'] / lfps:>7.2f} {m['fps']:>11.1f} "
          f"{m['med']:>15.1f} /{m['p99']:>6.1f} {m['cpu']:>16.2f} {m['cpu'] / lcpu:>7.2f} "
          f"{m['cpud']:>14.2f} {m['cpud'] / lcpu:>7.2f} {m['cores']:>6.2f} {ratio:>5.2f} "
          f"{base or '':<8}")
EOF
