#!/usr/bin/env bash
# R in a window under Xvfb, into the videos folder that user-dirs.dirs names, which is a 1 MB
# tmpfs: R starts a file at once and shows the REC marker, R again stops it (the stop line
# counts what ffprobe finds), a second R makes a second file. The third recording fills the
# disk: it stops with one line, the window goes on showing frames, and the file so far plays.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/record_lib.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: mounting a tmpfs needs root"; exit 0; }
export HOME="$TEST_TMP/home"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
films="$HOME/Films"
mkdir -p "$films" "$XDG_CONFIG_HOME"
echo 'XDG_VIDEOS_DIR="$HOME/Films"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
mount -t tmpfs -o size=1m tmpfs "$films" || { echo "SKIP: cannot mount a tmpfs"; exit 0; }
trap 'umount -l "$films" 2>/dev/null; _cleanup' EXIT
start_xvfb 1280x720  # no window manager: the window sits at (0,0), focus follows the pointer

make_jpegs "$TEST_TMP/jpegs" 320x180 10
# 120 frames a second of about 1 KB: the disk fills in a few seconds, after two short recordings.
start_test_sender "$TEST_TMP/send.log" --jpeg-dir "$TEST_TMP/jpegs" --fps 120
log="$TEST_TMP/corvane.log"
stats="$TEST_TMP/stats.jsonl"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --stats "$stats" 2>"$log"
wait_for_log "$log" "receive: connected to" 20 || fail "did not connect: $(cat "$log")"
for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
sleep 0.5
for _ in $(seq 1 100); do find_window && break; sleep 0.1; done
find_window || fail "no window named Corvane"
eval "$(xdotool getwindowgeometry --shell "$win")"  # X, Y, WIDTH, HEIGHT
shot="$TEST_TMP/shot.png"
snap() { import -window root "$shot"; }
pixel() { image_pixel "$shot" "$((X + $1))" "$((Y + $2))"; }
xdotool mousemove --sync "$((X + 640))" "$((Y + 300))"

# The bottom-right corner is picture until the REC marker covers it.
wait_pixel 1262 702 0x20 0x60 0xe0 || fail "picture not shown at the corner: $(pixel 1262 702)"
marker_shown() {
  for _ in $(seq 1 50); do
    snap
    near "$(pixel 1262 702)" 0x20 0x60 0xe0 || return 0
    sleep 0.2
  done
  return 1
}
stop_line() {  # stop_line PATH: the frame count of PATH's stop line
  sed -n "s|.* corvane: recording stopped: $1 (\([0-9]*\) frames, .*|\1|p" "$log"
}

paths=()
for round in 1 2; do
  xdotool key r
  for _ in $(seq 1 100); do
    [ "$(grep -c "corvane: recording to " "$log")" -ge "$round" ] && break
    sleep 0.1
  done
  path=$(sed -n 's/.* corvane: recording to //p' "$log" | sed -n "${round}p")
  [ -n "$path" ] || fail "R $round: no recording line: $(cat "$log")"
  [ "$(dirname "$path")" = "$films" ] || fail "recording in $(dirname "$path"), want $films"
  [[ "$(basename "$path")" =~ ^corvane-[0-9]{8}-[0-9]{6}(-[0-9]+)?\.mkv$ ]] || fail "name $path"
  marker_shown || fail "R $round: no REC marker: $(pixel 1262 702)"
  xdotool key r
  wait_for_log "$log" "corvane: recording stopped: $path (" 10 || fail "no stop line: $(cat "$log")"
  wait_pixel 1262 702 0x20 0x60 0xe0 || fail "R $round: REC marker stays: $(pixel 1262 702)"
  n=$(stop_line "$path")
  [ "$(probe_frames "$path")" = "$n" ] || fail "$path: ffprobe finds $(probe_frames "$path"), log $n"
  [ "$n" -gt 0 ] || fail "$path holds no frame"
  paths+=("$path")
done
[ "${paths[0]}" != "${paths[1]}" ] || fail "both recordings went to ${paths[0]}"
extract_frames "${paths[1]}" "$TEST_TMP/copied"
one_of "$TEST_TMP/copied/f00001.jpg" "$TEST_TMP/jpegs" || fail "the first frame is no sent file"

# The third fills the disk.
xdotool key r
wait_for_log "$log" ": No space left on device" 60 || fail "the disk never filled: $(cat "$log")"
full=$(sed -n 's/.* corvane: recording stopped: \(.*\): No space left on device$/\1/p' "$log")
[ "$(dirname "$full")" = "$films" ] || fail "full-disk line: $(grep 'No space' "$log")"
[ "$(grep -c "corvane: recording stopped: " "$log")" = 3 ] || fail "stop lines: $(cat "$log")"
# The window goes on: frames shown keep growing over the next statistics lines.
shown() { tail -n1 "$stats" | jq .frames.shown; }
before=$(shown)
lines=$(wc -l <"$stats")
for _ in $(seq 1 50); do [ "$(wc -l <"$stats")" -gt "$((lines + 1))" ] && break; sleep 0.1; done
[ "$(shown)" -gt $((before + 30)) ] || fail "the window stopped showing frames: $before, then $(shown)"
wait_pixel 1262 702 0x20 0x60 0xe0 || fail "REC marker stays after the disk filled"
frames=$(probe_frames "$full")
[ -n "$frames" ] && [ "$frames" -gt 0 ] || fail "the full disk's file does not play"
echo "record_window: ${paths[*]}; full disk after $frames frames"
