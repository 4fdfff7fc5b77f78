# Shared fixtures for whole-program tests (bash). Source it, then call the start_* helpers;
# everything started is stopped by PID and every namespace deleted on exit, also on failure.
#
#   start_xvfb [WxH]        sets DISPLAY to a private Xvfb server (default 1280x720), XVFB_PID
#   start_wm                runs openbox in that server (for full-screen tests)
#   start_pulse             private PulseAudio with a null sink "corvane_test" (48 kHz stereo);
#                           sets XDG_RUNTIME_DIR, PULSE_SERVER, PULSE_SINK_NAME
#   make_netns              creates a namespace with lo up and multicast on; sets NETNS
#   bg CMD...               runs CMD in the background, stops it at exit; sets BG_PID
#   wait_for_log FILE TEXT [SECONDS]   waits until FILE contains TEXT
#   image_pixel FILE X Y    prints "r,g,b" of a point of an image (a screenshot)
#   near "r,g,b" R G B      true when each channel is within 24
#   find_window             sets win to the X window named Corvane, if it can be read
#   wait_pixel X Y R G B    until the caller's `pixel X Y`, after the caller's `snap`, is near R G B
#   fail MSG                prints MSG and exits 1
#
# BIN_DIR must point at the build directory's bin/ folder (CTest passes it).

set -u
TEST_TMP=$(mktemp -d /tmp/corvane-test.XXXXXX)
_pids=()
_netns=()

_cleanup() {
  local pid
  for ((i=${#_pids[@]}-1; i>=0; i--)); do
    pid=${_pids[$i]}
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${_pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  for ns in "${_netns[@]}"; do ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL; ip netns del "$ns" 2>/dev/null; done
  [ -n "${KEEP_TEST_TMP:-}" ] || rm -rf "$TEST_TMP"
}
trap _cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

bg() {
  "$@" &
  BG_PID=$!
  _pids+=("$BG_PID")
}

wait_for_log() {
  local file=$1 text=$2 secs=${3:-10}
  local end=$((SECONDS + secs))
  while [ $SECONDS -lt $end ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts the test sender on a port the kernel picks, so that neither another test nor an
# outgoing connection can be holding it, and sets port (and BG_PID) once it listens. LOG gets
# its standard error.
start_test_sender() {  # LOG ARGS...
  local log=$1; shift
  bg "$BIN_DIR/corvane-send" "$@" --port 0 2>"$log"
  wait_for_log "$log" "listening on" 10 || fail "sender did not start: $(cat "$log")"
  port=$(sed -n 's/.*listening on .*:\([0-9][0-9]*\); .*/\1/p' "$log" | head -n1)
  [ -n "$port" ] || fail "no port in the sender's log: $(cat "$log")"
}

image_pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}

near() {
  local r g b
  IFS=, read -r r g b <<<"$1"
  [ $((r - $2)) -le 24 ] && [ $(($2 - r)) -le 24 ] && [ $((g - $3)) -le 24 ] && [ $(($3 - g)) -le 24 ] &&
    [ $((b - $4)) -le 24 ] && [ $(($4 - b)) -le 24 ]
}

# Frames and redraws take a moment to reach the screen.
wait_pixel() {
  for _ in $(seq 1 50); do
    snap
    near "$(pixel "$1" "$2")" "$3" "$4" "$5" && return 0
    sleep 0.2
  done
  return 1
}

# SDL may replace its first X window when the renderer needs another visual, so callers look
# again rather than trust one search.
find_window() {
  win=$(xdotool search --name '^Corvane$' 2>/dev/null | tail -n1)
  [ -n "$win" ] && xdotool getwindowgeometry "$win" >/dev/null 2>&1
}

start_xvfb() {
  local size=${1:-1280x720} dfile="$TEST_TMP/display" attempt
  # Servers started at the same moment by parallel tests can race for a display number; the
  # loser exits, so try again.
  for attempt in 1 2 3; do
    : >"$dfile"
    Xvfb -displayfd 1 -screen 0 "${size}x24" -nolisten tcp -noreset >"$dfile" 2>"$TEST_TMP/xvfb.log" &
    local pid=$!
    _pids+=("$pid")
    for _ in $(seq 1 100); do
      [ -s "$dfile" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -s "$dfile" ]; then
      export DISPLAY=":$(head -n1 "$dfile")"
      XVFB_PID=$pid
      return 0
    fi
    sleep 0.$((RANDOM % 5 + 1))
  done
  fail "Xvfb did not start: $(cat "$TEST_TMP/xvfb.log")"
}

start_wm() {
  openbox --sm-disable >"$TEST_TMP/openbox.log" 2>&1 &
  _pids+=("$!")
  sleep 0.5
}

start_pulse() {
  export XDG_RUNTIME_DIR="$TEST_TMP/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export HOME="$TEST_TMP/home"; mkdir -p "$HOME"
  export PULSE_SINK_NAME=corvane_test
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --system=no --log-target=file:"$TEST_TMP/pulse.log" \
    --load="module-null-sink sink_name=$PULSE_SINK_NAME rate=48000 channels=2" \
    --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse.sock auth-anonymous=1" &
  _pids+=("$!")
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse.sock"
  for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl info >/dev/null 2>&1 || fail "pulseaudio did not start: $(cat "$TEST_TMP/pulse.log")"
  pactl set-default-sink "$PULSE_SINK_NAME"
}

make_netns() {
  NETNS="corvane-t$$-${#_netns[@]}"
  local attempt
  # The first namespaces of a boot set up /run/netns; parallel tests can trip over each other there.
  for attempt in 1 2 3; do
    ip netns add "$NETNS" 2>"$TEST_TMP/netns.err" && break
    [ "$attempt" -lt 3 ] || fail "ip netns add $NETNS: $(cat "$TEST_TMP/netns.err")"
    sleep 0.$((RANDOM % 5 + 1))
  done
  _netns+=("$NETNS")
  ip -n "$NETNS" link set lo up
  ip -n "$NETNS" link set lo multicast on
}
