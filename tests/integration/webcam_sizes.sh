#!/usr/bin/env bash
# The whole program in webcam mode, with a window, against an exclusive-caps fake device while the
# sender changes size: 640x480, then 1280x720, then portrait 480x640. The device keeps the first
# format (one open, one format set), every frame is the picture letterboxed into it, nothing is
# logged per frame; between senders the device gets the placeholder at about 5 fps, with text.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/webcam_lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
start_xvfb 1280x720
start_fake --exclusive-caps

port=
send() {  # send SIZE RRGGBB: the first sender on a port of the kernel's choice, the next on it
  if [ -z "$port" ]; then
    start_test_sender "$TEST_TMP/send.log" --size "$1" --solid "$2" --fps 30
  else
    bg "$BIN_DIR/corvane-send" --port "$port" --size "$1" --solid "$2" --fps 30 2>"$TEST_TMP/send.log"
    wait_for_log "$TEST_TMP/send.log" "listening on" 10 || fail "sender did not start: $(cat "$TEST_TMP/send.log")"
  fi
  SEND_PID=$BG_PID
}
stop_send() { kill -TERM "$SEND_PID"; wait "$SEND_PID" 2>/dev/null; }

# Waits until the last frame's pixel (X, Y) is near Y U V.
wait_yuv() {
  for _ in $(seq 1 100); do
    near3 "$(yuyv_at "$1" "$2")" "$3" "$4" "$5" && return 0
    sleep 0.05
  done
  return 1
}

send 640x480 ff0000
log="$TEST_TMP/corvane.log"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mode webcam --output "$DEV" 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: webcam $DEV opened at 640x480" 15 || fail "webcam not opened: $(cat "$log")"
# Red is Y 76, U 84, V 255 in full-range BT.601.
wait_yuv 320 240 76 84 255 || fail "centre $(yuyv_at 320 240), want red"
near3 "$(yuyv_at 2 2)" 76 84 255 || fail "corner $(yuyv_at 2 2), want red"

# The sender goes away: within 1.5 s the device gets placeholder frames, about 5 a second.
stop_send
t0=$(date +%s%N)
until has_text; do
  [ $(( ($(date +%s%N) - t0) / 1000000 )) -le 1500 ] || fail "no placeholder within 1.5 s"
  sleep 0.02
done
# The bounds tell a steady placeholder from a single one or a flood; the low one leaves room for
# a loaded machine, where each write through the fake device waits for CPU time.
n0=$(frames); sleep 2; n1=$(frames)
[ $((n1 - n0)) -ge 3 ] && [ $((n1 - n0)) -le 14 ] || fail "$((n1 - n0)) placeholder frames in 2 s, want about 10"
near3 "$(yuyv_at 12 470)" 48 128 128 2 || fail "no no-signal bar: $(yuyv_at 12 470)"

# 1280x720 in 640x480: 640x360 at y = 60, black above and below. Green is Y 149, U 43, V 21.
send 1280x720 00ff00
wait_yuv 320 240 149 43 21 || fail "centre $(yuyv_at 320 240), want green"
near3 "$(yuyv_at 320 30)" 0 128 128 2 || fail "top bar $(yuyv_at 320 30), want black"
near3 "$(yuyv_at 320 450)" 0 128 128 2 || fail "bottom bar $(yuyv_at 320 450), want black"
near3 "$(yuyv_at 320 62)" 149 43 21 || fail "picture top $(yuyv_at 320 62), want green"
near3 "$(yuyv_at 2 240)" 149 43 21 || fail "picture left edge $(yuyv_at 2 240), want green"
stop_send

# 480x640 in 640x480: 360x480 at x = 140, black left and right. Blue is Y 29, U 255, V 107.
send 480x640 0000ff
wait_yuv 320 240 29 255 107 || fail "centre $(yuyv_at 320 240), want blue"
near3 "$(yuyv_at 60 240)" 0 128 128 2 || fail "left bar $(yuyv_at 60 240), want black"
near3 "$(yuyv_at 580 240)" 0 128 128 2 || fail "right bar $(yuyv_at 580 240), want black"
near3 "$(yuyv_at 144 10)" 29 255 107 || fail "picture left edge $(yuyv_at 144 10), want blue"
n0=$(frames); sleep 1; n1=$(frames)
[ $((n1 - n0)) -ge 15 ] || fail "only $((n1 - n0)) frames in 1 s from a 30 fps sender"

[ "$(cat "$REC/format")" = "640x480 YUYV 614400" ] || fail "device format: $(cat "$REC/format")"
[ "$(cat "$REC/setups")" = "1 1" ] || fail "opens and formats set: $(cat "$REC/setups"), want 1 1"
grep -q "webcam write\|frame size changed" "$log" && fail "per-frame webcam errors: $(cat "$log")"
lines=$(wc -l <"$log")
[ "$lines" -le 20 ] || fail "$lines log lines: $(cat "$log")"
kill -TERM "$viewer"; wait "$viewer" || fail "corvane exit status $?"
echo ok
