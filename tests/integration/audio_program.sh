#!/usr/bin/env bash
# The whole program with --audio against a private sound server (PulseAudio or pipewire-pulse, as
# CORVANE_SOUND_SERVER says): the test sender's tone is heard on the sink's monitor at its pitch;
# after the server is killed and started again the statistics say the speakers are gone and the
# tone is heard again within 5 s. Without any sound server: one line that says so and what to
# start, none of the sound library's own noise, and the stream goes on.
source "$(dirname "$0")/lib.sh"
start_sound_server

# Records SECONDS of the sink's monitor and checks the tone's pitch over its second half.
check_tone() {  # HZ SECONDS LABEL
  local raw="$TEST_TMP/speakers-$3.raw"
  # PulseAudio's new null sink renders its first idle block (up to 2 s) ahead; its monitor
  # delivers nothing until that has passed.
  timeout 10 parec --latency-msec=10 -d "$PULSE_SINK_NAME.monitor" --raw | head -c 9600 >/dev/null
  timeout "$2" parec --latency-msec=10 -d "$PULSE_SINK_NAME.monitor" --raw --format=s16le \
    --rate=48000 --channels=2 >"$raw"
  local stat half hz max
  half=$(awk "BEGIN { print $2 / 2 }")
  stat=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$raw" -n trim "$half" remix 1 stat 2>&1)
  hz=$(awk '/Rough +frequency/ { print $3 }' <<<"$stat")
  max=$(awk '/Maximum amplitude/ { print $3 }' <<<"$stat")
  [ -n "$hz" ] && [ -n "$max" ] || fail "$3: no recording: $stat"
  awk -v hz="$hz" 'BEGIN { exit !(hz > 970 && hz < 1030) }' || fail "$3: pitch $hz Hz: $stat"
  awk -v m="$max" 'BEGIN { exit !(m > 0.3) }' || fail "$3: level $max, nothing played: $stat"
  echo "$3: $hz Hz, peak $max"
}
# Until the speakers' state in the --stats lines is STATE, within SECONDS.
wait_speakers() {  # STATE SECONDS
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt "$end" ]; do
    tail -n 1 "$stats" 2>/dev/null | grep -q "\"speakers\":\"$1\"" && return 0
    sleep 0.1
  done
  return 1
}

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 160x120 --fps 10 \
  --audio-format 2 --tone 1000 --audio-level 0.5
log="$TEST_TMP/corvane.log"
stats="$TEST_TMP/stats.jsonl"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --audio --no-window --stats "$stats" 2>"$log"
viewer=$BG_PID
wait_speakers playing 15 || fail "the speakers never played: $(tail -n 2 "$stats") $(cat "$log")"
check_tone 1000 2 first

kill_sound_server
wait_speakers gone 5 || fail "the statistics do not say the speakers are gone: $(tail -n 1 "$stats")"
restart_sound_server  # nothing left to kill: the same server again on the same socket
restarted=$SECONDS
wait_speakers playing 10 || fail "the speakers did not come back: $(tail -n 2 "$stats") $(cat "$log")"
[ $((SECONDS - restarted)) -le 5 ] || fail "the speakers came back after $((SECONDS - restarted)) s"
check_tone 1000 2 after-restart
grep -q "corvane: audio: sound server gone" "$log" || fail "the loss was not logged: $(cat "$log")"
kill -TERM "$viewer"
wait "$viewer" || fail "corvane exit status $?"

# No sound server at all.
PULSE_SERVER="unix:$TEST_TMP/nowhere.sock" bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" \
  --audio --no-window 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming 160x120" 15 || fail "stream did not go on: $(cat "$log")"
wait_for_log "$log" "no sound server answered" 5 || fail "no line about the server: $(cat "$log")"
n=$(grep -c "corvane: audio: no sound server answered; start PulseAudio or PipeWire" "$log")
[ "$n" -eq 1 ] || fail "no-server line logged $n times: $(cat "$log")"
[ "$(grep -c "corvane: audio: " "$log")" -eq 1 ] || fail "more audio lines than one: $(cat "$log")"
grep -q "ALSA" "$log" && fail "the sound library's noise reached the terminal: $(cat "$log")"
kill -TERM "$viewer"
wait "$viewer" || fail "corvane exit status $?"
echo ok
