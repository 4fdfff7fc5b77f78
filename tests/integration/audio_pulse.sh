#!/usr/bin/env bash
# The speakers against a private sound server (CORVANE_SOUND_SERVER: pulse or pipewire), which the
# test binary starts, stops and restarts itself in this test's directory; then without a server.
source "$SRC_DIR/tests/integration/lib.sh"
export TEST_TMP
"$BIN_DIR/audio_pulse_test" || fail "speakers against the ${CORVANE_SOUND_SERVER:-pulse} server"
