#!/usr/bin/env bash
# The virtual microphone against a private PulseAudio daemon.
source "$SRC_DIR/tests/integration/lib.sh"
start_pulse
export TEST_TMP
"$BIN_DIR/audio_microphone_test" || fail "microphone against the daemon"
