#!/usr/bin/env bash
# The full gate, what CI runs: installs what is missing, checks the include graph, builds corvane
# with warnings as errors, checks the names and (with clang) the lock annotations, runs every
# test, then the unit and pipeline tests again under AddressSanitizer + UndefinedBehaviorSanitizer
# (built with clang, in the fuzzers' build) and under ThreadSanitizer, then 20 seconds of each
# fuzzer. On Debian 12, as root or as a user with sudo (the system tests need namespaces, FUSE,
# Xvfb).
#
# Each stage prints one line (its result and time); its whole output goes to build-logs/STAGE.log,
# and a failing stage prints the end of its log. The summary at the end counts the tests of every
# ctest run and names each test that was skipped. scripts/check.sh is the quick loop.
set -euo pipefail
cd "$(dirname "$0")/.."
# The system tests need root. A user who may use sudo runs the whole script through it and gets
# the build directories back afterwards, so that later builds as that user still work.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "test.sh: run as root, or as a user who may use sudo" >&2; exit 1; }
  exec sudo -- "$0" "$@"
fi
if [ -n "${SUDO_UID:-}" ]; then
  trap 'chown -R "$SUDO_UID:$SUDO_GID" build build-* 2>/dev/null || true' EXIT
fi

jobs=$(nproc)
logs=$PWD/build-logs
rm -rf "$logs"
mkdir -p "$logs"
started=$(date +%s)
summary=()
passed=0 failed=0 skipped=0
skipped_names=()

finish() {  # finish STATUS: the summary, then exit
  local total=$(( $(date +%s) - started ))
  echo "== summary ($(( total / 60 )) min $(( total % 60 )) s on $jobs cores; logs in $logs)"
  printf '%s\n' "${summary[@]}"
  for t in "${skipped_names[@]}"; do echo "skipped: $t"; done
  echo "tests: $passed passed, $failed failed, $skipped skipped"
  exit "$1"
}

# stage NAME CMD...: runs CMD with its output in NAME.log; one line for it, and the end of the log
# when it fails.
stage() {
  local name=$1; shift
  local t0=$(date +%s) rc=0
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  local line
  line=$(printf '%-14s %-6s %5d s' "$name" "$([ $rc -eq 0 ] && echo ok || echo FAILED)" \
           $(( $(date +%s) - t0 )))
  summary+=("$line")
  echo "$line"
  if [ $rc -ne 0 ]; then
    echo "---- end of $logs/$name.log"
    tail -n 80 "$logs/$name.log" | sed "s/\x1b\[[0-9;]*m//g"
    echo "----"
    finish 1
  fi
}

# tests NAME DIR [ctest args...]: one ctest run as a stage, its counts added to the summary.
tests() {
  local name=$1 dir=$2; shift 2
  local rc=0 t0=$(date +%s)
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@") >"$logs/$name.log" 2>&1 ||
    rc=$?
  local log=$logs/$name.log
  local total fails skips
  total=$(sed -n 's/.*tests passed, [0-9]* tests\? failed out of \([0-9]*\).*/\1/p' "$log" | tail -n1)
  fails=$(sed -n 's/.*tests passed, \([0-9]*\) tests\? failed out of.*/\1/p' "$log" | tail -n1)
  mapfile -t skips < <(sed -n '/^The following tests did not run:/,/^$/p' "$log" |
                       sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p')
  total=${total:-0} fails=${fails:-0}
  passed=$(( passed + total - fails - ${#skips[@]} ))
  failed=$(( failed + fails ))
  skipped=$(( skipped + ${#skips[@]} ))
  for s in "${skips[@]}"; do skipped_names+=("$name/$s"); done
  local line
  line=$(printf '%-14s %-6s %5d s  %d tests, %d failed, %d skipped' "$name" \
           "$([ $rc -eq 0 ] && echo ok || echo FAILED)" $(( $(date +%s) - t0 )) \
           "$total" "$fails" "${#skips[@]}")
  summary+=("$line")
  echo "$line"
  if [ $rc -ne 0 ]; then
    echo "---- failed tests ($log has their output):"
    sed -n '/^The following tests FAILED:/,/^$/p' "$log"
    grep -E '^(FAIL|\[  FAILED  \])' "$log" | sort -u | head -n 40 || true
    finish 1
  fi
}

configure() {  # configure DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCORVANE_WERROR=ON "$@"
}

# The sanitizer builds build only what their tests run (the unit and pipeline test binaries and
# what those start), with -O1 and line tables only: enough for readable reports, and much quicker
# to compile than full debug information.
sanitized() {  # sanitized DIR SANITIZERS
  configure "$1" -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" -DCORVANE_SANITIZE="$2" \
    -DCORVANE_BENCH=OFF && ninja -C "$1" -j "$jobs" sanitized_tests
}

stage setup ./scripts/setup.sh
stage includes ./scripts/check_includes.sh
stage build sh -c "cmake -S . -B build -G Ninja -DCORVANE_WERROR=ON && ninja -C build -j $jobs"
stage names ./scripts/names.sh build
# Analysis only, so no optimisation; the tests are left out (GoogleTest's macros are not ours).
stage locks env CC=clang-14 CXX=clang++-14 sh -c "cmake -S . -B build-tsa -G Ninja \
  -DCORVANE_WERROR=ON -DCORVANE_THREAD_SAFETY=ON -DBUILD_TESTING=OFF -DCORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0 && ninja -C build-tsa -j $jobs"
tests all build
# One clang build with ASan and UBSan serves the ASan pass and the fuzzers.
stage asan-build ./scripts/fuzz.sh build sanitized_tests
tests asan build-fuzz -L 'unit|pipeline'
stage tsan-build sanitized build-tsan thread
# Races inside uninstrumented system libraries are reported through their own frames only;
# tests/tsan.supp names those libraries and why.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  tests tsan build-tsan -L 'unit|pipeline' -LE 'no-tsan'
stage fuzz ./scripts/fuzz.sh 20
finish 0
