#!/usr/bin/env bash
# --record FILE without a window: 10 s of a 30 fps stream with 48 kHz stereo audio, then the
# sender goes and another, at another size, takes its place on the same address. One file holds
# both: ffprobe finds one MJPEG stream with every received frame (within 2) in both sizes and a
# PCM stream as long as the video within 100 ms; the first and the last frame that ffmpeg copies
# out are sent files byte for byte.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/record_lib.sh"
export HOME="$TEST_TMP/home"
mkdir -p "$HOME"

make_jpegs "$TEST_TMP/big" 640x360 30
make_jpegs "$TEST_TMP/small" 320x180 10
out="$TEST_TMP/out.mkv"
log="$TEST_TMP/corvane.log"
stats="$TEST_TMP/stats.jsonl"

start_test_sender "$TEST_TMP/send1.log" --jpeg-dir "$TEST_TMP/big" --fps 30 \
  --audio-format 2 --audio-rate 48000 --audio-channels 2 --duration 10s
first_sender=$BG_PID
bg "$BIN_DIR/corvane" --no-window --connect "127.0.0.1:$port" --record "$out" --stats "$stats" \
  2>"$log"
corvane=$BG_PID
wait_for_log "$log" "corvane: recording to $out" 10 || fail "no recording line: $(cat "$log")"
wait "$first_sender" 2>/dev/null  # its 10 s are up

# The second sender on the same port: the viewer dials it again on its own.
bg "$BIN_DIR/corvane-send" --port "$port" --jpeg-dir "$TEST_TMP/small" --fps 30 \
  --audio-format 2 --audio-rate 48000 --audio-channels 2 --duration 2s 2>"$TEST_TMP/send2.log"
second_sender=$BG_PID
wait_for_log "$TEST_TMP/send2.log" "connected" 20 || fail "no reconnect: $(cat "$log")"
wait "$second_sender" 2>/dev/null
# Every frame counted, then the stop: the statistics line after the second sender's end.
lines=$(wc -l <"$stats")
for _ in $(seq 1 50); do [ "$(wc -l <"$stats")" -gt "$((lines + 1))" ] && break; sleep 0.1; done
received=$(tail -n1 "$stats" | jq .frames.received)
# The recording takes every frame the stream takes off its queue, also those the window passes
# over; only a frame the full queue refused (a loaded machine) is not expected in it.
passed_over=$(tail -n1 "$stats" | jq '.drops.queue_full')
taken=$((received - passed_over))
kill -INT "$corvane"
wait "$corvane"
[ "$(grep -c "corvane: recording to" "$log")" = 1 ] || fail "more than one file: $(cat "$log")"
grep -q "corvane: recording stopped: $out (" "$log" || fail "no stop line: $(cat "$log")"

frames=$(probe_frames "$out")
[ -n "$frames" ] || fail "ffprobe cannot read $out"
[ "$(ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 "$out")" = mjpeg ] ||
  fail "video is not one MJPEG stream"
[ "$(ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels \
      -of csv=p=0 "$out")" = "pcm_s16le,48000,2" ] || fail "audio is not one 48 kHz stereo PCM stream"
[ $((frames - taken)) -le 2 ] && [ $((taken - frames)) -le 2 ] ||
  fail "$frames frames in the file, $received received, $passed_over of them refused by the queue"
[ "$(probe_sizes "$out" | tr '\n' ' ')" = "640x360 320x180 " ] ||
  fail "frame sizes in the file: $(probe_sizes "$out" | tr '\n' ' ')"
# The sender sends audio and video for the same time: the sound lasts as long as the frames.
audio_ms=$(probe_audio_ms "$out")
video_ms=$((frames * 1000 / 30))
[ $((audio_ms - video_ms)) -le 100 ] && [ $((video_ms - audio_ms)) -le 100 ] ||
  fail "audio $audio_ms ms, video $video_ms ms"

extract_frames "$out" "$TEST_TMP/copied"
n=$(ls "$TEST_TMP/copied" | wc -l)
[ "$n" = "$frames" ] || fail "ffmpeg copied $n frames of $frames"
one_of "$TEST_TMP/copied/f00001.jpg" "$TEST_TMP/big" || fail "the first frame is no sent file"
printf -v last '%s/copied/f%05d.jpg' "$TEST_TMP" "$n"
one_of "$last" "$TEST_TMP/small" || fail "the last frame is no sent file"
echo "record_stream: $frames frames ($received received, $passed_over refused by the full queue), audio $audio_ms ms, video $video_ms ms"
