#!/usr/bin/env bash
# The microphone's life beside the sound server (CORVANE_SOUND_SERVER: pulse or pipewire), with
# corvane running without a window (the last starts with one): 20 starts in a row under load each
# make the source, and a SIGTERM sent the moment the source is listed still ends with status 0
# and nothing left loaded;
# after the server is killed and started again the microphone is back within 5 s and carries
# the sender's tone on both channels again, and the statistics said it was gone meanwhile.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
start_sound_server
start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 160x120 --fps 10 \
  --audio-level 0.5 --audio-format 4 --tone 1000

listed() { pactl list short sources 2>/dev/null | grep -q "	corvane_mic	"; }
tagged() { pactl list short modules 2>/dev/null | grep -c corvane.owner; }

# Records SECONDS of the microphone and checks the tone's pitch and level on both channels.
check_tone() {  # SECONDS LABEL
  local raw="$TEST_TMP/mic-$2.raw" ch stat hz max
  # PulseAudio's new null sink renders its first idle block (up to 2 s) ahead; the source
  # delivers nothing until that has passed.
  timeout 10 parec --latency-msec=10 -d corvane_mic --raw | head -c 9600 >/dev/null
  timeout "$1" parec --latency-msec=10 -d corvane_mic --raw --format=s16le --rate=48000 \
    --channels=2 >"$raw"
  for ch in 1 2; do
    stat=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$raw" -n trim 0.5 remix "$ch" stat 2>&1)
    hz=$(awk '/Rough +frequency/ { print $3 }' <<<"$stat")
    max=$(awk '/Maximum amplitude/ { print $3 }' <<<"$stat")
    [ -n "$hz" ] && [ -n "$max" ] || fail "$2: channel $ch: no recording: $stat"
    awk -v hz="$hz" 'BEGIN { exit !(hz > 970 && hz < 1030) }' ||
      fail "$2: channel $ch: pitch $hz Hz, want 1000 Hz"
    awk -v m="$max" 'BEGIN { exit !(m > 0.45 && m < 0.55) }' ||
      fail "$2: channel $ch: level $max, want 0.5"
    echo "$2: channel $ch: $hz Hz, peak $max"
  done
}

# Load for the starts below: two busy loops, as many as CI's cores, which slow the server's
# answers the way a loaded desktop does without starving the tests that run beside this one.
hogs=()
for _ in 1 2; do bg sh -c 'while :; do :; done'; hogs+=("$BG_PID"); done

# Each start is ended by a SIGTERM as soon as its source is listed: on PulseAudio that is while
# the playback is still being opened, on PipeWire while the defaults are still being looked at.
coproc events { exec pactl subscribe; }
events_pid=$events_PID
_pids+=("$events_pid")
log="$TEST_TMP/corvane.log"
# The last three with a window, whose library takes the signals only once it is open.
start_xvfb 640x480
for run in $(seq 1 20); do
  window=--no-window
  [ "$run" -gt 17 ] && window=
  bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mic $window 2>"$log"
  viewer=$BG_PID
  end=$((SECONDS + 15))
  until listed; do
    [ $SECONDS -lt $end ] || fail "start $run: no source: $(cat "$log")"
    kill -0 "$viewer" 2>/dev/null || fail "start $run: corvane ended: $(cat "$log")"
    # The next event on the server, or a second at most.
    read -r -t 1 _ <&"${events[0]}"
  done
  kill -TERM "$viewer"
  wait "$viewer"
  status=$?
  [ "$status" -eq 0 ] || fail "start $run: exit status $status: $(cat "$log")"
  n=$(tagged)
  [ "$n" -eq 0 ] || fail "start $run: $n modules left after SIGTERM: $(cat "$log")"
  ! listed || fail "start $run: the source is left after SIGTERM"
  grep -q "corvane: microphone: " "$log" && fail "start $run: $(cat "$log")"
done
kill "$events_pid" 2>/dev/null
for pid in "${hogs[@]}"; do kill "$pid"; done
echo "20 starts, each with its source"

# The server is killed and started again under a running corvane; the statistics say when the
# microphone is gone.
stats="$TEST_TMP/stats.jsonl"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mic --no-window --stats "$stats" 2>"$log"
viewer=$BG_PID
for _ in $(seq 1 150); do listed && break; sleep 0.1; done
listed || fail "no source: $(cat "$log")"
wait_for_log "$log" "corvane: streaming" 15 || fail "no statistics line: $(cat "$log")"
check_tone 2 before
# Until a statistics line says the microphone is in STATE.
mic_state() {  # STATE
  local end=$((SECONDS + 5))
  while [ $SECONDS -lt $end ]; do
    grep -qE "\"microphone\":\{[^}]*\"state\":\"$1\"" "$stats" && return 0
    sleep 0.1
  done
  fail "no statistics line with the microphone $1: $(tail -n 1 "$stats")"
}
mic_state on
gone() { : >"$stats"; mic_state gone; }
restart_sound_server gone
start=$(date +%s%N)
for _ in $(seq 1 100); do listed && break; sleep 0.05; done
listed || fail "the microphone did not come back within 5 s: $(cat "$log")"
echo "back after $((($(date +%s%N) - start) / 1000000)) ms"
grep -q "audio: microphone: the sound server has gone" "$log" || fail "no line: $(cat "$log")"
wait_for_log "$log" "audio: microphone: back as \"corvane_mic\"" 5 || fail "no line: $(cat "$log")"
check_tone 2 after
: >"$stats"
mic_state on
kill -TERM "$viewer"
wait "$viewer" || fail "corvane exit status $?"
[ "$(tagged)" -eq 0 ] || fail "modules left after a normal exit"
echo ok
