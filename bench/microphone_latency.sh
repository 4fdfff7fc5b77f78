#!/usr/bin/env bash
# Runs the microphone latency benchmark against a private sound server, as the tests do:
#   bench/microphone_latency.sh [build directory, default build]
# CORVANE_SOUND_SERVER=pipewire runs it on pipewire-pulse instead of PulseAudio.
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BIN_DIR=$SRC_DIR/${1:-build}/bin
source "$SRC_DIR/tests/integration/lib.sh"
start_sound_server
export SDL_AUDIODRIVER=pulseaudio
"$BIN_DIR/microphone_latency_bench" --benchmark_report_aggregates_only=true
