#!/usr/bin/env bash
# corvane doctor's PipeWire check on a private PipeWire: no daemon (fails only when the PipeWire
# camera is configured), daemon and WirePlumber (the portal, not installed here, only warns),
# and WirePlumber gone (fails with a fix). The loopback checks stay out of a PipeWire camera's
# report.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export XDG_RUNTIME_DIR="$TEST_TMP/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# check ARGS...: the webcam.pipewire check of a doctor run, as JSON.
check() {
  "$BIN_DIR/corvane" doctor --json --timeout 100ms "$@" 2>/dev/null |
    jq -c '.checks[] | select(.name == "webcam.pipewire")'
}
c=$(check --mode webcam --output pipewire)
[ "$(jq -r .status <<<"$c")" = fail ] || fail "no daemon, camera configured: $c"
[ -n "$(jq -r .fix <<<"$c")" ] || fail "no fix: $c"
c=$(check --mode display)
[ "$(jq -r .status <<<"$c")" = ok ] || fail "no daemon, display only: $c"

start_pipewire
c=$(check --mode webcam --output pipewire)
[ "$(jq -r '.data.reachable and .data.wireplumber' <<<"$c")" = true ] || fail "daemon and WirePlumber: $c"
if [ -e /usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service ]; then want=ok; else want=warn; fi
[ "$(jq -r .status <<<"$c")" = "$want" ] || fail "want $want: $c"
"$BIN_DIR/corvane" doctor --json --timeout 100ms --mode webcam --output pipewire 2>/dev/null |
  jq -e '[.checks[].name] | any(startswith("webcam.module"))' >/dev/null &&
  fail "loopback checks in a PipeWire camera's report"

kill -KILL "${_sound_pids[1]}"  # pipewire, wireplumber, pipewire-pulse, in that order
for _ in $(seq 1 50); do
  c=$(check --mode webcam --output pipewire)
  [ "$(jq -r .data.wireplumber <<<"$c")" = false ] && break
  sleep 0.1
done
[ "$(jq -r .status <<<"$c")" = fail ] || fail "WirePlumber gone: $c"
jq -r .found <<<"$c" | grep -q "WirePlumber is not connected" || fail "line: $c"
echo ok
