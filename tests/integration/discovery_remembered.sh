#!/usr/bin/env bash
# Remembered senders across two network namespaces joined by a veth pair: the viewer's ("V",
# 10.77.0.1) and a LAN of other hosts ("F", 10.77.0.2-.4 on one interface). Two hosts announce
# one name: --sender does not pick either, --sender NAME@ADDRESS does, and that one is
# remembered; a third address announcing the name is warned of once; with multicast dropped in
# V (nftables) --sender streams from the remembered sender by unicast within 5 s; and a sender
# that moved is followed and remembered at its new address.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
make_netns
V=$NETNS
make_netns
F=$NETNS
ip link add "cv$$" netns "$V" type veth peer name "cf$$" netns "$F" || fail "veth"
ip -n "$V" addr add 10.77.0.1/24 dev "cv$$"
for a in 2 3 4; do ip -n "$F" addr add "10.77.0.$a/24" dev "cf$$"; done
ip -n "$V" link set "cv$$" up
ip -n "$F" link set "cf$$" up
# Multicast leaves F through the veth, whichever address it is sent from.
ip -n "$F" route add 239.0.0.0/8 dev "cf$$"
in_v() { ip netns exec "$V" "$@"; }
state="$XDG_STATE_HOME/corvane/senders.json"

studio() {  # studio ADDRESS LOGNAME: a sender named Studio at ADDRESS:21301, announcing from it
  bg ip netns exec "$F" "$BIN_DIR/corvane-send" --listen "$1" --port 21301 --announce Studio \
    --announce-if "$1" --announce-interval 200ms --size 64x48 --fps 10 2>"$TEST_TMP/$2.log"
}
studio 10.77.0.2 two
two=$BG_PID
studio 10.77.0.3 three
three=$BG_PID

# Both are listed; --sender Studio connects to neither and says why.
out=$(in_v timeout 20 "$BIN_DIR/corvane" --list --discover-timeout 2s 2>"$TEST_TMP/list.err")
[ "$(sort <<<"$out")" = "$(printf '%s\n' 'Studio (10.77.0.2:21301)' 'Studio (10.77.0.3:21301)')" ] ||
  fail "--list: $out"
start_xvfb 1280x720
status=0
in_v timeout 30 "$BIN_DIR/corvane" --sender Studio --discover-timeout 3s 2>"$TEST_TMP/twins.log" ||
  status=$?
[ "$status" -eq 1 ] || fail "--sender Studio with twins: status $status: $(cat "$TEST_TMP/twins.log")"
grep -q 'corvane: 2 senders announce "Studio": Studio @ 10.77.0.[23], Studio @ 10.77.0.[23]; pick one with --sender "Studio@ADDRESS"' \
  "$TEST_TMP/twins.log" || fail "no line naming both: $(cat "$TEST_TMP/twins.log")"
grep -q "connecting to" "$TEST_TMP/twins.log" && fail "connected to a twin: $(cat "$TEST_TMP/twins.log")"
[ "$(grep -c 'senders announce' "$TEST_TMP/twins.log")" -eq 1 ] ||
  fail "the twins were logged more than once: $(cat "$TEST_TMP/twins.log")"

# Named by its address, one is streamed from and remembered.
log="$TEST_TMP/pick.log"
bg ip netns exec "$V" "$BIN_DIR/corvane" --sender Studio@10.77.0.2 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming from Studio (10.77.0.2:21301)" 20 ||
  fail "did not stream from Studio@10.77.0.2: $(cat "$log")"
kill -TERM "$viewer"; wait "$viewer" 2>/dev/null
grep -q '"address": "10.77.0.2"' "$state" || fail "not remembered: $(cat "$state" 2>&1)"

# The doctor dials it: it answers; a remembered sender that is gone does not.
in_v timeout 30 "$BIN_DIR/corvane" doctor --json --timeout 500ms >"$TEST_TMP/doctor.json" 2>/dev/null
jq -e '.checks[] | select(.name == "senders.remembered") | .data.senders[0] |
  select(.name == "Studio" and .address == "10.77.0.2" and .answered == true)' \
  "$TEST_TMP/doctor.json" >/dev/null || fail "doctor: $(cat "$TEST_TMP/doctor.json")"

# With one remembered, the twins are resolved to it.
log="$TEST_TMP/again.log"
bg ip netns exec "$V" "$BIN_DIR/corvane" --sender Studio 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming from Studio (10.77.0.2:21301)" 20 ||
  fail "did not take the remembered twin: $(cat "$log")"
grep -q 'taking Studio (10.77.0.2:21301), streamed from before' "$log" || fail "no line: $(cat "$log")"
kill -TERM "$viewer"; wait "$viewer" 2>/dev/null

# A third address announcing the name: one warning, however many announcements come.
kill -TERM "$three"; wait "$three" 2>/dev/null
studio 10.77.0.4 four
four=$BG_PID
in_v timeout 20 "$BIN_DIR/corvane" --list --discover-timeout 2s >/dev/null 2>"$TEST_TMP/warn.err"
[ "$(grep -c 'corvane: sender "Studio" now announces from 10.77.0.4 (was 10.77.0.2)' \
  "$TEST_TMP/warn.err")" -eq 1 ] || fail "warning: $(cat "$TEST_TMP/warn.err")"
kill -TERM "$four"; wait "$four" 2>/dev/null

# Multicast dropped in V: nothing is heard, and the remembered sender is dialled by unicast.
ip netns exec "$V" nft -f - <<'NFT' || fail "nft"
table inet corvane_test {
  chain in { type filter hook input priority 0; ip daddr 224.0.0.0/4 drop; }
}
NFT
out=$(in_v timeout 20 "$BIN_DIR/corvane" --list --discover-timeout 4s 2>/dev/null)
[ "$out" = "Studio (10.77.0.2:21301) (remembered, not heard now)" ] || fail "--list with multicast dropped: $out"
out=$(in_v timeout 20 "$BIN_DIR/corvane" --list --json --discover-timeout 1s 2>/dev/null)
jq -e 'select(.name == "Studio" and .address == "10.77.0.2" and .heard == false)' <<<"$out" >/dev/null ||
  fail "--list --json with multicast dropped: $out"
log="$TEST_TMP/unicast.log"
start=$SECONDS
bg ip netns exec "$V" "$BIN_DIR/corvane" --sender Studio 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming from Studio (10.77.0.2:21301)" 20 ||
  fail "no unicast stream: $(cat "$log")"
[ $((SECONDS - start)) -le 5 ] || fail "unicast took $((SECONDS - start)) s: $(cat "$log")"
grep -q 'corvane: sender "Studio" is not announced; dialling Studio (10.77.0.2:21301), where it was streamed from before' \
  "$log" || fail "no unicast line: $(cat "$log")"
kill -TERM "$viewer"; wait "$viewer" 2>/dev/null

# The sender moves: multicast passes again and it announces from 10.77.0.3 only.
ip netns exec "$V" nft delete table inet corvane_test
kill -TERM "$two"; wait "$two" 2>/dev/null
studio 10.77.0.3 moved
log="$TEST_TMP/moved.log"
bg ip netns exec "$V" "$BIN_DIR/corvane" --sender Studio 2>"$log"
viewer=$BG_PID
wait_for_log "$log" "corvane: streaming from Studio (10.77.0.3:21301)" 20 ||
  fail "did not follow the move: $(cat "$log")"
kill -TERM "$viewer"; wait "$viewer" 2>/dev/null
grep -q '"address": "10.77.0.3"' "$state" || fail "new address not remembered: $(cat "$state")"
[ "$(grep -c '"name"' "$state")" -eq 1 ] || fail "one name, two entries: $(cat "$state")"
echo ok
