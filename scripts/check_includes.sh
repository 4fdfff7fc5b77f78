#!/usr/bin/env bash
# Lists the include edges between corvane's areas and fails on any edge outside the house plan:
#
#   cmd -> pipeline -> {viewer, webcam, audio, record, receive, decode} -> {media, protocol, config} -> base
#
# with the doctor (the diagnostic subcommand) beside the pipeline: cmd -> doctor -> receive and
# below, never a stage that plays or shows anything (it shares audio's sound server client alone,
# see `only` below).
# The pipeline reaches the viewer, the webcam, the audio output and the recorder only through the
# contracts in media, so it may include receive and decode but not those four; only cmd (main wires the
# concrete stages in) includes them all. The stages never include one another. The build enforces
# the declared dependencies as well (each area's headers are visible only along a declared edge);
# this check keeps the declarations themselves to the plan. Usage: check_includes.sh [-v]
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]=""
  [media]="base"
  [protocol]="base"
  [config]="base"
  [receive]="media protocol config base"
  [decode]="media protocol config base"
  [webcam]="media protocol config base"
  [audio]="media protocol config base"
  [viewer]="media protocol config base"
  [record]="media base"
  [pipeline]="receive decode media protocol config base"
  [doctor]="receive media protocol config base"
  [cmd]="pipeline doctor viewer webcam audio record receive decode media protocol config base"
)
# Single headers an area may include from an area outside its edges: the doctor's sound check
# shares the sound server client with the audio stages, and nothing else of them.
declare -A only=(
  [doctor:audio]="audio/pulse_client.h"
)

verbose=${1:-}
bad=0
for dir in src/*/; do
  area=$(basename "$dir")
  if [[ ! -v allowed[$area] ]]; then
    echo "check_includes: src/$area is not an area of the plan" >&2
    bad=1
    continue
  fi
  # Every quoted include of the form "other/file.h", as "file:line other".
  edges=$(grep -HnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/[^"]*"' "$dir"*.h \
            "$dir"*.cpp 2>/dev/null |
            sed -E 's/^([^:]+:[0-9]+):.*"(([a-z_]+)\/[^"]*)"$/\1 \3 \2/' || true)
  declare -A seen=()
  while read -r where target header; do
    [[ -z "$where" || "$target" == "$area" ]] && continue
    seen[$target]=1
    if [[ -v only[$area:$target] && " ${only[$area:$target]} " == *" $header "* ]]; then
      continue
    fi
    if [[ " ${allowed[$area]} " != *" $target "* ]]; then
      echo "check_includes: $where: $area -> $target is outside the include graph" >&2
      bad=1
    fi
  done <<<"$edges"
  if [[ -n "$verbose" ]]; then
    echo "$area -> ${!seen[*]}"
  fi
  unset seen
done
exit $bad
