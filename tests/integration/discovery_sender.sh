#!/usr/bin/env bash
# corvane --sender NAME inside a private network namespace: it waits, with no window, until a
# sender of exactly that name announces, then streams from it, saying meanwhile what it waits for
# and what it heard; with a short --discover-timeout and no such sender it ends with the fatal
# line, which names what was heard, and status 1.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
make_netns
in_ns() { ip netns exec "$NETNS" "$@"; }  # foreground only: bg needs the plain command for its PID
prefix='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 21101 --announce Other \
  --announce-interval 200ms 2>"$TEST_TMP/other.log"

# Not found: another letter case does not match, and the timeout ends the wait.
expect_not_found() {
  local name=$1 err="$TEST_TMP/nf.err" out="$TEST_TMP/nf.out" status=0
  in_ns timeout 30 "$BIN_DIR/corvane" --sender "$name" --discover-timeout 1500ms >"$out" 2>"$err" ||
    status=$?
  [ "$status" -eq 1 ] || fail "--sender $name: status $status; stderr: $(cat "$err")"
  [ ! -s "$out" ] || fail "--sender $name wrote to stdout: $(cat "$out")"
  [ "$(wc -l <"$err")" -eq 2 ] || fail "--sender $name: stderr: $(cat "$err")"
  head -n1 "$err" | grep -Eq "^${prefix}corvane: waiting for sender \"$2\" \(heard so far: Other\)\$" ||
    fail "--sender $name: no waiting line: $(cat "$err")"
  tail -n1 "$err" | grep -Eq "^${prefix}corvane: no sender named \"$2\" found \(heard: Other\)\$" ||
    fail "--sender $name: stderr: $(cat "$err")"
}
expect_not_found Missing 'Missing'
expect_not_found other 'other'
expect_not_found 'Tab	"q"' 'Tab\\t\\"q\\"'

start_xvfb 1280x720
log="$TEST_TMP/corvane.log"
bg ip netns exec "$NETNS" "$BIN_DIR/corvane" --sender Studio 2>"$log"
viewer=$BG_PID
# Waiting for ever: nothing connects and no window opens while Studio is silent.
sleep 2
kill -0 "$viewer" 2>/dev/null || fail "corvane ended while waiting: $(cat "$log")"
grep -q "connecting" "$log" && fail "connected before Studio announced: $(cat "$log")"
grep -q 'corvane: waiting for sender "Studio" (heard so far: Other)' "$log" ||
  fail "no waiting line: $(cat "$log")"
xdotool search --name 'Corvane$' >/dev/null 2>&1 && fail "a window opened while waiting"

bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 21102 --announce Studio \
  --announce-interval 200ms --solid 2060e0 2>"$TEST_TMP/studio.log"
name="Studio (127.0.0.1:21102)"
wait_for_log "$log" "receive: connected to $name" 20 || fail "no connection: $(cat "$log")"
wait_for_log "$log" "corvane: streaming from $name (mode display)" 10 ||
  fail "no streaming line: $(cat "$log")"
grep -q "connect.* to Other" "$log" && fail "touched the other sender: $(cat "$log")"
echo ok
