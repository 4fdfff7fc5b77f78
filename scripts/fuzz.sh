#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs every one of them at
# the same time for SECONDS each (default 20); fails if any of them finds a crash, a sanitizer
# report, a broken check, a leak, a timeout or an out-of-memory. The corpus grows in
# build-fuzz/corpus/<target> (seeded from fuzz/corpus and from make_seeds) and is kept between
# runs; a finding is saved as build-fuzz/artifacts/<target>-crash-... and can be replayed with
# build-fuzz/bin/<target>_fuzzer FILE.
#
#   scripts/fuzz.sh            # the short run CI makes (20 s per target)
#   scripts/fuzz.sh 600        # a longer search, 10 minutes per target
#   scripts/fuzz.sh 60 jpeg    # only some targets
#   scripts/fuzz.sh build [NINJA_TARGET...]   # only build the fuzzers (and those targets)
#
# The same build directory, everything in it instrumented with clang's ASan and UBSan, also
# builds the unit and pipeline tests: scripts/test.sh runs its AddressSanitizer pass from it
# (`fuzz.sh build sanitized_tests`), so the gate compiles the code once for both.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-fuzz
build() {  # build [NINJA_TARGET...]
  # libjpeg-turbo itself, instrumented like our code (built once into the build directory).
  local turbojpeg
  turbojpeg=$(./scripts/fuzz_turbojpeg.sh "$dir/turbojpeg")
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCORVANE_WERROR=ON -DCORVANE_FUZZ=ON \
    -DCORVANE_FUZZ_TURBOJPEG="$turbojpeg" -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=None \
    "-DCMAKE_CXX_FLAGS=-O1 -g1" >/dev/null
  ninja -C "$dir" -j "$(nproc)" fuzzers "$@"
}
if [ "${1:-}" = build ]; then
  shift
  build "$@"
  exit 0
fi

secs=${1:-20}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(packet announce config duration flags address jpeg s16 memory)
fi
build

unit_timeout=10
mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/logs"
"$dir/bin/make_seeds" "$dir/corpus"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  if [ -d "fuzz/corpus/$t" ]; then cp -n "fuzz/corpus/$t"/* "$dir/corpus/$t/"; fi
  # A 1 GiB frame (the largest the decoder accepts) must fit: the limits leave room for it
  # and its sanitizer overhead. An input is at most a few KB, and an honest frame of that size
  # decodes in milliseconds even instrumented and with every target sharing two cores: a unit
  # that takes seconds is a finding (the decoder bounds the work a frame may cost), saved in
  # artifacts like a crash, and kept in fuzz/corpus as a regression seed once fixed.
  "$dir/bin/${t}_fuzzer" -max_total_time="$secs" -timeout="$unit_timeout" -rss_limit_mb=3072 \
    -malloc_limit_mb=1200 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
    "$dir/corpus/$t" >"$dir/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
done
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$t.log")
  echo "fuzz $t: ${runs:-?} runs"
done
if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== fuzz $t found something ($dir/logs/$t.log):"
    tail -40 "$dir/logs/$t.log"
  done
  exit 1
fi
