#!/usr/bin/env bash
# The corvane binary's exit statuses and exact standard-error lines for help, bad command lines,
# bad configuration files and bad --connect addresses, and the version and help of both
# programs on standard output. Nothing here gets as far as a window.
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

# Help and version: standard output, status 0, nothing on standard error.
expect_stdout() {  # PROGRAM FIRST_LINE_REGEX ARGS...
  local prog=$1 line=$2; shift 2
  local out="$TEST_TMP/out" err="$TEST_TMP/err" status=0
  timeout 20 "$prog" "$@" >"$out" 2>"$err" || status=$?
  [ "$status" -eq 0 ] || fail "$prog $*: status $status; stderr: $(cat "$err")"
  [ ! -s "$err" ] || fail "$prog $*: unexpected stderr: $(cat "$err")"
  head -n1 "$out" | grep -Eq -- "^$line\$" || fail "$prog $*: stdout first line: $(head -n1 "$out")"
}
for help in -h --help -help; do
  expect_stdout "$corvane" 'Usage: corvane \[options\]' $help
done
for want in '  --discover-timeout DURATION' '  --mode MODE' 'output mode: display, webcam or both (default display)' \
    '(default /dev/video10)' "(default $XDG_CONFIG_HOME/corvane/config.json)" '       corvane doctor ' '  doctor'; do
  grep -qF -- "$want" "$TEST_TMP/out" || fail "usage lacks: $want"
done
expect_stdout "$corvane" 'corvane [0-9]+\.[0-9]+\.[0-9]+(\+g[0-9a-f]+)?' --version
expect_stdout "$BIN_DIR/corvane-send" 'corvane-send [0-9]+\.[0-9]+\.[0-9]+(\+g[0-9a-f]+)?' --version
expect_stdout "$BIN_DIR/corvane-send" 'usage: corvane-send \[options\]' --help
expect_stdout "$corvane" 'Usage: corvane doctor \[options\]' doctor --help

# Usage errors: status 2, the line that says what is wrong, then the usage, on standard error.
while IFS='|' read -r line args; do
  [ -n "$line" ] || continue
  eval "set -- $args"
  expect 2 "$line" "$@"
  grep -q '^Usage: corvane' "$TEST_TMP/err" || fail "corvane $*: no usage after the error"
done <<'EOF_CASES'
unknown option --bogus|--bogus
option --connect needs a value|--connect
invalid mode "foo": display, webcam or both|--mode foo
invalid mode "Webcam": display, webcam or both|--mode Webcam
invalid mode "": display, webcam or both|--mode=
unexpected argument "foo"|foo --connect H
unexpected argument "x"|--audio x
unexpected argument "--connect"|-- --connect H
unexpected argument "doctor": doctor comes first, its options after it \(corvane doctor --help\)|--audio doctor
invalid value "5" for --discover-timeout: missing unit in duration "5" \(for example 5s\)|--discover-timeout 5
invalid value "yes" for --audio: want true or false|--audio=yes
EOF_CASES
expect 2 'corvane doctor: unexpected argument "x"' doctor x

expect_fatal 'corvane: invalid address "host:0"' --connect host:0
expect_fatal 'corvane: invalid address "host:65536"' --connect=host:65536
expect_fatal 'corvane: invalid port in "host:abc"' -connect host:abc
expect_fatal 'corvane: invalid address "\[::1"' --connect '[::1'

# A file named on the command line must be there; an unknown key is named, once, and ignored.
expect_fatal "corvane: config $TEST_TMP/missing.json: open $TEST_TMP/missing.json: No such file or directory" \
  --config "$TEST_TMP/missing.json"
printf '{"volume": 3, "window": {"widht": 5}, "connect": "host:0"}' >"$TEST_TMP/keys.json"
expect 1 "${prefix}corvane: config $TEST_TMP/keys.json: unknown key \"volume\" ignored" --config "$TEST_TMP/keys.json"
[ "$(sed -n 2p "$TEST_TMP/err")" != "" ] && sed -n 2p "$TEST_TMP/err" |
  grep -Eq "^${prefix}corvane: config $TEST_TMP/keys.json: unknown key \"window.widht\" ignored\$" ||
  fail "second unknown key: $(cat "$TEST_TMP/err")"
[ "$(wc -l <"$TEST_TMP/err")" -eq 3 ] || fail "unknown keys: want 3 lines: $(cat "$TEST_TMP/err")"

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
# A relative XDG_CONFIG_HOME is ignored: the file under HOME counts, not one in the working folder.
mkdir -p "$TEST_TMP/cwd/rel/corvane" "$TEST_TMP/home/.config/corvane"
echo '[]' >"$TEST_TMP/cwd/rel/corvane/config.json"
echo '{"connect": "host:0"}' >"$TEST_TMP/home/.config/corvane/config.json"
(cd "$TEST_TMP/cwd" && XDG_CONFIG_HOME=rel HOME="$TEST_TMP/home" expect_fatal 'corvane: invalid address "host:0"') ||
  fail "a relative XDG_CONFIG_HOME was not ignored"
# A connect key in the file is checked like --connect, and wins over --sender.
echo '{"connect": ":9000"}' >"$XDG_CONFIG_HOME/corvane/config.json"
expect_fatal 'corvane: invalid address ":9000"' --sender Studio
echo "ok"
