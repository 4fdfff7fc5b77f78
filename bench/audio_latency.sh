#!/usr/bin/env bash
# A block's arrival to its sound, for the speakers (the sink's monitor) and the virtual microphone
# (its source), on a private PulseAudio and on PipeWire's pipewire-pulse, as the tests start them:
#   bench/audio_latency.sh [build directory, default build] [measurements per output, default 50]
# Prints one table; the figures the project measured before the speakers' own buffer are below it.
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BIN_DIR=$SRC_DIR/${1:-build}/bin
N=${2:-50}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for server in pulse pipewire; do
  (
    source "$SRC_DIR/tests/integration/lib.sh"
    start_sound_server "$server" >/dev/null
    "$BIN_DIR/audio_latency_bench" "$N" 2>/dev/null | sed "s/^/$server  /"
  )
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
cat <<'OLD'
before (SDL's default buffer behind a 170 ms pipe, PulseAudio only):
pulse  speakers   median 149 ms, worst 266 ms; microphone median 60.8 ms (the project's benchmark)
pulse  speakers   median 240 ms black-box (a click every 500 ms); microphone 21 ms
OLD
