#!/usr/bin/env bash
# corvane doctor's sound check against a sound server of the test's own (CORVANE_SOUND_SERVER:
# pulse or pipewire): it names the server's kind and the default sink; without a server it warns
# and says how to start one. Every doctor run stays in a network namespace of the test's own,
# because the discovery checks listen on the network.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"   # no configuration file
make_netns
unset DISPLAY WAYLAND_DISPLAY
start_sound_server
sound() {  # FIELD: of the sound check in a new report
  ip netns exec "$NETNS" "$BIN_DIR/corvane" doctor --json --timeout 2s >"$TEST_TMP/report.json" \
    2>"$TEST_TMP/doctor.err"
  jq -r '.checks[] | select(.name == "sound.server") | '"$1" "$TEST_TMP/report.json" ||
    fail "no report: $(cat "$TEST_TMP/report.json" "$TEST_TMP/doctor.err")"
}
want=pulseaudio
[ "$SOUND_SERVER" = pipewire ] && want=pipewire
got=$(sound '"\(.status) \(.data.server) \(.data.default_sink)"')
[ "$got" = "ok $want $PULSE_SINK_NAME" ] || fail "with a server: $got: $(jq . "$TEST_TMP/report.json")"
kill_sound_server
got=$(sound '"\(.status) \(.data.answers)"')
[ "$got" = "warn false" ] || fail "without a server: $got: $(jq . "$TEST_TMP/report.json")"
echo ok
