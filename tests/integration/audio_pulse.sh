#!/usr/bin/env bash
# The audio sink against a private PulseAudio daemon with a null sink: recorded tone, application
# name, suspended and stopped server; then, in a process of its own, no server at all.
source "$SRC_DIR/tests/integration/lib.sh"
start_pulse
export PULSE_PID=${_pids[${#_pids[@]}-1]}
export SDL_AUDIODRIVER=pulseaudio

"$BIN_DIR/audio_pulse_test" --gtest_filter='PulseSink.*:Speakers.*' || fail "sink against the daemon"
CORVANE_REAL_PULSE_SERVER=$PULSE_SERVER PULSE_SERVER="unix:$TEST_TMP/nowhere.sock" \
  "$BIN_DIR/audio_pulse_test" --gtest_filter='NoServer.*' || fail "sink without a server"
