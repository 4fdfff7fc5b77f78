#!/usr/bin/env bash
# Builds libjpeg-turbo from Debian's own source package, with the fuzzers' instrumentation
# (libFuzzer coverage, ASan, UBSan), into DIR (default build-fuzz/turbojpeg), so that the JPEG
# fuzzer sees inside the library rather than only our wrapper. The source comes through apt with
# a private list of the system's own Debian archives turned into deb-src lines, so nothing of the
# system's apt state changes; apt checks the source files against the archive's signed index.
# The SIMD code is left out: it is assembly that no sanitizer sees, and the C paths it replaces
# are the ones the fuzzer should explore. Prints the directory that holds libturbojpeg.a.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build-fuzz/turbojpeg}")
lib=$dir/bld/libturbojpeg.a
if [ -f "$lib" ] && [ -f "$dir/src/turbojpeg.h" ]; then
  echo "$dir"
  exit 0
fi
rm -rf "$dir"
mkdir -p "$dir/apt/sources" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/dl"
found=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -q 'debian' "$f" || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$dir/apt/sources/$(basename "$f")"
  found=1
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list >"$dir/apt/sources/list.list"
  [ -s "$dir/apt/sources/list.list" ] && found=1
fi
[ "$found" = 1 ] || { echo "fuzz_turbojpeg: no Debian archive in /etc/apt to take the source from" >&2; exit 1; }
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/apt/sources"
          -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
          -o DPkg::Lock::Timeout=300 -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -q >"$dir/apt.log" 2>&1
(cd "$dir/dl" && apt-get "${apt_opts[@]}" source --download-only -q libjpeg-turbo) >>"$dir/apt.log" 2>&1
dpkg-source -x "$dir"/dl/libjpeg-turbo_*.dsc "$dir/src" >>"$dir/apt.log" 2>&1
cmake -S "$dir/src" -B "$dir/bld" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_C_FLAGS=-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all" \
  -DENABLE_SHARED=0 -DWITH_SIMD=0 -DWITH_JAVA=0 >"$dir/build.log" 2>&1
ninja -C "$dir/bld" -j "$(nproc)" turbojpeg-static >>"$dir/build.log" 2>&1
echo "$dir"
