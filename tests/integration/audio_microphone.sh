#!/usr/bin/env bash
# The virtual microphone against a private sound server (CORVANE_SOUND_SERVER: pulse or
# pipewire), which the test binary starts itself in this test's directory.
source "$SRC_DIR/tests/integration/lib.sh"
export TEST_TMP
"$BIN_DIR/audio_microphone_test" || fail "microphone against the ${CORVANE_SOUND_SERVER:-pulse} server"
