#!/usr/bin/env bash
# The settings menu driven like a user would, with the pointer and keys under Xvfb: M opens the
# settings window at its place and on the sender being shown (Beta, the second in the list),
# toggling only Audio and pressing Connect re-applies audio without a reconnect, choosing the
# other sender and pressing Connect switches the stream (log lines and picture), and Escape
# closes the menu again. Then a --connect address: it is listed, the menu opens on it, and an
# audio-only Connect keeps its stream. Two senders announce inside a private network
# namespace; the X server runs outside it (its unix socket reaches into the namespace).
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
make_netns
start_xvfb 1280x720  # no window manager: the window sits at (0,0), focus follows the pointer

p1=$((20000 + RANDOM % 20000))
p2=$((p1 + 1))
bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port "$p1" --announce Alpha \
  --announce-interval 200ms --size 320x180 --fps 15 --solid 2060e0 2>"$TEST_TMP/alpha.log"
bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port "$p2" --announce Beta \
  --announce-interval 200ms --size 320x180 --fps 15 --solid e08020 2>"$TEST_TMP/beta.log"
alpha="Alpha (127.0.0.1:$p1)"
beta="Beta (127.0.0.1:$p2)"

log="$TEST_TMP/corvane.log"
bg ip netns exec "$NETNS" "$BIN_DIR/corvane" --sender Beta 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming from $beta (mode display)" 20 ||
  fail "did not start on Beta: $(cat "$log")"
for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
sleep 1
for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
find_window || fail "no window named Corvane"
eval "$(xdotool getwindowgeometry --shell "$win")"  # X, Y, WIDTH, HEIGHT
[ "$WIDTH" = 1280 ] && [ "$HEIGHT" = 720 ] || fail "window is ${WIDTH}x$HEIGHT"

shot="$TEST_TMP/shot.png"
# pixel X Y: "r,g,b" of the window-relative point in a fresh screenshot of the root window.
snap() { import -window root "$shot"; }
pixel() { image_pixel "$shot" "$((X + $1))" "$((Y + $2))"; }
# click X Y: a left click at a point of the window (logical screen = window here).
click() {
  xdotool mousemove --sync "$((X + $1))" "$((Y + $2))"
  sleep 0.2
  xdotool click 1
  sleep 0.3
}

xdotool mousemove --sync "$((X + 900))" "$((Y + 500))"
wait_pixel 900 500 0xe0 0x80 0x20 || fail "Beta's picture not shown: $(pixel 900 500)"
# The menu starts closed: the picture covers where the settings window will be.
near "$(pixel 215 200)" 0xe0 0x80 0x20 || fail "something over the picture: $(pixel 215 200)"

# M opens the settings window at (10,10), 410x350: a blue title bar on top, a dark body, and
# the picture around it.
xdotool key m
wait_pixel 215 19 41 74 122 || fail "no settings title bar at (215,19): $(pixel 215 19)"
cp "$shot" "$TEST_TMP/menu.png"  # kept with KEEP_TEST_TMP=1
near "$(pixel 215 200)" 16 20 27 || fail "settings body at (215,200) is $(pixel 215 200)"
near "$(pixel 5 200)" 0xe0 0x80 0x20 || fail "left of the settings window: $(pixel 5 200)"
near "$(pixel 425 200)" 0xe0 0x80 0x20 || fail "right of the settings window: $(pixel 425 200)"
near "$(pixel 215 365)" 0xe0 0x80 0x20 || fail "below the settings window: $(pixel 215 365)"

# audio_only_connect LOG: toggles only Audio and presses Connect; the menu must have opened on
# the sender being shown, or this would switch to another one.
audio_only_connect() {
  local log=$1 before; before=$(grep -c "corvane: connecting to" "$log")
  click 215 223
  click 215 286
  wait_for_log "$log" "corvane: audio on" 10 || fail "no audio line: $(cat "$log")"
  for _ in $(seq 1 30); do [ "$(grep -c "corvane: audio on" "$log")" -ge 2 ] && break; sleep 0.1; done
  [ "$(grep -c "corvane: audio on" "$log")" -eq 2 ] || fail "audio lines: $(cat "$log")"
  sleep 0.5
  [ "$(grep -c "corvane: connecting to" "$log")" -eq "$before" ] ||
    fail "audio alone reconnected: $(cat "$log")"
  grep -q "switching to\|no longer available" "$log" && fail "audio alone changed the sender: $(cat "$log")"
}
# The menu opened on Beta, the sender shown (second in the list): audio alone keeps it.
audio_only_connect "$log"

# The sender dropdown lists Alpha, Beta (sorted); pick Alpha, then Connect.
click 215 63
snap
cp "$shot" "$TEST_TMP/dropdown.png"
click 215 83
click 215 286
wait_for_log "$log" "corvane: switching to $alpha (mode display, device \"/dev/video10\", audio on)" 10 ||
  fail "no switch line: $(cat "$log")"
wait_for_log "$log" "corvane: streaming from $alpha (mode display)" 10 || fail "no Alpha stream: $(cat "$log")"
wait_pixel 900 500 0x20 0x60 0xe0 || fail "Alpha's picture not shown: $(pixel 900 500)"
connects=$(grep -c "corvane: connecting to" "$log")
[ "$connects" -eq 2 ] || fail "$connects streams, want 2: $(cat "$log")"

# Escape closes the menu: the picture shows where the settings window was.
xdotool key Escape
wait_pixel 215 200 0x20 0x60 0xe0 || fail "menu still shown after Escape: $(pixel 215 200)"
wait_pixel 215 19 0x20 0x60 0xe0 || fail "title bar still shown after Escape: $(pixel 215 19)"
grep -q "no longer available" "$log" && fail "a selection went astray: $(cat "$log")"
kill -TERM "$viewer"; wait "$viewer" 2>/dev/null

# A --connect address, which never announces: listed (first: "127.0.0.1" sorts before letters),
# the menu opens on it, and audio alone keeps its stream.
log="$TEST_TMP/connect.log"
bg ip netns exec "$NETNS" "$BIN_DIR/corvane" --connect "127.0.0.1:$p2" 2>"$log"
wait_for_log "$log" "corvane: streaming from 127.0.0.1 (127.0.0.1:$p2) (mode display)" 20 ||
  fail "did not start on the address: $(cat "$log")"
for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
find_window || fail "no window"
wait_pixel 900 500 0xe0 0x80 0x20 || fail "the address's picture not shown: $(pixel 900 500)"
xdotool key m
wait_pixel 215 19 41 74 122 || fail "no settings title bar: $(pixel 215 19)"
audio_only_connect "$log"
echo ok
