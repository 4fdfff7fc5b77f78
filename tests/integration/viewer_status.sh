#!/usr/bin/env bash
# The window's status screens under Xvfb, with the real program: white words in the middle of a
# black screen while it looks for senders (in a namespace where nothing announces), while it
# connects to a closed port (the dial error logged once), then the sender's picture with its
# name in the title, and after the sender stops writing the same picture dimmed with the words
# over it; the window carries its 48x48 icon. The words themselves are checked by the window test, which lays out the expected
# line in the same font; here the screens are told apart by their pixels and the title.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
start_xvfb 1280x720  # no window manager: the 1280x720 window sits at (0,0)
make_netns
shot="$TEST_TMP/shot.png"
snap() { import -window root "$shot"; }
pixel() { image_pixel "$shot" "$1" "$2"; }
# The brightest pixel of the band across the middle of the screen, as "r,g,b".
middle_max() {
  convert "$shot" -crop 1280x80+0+320 +repage -colorspace gray -format "%[fx:int(255*maxima)]" info:
}
wait_words() {  # until there are white words across the middle (or none, with "none")
  for _ in $(seq 1 50); do
    snap
    local m; m=$(middle_max)
    if [ "${1:-}" = none ]; then [ "$m" -lt 200 ] && return 0; else [ "$m" -gt 240 ] && return 0; fi
    sleep 0.2
  done
  return 1
}
title() { xdotool getwindowname "$win" 2>/dev/null; }
wait_title() {  # the title follows the picture within a tick or two
  for _ in $(seq 1 50); do [ "$(title)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
run_viewer() {  # LOG ARGS...: corvane in the namespace, its window found
  local log=$1; shift
  bg ip netns exec "$NETNS" "$BIN_DIR/corvane" "$@" 2>"$log"
  viewer=$BG_PID
  for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
  find_window || fail "no window: $(cat "$log")"
}
stop_viewer() { kill -TERM "$viewer"; wait "$viewer" 2>/dev/null; }

# Nothing on the network: words on black, the plain title.
run_viewer "$TEST_TMP/looking.log"
wait_words || fail "no words while looking for senders: $(cat "$TEST_TMP/looking.log")"
near "$(pixel 20 20)" 0 0 0 || fail "looking: corner not black: $(pixel 20 20)"
wait_title Corvane || fail "looking: title '$(title)'"
xprop -id "$win" _NET_WM_ICON | grep -q "Icon (48 x 48)" || fail "the window has no 48x48 icon"
cp "$shot" "$TEST_TMP/looking.png"
stop_viewer

# A closed port: words (connecting, then cannot reach), and one dial error in the log although
# it redials every 2 s.
run_viewer "$TEST_TMP/closed.log" --connect 127.0.0.1:1
wait_words || fail "no words while connecting: $(cat "$TEST_TMP/closed.log")"
wait_for_log "$TEST_TMP/closed.log" "receive: disconnected from" 10 || fail "no dial error"
sleep 4.5  # two more redials
snap
[ "$(middle_max)" -gt 240 ] || fail "cannot reach: no words"
[ "$(grep -c 'disconnected from' "$TEST_TMP/closed.log")" -eq 1 ] ||
  fail "the dial error was not folded: $(cat "$TEST_TMP/closed.log")"
cp "$shot" "$TEST_TMP/cannot_reach.png"
stop_viewer

# A sender that stops writing after a few frames (and keeps the connection open): first its
# picture with no words and its name in the title, then the picture dimmed with words over it.
log="$TEST_TMP/stall.log"
bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 21201 --size 640x360 \
  --solid 808080 --fps 10 --stall-after 30 2>"$TEST_TMP/send.log"
wait_for_log "$TEST_TMP/send.log" "listening on" 10 || fail "sender: $(cat "$TEST_TMP/send.log")"
run_viewer "$log" --connect 127.0.0.1:21201
wait_pixel 20 20 0x80 0x80 0x80 || fail "no picture: $(pixel 20 20); $(cat "$log")"
[ "$(middle_max)" -lt 200 ] || fail "words over a live picture"
wait_title "127.0.0.1 — Corvane" || fail "live: title '$(title)' $(xprop -id "$win" WM_NAME _NET_WM_NAME; xdotool search --name Corvane)"
# 30 packets at 10 a second: the sender stalls after 3 s.
wait_words || fail "no words after the sender stopped: $(cat "$log")"
dim=$(pixel 20 20)
IFS=, read -r r _ _ <<<"$dim"
[ "$r" -lt 100 ] && [ "$r" -gt 10 ] || fail "stale picture not dimmed: $dim"
wait_title "127.0.0.1 — Corvane" || fail "stale: title '$(title)'"
cp "$shot" "$TEST_TMP/stopped.png"
stop_viewer
echo ok
