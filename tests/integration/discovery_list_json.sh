#!/usr/bin/env bash
# corvane --list --json against real announcements inside a private network namespace: one JSON
# object a line per sender, each once, with what the announcement carried; malformed
# announcements are left out and nothing goes to standard error.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"
make_netns
announce() {
  local log=$1; shift
  bg ip netns exec "$NETNS" "$BIN_DIR/corvane-send" --listen 127.0.0.1 --announce-interval 200ms "$@" \
    2>"$TEST_TMP/$log.log"
}
announce a --port 21001 --announce Studio
announce b --port 21002 --announce Studio --announce-address 10.1.2.3
announce c --port 21003 --announce 'Desk "2" \ é'
announce d --port 21004 --announce-body '{"Name":"Raw","Port":21004,"AudioAndVideo":true,"Version":"2.5","Extra":[1]}'
announce bad --port 21005 --announce-body '{"Name":"Zero","Port":0}'

out="$TEST_TMP/list.out" err="$TEST_TMP/list.err" status=0
ip netns exec "$NETNS" timeout 30 "$BIN_DIR/corvane" --list --json --discover-timeout 2s \
  >"$out" 2>"$err" || status=$?
[ "$status" -eq 0 ] || fail "--list --json: status $status; stderr: $(cat "$err")"
[ ! -s "$err" ] || fail "--list --json wrote to stderr: $(cat "$err")"
# Each line on its own is one JSON object.
while IFS= read -r line; do
  jq -e 'type == "object"' <<<"$line" >/dev/null || fail "not a JSON object: $line"
done <"$out"
got=$(jq -r '[.name, .address, .port, .audio_and_video, .version] | @tsv' "$out" | sort)
want=$(printf '%s\t%s\t%s\t%s\t%s\n' \
  'Desk "2" \\ é' 127.0.0.1 21003 false 1.0 \
  Raw 127.0.0.1 21004 true 2.5 \
  Studio 10.1.2.3 21002 false 1.0 \
  Studio 127.0.0.1 21001 false 1.0 | sort)
[ "$got" = "$want" ] || fail "--list --json printed:
$(cat "$out")
want (as name, address, port, audio_and_video, version):
$want"
echo ok
