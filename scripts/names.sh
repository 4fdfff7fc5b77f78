#!/usr/bin/env bash
# The names check: clang-tidy's readability-identifier-naming over corvane's own sources and every
# header of ours that they include, each reported once under its path in the tree. The header
# filter is anchored at this checkout, so a checkout under a folder named src/ (or anything else)
# checks exactly the same files, and no system header is ever checked. Headers of an area are
# included through BUILD/include/<area>/<area> (a link to src/<area>): they are reported as
# src/<area>/... .
#
#   scripts/names.sh BUILD_DIR                # every source of ours in BUILD_DIR's compile database
#   scripts/names.sh BUILD_DIR FILE...        # only these sources (headers given are skipped)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: names.sh BUILD_DIR [FILE...]}
shift
root=$PWD
re_root=$(printf '%s' "$root" | sed 's/[][\.^$*+?(){}|/]/\\&/g')
filter="^$re_root/((src|tests|tools|bench|fuzz)/|build[^/]*/include/)"

files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do
    case "$f" in *.cpp) files+=("$(realpath "$f")") ;; esac
  done
  [ ${#files[@]} -gt 0 ] || exit 0
else
  files=("$root/(src|tests|bench|tools)/")
fi

log=$build/names.log
status=0
run-clang-tidy-14 -p "$build" -j "$(nproc)" -quiet -header-filter="$filter" "${files[@]}" \
  >"$log" 2>&1 || status=$?
# One line per finding, whatever the translation unit that reached it.
findings=$(sed "s/\x1b\[[0-9;]*m//g" "$log" | grep -E "(error|warning): " |
  sed -E "s#^$re_root/build[^/]*/include/[a-z_]+/#$root/src/#; s#^$re_root/##" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "names: clang-tidy failed without a finding; see $log" >&2
  exit 1
fi
