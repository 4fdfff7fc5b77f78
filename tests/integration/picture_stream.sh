#!/usr/bin/env bash
# The whole program against the test sender under Xvfb: the log lines in order, the picture
# letterboxed in the window, and a clean exit with status 0 when the window is closed.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
start_xvfb 1600x900  # room for the 1280x720 window and its frame
start_wm  # closing the window goes through the window manager, as on a desktop

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 640x480 --solid 2060e0 --fps 20
log="$TEST_TMP/corvane.log"
"$BIN_DIR/corvane" --connect "127.0.0.1:$port" 2>"$log" &
viewer=$!
_pids+=("$viewer")

wait_for_log "$log" "corvane: streaming 640x480 (" 20 || fail "no statistics line: $(cat "$log")"
name="127.0.0.1 (127.0.0.1:$port)"
prefix='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
grep -Ev "^$prefix" "$log" && fail "log line without the time prefix"
sed -E "s#^$prefix##" "$log" >"$TEST_TMP/lines"
# Where discovery listens, then the stream's line; the receiver's connect, and only after it,
# once the first frame came through, the line that it streams.
[ "$(sed -n 1p "$TEST_TMP/lines")" = "corvane: listening for senders on 239.255.255.250 port 9999" ] ||
  fail "first line: $(sed -n 1p "$TEST_TMP/lines")"
[ "$(sed -n 2p "$TEST_TMP/lines")" = "corvane: connecting to $name (mode display)" ] ||
  fail "second line: $(sed -n 2p "$TEST_TMP/lines")"
[ "$(sed -n 3p "$TEST_TMP/lines")" = "receive: connected to $name" ] ||
  fail "third line: $(sed -n 3p "$TEST_TMP/lines")"
[ "$(sed -n 4p "$TEST_TMP/lines")" = "corvane: streaming from $name (mode display)" ] ||
  fail "fourth line: $(sed -n 4p "$TEST_TMP/lines")"
grep -Eq "^corvane: streaming 640x480 \([0-9]+ frames/5s\) via display$" "$TEST_TMP/lines" ||
  fail "statistics line: $(cat "$TEST_TMP/lines")"

# 640x480 on the 1280x720 logical screen: scale 1.5, drawn 960x720 at x=160, black bars beside.
for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
find_window || fail "no window named Corvane"
shot="$TEST_TMP/shot.png"
import -window "$win" "$shot"
[ "$(identify -format %wx%h "$shot")" = 1280x720 ] || fail "window is $(identify -format %wx%h "$shot")"
pixel() { image_pixel "$shot" "$1" "$2"; }
for xy in "80 360" "1200 360" "150 100"; do
  near "$(pixel $xy)" 0 0 0 || fail "border pixel $xy is $(pixel $xy), want black"
done
for xy in "170 10" "640 360" "1110 710"; do
  near "$(pixel $xy)" 0x20 0x60 0xe0 || fail "picture pixel $xy is $(pixel $xy), want 20 60 e0"
done

# Closing the window ends the program with status 0 after the stream is closed.
wmctrl -c Corvane || fail "no window named Corvane"
status=0
for _ in $(seq 1 100); do kill -0 "$viewer" 2>/dev/null || break; sleep 0.1; done
kill -0 "$viewer" 2>/dev/null && fail "corvane still running after the window was closed"
wait "$viewer" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status: $(cat "$log")"
grep -q "disconnected from" "$log" && fail "shutdown reported a disconnect: $(cat "$log")"
echo ok
