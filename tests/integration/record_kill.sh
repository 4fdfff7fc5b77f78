#!/usr/bin/env bash
# kill -9 in the middle of a recording: the file stays readable (Matroska needs no index) and
# holds every frame recorded up to at most a second before the kill.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/record_lib.sh"
export HOME="$TEST_TMP/home"
mkdir -p "$HOME"

make_jpegs "$TEST_TMP/jpegs" 640x360 10
out="$TEST_TMP/killed.mkv"
log="$TEST_TMP/corvane.log"
stats="$TEST_TMP/stats.jsonl"
start_test_sender "$TEST_TMP/send.log" --jpeg-dir "$TEST_TMP/jpegs" --fps 30 --audio-format 2
bg "$BIN_DIR/corvane" --no-window --connect "127.0.0.1:$port" --record "$out" --stats "$stats" \
  2>"$log"
corvane=$BG_PID
wait_for_log "$log" "corvane: recording to $out" 10 || fail "no recording line: $(cat "$log")"
# Three seconds in, right after a statistics line: the frames it counts were written by then.
recorded=0
for _ in $(seq 1 200); do
  recorded=$(tail -n1 "$stats" 2>/dev/null | jq -r '.record.frames // 0' 2>/dev/null || echo 0)
  [ "${recorded:-0}" -ge 90 ] && break
  sleep 0.05
done
[ "${recorded:-0}" -ge 90 ] || fail "recording did not get going: $(cat "$log")"
kill -KILL "$corvane"
wait "$corvane" 2>/dev/null
grep -q "recording stopped" "$log" && fail "a killed process wrote a stop line?"

frames=$(probe_frames "$out")
[ -n "$frames" ] || fail "ffprobe cannot read the killed recording"
# At most the last second (30 frames) lost, and the statistics line may be half a second old.
[ "$frames" -ge $((recorded - 30)) ] || fail "$frames frames in the file, $recorded were recorded"
extract_frames "$out" "$TEST_TMP/copied"
one_of "$TEST_TMP/copied/f00001.jpg" "$TEST_TMP/jpegs" || fail "the first frame is no sent file"
echo "record_kill: $frames frames readable, $recorded counted before the kill"
