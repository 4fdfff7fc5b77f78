#!/usr/bin/env bash
# The X server goes away under a window that is streaming as fast as the sender can send, so
# that the window loop and the frames' wake-ups both meet the broken connection: corvane says
# so in one line and ends with status 1, never with a crash, every time.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 640x360 --fps 0
for round in 1 2 3 4 5; do
  start_xvfb 1280x720
  log="$TEST_TMP/corvane-$round.log"
  bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" 2>"$log"
  viewer=$BG_PID
  wait_for_log "$log" "corvane: streaming from" 20 || fail "round $round: no stream: $(cat "$log")"
  # Some frames on screen first; the moment varies from round to round.
  sleep "0.$((2 + round))"
  kill -KILL "$XVFB_PID"
  for _ in $(seq 1 100); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$viewer" 2>/dev/null && fail "round $round: corvane still running 5 s after the X server went"
  wait "$viewer"
  status=$?
  [ "$status" -eq 1 ] || fail "round $round: status $status, want 1: $(cat "$log")"
  n=$(grep -c "corvane: lost the connection to the X display :[0-9]*; exiting" "$log")
  [ "$n" -eq 1 ] || fail "round $round: $n lines about the lost display: $(cat "$log")"
done
echo PASS
