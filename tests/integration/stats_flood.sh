#!/usr/bin/env bash
# --stats - on standard output against a sender that sends as fast as corvane reads: frames are
# dropped and counted by cause, every received frame is accounted for, and standard output
# carries nothing but the JSON lines. With --list, standard output keeps only the sender lines.
source "$(dirname "$0")/lib.sh"
export HOME="$TEST_TMP/home"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
mkdir -p "$HOME"
start_xvfb 1280x720

start_test_sender "$TEST_TMP/send.log" --listen 127.0.0.1 --size 1280x720 --fps 0
out="$TEST_TMP/stdout"
bg "$BIN_DIR/corvane" --connect "127.0.0.1:$port" --stats - >"$out" 2>"$TEST_TMP/corvane.log"
for _ in $(seq 1 150); do [ "$(wc -l <"$out")" -ge 5 ] && break; sleep 0.1; done
[ "$(wc -l <"$out")" -ge 5 ] || fail "only $(wc -l <"$out") stats lines: $(cat "$out") $(cat "$TEST_TMP/corvane.log")"
jq -e -s 'all(type == "object")' "$out" >/dev/null || fail "stdout holds more than JSON lines: $(cat "$out")"
tail -n 1 "$out" >"$TEST_TMP/last.json"
check() {
  jq -e "$1" "$TEST_TMP/last.json" >/dev/null || fail "$2: $(cat "$TEST_TMP/last.json")"
}
check '.frames.received_per_s > .frames.shown_per_s and .frames.dropped > 0 and .frames.dropped_per_s > 0' \
  "a flood drops frames"
check '.frames.dropped == (.drops | .queue_full + .undecodable + .stale + .replaced)' \
  "drops add up by cause"
check '.drops.undecodable == 0' "nothing undecodable"
# Each received frame was shown or dropped, but for the few in flight (queue of 4, mailbox).
check '.frames.received - .frames.shown - .frames.dropped | . >= 0 and . <= 10' \
  "received frames accounted for"

# --list prints senders on standard output; the statistics do not go there.
"$BIN_DIR/corvane" --list --discover-timeout 1s --stats - >"$TEST_TMP/list.out" 2>"$TEST_TMP/list.log" ||
  fail "--list --stats -: status $?: $(cat "$TEST_TMP/list.log")"
[ ! -s "$TEST_TMP/list.out" ] || fail "--list with --stats - wrote: $(cat "$TEST_TMP/list.out")"
echo ok
