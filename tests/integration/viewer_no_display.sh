#!/usr/bin/env bash
# Without a display to reach, the window cannot be made: status 1 and one line that says so and
# offers --no-window, quickly, rather than running unseen or ending as if all went well.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
export XDG_RUNTIME_DIR="$TEST_TMP/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 64x48 --fps 5

# none at all; an X display and a Wayland socket that nobody serves; a driver asked for by name
# that cannot connect.
cases=(
  "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER"
  "env -u SDL_VIDEODRIVER DISPLAY=:987 WAYLAND_DISPLAY=wayland-none"
  "env -u DISPLAY WAYLAND_DISPLAY=wayland-none SDL_VIDEODRIVER=wayland"
)
for c in "${cases[@]}"; do
  log="$TEST_TMP/corvane.log"
  status=0
  timeout 20 $c "$BIN_DIR/corvane" --connect "127.0.0.1:$port" 2>"$log" || status=$?
  [ "$status" -eq 1 ] || fail "$c: status $status, want 1: $(cat "$log")"
  [ "$(wc -l <"$log")" -eq 1 ] || fail "$c: want one line: $(cat "$log")"
  grep -q "corvane: no display found (.*--no-window" "$log" || fail "$c: line: $(cat "$log")"
done
echo ok
