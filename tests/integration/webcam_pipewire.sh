#!/usr/bin/env bash
# The PipeWire camera, whole program, on a private PipeWire with WirePlumber: the node and its
# properties, a reader's YUY2 frames of the fixed size showing the letterboxed stream, the
# placeholder once the sender stops, the node back by itself after PipeWire restarts, and the
# node gone after SIGTERM.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/webcam_lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
unset DISPLAY WAYLAND_DISPLAY
start_pipewire

# node_prop KEY: the camera node's property, empty while there is no such node.
node_prop() {
  pw-dump 2>/dev/null | jq -r --arg k "$1" \
    '.[] | select(.type == "PipeWire:Interface:Node") | .info.props |
     select(."node.name" == "corvane-camera") | .[$k]' 2>/dev/null
}
wait_node() {
  for _ in $(seq 1 100); do [ "$(node_prop node.name)" = corvane-camera ] && return 0; sleep 0.1; done
  return 1
}
# What PipeWire holds, for a failure's message.
pw_state() {
  pw-dump 2>/dev/null | jq -c '.[] | select(.type == "PipeWire:Interface:Node" or .type == "PipeWire:Interface:Link") |
    {id, type, name: .info.props."node.name"?, state: .info.state?, error: .info.error?,
     out: .info."output-node-id"?, in: .info."input-node-id"?}' 2>/dev/null
  tail -n 5 "$TEST_TMP/reader.log" "$TEST_TMP/wireplumber.log" 2>/dev/null
}
REC="$TEST_TMP/read"
start_reader() {
  rm -rf "$REC"; mkdir -p "$REC"
  bg "$BIN_DIR/pwcamread" --out "$REC" "$@" 2>>"$TEST_TMP/reader.log"
  READER_PID=$BG_PID
}

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 320x240 --solid 2060e0 --fps 20
SENDER_PID=$BG_PID
log="$TEST_TMP/corvane.log"
stats="$TEST_TMP/stats.jsonl"
bg "$BIN_DIR/corvane" --mode webcam --output pipewire --no-window --webcam-size 640x360 \
  --connect "127.0.0.1:$port" --stats "$stats" 2>"$log"
pid=$BG_PID
wait_for_log "$log" "corvane: webcam pipewire opened at 640x360" 10 || fail "no camera: $(cat "$log")"
wait_node || fail "no node corvane-camera: $(pw-dump | jq -c '.[].info.props."node.name"?')"
for kv in "node.description=Corvane camera" "media.class=Video/Source" "media.role=Camera"; do
  [ "$(node_prop "${kv%%=*}")" = "${kv#*=}" ] || fail "${kv%%=*} is '$(node_prop "${kv%%=*}")'"
done

# Nobody reads yet: the stream's frames reach no camera.
seen() { tail -n1 "$stats" 2>/dev/null | jq -r 'select(.webcam.state == "open" and .frames.received > 0) | 1'; }
for _ in $(seq 1 100); do [ "$(seen)" = 1 ] && break; sleep 0.1; done
[ "$(seen)" = 1 ] || fail "no frames received: $(tail -n1 "$stats")"
[ "$(tail -n1 "$stats" | jq -r .webcam.written)" -eq 0 ] || fail "frames made with no reader: $(tail -n1 "$stats")"

# 320x240 in 640x360: the picture 480 wide in the middle, black bars at the sides.
start_reader
wait_frames 5 10 || fail "the reader got no frames: $(cat "$log"; pw_state)"
[ "$(cat "$REC/format")" = "640x360 YUY2 460800" ] || fail "format: $(cat "$REC/format")"
[ "$(stat -c %s "$REC/last.yuyv")" -eq 460800 ] || fail "frame of $(stat -c %s "$REC/last.yuyv") bytes"
near3 "$(yuyv_at 320 180)" 91 203 86 || fail "centre $(yuyv_at 320 180), want the stream's colour"
near3 "$(yuyv_at 40 180)" 0 128 128 2 || fail "side $(yuyv_at 40 180), want black"

# The sender stops: after a second without frames, the placeholder with its text.
kill -TERM "$SENDER_PID"
for _ in $(seq 1 100); do has_text && break; sleep 0.1; done
has_text || fail "no placeholder after the sender stopped"

# PipeWire restarts: the camera is published again by itself and a new reader gets frames.
kill -TERM "$READER_PID"; wait "$READER_PID" 2>/dev/null
restart_sound_server
wait_for_log "$log" "corvane: webcam pipewire gone (" 10 || fail "the restart went unnoticed: $(cat "$log")"
wait_node || fail "no node after PipeWire restarted: $(cat "$log")"
start_reader
wait_frames 3 10 || fail "no frames after PipeWire restarted: $(cat "$log"; pw_state)"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status: $(cat "$log")"
for _ in $(seq 1 50); do [ -z "$(node_prop node.name)" ] && break; sleep 0.1; done
[ -z "$(node_prop node.name)" ] || fail "the node outlived corvane"
kill -TERM "$READER_PID"; wait "$READER_PID" 2>/dev/null

# MJPG: a sender's JPEG of the node's size reaches the reader byte for byte; one of another
# size, and the placeholder, are encoded at the node's size.
mkdir -p "$TEST_TMP/same" "$TEST_TMP/other"
convert -size 640x360 gradient:red-blue -quality 80 "$TEST_TMP/same/a.jpg"
convert -size 320x240 xc:'#2060e0' -quality 80 "$TEST_TMP/other/a.jpg"
start_test_sender "$TEST_TMP/send2.log" --listen 127.0.0.1 --jpeg-dir "$TEST_TMP/same" --fps 20
SENDER_PID=$BG_PID
log="$TEST_TMP/corvane2.log"
bg "$BIN_DIR/corvane" --mode webcam --output pipewire --no-window --webcam-size 640x360 \
  --connect "127.0.0.1:$port" 2>"$log"
pid=$BG_PID
wait_node || fail "no node: $(cat "$log")"
start_reader --mjpg
wait_frames 5 10 || fail "the MJPG reader got no frames: $(cat "$log"; pw_state)"
[ "$(cat "$REC/format")" = "640x360 MJPG" ] || fail "format: $(cat "$REC/format")"
for _ in $(seq 1 50); do cmp -s "$REC/last.jpg" "$TEST_TMP/same/a.jpg" && break; sleep 0.1; done
cmp -s "$REC/last.jpg" "$TEST_TMP/same/a.jpg" || fail "the sender's JPEG was not passed through"
kill -TERM "$SENDER_PID"
for _ in $(seq 1 100); do
  ! cmp -s "$REC/last.jpg" "$TEST_TMP/same/a.jpg" && [ "$(identify -format %wx%h "$REC/last.jpg" 2>/dev/null)" = 640x360 ] && break
  sleep 0.1
done
cmp -s "$REC/last.jpg" "$TEST_TMP/same/a.jpg" && fail "no placeholder after the sender stopped"
[ "$(identify -format %wx%h "$REC/last.jpg")" = 640x360 ] || fail "placeholder JPEG: $(identify "$REC/last.jpg")"
start_test_sender "$TEST_TMP/send3.log" --listen 127.0.0.1 --jpeg-dir "$TEST_TMP/other" --fps 20
kill -TERM "$pid"; wait "$pid"
bg "$BIN_DIR/corvane" --mode webcam --output pipewire --no-window --webcam-size 640x360 \
  --connect "127.0.0.1:$port" 2>"$log"
pid=$BG_PID
kill -TERM "$READER_PID"; wait "$READER_PID" 2>/dev/null
wait_node || fail "no node: $(cat "$log")"
start_reader --mjpg
wait_frames 5 10 || fail "the MJPG reader got no frames: $(cat "$log"; pw_state)"
# 320x240 letterboxed in 640x360: the stream's colour in the middle, black at the side.
shot="$TEST_TMP/mjpg.png"
for _ in $(seq 1 50); do
  convert "$REC/last.jpg" "$shot" 2>/dev/null && near "$(image_pixel "$shot" 320 180)" 0x20 0x60 0xe0 && break
  sleep 0.1
done
[ "$(identify -format %wx%h "$shot")" = 640x360 ] || fail "encoded JPEG: $(identify "$shot")"
near "$(image_pixel "$shot" 320 180)" 0x20 0x60 0xe0 || fail "centre $(image_pixel "$shot" 320 180)"
near "$(image_pixel "$shot" 20 180)" 0 0 0 || fail "side $(image_pixel "$shot" 20 180)"
echo ok
