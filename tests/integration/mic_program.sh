#!/usr/bin/env bash
# The whole program with --mic against a private sound server (PulseAudio or pipewire-pulse, as
# CORVANE_SOUND_SERVER says): a non-monitor source described
# "Corvane microphone" appears, records the test sender's tone at its pitch and level (also from a
# 44100 Hz mono sender), the default source stays; after kill -9 and a new start there is exactly
# one such source, and none after a normal exit. Without a sound server: one line, and the
# stream goes on.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=pulseaudio
start_xvfb 1280x720
start_sound_server

# Non-monitor sources described as corvane's microphone.
microphones() {
  LC_ALL=C pactl list sources | awk '
    /^Source #/ { ours = 0 }
    /Description: Corvane microphone/ { ours = 1 }
    /Monitor of Sink: n\/a/ { if (ours) n++ }
    END { print n + 0 }'
}
wait_microphones() {  # N: until exactly N are listed
  for _ in $(seq 1 100); do [ "$(microphones)" -eq "$1" ] && return 0; sleep 0.1; done
  return 1
}
# Records SECONDS of the microphone and checks the tone's pitch and level over its second half.
check_tone() {  # HZ SECONDS LABEL
  local raw="$TEST_TMP/mic-$3.raw"
  # PulseAudio's new null sink renders its first idle block (up to 2 s) ahead; the source
  # delivers nothing until that has passed.
  timeout 10 parec --latency-msec=10 -d corvane_mic --raw | head -c 9600 >/dev/null
  timeout "$2" parec --latency-msec=10 -d corvane_mic --raw --format=s16le --rate=48000 \
    --channels=2 >"$raw"
  local stat half
  half=$(awk "BEGIN { print $2 / 2 }")
  stat=$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$raw" -n trim "$half" remix 1 stat 2>&1)
  local hz max
  hz=$(awk '/Rough +frequency/ { print $3 }' <<<"$stat")
  max=$(awk '/Maximum amplitude/ { print $3 }' <<<"$stat")
  [ -n "$hz" ] && [ -n "$max" ] || fail "$3: no recording: $stat"
  awk -v hz="$hz" -v want="$1" 'BEGIN { exit !(hz > want * 0.97 && hz < want * 1.03) }' ||
    fail "$3: pitch $hz Hz, want $1 Hz: $stat"
  awk -v m="$max" 'BEGIN { exit !(m > 0.45 && m < 0.55) }' || fail "$3: level $max, want 0.5: $stat"
  echo "$3: $hz Hz, peak $max"
}

start_sender() {  # LOG ARGS...: sets port
  local log=$1; shift
  start_test_sender "$log" --listen 127.0.0.1 --size 160x120 --fps 10 --audio-level 0.5 "$@"
}
start_sender "$TEST_TMP/send-1.log" --audio-format 4 --tone 1000
defaults_before="$(pactl get-default-sink)|$(pactl get-default-source)"

log="$TEST_TMP/corvane.log"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mic 2>"$log"
viewer=$BG_PID
wait_microphones 1 || fail "no Corvane microphone source: $(pactl list sources short) $(cat "$log")"
wait_for_log "$log" "corvane: streaming" 15 || fail "no statistics line: $(cat "$log")"
check_tone 1000 3 f32-48k
[ "$(pactl get-default-sink)|$(pactl get-default-source)" = "$defaults_before" ] ||
  fail "defaults changed to $(pactl get-default-sink)|$(pactl get-default-source)"
grep -q "corvane: microphone: " "$log" && fail "microphone errors: $(cat "$log")"

# Killed without a chance to clean up: its modules stay until the next start removes them.
kill -KILL "$viewer"
wait "$viewer" 2>/dev/null
[ "$(microphones)" -eq 1 ] || fail "after kill -9: $(microphones) microphones"
first_port=$port
start_sender "$TEST_TMP/send-2.log" --audio-format 2 --audio-rate 44100 --audio-channels 1 --tone 1000
port2=$port
port=$first_port
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port2" --mic 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming" 15 || fail "no statistics line: $(cat "$log")"
[ "$(microphones)" -eq 1 ] || fail "after a new start: $(microphones) microphones"
check_tone 1000 3 s16-44k-mono
kill -TERM "$viewer"
wait "$viewer" || fail "corvane exit status $?"
[ "$(microphones)" -eq 0 ] || fail "after a normal exit: $(microphones) microphones"
[ "$(pactl list short modules | grep -c corvane.owner)" -eq 0 ] || fail "modules left behind"

# Off at start, switched on in the menu (M, Microphone, Connect): the source appears and the
# stream is not restarted.
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming 160x120" 15 || fail "no statistics line: $(cat "$log")"
[ "$(microphones)" -eq 0 ] || fail "a microphone without --mic"
for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
find_window || fail "no window named Corvane"
eval "$(xdotool getwindowgeometry --shell "$win")"  # X, Y
click() { xdotool mousemove --sync "$((X + $1))" "$((Y + $2))"; sleep 0.2; xdotool click 1; sleep 0.3; }
xdotool mousemove --sync "$((X + 600))" "$((Y + 400))"
xdotool key m
sleep 0.5
click 215 263  # Microphone
click 215 286  # Connect
wait_for_log "$log" "corvane: microphone on" 10 || fail "no microphone line: $(cat "$log")"
wait_microphones 1 || fail "the menu did not make the microphone: $(cat "$log")"
check_tone 1000 3 menu
[ "$(grep -c "corvane: connecting to" "$log")" -eq 1 ] || fail "the switch reconnected: $(cat "$log")"
kill -TERM "$viewer"
wait "$viewer" || fail "corvane exit status $?"
[ "$(microphones)" -eq 0 ] || fail "after a normal exit: $(microphones) microphones"

# No sound server: one line, and the picture still comes.
PULSE_SERVER="unix:$TEST_TMP/nowhere.sock" bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mic \
  2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming 160x120" 15 || fail "stream did not go on: $(cat "$log")"
n=$(grep -c "corvane: microphone: .*: is a sound server running?" "$log")
[ "$n" -eq 1 ] || fail "no-server line logged $n times: $(cat "$log")"
kill -TERM "$viewer"
wait "$viewer" || fail "corvane exit status $?"
echo ok
