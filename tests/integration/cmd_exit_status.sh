#!/usr/bin/env bash
# The corvane binary's exit statuses and exact standard-error lines for help, bad command lines,
# bad configuration files and bad --connect addresses. Nothing here gets as far as a window.
source "$(dirname "$0")/lib.sh"
corvane="$BIN_DIR/corvane"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"   # no default configuration file
prefix='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# expect STATUS STDERR_REGEX_FIRST_LINE ARGS...: runs corvane, checks status, stdout empty, and
# that stderr's first line matches.
expect() {
  local want=$1 line=$2; shift 2
  local out="$TEST_TMP/out" err="$TEST_TMP/err" status=0
  timeout 20 "$corvane" "$@" >"$out" 2>"$err" || status=$?
  [ "$status" -eq "$want" ] || fail "corvane $*: status $status, want $want; stderr: $(cat "$err")"
  [ ! -s "$out" ] || fail "corvane $*: unexpected stdout: $(cat "$out")"
  head -n1 "$err" | grep -Eq -- "^$line\$" || fail "corvane $*: stderr first line: $(head -n1 "$err"), want /$line/"
}

# expect_fatal LINE ARGS...: status 1 and exactly one log line.
expect_fatal() {
  local line=$1; shift
  expect 1 "$prefix$line" "$@"
  [ "$(wc -l <"$TEST_TMP/err")" -eq 1 ] || fail "corvane $*: more than one line: $(cat "$TEST_TMP/err")"
}

expect 0 'Usage of corvane:' -h
expect 0 'Usage of corvane:' --help
grep -q -- '-discover-timeout duration' "$TEST_TMP/err" || fail "usage lacks discover-timeout"
expect 2 'flag provided but not defined: -bogus' --bogus
grep -q 'Usage of corvane:' "$TEST_TMP/err" || fail "bad option without usage"
expect 2 'invalid value "10" for flag -discover-timeout: parse error' --discover-timeout 10
expect 2 'flag needs an argument: -connect' --connect

expect_fatal 'corvane: invalid address "host:0"' --connect host:0
expect_fatal 'corvane: invalid address "host:65536"' --connect=host:65536
expect_fatal 'corvane: invalid port in "host:abc"' -connect host:abc

bad="$TEST_TMP/bad.json"
echo '{"mode": "Display"}' >"$bad"
expect_fatal "corvane: config $bad: mode must be display, webcam, or both" --config "$bad"
expect_fatal "corvane: config $bad: mode must be display, webcam, or both" --config "$bad" --list
echo '{"mode": "webcam", "device": ""}' >"$bad"
expect_fatal "corvane: config $bad: device required in webcam/both mode" --config "$bad"
printf '{"window": {"width": 1.5}}' >"$bad"
expect_fatal "corvane: config $bad: json: .*" --config "$bad"
printf '{} trailing' >"$bad"
expect_fatal "corvane: config $bad: json: .*" --config "$bad" --list

# Devices, FIFOs and oversized files are refused at once, with the same line and status.
expect_fatal "corvane: config /dev/zero: read /dev/zero: not a regular file" --config /dev/zero
mkfifo "$TEST_TMP/fifo.json"
expect_fatal "corvane: config $TEST_TMP/fifo.json: read $TEST_TMP/fifo.json: not a regular file" \
  --config "$TEST_TMP/fifo.json"
head -c 1048577 /dev/zero | tr '\0' ' ' >"$bad"
expect_fatal "corvane: config $bad: read $bad: larger than 1 MiB" --config "$bad"

# The default path comes from XDG_CONFIG_HOME.
mkdir -p "$XDG_CONFIG_HOME/corvane"
echo '[]' >"$XDG_CONFIG_HOME/corvane/config.json"
expect_fatal "corvane: config $XDG_CONFIG_HOME/corvane/config.json: json: .*"
# A connect key in the file is checked like --connect, and wins over --sender.
echo '{"connect": ":9000"}' >"$XDG_CONFIG_HOME/corvane/config.json"
expect_fatal 'corvane: invalid address ":9000"' --sender Studio
echo "ok"
