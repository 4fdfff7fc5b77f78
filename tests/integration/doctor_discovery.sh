#!/usr/bin/env bash
# corvane doctor's discovery checks inside network namespaces of the test's own: an nftables rule
# in the namespace that drops UDP 9999 keeps a running announcer from being heard, and the report
# names the rule and the fix (and hears the announcer once the rule is gone); then, across a
# veth pair between two namespaces, one valid announcer on the other side and one malformed on
# this host are counted per source address.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
unset DISPLAY WAYLAND_DISPLAY
doctor() {  # doctor NETNS ARGS...
  local ns=$1; shift
  status=0
  ip netns exec "$ns" "$BIN_DIR/corvane" doctor --json "$@" >"$TEST_TMP/report.json" \
    2>"$TEST_TMP/doctor.err" || status=$?
  jq -e . "$TEST_TMP/report.json" >/dev/null || fail "doctor: $(cat "$TEST_TMP/doctor.err")"
}
check() { jq -r --arg n "$1" ".checks[] | select(.name == \$n) | $2" "$TEST_TMP/report.json"; }
expect() {
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'
$(jq . "$TEST_TMP/report.json")"
}
announce() {  # announce NETNS LOG ARGS...
  local ns=$1 log=$2; shift 2
  bg ip netns exec "$ns" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --announce-interval 100ms "$@" \
    2>"$TEST_TMP/$log.log"
}

# Two namespaces joined by a veth pair: "here" runs the doctor and a malformed announcer, "peer"
# a valid announcer, seen from here as another host. Started first, so that they are well under
# way by the time the doctor listens there, however loaded the machine.
make_netns; here=$NETNS
make_netns; peer=$NETNS
ip -n "$here" link add cv0 type veth peer name cv1 netns "$peer"
ip -n "$here" addr add 10.77.0.1/24 dev cv0
ip -n "$peer" addr add 10.77.0.2/24 dev cv1
ip -n "$here" link set cv0 up
ip -n "$peer" link set cv1 up
announce "$peer" valid --port 21002 --announce Studio --announce-if 10.77.0.2
announce "$here" bad --port 21003 --announce-body '{"Name":"Float","Port":9756.0}'

make_netns; fw=$NETNS
ip netns exec "$fw" nft -f - <<'NFT' || fail "nft"
table inet corvane_test {
  chain input {
    type filter hook input priority filter; policy accept;
    udp dport 9999 drop
  }
}
NFT
announce "$fw" studio --port 21001 --announce Studio
doctor "$fw" --timeout 1s
expect "status with the firewall rule" "$status" 1
expect "heard" "$(check discovery.listen .data.valid)" 0
expect "listen" "$(check discovery.listen .status)" warn
expect "listen fix" "$(check discovery.listen .fix)" "corvane --connect HOST:PORT"
expect "first cause" "$(check discovery.listen '.data.causes[0]')" \
  "the firewall drops it: nft inet corvane_test input: udp dport 9999 drop (fix: sudo nft insert rule inet corvane_test input udp dport 9999 accept)"
# As root (here) the fix line itself needs no sudo.
expect "firewall" "$(check discovery.firewall .status)" fail
sudo_=$([ "$(id -u)" -eq 0 ] || echo "sudo ")
expect "firewall fix" "$(check discovery.firewall .fix)" \
  "${sudo_}nft insert rule inet corvane_test input udp dport 9999 accept"
# The same with the rule gone: the announcer was there all along.
ip netns exec "$fw" nft delete table inet corvane_test
doctor "$fw" --timeout 1s
expect "listen without the rule" "$(check discovery.listen .status)" ok
expect "firewall without the rule" "$(check discovery.firewall .status)" ok
[ "$(check discovery.listen .data.valid)" -ge 1 ] || fail "nothing heard without the rule"

doctor "$here" --timeout 1500ms
expect "listen" "$(check discovery.listen .status)" ok
expect "interfaces" "$(check discovery.interfaces .status)" ok
src() { check discovery.listen ".data.sources[] | select(.address == \"$1\") | $2"; }
expect "peer is another host" "$(src 10.77.0.2 .this_host)" false
expect "peer malformed" "$(src 10.77.0.2 .malformed)" 0
expect "peer names" "$(src 10.77.0.2 '.names | join(",")')" Studio
[ "$(src 10.77.0.2 .valid)" -ge 1 ] || fail "peer valid: $(src 10.77.0.2 .valid)"
expect "loopback is this host" "$(src 127.0.0.1 .this_host)" true
expect "loopback valid" "$(src 127.0.0.1 .valid)" 0
[ "$(src 127.0.0.1 .malformed)" -ge 1 ] || fail "loopback malformed: $(src 127.0.0.1 .malformed)"
echo ok
