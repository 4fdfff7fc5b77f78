#!/usr/bin/env bash
# corvane --list against senders whose names are written to act on the terminal that shows
# them (screen clear, clipboard write, title change, a forged second line, a C1 control, bidi
# overrides), inside a private network namespace: every one is printed as visible escapes, no
# control byte reaches standard output, and an ordinary UTF-8 name prints unchanged.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"   # no configuration file
make_netns
in_ns() { ip netns exec "$NETNS" "$@"; }

announce() {  # announce LOGNAME PORT NAME-AS-JSON-STRING
  bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --port "$2" \
    --announce-interval 200ms --announce-body "{\"Name\":$3,\"Port\":$2}" 2>"$TEST_TMP/$1.log"
}
announce clear 21011 '"\u001b[2J\u001b[Hpwned"'
announce osc52 21012 '"clip\u001b]52;c;ZXZpbA==\u0007"'
announce title 21013 '"\u001b]0;owned\u001b\\"'
announce forged 21014 '"cam (127.0.0.1:1)\r\nEvil"'
announce c1 21015 '"csi\u009b31m"'
announce bidi 21016 '"\u202egpj.exe \u2066x\u2069"'
announce plain 21017 '"K\u00fcche \u263a"'

expected=$(printf '%s\n' \
  '\x1b[2J\x1b[Hpwned (127.0.0.1:21011)' \
  'clip\x1b]52;c;ZXZpbA==\a (127.0.0.1:21012)' \
  '\x1b]0;owned\x1b\ (127.0.0.1:21013)' \
  'cam (127.0.0.1:1)\r\nEvil (127.0.0.1:21014)' \
  'csi\u009b31m (127.0.0.1:21015)' \
  '\u202egpj.exe \u2066x\u2069 (127.0.0.1:21016)' \
  "$(printf 'K\xc3\xbcche \xe2\x98\xba') (127.0.0.1:21017)" | LC_ALL=C sort)

out="$TEST_TMP/list.out" err="$TEST_TMP/list.err" status=0
in_ns timeout 30 "$BIN_DIR/corvane" --list --discover-timeout 3s >"$out" 2>"$err" || status=$?
[ "$status" -eq 0 ] || fail "--list: status $status; stderr: $(cat "$err")"
[ ! -s "$err" ] || fail "--list wrote to stderr: $(cat "$err")"
# No C0 control but the line ends, no DEL, no C1 control, no bidi control.
if LC_ALL=C grep -qP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\x8e\x8f\xaa-\xae]|\xe2\x81[\xa6-\xa9]' "$out"; then
  fail "--list let a control character through: $(od -c "$out" | head -20)"
fi
[ "$(LC_ALL=C sort "$out")" = "$expected" ] || fail "--list printed:
$(cat "$out")
want (in any order):
$expected"
echo ok
