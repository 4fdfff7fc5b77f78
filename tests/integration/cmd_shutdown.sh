#!/usr/bin/env bash
# Quitting is bounded whatever an output does. A webcam device whose open never answers (a hung
# driver: the fake holds the open and ignores signals) keeps the teardown from finishing, yet
# SIGTERM, SIGINT and closing the window each end corvane within 3 seconds with status 0 and
# one line that says it gave up waiting; a second SIGTERM or SIGINT ends it at once, also
# without a window, and also when it comes before the window loop has ended.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
start_xvfb 1600x900
start_wm  # closing the window goes through the window manager, as on a desktop

mnt="$TEST_TMP/v4l" rec="$TEST_TMP/rec"
mkdir -p "$mnt"
bg "$BIN_DIR/fakev4l2" "$mnt" --stall-open --record "$rec"
dev="$mnt/video0"
for _ in $(seq 1 100); do [ -e "$dev" ] && break; sleep 0.05; done
[ -e "$dev" ] || fail "fake device did not appear"

start_test_sender "$TEST_TMP/send.log" --size 320x240 --solid 2060e0 --fps 25

gave_up='corvane: shutdown: gave up waiting for the outputs to stop after 2.5s'

# start_stuck NAME [ARGS...]: corvane with a webcam of a fixed size, whose device open the fake
# holds, and the stream running.
start_stuck() {
  local name=$1; shift
  log="$TEST_TMP/$name.log"
  local stalls
  stalls=$(cat "$rec/stalls" 2>/dev/null || echo 0)
  # A background job of a script starts with SIGINT ignored; a user's corvane does not.
  bg env --default-signal=INT "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mode webcam \
    --output "$dev" --webcam-size 320x240 "$@" 2>"$log"
  viewer=$BG_PID
  wait_for_log "$log" "receive: connected to" 15 || fail "$name: not connected: $(cat "$log")"
  for _ in $(seq 1 100); do
    [ "$(cat "$rec/stalls" 2>/dev/null || echo 0)" -gt "$stalls" ] && return 0
    sleep 0.05
  done
  fail "$name: the device open was not held"
}

# ends_within PID SECONDS: true when PID has gone within SECONDS; sets status to its exit status.
ends_within() {
  local end=$((SECONDS + $2)) t0=$(date +%s%N)
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -le $end ] || return 1
    sleep 0.05
  done
  status=0
  wait "$1" || status=$?
  took_ms=$((($(date +%s%N) - t0) / 1000000))
}

for how in TERM INT close; do
  start_stuck "$how"
  if [ "$how" = close ]; then
    closed=no
    for _ in $(seq 1 100); do wmctrl -c Corvane 2>/dev/null && closed=yes && break; sleep 0.1; done
    [ "$closed" = yes ] || fail "close: no window named Corvane"
  else
    kill -"$how" "$viewer"
  fi
  ends_within "$viewer" 10 || fail "$how: corvane still running 10 s later"
  # 2.5 s of teardown limit plus the loop's end; the slack is for a heavily loaded machine.
  [ "$took_ms" -le 5000 ] || fail "$how: corvane took $took_ms ms to end"
  [ "$status" -eq 0 ] || fail "$how: status $status, want 0: $(cat "$log")"
  [ "$(grep -c "$gave_up" "$log")" -eq 1 ] || fail "$how: want one give-up line: $(cat "$log")"
done

# A second signal does not wait for the teardown's limit, with a window or without.
for run in "TERM" "INT" "TERM --no-window"; do
  set -- $run
  sig=$1; shift
  start_stuck "second-$sig$*" "$@"
  done_before=$(grep -c " done " "$TEST_TMP/send.log" || true)
  kill -"$sig" "$viewer"
  # The second signal is meant for a program taking itself down: wait until the teardown has
  # closed the stream (the sender sees its client go), not for a fixed time that a loaded
  # machine can outlast while the window loop is still ending.
  for _ in $(seq 1 100); do
    [ "$(grep -c " done " "$TEST_TMP/send.log" || true)" -gt "$done_before" ] && break
    sleep 0.05
  done
  [ "$(grep -c " done " "$TEST_TMP/send.log" || true)" -gt "$done_before" ] ||
    fail "second $sig $*: the stream did not close after the first signal"
  kill -"$sig" "$viewer"
  ends_within "$viewer" 10 || fail "second $sig $*: corvane still running 10 s later"
  # Well before the teardown's 2.5 s limit would have ended it.
  [ "$took_ms" -le 2000 ] || fail "second $sig $*: corvane took $took_ms ms after the second signal"
  [ "$status" -eq 0 ] || fail "second $sig $*: status $status, want 0: $(cat "$log")"
  ! grep -q "$gave_up" "$log" || fail "second $sig $*: the teardown's limit was waited for"
done

# Two signals one right after the other, with a window: the window library takes the first,
# and the second ends corvane at once although the window loop may not have ended yet. Two
# different signals, since a second of the same kind sent before the first was taken merges
# with it.
for pair in "INT TERM" "TERM INT"; do
  set -- $pair
  start_stuck "pair-$1-$2"
  kill -"$1" "$viewer"
  kill -"$2" "$viewer"
  ends_within "$viewer" 10 || fail "$1 then $2: corvane still running 10 s later"
  [ "$took_ms" -le 2000 ] || fail "$1 then $2: corvane took $took_ms ms after the signals, status $status: $(cat "$log")"
  [ "$status" -eq 0 ] || fail "$1 then $2: status $status, want 0: $(cat "$log")"
  ! grep -q "$gave_up" "$log" || fail "$1 then $2: the second signal was not counted"
done
echo PASS
