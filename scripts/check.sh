#!/usr/bin/env bash
# The quick loop while you work, as yourself (no root): an incremental build in build/, the unit
# and pipeline tests, and the names check on the sources you changed against main (committed or
# not). It installs nothing: run scripts/setup.sh once first. scripts/test.sh is the full gate
# that CI runs (system and whole-program tests, sanitizers, fuzzers).
#
#   scripts/check.sh              # against main
#   scripts/check.sh origin/main  # against another base
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-main}
jobs=$(nproc)
t0=$(date +%s)
step() { printf '%-8s %s (%d s)\n' "$1" "$2" $(( $(date +%s) - t0 )); }

[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCORVANE_WERROR=ON >/dev/null
if ! ninja -C build -j "$jobs" >build/check-build.log 2>&1; then
  grep -E "error|FAILED" build/check-build.log | head -n 40
  step build FAILED
  exit 1
fi
step build ok

# Tests that need root (a FUSE mount) carry a "-root" label; a user runs the others.
not_root=()
[ "$(id -u)" -eq 0 ] || not_root=(-LE root)
if ! (cd build && ctest -j "$jobs" -L 'unit|pipeline' "${not_root[@]}" --timeout 120 \
        --output-on-failure) >build/check-tests.log 2>&1; then
  sed -n '/^The following tests FAILED:/,$p' build/check-tests.log
  step tests FAILED
  exit 1
fi
ran=$(sed -n 's/.*tests passed, [0-9]* tests\? failed out of \([0-9]*\).*/\1/p' build/check-tests.log)
if [ ${#not_root[@]} -gt 0 ]; then
  left=$(cd build && ctest -N -L root | sed -n 's/^Total Tests: //p')
  step tests "ok, $ran run, $left that need root left to scripts/test.sh"
else
  step tests "ok, $ran run"
fi

mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base"...HEAD 2>/dev/null
                         git diff --name-only --diff-filter=d HEAD; } |
                       grep -E '^(src|tests|tools|bench)/.*\.cpp$' | sort -u)
# A changed header is checked through the sources of its own area that include it.
mapfile -t headers < <({ git diff --name-only --diff-filter=d "$base"...HEAD 2>/dev/null
                         git diff --name-only --diff-filter=d HEAD; } |
                       grep -E '^(src|tests|tools|bench)/.*\.h$' | sort -u)
for h in "${headers[@]}"; do
  inc=${h#src/}
  mapfile -t -O "${#changed[@]}" changed < <(git grep -l -F "\"$inc\"" -- 'src/*.cpp' 'tests/*.cpp' \
    'tools/*.cpp' 'bench/*.cpp' | head -n 3)
done
mapfile -t changed < <(printf '%s\n' "${changed[@]}" | sort -u | grep . || true)
if [ ${#changed[@]} -eq 0 ]; then
  step names "nothing changed against $base"
elif ./scripts/names.sh build "${changed[@]}"; then
  step names "ok, ${#changed[@]} sources"
else
  step names FAILED
  exit 1
fi
