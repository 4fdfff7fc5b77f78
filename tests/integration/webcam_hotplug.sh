#!/usr/bin/env bash
# The webcam device comes and goes under a running corvane: missing at start (one line that
# says what to do), mounted after start (frames arrive without a restart), unmounted mid-stream
# (the statistics say "gone") and mounted again (frames again). No restart at any point.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/webcam_lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
unset DISPLAY WAYLAND_DISPLAY
mnt="$TEST_TMP/v4l"
mkdir -p "$mnt"
DEV="$mnt/video0"
REC="$TEST_TMP/rec"

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 320x240 --solid 2060e0 --fps 20
log="$TEST_TMP/corvane.log"
stats="$TEST_TMP/stats.jsonl"
bg "$BIN_DIR/corvane" --mode webcam --no-window --output "$DEV" --connect "127.0.0.1:$port" \
  --stats "$stats" 2>"$log"
pid=$BG_PID
wait_for_log "$log" "corvane: webcam open: open $DEV: No such file or directory; run corvane doctor" 10 ||
  fail "no line about the missing device: $(cat "$log")"
# The state the statistics report last.
state() { tail -n1 "$stats" 2>/dev/null | jq -r .webcam.state; }
wait_state() {
  for _ in $(seq 1 100); do [ "$(state)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
wait_state failed || fail "statistics say $(state) while the device is missing"

mount_fake() {
  bg "$BIN_DIR/fakev4l2" "$mnt" --record "$REC"
  FAKE_PID=$BG_PID
}
mount_fake
wait_frames 10 15 || fail "no frames after the device appeared: $(cat "$log")"
wait_state open || fail "statistics say $(state) with the device open"
near3 "$(yuyv_at 160 120)" 91 203 86 || fail "not the stream's picture: $(yuyv_at 160 120)"

# Gone mid-stream: the fake ends and its mount with it.
kill -TERM "$FAKE_PID"; wait "$FAKE_PID" 2>/dev/null
wait_for_log "$log" "corvane: webcam $DEV gone (" 10 || fail "the lost device was not reported: $(cat "$log")"
wait_state gone || fail "statistics say $(state) with the device gone"
rm -rf "$REC"
mount_fake
wait_frames 10 15 || fail "no frames after the device came back: $(cat "$log")"
wait_state open || fail "statistics say $(state) with the device back"
[ "$(grep -c "corvane: webcam open: " "$log")" -eq 1 ] || fail "open failures logged more than once: $(cat "$log")"
kill -0 "$pid" || fail "corvane ended"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo ok
