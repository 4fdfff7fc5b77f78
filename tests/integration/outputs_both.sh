#!/usr/bin/env bash
# The whole program in "both" mode with audio: every frame reaches a V4L2 output device (a FUSE
# fake) as YUYV of the right size and colour, the window shows the stream, and the tone reaches
# a private PulseAudio's null sink. Then a missing device: one open-failure line, window still fed.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
start_xvfb 1280x720
start_pulse
export SDL_AUDIODRIVER=pulseaudio

mnt="$TEST_TMP/v4l" rec="$TEST_TMP/rec"
mkdir -p "$mnt"
bg "$BIN_DIR/fakev4l2" "$mnt" --record "$rec"
dev="$mnt/video0"
for _ in $(seq 1 100); do [ -e "$dev" ] && break; sleep 0.05; done
[ -e "$dev" ] || fail "fake device did not appear"

start_test_sender "$TEST_TMP/send.log" --size 320x240 --solid 2060e0 --fps 25 \
  --audio-format 4 --tone 1000 --audio-level 0.5
# Keeps the null sink running so that a new stream does not wait for it to wake up.
bg parec --latency-msec=10 -d "$PULSE_SINK_NAME.monitor" --raw --format=s16le --rate=48000 \
  --channels=2 "$TEST_TMP/monitor.raw"

log="$TEST_TMP/corvane.log"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mode both --output "$dev" --audio 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: webcam $dev opened at 320x240" 15 || fail "webcam not opened: $(cat "$log")"
for _ in $(seq 1 100); do [ "$(cat "$rec/frames" 2>/dev/null || echo 0)" -ge 10 ] && break; sleep 0.1; done
[ "$(cat "$rec/frames" 2>/dev/null || echo 0)" -ge 10 ] || fail "fewer than 10 frames reached the device"
[ "$(cat "$rec/format")" = "320x240 YUYV 153600" ] || fail "device format: $(cat "$rec/format")"
[ "$(stat -c %s "$rec/last.yuyv")" -eq 153600 ] || fail "frame size $(stat -c %s "$rec/last.yuyv")"

# The flat colour 20 60 e0 is Y 91, U 202, V 85 in full-range BT.601; allow for JPEG loss.
read -r y0 u y1 v < <(od -An -tu1 -j $((120 * 640 + 320)) -N4 "$rec/last.yuyv")
for pair in "$y0 91" "$u 202" "$y1 91" "$v 85"; do
  set -- $pair
  [ $(($1 - $2)) -le 6 ] && [ $(($2 - $1)) -le 6 ] || fail "YUYV $y0 $u $y1 $v, want about 91 202 91 85"
done

# The window shows the same picture (320x240 fitted into 1280x720: 960x720 at x=160).
wait_for_log "$log" "corvane: streaming 320x240" 15 || fail "no statistics line"
import -window root "$TEST_TMP/shot.png"
px=$(image_pixel "$TEST_TMP/shot.png" 640 360)
near "$px" 0x20 0x60 0xe0 || fail "window centre is $px, want about 20 60 e0"

# The sound server knows the program by name, and the tone is in the monitor recording.
pactl list sink-inputs | grep -q 'application.name = "Corvane"' || fail "no Corvane sink input: $(pactl list sink-inputs)"
sleep 1
peak=$(od -An -td2 -v -w2 "$TEST_TMP/monitor.raw" | tail -n 48000 | awk '{v=$1<0?-$1:$1; if(v>m)m=v} END{print m+0}')
[ "$peak" -gt 8000 ] || fail "monitor peak $peak: the tone did not reach the sink"
grep -q "corvane: audio: " "$log" && fail "audio errors: $(cat "$log")"
kill -TERM "$viewer"; wait "$viewer" || fail "corvane exit status $?"

# A missing device: reported once for the stream, and the window keeps getting frames.
log2="$TEST_TMP/corvane2.log"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --mode webcam --output "$TEST_TMP/none/video9" 2>"$log2"
viewer=$BG_PID
wait_for_log "$log2" "corvane: streaming 320x240" 15 || fail "no statistics line: $(cat "$log2")"
n=$(grep -c "corvane: webcam open: open $TEST_TMP/none/video9: No such file or directory; run corvane doctor" "$log2")
[ "$n" -eq 1 ] || fail "webcam open failure logged $n times: $(cat "$log2")"
kill -TERM "$viewer"; wait "$viewer" || fail "corvane exit status $?"
echo ok
