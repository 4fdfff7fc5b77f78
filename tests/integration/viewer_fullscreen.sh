#!/usr/bin/env bash
# F11 under a window manager: the window fills the screen with the picture letterboxed, the
# settings menu is drawn and clicked at the scaled place, and F11 again returns to the window
# size. Started with --fullscreen, leaving full screen gives the configured 1280x720.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
make_netns
start_xvfb 1600x900
start_wm

port=$((20000 + RANDOM % 20000))
bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port "$port" --announce Solo \
  --announce-interval 200ms --size 640x480 --solid 2060e0 --fps 15 2>"$TEST_TMP/send.log"

shot="$TEST_TMP/shot.png"
snap() { import -window root "$shot"; }
pixel() { image_pixel "$shot" "$1" "$2"; }  # a screen point in the last screenshot
# wait_size W H: until the window has that size.
wait_size() {
  for _ in $(seq 1 50); do
    WIDTH=0 HEIGHT=0
    find_window && eval "$(xdotool getwindowgeometry --shell "$win" 2>/dev/null)"
    [ "$WIDTH" = "$1" ] && [ "$HEIGHT" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
start_viewer() {
  log="$TEST_TMP/corvane$1.log"
  shift
  ip netns exec "$NETNS" "$BIN_DIR/corvane" --sender Solo "$@" 2>"$log" &
  viewer=$!
  _pids+=("$viewer")
  wait_for_log "$log" "receive: connected to" 20 || fail "no stream: $(cat "$log")"
  for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
  sleep 1  # past a replaced first window
  for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
  find_window || fail "no window: $(cat "$log")"
  xdotool windowactivate --sync "$win" 2>/dev/null || true
}
stop_viewer() {
  kill -TERM "$viewer"
  wait "$viewer" || fail "exit status $?: $(cat "$log")"
}

start_viewer 1
wait_size 1280 720 || fail "window is ${WIDTH}x$HEIGHT"
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --sync $((X + 640)) $((Y + 360))
xdotool key F11
wait_size 1600 900 || fail "F11: window is ${WIDTH}x$HEIGHT, want the screen"
# 1280x720 logical screen at scale 1.25; the 640x480 picture at 1.5 in it: 1200x900 at x=200.
wait_pixel 800 450 0x20 0x60 0xe0 || fail "picture centre is $(pixel 800 450)"
near "$(pixel 100 450)" 0 0 0 || fail "left border is $(pixel 100 450)"
near "$(pixel 1500 450)" 0 0 0 || fail "right border is $(pixel 1500 450)"
near "$(pixel 210 450)" 0x20 0x60 0xe0 || fail "picture left edge is $(pixel 210 450)"

# The menu follows the scale: its title bar at logical (215,19) is at (269,24) on the screen,
# and a click at the scaled place of Audio, then Connect, reaches the buttons.
xdotool key m
wait_pixel 269 24 41 74 122 || fail "no settings title bar at (269,24): $(pixel 269 24)"
near "$(pixel 8 200)" 0 0 0 || fail "left of the settings window: $(pixel 8 200)"
xdotool mousemove --sync 269 279 && sleep 0.2 && xdotool click 1 && sleep 0.3
xdotool mousemove --sync 269 358 && sleep 0.2 && xdotool click 1
# Only the audio changed (the menu keeps the configured device even with no /dev/video*
# here), so the stream goes on and the audio is turned on.
wait_for_log "$log" "corvane: audio on" 10 ||
  fail "the clicks missed: $(cat "$log")"
xdotool key Escape
wait_pixel 269 24 0x20 0x60 0xe0 || fail "menu still shown: $(pixel 269 24)"

xdotool key F11
wait_size 1280 720 || fail "F11 again: window is ${WIDTH}x$HEIGHT"
stop_viewer

# Starting in full screen: the configured size applies once it is left.
start_viewer 2 --fullscreen
wait_size 1600 900 || fail "--fullscreen: window is ${WIDTH}x$HEIGHT"
xdotool mousemove --sync 800 450
xdotool key F11
wait_size 1280 720 || fail "leaving full screen: window is ${WIDTH}x$HEIGHT"
stop_viewer
echo ok
