#!/usr/bin/env bash
# corvane with neither --sender nor --connect, inside a private network namespace: it opens its
# window, connects by itself to the sender that discovery reports, and stays with it when
# another sender starts announcing later.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
make_netns
in_ns() { ip netns exec "$NETNS" "$@"; }  # foreground only: bg needs the plain command for its PID
start_xvfb 1280x720

log="$TEST_TMP/corvane.log"
bg ip netns exec "$NETNS" "$BIN_DIR/corvane" 2>"$log"
# No sender yet: the window waits on its own.
for _ in $(seq 1 100); do xdotool search --name 'Corvane$' >/dev/null 2>&1 && break; sleep 0.1; done
xdotool search --name 'Corvane$' >/dev/null 2>&1 || fail "no window: $(cat "$log")"
grep -q "connecting" "$log" && fail "connected with no sender: $(cat "$log")"

bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 21201 --announce First \
  --announce-interval 200ms --solid 2060e0 2>"$TEST_TMP/first.log"
first="First (127.0.0.1:21201)"
wait_for_log "$log" "corvane: streaming from $first (mode display)" 20 ||
  fail "did not connect to First: $(cat "$log")"
wait_for_log "$log" "receive: connected to $first" 20 || fail "no connection: $(cat "$log")"

# A later sender does not take over: once a stream runs, discovery changes nothing.
bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 21202 --announce Second \
  --announce-interval 200ms 2>"$TEST_TMP/second.log"
in_ns timeout 10 "$BIN_DIR/corvane" --list --discover-timeout 1500ms | grep -q '^Second ' ||
  fail "Second is not announcing"
sleep 1.5
grep -q "Second" "$log" && fail "switched to the later sender: $(cat "$log")"
[ "$(grep -c "corvane: connecting to" "$log")" -eq 1 ] || fail "more than one stream: $(cat "$log")"
echo ok
