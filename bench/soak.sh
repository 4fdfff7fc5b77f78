#!/usr/bin/env bash
# Soak run of the whole program: corvane shows the test sender's 1080p stream, paced at 60 fps,
# with the sender's sine tone played through a private PulseAudio daemon's null sink, for a long
# time, and the viewer's resident memory (VmRSS of /proc/PID/status), threads (/proc/PID/task)
# and open file descriptors (/proc/PID/fd) are sampled at a fixed interval. A table of the
# samples is printed, then the first, last and largest figure of each. A leak shows as a last
# figure well above the first; the first minute may still grow while buffers settle.
#
# Everything runs in private servers (Xvfb, PulseAudio, and in "both" mode the FUSE fake V4L2
# device of the tests) and on loopback only; nothing is announced. Everything started is stopped
# by PID on exit. It builds nothing: build the tree first (ninja -C build corvane corvane-send
# fakev4l2). Not part of the test suite: it takes minutes.
#
#   bench/soak.sh [--build DIR] [--duration SECONDS] [--interval SECONDS]
#                 [--warmup SECONDS] [--mode display|both]
#                 [--size WxH] [--fps N] [--stats FILE|-]
#
#   --build DIR       build directory holding bin/ (default build)
#   --duration S      how long to sample (default 600)
#   --interval S      time between samples (default 10)
#   --warmup S        streaming time before the first sample (default 10): audio and the
#                     decoder's threads start after the first frames
#   --mode M          display (default): window and audio; both: also the virtual webcam,
#                     written to the fake device (needs root and /dev/fuse)
#   --size WxH        stream size (default 1920x1080); --fps N: sender's pace (default 60)
#   --stats FILE      pass --stats FILE to corvane and print its last figures at the end
#                     ("-" keeps them in a file of the run and prints the last line)
#   env: KEEP_TEST_TMP=1 keeps the run's logs (the directory is printed)
#
# Exits 1 when a process does not start or the viewer dies during the run.
set -u
cd "$(dirname "$0")/.."
build=build duration=600 interval=10 warmup=10 mode=display size=1920x1080 fps=60 stats=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --stats) stats=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case $mode in display|both) ;; *) echo "soak: --mode display or both" >&2; exit 2 ;; esac
BIN_DIR=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "soak: no $build/bin" >&2; exit 2; }
for b in corvane corvane-send; do
  [ -x "$BIN_DIR/$b" ] || { echo "soak: $BIN_DIR/$b missing; build it first" >&2; exit 2; }
done

source tests/integration/lib.sh
[ -n "${KEEP_TEST_TMP:-}" ] && echo "soak: logs in $TEST_TMP" >&2
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
echo '{}' >"$TEST_TMP/config.json"
start_xvfb "$size"
start_pulse
export SDL_AUDIODRIVER=pulseaudio

bg "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 0 --size "$size" --fps "$fps" \
  --audio-format 2 --tone 440 --audio-level 0.3 2>"$TEST_TMP/send.log"
wait_for_log "$TEST_TMP/send.log" "listening on" 10 || fail "sender did not start: $(cat "$TEST_TMP/send.log")"
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$TEST_TMP/send.log" | head -n1)
[ -n "$port" ] || fail "no port in: $(cat "$TEST_TMP/send.log")"

args=(--config "$TEST_TMP/config.json" --connect "127.0.0.1:$port" --audio)
if [ "$mode" = both ]; then
  [ -x "$BIN_DIR/fakev4l2" ] || fail "$BIN_DIR/fakev4l2 missing (build the tests)"
  mkdir -p "$TEST_TMP/v4l"
  bg "$BIN_DIR/fakev4l2" "$TEST_TMP/v4l"
  dev="$TEST_TMP/v4l/video0"
  for _ in $(seq 1 100); do [ -e "$dev" ] && break; sleep 0.05; done
  [ -e "$dev" ] || fail "fake device did not appear"
  args+=(--mode both --output "$dev")
fi
stats_file=
if [ -n "$stats" ]; then
  stats_file=$stats
  [ "$stats" = - ] && stats_file="$TEST_TMP/stats.jsonl"
  args+=(--stats "$stats_file")
fi

log="$TEST_TMP/corvane.log"
bg "$BIN_DIR/corvane" "${args[@]}" 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming" 20 || fail "corvane did not stream: $(cat "$log")"

sleep "$warmup"
echo "soak: corvane pid $viewer, $mode, ${size}@${fps} with audio, ${duration}s after ${warmup}s, a sample every ${interval}s"
printf '%8s %10s %8s %5s\n' seconds rss_mb threads fds
samples="$TEST_TMP/samples"
: >"$samples"
start=$SECONDS
while :; do
  kill -0 "$viewer" 2>/dev/null || fail "corvane ended during the run: $(tail -n 20 "$log")"
  t=$((SECONDS - start))
  rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$viewer/status")
  threads=$(ls "/proc/$viewer/task" | wc -l)
  fds=$(ls "/proc/$viewer/fd" | wc -l)
  row=$(awk -v t="$t" -v r="$rss_kb" -v th="$threads" -v f="$fds" \
    'BEGIN { printf "%8d %10.1f %8d %5d", t, r / 1024, th, f }')
  echo "$row" | tee -a "$samples"
  [ "$t" -ge "$duration" ] && break
  # Sleep to the next tick of the run's own clock, so slow samples do not drift the table.
  sleep $(( interval - (SECONDS - start) % interval ))
done

awk '
  NR == 1 { for (i = 2; i <= 4; i++) { first[i] = $i; max[i] = $i } }
  { for (i = 2; i <= 4; i++) { last[i] = $i; if ($i + 0 > max[i] + 0) max[i] = $i } }
  END {
    printf "%-8s %10s %10s %10s\n", "", "first", "last", "max"
    split("rss_mb threads fds", name, " ")
    for (i = 2; i <= 4; i++) printf "%-8s %10s %10s %10s\n", name[i - 1], first[i], last[i], max[i]
  }' "$samples"

grep -F "corvane: " "$log" | grep -vF "corvane: streaming" | tail -n 5 | sed 's/^/soak: viewer log: /'
if [ -n "$stats_file" ]; then
  echo "soak: last --stats line: $(tail -n 1 "$stats_file")"
  jq -rs 'map(select(.width > 0)) | length as $n | select($n > 0) |
    "soak: --stats over \($n) lines, means per second: received \(map(.frames.received_per_s) | add / $n * 10 | round / 10)" +
    ", shown \(map(.frames.shown_per_s) | add / $n * 10 | round / 10)" +
    ", dropped \(map(.frames.dropped_per_s) | add / $n * 10 | round / 10)" +
    ", audio blocks \(map(.audio.blocks_per_s) | add / $n | round), played \(map(.audio.played_per_s) | add / $n | round)" +
    "; decode mean \(map(.decode_ms.mean) | add / $n * 100 | round / 100) ms, latency mean \(map(.latency_ms.mean) | add / $n * 10 | round / 10) ms" +
    "; underruns \(last.audio.underruns)"' "$stats_file"
fi

kill -TERM "$viewer"
wait "$viewer"
status=$?
[ "$status" -eq 0 ] || fail "corvane exit status $status"
