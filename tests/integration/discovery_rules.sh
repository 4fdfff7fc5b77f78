#!/usr/bin/env bash
# Which announcements are believed, across two network namespaces joined by a veth pair: the
# viewer's ("V", 10.77.0.1) and other hosts ("F", 10.77.0.2-.4 and 10.88.0.2). With --allow
# 10.77.0.0/24 an announcement from another subnet is not heard and one from inside pointing
# outside is not dialled; without it an announcement from another host naming 127.0.0.1 is not
# dialled; and a far end that is no sender (an SSH banner) is named in one line and dialled at
# most 3 times in 30 s.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
export SDL_AUDIODRIVER=dummy
make_netns
V=$NETNS
make_netns
F=$NETNS
ip link add "rv$$" netns "$V" type veth peer name "rf$$" netns "$F" || fail "veth"
ip -n "$V" addr add 10.77.0.1/24 dev "rv$$"
for a in 10.77.0.2 10.77.0.3 10.77.0.4 10.88.0.2; do ip -n "$F" addr add "$a/24" dev "rf$$"; done
ip -n "$V" link set "rv$$" up
ip -n "$F" link set "rf$$" up
ip -n "$F" route add 239.0.0.0/8 dev "rf$$"
in_v() { ip netns exec "$V" "$@"; }

far() {  # far LOGNAME ADDRESS PORT ARGS...: a test sender in F at ADDRESS:PORT, announcing from it
  local log=$1 addr=$2 port=$3; shift 3
  bg ip netns exec "$F" "$BIN_DIR/corvane-send" --listen "$addr" --port "$port" --announce-if "$addr" \
    --announce-interval 200ms --size 64x48 --fps 10 "$@" 2>"$TEST_TMP/$log.log"
}
far inside 10.77.0.2 21401 --announce Inside
far outside 10.88.0.2 21402 --announce Outside
far pointer 10.77.0.2 21403 --announce Pointer --announce-address 10.99.0.9
# A service on V's own loopback, and an announcement from F that points at it.
bg ip netns exec "$V" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port 21404 --size 64x48 \
  2>"$TEST_TMP/local.log"
far loop 10.77.0.3 21405 --announce Loop --announce-address 127.0.0.1 --announce-body \
  '{"Name":"Loop","Port":21404,"Address":"127.0.0.1"}'

# Without --allow everything from F is heard, except what points at V's loopback.
out=$(in_v timeout 20 "$BIN_DIR/corvane" --list --discover-timeout 2s 2>"$TEST_TMP/all.err")
want=$(printf '%s\n' 'Inside (10.77.0.2:21401)' 'Outside (10.88.0.2:21402)' \
  'Pointer (10.99.0.9:21403, announced by 10.77.0.2)')
[ "$(sort <<<"$out")" = "$want" ] || fail "--list without --allow: $out"
status=0
in_v timeout 20 "$BIN_DIR/corvane" --sender Loop --discover-timeout 2s 2>"$TEST_TMP/loop.err" ||
  status=$?
[ "$status" -eq 1 ] || fail "--sender Loop: status $status: $(cat "$TEST_TMP/loop.err")"
grep -q "connected" "$TEST_TMP/local.log" && fail "V's loopback service was dialled"

# With --allow: only what is inside, both as source and as address.
out=$(in_v timeout 20 "$BIN_DIR/corvane" --allow 10.77.0.0/24 --list --discover-timeout 2s \
  2>"$TEST_TMP/allow.err")
[ "$out" = "Inside (10.77.0.2:21401)" ] || fail "--list --allow: $out"
[ ! -s "$TEST_TMP/allow.err" ] || fail "--list --allow wrote: $(cat "$TEST_TMP/allow.err")"
# The same from the configuration file.
mkdir -p "$XDG_CONFIG_HOME/corvane"
echo '{"allow": ["10.88.0.0/24"]}' >"$XDG_CONFIG_HOME/corvane/config.json"
out=$(in_v timeout 20 "$BIN_DIR/corvane" --list --discover-timeout 2s 2>&1)
[ "$out" = "Outside (10.88.0.2:21402)" ] || fail "--list with allow in the file: $out"
rm "$XDG_CONFIG_HOME/corvane/config.json"

# A far end that is not a sender: one line naming it, and at most 3 dials in 30 s.
far shell 10.77.0.4 2222 --announce Shell --fault ssh-banner
start_xvfb 1280x720
log="$TEST_TMP/viewer-shell.log"
bg ip netns exec "$V" "$BIN_DIR/corvane" --sender Shell 2>"$log"
wait_for_log "$log" "receive: connected to Shell (10.77.0.4:2222)" 20 || fail "no dial: $(cat "$log")"
sleep 30
dials=$(grep -c "receive: connected to Shell" "$log")
[ "$dials" -le 3 ] || fail "$dials dials in 30 s: $(cat "$log")"
[ "$dials" -ge 2 ] || fail "not dialled again: $(cat "$log")"
[ "$(grep -c 'SSH-2.0-x' "$log")" -eq 1 ] || fail "the banner was not named once: $(cat "$log")"
grep -q 'receive: disconnected from Shell (10.77.0.4:2222): not a sender, its first bytes were "SSH-2.0-x\\r\\n" (an SSH server); next dial in 5s' \
  "$log" || fail "no line naming the banner: $(cat "$log")"
echo ok
