#!/usr/bin/env bash
# Installs what is missing, checks the include graph, builds corvane with warnings as errors,
# checks the names and (with clang) the lock annotations, runs every test, then runs the unit
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer. On
# Debian 12, as root or as a user with sudo (the system tests need namespaces, FUSE, Xvfb).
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
./scripts/setup.sh

jobs=$(nproc)
# Sanitizer builds use -O1 with line tables only: enough for readable reports, and much
# quicker to compile than full debug information.
build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCORVANE_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

echo "== include graph"
./scripts/check_includes.sh
echo "== build (RelWithDebInfo, -Werror)"
build build
echo "== names (clang-tidy readability-identifier-naming, our sources only)"
./scripts/names.sh build
echo "== lock annotations (clang -Wthread-safety, program and tools)"
# Analysis only, so no optimisation; the tests are left out (GoogleTest's macros are not ours).
CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsa -G Ninja -DCORVANE_WERROR=ON \
  -DCORVANE_THREAD_SAFETY=ON -DBUILD_TESTING=OFF -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O0" >/dev/null
ninja -C build-tsa -j "$jobs"
echo "== all tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== unit tests under ASan + UBSan"
build build-asan -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" \
  -DCORVANE_SANITIZE=address,undefined -DCORVANE_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j "$jobs" -L 'unit|pipeline' --timeout 300)

echo "== unit and pipeline tests under TSan"
build build-tsan -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" \
  -DCORVANE_SANITIZE=thread -DCORVANE_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j "$jobs" -L 'unit|pipeline' --timeout 300)
echo "== fuzzers, 20 s each, all at once"
./scripts/fuzz.sh 20
echo "== all tests passed"
