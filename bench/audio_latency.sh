#!/usr/bin/env bash
# A block's arrival to its sound, for the speakers (the sink's monitor) and the virtual microphone
# (its source), on a private PulseAudio and on PipeWire's pipewire-pulse, as the tests start them:
#   bench/audio_latency.sh [build directory, default build] [measurements per output, default 50]
#                          [bin directory of an older build with this benchmark, run beside it]
# Prints one table, with the load average before and after.
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BIN_DIR=$SRC_DIR/${1:-build}/bin
N=${2:-50}
OLD_BIN_DIR=${3:-}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for server in pulse pipewire; do
  for build in new old; do
    bin=$BIN_DIR
    if [ "$build" = old ]; then
      [ -n "$OLD_BIN_DIR" ] || continue
      bin=$OLD_BIN_DIR
    fi
    (
      source "$SRC_DIR/tests/integration/lib.sh"
      start_sound_server "$server" >/dev/null
      # An older build played the speakers through SDL's audio.
      export SDL_AUDIODRIVER=pulseaudio
      "$bin/audio_latency_bench" "$N" 2>/dev/null | sed "s/^/$server  $build  /"
    )
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
