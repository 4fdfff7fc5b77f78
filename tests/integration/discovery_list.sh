#!/usr/bin/env bash
# corvane --list against real announcements inside a private network namespace: each accepted
# sender printed exactly once, nothing else on standard output, nothing on standard error;
# without a timeout the listing runs until SIGINT or SIGTERM and still ends with status 0.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"   # no configuration file
make_netns
in_ns() { ip netns exec "$NETNS" "$@"; }  # foreground only: bg needs the plain command for its PID

announce() {  # announce LOGNAME ARGS...: a test sender in the namespace, announcing every 200 ms
  local log=$1; shift
  bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --announce-interval 200ms "$@" \
    2>"$TEST_TMP/$log.log"
}
announce a --port 21001 --announce Studio
announce b --port 21002 --announce Studio --announce-address 10.1.2.3
announce c --port 21003 --announce "Desk \"2\""
# Announcements that must not be listed: not JSON, port 0, port written as a float.
announce bad1 --port 21004 --announce-body 'hi'
announce bad2 --port 21005 --announce-body '{"Name":"Zero","Port":0}'
announce bad3 --port 21006 --announce-body '{"Name":"Float","Port":9756.0}'

expected=$(printf '%s\n' 'Desk "2" (127.0.0.1:21003)' 'Studio (10.1.2.3:21002, announced by 127.0.0.1)' \
  'Studio (127.0.0.1:21001)')

out="$TEST_TMP/list.out" err="$TEST_TMP/list.err" status=0
in_ns timeout 30 "$BIN_DIR/corvane" --list --discover-timeout 3s >"$out" 2>"$err" || status=$?
[ "$status" -eq 0 ] || fail "--list: status $status; stderr: $(cat "$err")"
[ ! -s "$err" ] || fail "--list wrote to stderr: $(cat "$err")"
[ "$(sort "$out")" = "$expected" ] || fail "--list printed:
$(cat "$out")
want (in any order):
$expected"

# Without a timeout: lines appear while it runs, and either stop signal ends it cleanly.
for sig in INT TERM; do
  out="$TEST_TMP/forever-$sig.out" err="$TEST_TMP/forever-$sig.err"
  bg ip netns exec "$NETNS" "$BIN_DIR/corvane" --list >"$out" 2>"$err"
  lister=$BG_PID
  for _ in $(seq 1 100); do [ "$(wc -l <"$out")" -ge 3 ] && break; sleep 0.1; done
  [ "$(sort "$out")" = "$expected" ] || fail "--list (no timeout) printed: $(cat "$out")"
  kill -"$sig" "$lister"
  status=0
  for _ in $(seq 1 100); do kill -0 "$lister" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$lister" 2>/dev/null && fail "--list still running after SIG$sig"
  wait "$lister" || status=$?
  [ "$status" -eq 0 ] || fail "--list after SIG$sig: status $status; stderr: $(cat "$err")"
  [ ! -s "$err" ] || fail "--list after SIG$sig wrote to stderr: $(cat "$err")"
  [ "$(sort "$out")" = "$expected" ] || fail "--list after SIG$sig printed: $(cat "$out")"
done
echo ok
