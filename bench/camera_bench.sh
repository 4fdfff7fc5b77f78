#!/usr/bin/env bash
# The PipeWire camera and the loopback writer side by side, in one run, on a private PipeWire
# with WirePlumber (as the tests start it) and the FUSE fake device:
#   bench/camera_bench.sh [build directory, default build] [benchmark options...]
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
BIN_DIR=$SRC_DIR/${1:-build}/bin
shift || true
source "$SRC_DIR/tests/integration/lib.sh"
start_pipewire
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BIN_DIR/camera_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
