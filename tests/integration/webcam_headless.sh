#!/usr/bin/env bash
# --webcam-size with --no-window and no sender: no display at all (DISPLAY unset), the device is
# opened at the given size at once and shows the placeholder, SIGTERM ends it with status 0
# within 3 s. Then a device that stops answering mid-stream must not hold up SIGTERM either.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/webcam_lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
unset DISPLAY WAYLAND_DISPLAY
start_fake

# stop_within PID SECONDS: sends SIGTERM and checks that the process ends in time, with status 0.
stop_within() {
  local pid=$1 secs=$2 t0 status=0
  kill -0 "$pid" 2>/dev/null || fail "corvane ended before SIGTERM: $(cat "$TEST_TMP"/corvane*.log)"
  t0=$(date +%s%N)
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do
    [ $(( ($(date +%s%N) - t0) / 1000000 )) -le $((secs * 1000)) ] || fail "still running $secs s after SIGTERM"
    sleep 0.02
  done
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
}

log="$TEST_TMP/corvane.log"
bg "$BIN_DIR/corvane" --mode webcam --no-window --webcam-size 1281x720 --output "$DEV" --discover-timeout 0 2>"$log"
pid=$BG_PID
# An odd width is made even.
wait_for_log "$log" "corvane: webcam $DEV opened at 1282x720" 5 || fail "webcam not opened at once: $(cat "$log")"
wait_frames 3 5 || fail "no placeholder frames: $(cat "$log")"
[ "$(cat "$REC/format")" = "1282x720 YUYV 1846080" ] || fail "device format: $(cat "$REC/format")"
has_text || fail "the placeholder has no text"
stop_within "$pid" 3
grep -q "viewer" "$log" && fail "a window was tried: $(cat "$log")"

# Config key and a stalled device: the device takes 5 frames, then holds every write.
kill -TERM "$FAKE_PID"; wait "$FAKE_PID" 2>/dev/null
start_fake --stall-after 5
cat >"$TEST_TMP/config.json" <<JSON
{"mode": "webcam", "device": "$DEV", "webcam_size": "640x360", "no_window": true}
JSON
start_test_sender "$TEST_TMP/send.log" --size 320x240 --fps 30
log2="$TEST_TMP/corvane2.log"
bg "$BIN_DIR/corvane" --config "$TEST_TMP/config.json" --connect "127.0.0.1:$port" 2>"$log2"
pid=$BG_PID
wait_for_log "$log2" "corvane: webcam $DEV opened at 640x360" 5 || fail "webcam not opened: $(cat "$log2")"
wait_frames 5 10 || fail "frames did not reach the device: $(cat "$log2")"
for _ in $(seq 1 100); do [ -s "$REC/stalls" ] && break; sleep 0.05; done
[ -s "$REC/stalls" ] || fail "the device never held a write"
stop_within "$pid" 3
echo ok
