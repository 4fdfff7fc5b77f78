#!/usr/bin/env bash
# The statistics overlay, the --stats lines and the screenshot key, against the test sender's
# folder mode under Xvfb: I draws the overlay in the top-right corner over the picture and a
# second I takes it away; --stats writes one JSON object a second whose figures match what the
# sender sends (20 frames a second, nothing dropped); S saves one of the sent JPEG files, byte
# for byte, in the pictures folder that user-dirs.dirs names.
source "$(dirname "$0")/lib.sh"
export HOME="$TEST_TMP/home"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
echo 'XDG_PICTURES_DIR="$HOME/Shots"' >"$XDG_CONFIG_HOME/user-dirs.dirs"
start_xvfb 1280x720  # no window manager: the window sits at (0,0), focus follows the pointer

# Five files of one colour, told apart by a white square in the middle; the corners stay blue.
jpegs="$TEST_TMP/jpegs"
mkdir -p "$jpegs"
for i in 1 2 3 4 5; do
  convert -size 640x480 xc:'#2060e0' -fill white \
    -draw "rectangle $((100 + i * 60)),200 $((140 + i * 60)),240" -quality 90 "$jpegs/f$i.jpg"
done

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --jpeg-dir "$jpegs" --fps 20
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
xdotool mousemove --sync "$((X + 640))" "$((Y + 400))"

# 640x480 on the 1280x720 screen is drawn 960x720 from x=160: (1100,20) is picture, inside the
# overlay's corner box once it shows.
wait_pixel 1100 20 0x20 0x60 0xe0 || fail "picture not shown at (1100,20): $(pixel 1100 20)"
xdotool key i
covered=0
for _ in $(seq 1 50); do
  snap
  near "$(pixel 1100 20)" 0x20 0x60 0xe0 || { covered=1; break; }
  sleep 0.2
done
[ "$covered" = 1 ] || fail "I: nothing drawn over the top-right corner: $(pixel 1100 20)"
cp "$shot" "$TEST_TMP/overlay.png"  # kept with KEEP_TEST_TMP=1
near "$(pixel 640 700)" 0x20 0x60 0xe0 || fail "overlay reaches the bottom: $(pixel 640 700)"
near "$(pixel 200 20)" 0x20 0x60 0xe0 || fail "overlay reaches the top-left: $(pixel 200 20)"
xdotool key i
wait_pixel 1100 20 0x20 0x60 0xe0 || fail "second I: overlay still there: $(pixel 1100 20)"

# S: the file on screen, as it was sent.
xdotool key s
wait_for_log "$log" "corvane: screenshot saved to " 10 || fail "no screenshot line: $(cat "$log")"
path=$(sed -n 's/.* corvane: screenshot saved to //p' "$log" | tail -n1)
[ "$(dirname "$path")" = "$HOME/Shots" ] || fail "screenshot in $(dirname "$path"), want $HOME/Shots"
[[ "$(basename "$path")" =~ ^corvane-[0-9]{8}-[0-9]{6}\.[0-9]{3}\.jpg$ ]] || fail "screenshot name $path"
same=""
for f in "$jpegs"/*.jpg; do cmp -s "$f" "$path" && same=$f; done
[ -n "$same" ] || fail "screenshot $path ($(stat -c %s "$path") bytes) is none of the sent files"

# --stats: a line a second. Screenshots of the root window stall the X server and with it the
# window, so only lines written after the last one are judged: wait for five more, judge four.
seen=$(wc -l <"$stats")
want=$((seen + 5))
for _ in $(seq 1 100); do [ "$(wc -l <"$stats")" -ge "$want" ] && break; sleep 0.1; done
[ "$(wc -l <"$stats")" -ge "$want" ] || fail "only $(wc -l <"$stats") stats lines: $(cat "$stats")"
jq -e . "$stats" >/dev/null || fail "a stats line is not JSON: $(cat "$stats")"
tail -n 4 "$stats" >"$TEST_TMP/judged.jsonl"
check() {  # check JQ-EXPRESSION WHAT: the expression over the judged lines (as an array) holds
  jq -e -s "$1" "$TEST_TMP/judged.jsonl" >/dev/null || fail "$2: $(cat "$TEST_TMP/judged.jsonl")"
}
check "all(.sender == \"127.0.0.1 (127.0.0.1:$port)\" and .mode == \"display\")" "sender and mode"
check 'all(.width == 640 and .height == 480)' "frame size"
check 'all(.span_s >= 0.9 and .span_s <= 1.1)' "each line covers about a second"
# The sender sends 20 a second: over the judged seconds, and in each one, within 10 %.
check '(.[-1].frames.received - .[0].frames.received) * 1000 / (.[-1].time_ms - .[0].time_ms)
       | . >= 18 and . <= 22' "received rate over the last seconds"
check 'all(.frames.received_per_s >= 18 and .frames.received_per_s <= 22)' "received per second"
# Shown over the same seconds: a present held up by a busy machine moves a frame into the next
# second, so single seconds may differ a little more.
check '(.[-1].frames.shown - .[0].frames.shown) * 1000 / (.[-1].time_ms - .[0].time_ms)
       | . >= 18 and . <= 22' "shown rate over the last seconds"
# Frames that queue up or replace each other while the window first opens are dropped (and
# counted). Once it runs, a frame is dropped only when the machine holds the window or the
# consumer up past the next frame's arrival (50 ms): the newer frame replaces it, or it is
# passed over as stale. A loaded machine does that now and then, so up to one in twenty of the
# judged frames may go so; a queue that overflows or a frame that does not decode is a fault at
# any load.
check '.[-1].frames.dropped - .[0].frames.dropped <= 3' "at most 3 of 60 frames dropped at 20 fps"
check 'all(.drops | .queue_full == 0 and .undecodable == 0)' "a frame dropped for another cause"
min=$(stat -c %s "$jpegs"/*.jpg | sort -n | head -n1)
max=$(stat -c %s "$jpegs"/*.jpg | sort -n | tail -n1)
check "all(.jpeg_bytes_mean >= $min and .jpeg_bytes_mean <= $max)" "mean JPEG size ($min..$max)"
check 'all(.bitrate_mbit_s > 0 and (.bitrate_mbit_s - .jpeg_bytes_mean * .frames.received_per_s * 8 / 1e6
       | fabs) <= 0.05 * .bitrate_mbit_s)' "bitrate from the frames' bytes"
check 'all(.decode_ms.mean > 0 and .decode_ms.max >= .decode_ms.mean and .decode_ms.max < 200)' \
  "decode time"
check 'all(.latency_ms.mean > 0 and .latency_ms.max >= .latency_ms.mean and .latency_ms.max < 1000)' \
  "time inside corvane"
check 'all(.audio.on == false and .webcam.state == "off")' "audio and webcam off"
echo ok
