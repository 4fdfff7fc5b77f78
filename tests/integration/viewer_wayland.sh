#!/usr/bin/env bash
# The window on Wayland without a GPU: weston nested in Xvfb, drawn by pixman, and SDL told to
# use its Wayland driver. The stream must be on weston's screen (its own screenshot), not only
# in the log.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
start_xvfb 1600x900
start_weston 1600x900

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 640x480 --solid 2060e0 --fps 20
log="$TEST_TMP/corvane.log"
(unset DISPLAY; SDL_VIDEODRIVER=wayland exec "$BIN_DIR/corvane" --connect "127.0.0.1:$port") 2>"$log" &
viewer=$!
_pids+=("$viewer")

# 640x480 in the 1280x720 window: 960x720 of the sender's colour.
shot="$TEST_TMP/shot.png"
seen=0
for _ in $(seq 1 100); do
  kill -0 "$viewer" 2>/dev/null || fail "corvane ended: $(cat "$log")"
  if weston_shot "$shot"; then
    seen=$(count_colour "$shot" 2060e0)
    [ "$seen" -gt 600000 ] && break
  fi
  sleep 0.2
done
[ "$seen" -gt 600000 ] || fail "the stream is not on weston's screen ($seen pixels of it): $(cat "$log")"
grep -q "corvane: viewer:" "$log" && fail "the window reported an error: $(cat "$log")"

kill -TERM "$viewer"
status=0
wait "$viewer" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM: $(cat "$log")"
echo ok
