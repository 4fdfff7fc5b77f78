# Shared fixtures for whole-program tests (bash). Source it, then call the start_* helpers;
# everything started is stopped by PID and every namespace deleted on exit, also on failure.
#
#   start_xvfb [WxH]        sets DISPLAY to a private Xvfb server (default 1280x720), XVFB_PID
#   start_wm                runs openbox in that server (for full-screen tests)
#   start_sound_server [pulse|pipewire]
#                           a private sound server with a null sink "corvane_test" (48 kHz
#                           stereo) as the default sink: PulseAudio itself, or PipeWire with
#                           WirePlumber and pipewire-pulse on a private D-Bus session. The kind
#                           defaults to $CORVANE_SOUND_SERVER, else pulse. Sets SOUND_SERVER,
#                           XDG_RUNTIME_DIR, PULSE_SERVER, PULSE_SINK_NAME (and for PipeWire
#                           DBUS_SESSION_BUS_ADDRESS)
#   start_pulse, start_pipewire   the same for one kind
#   kill_sound_server       kill -9 the server's processes (PipeWire: all three; D-Bus stays)
#   restart_sound_server [CMD...]   kill_sound_server, CMD if given, then the same server again
#                           on the same socket
#   make_netns              creates a namespace with lo up and multicast on; sets NETNS
#   start_weston [WxH]      a Wayland compositor (weston, pixman) nested in the Xvfb of
#                           start_xvfb; sets XDG_RUNTIME_DIR (when unset), WAYLAND_DISPLAY
#   weston_shot FILE        a PNG of weston's output (weston-screenshooter)
#   bg CMD...               runs CMD in the background, stops it at exit; sets BG_PID
#   wait_for_log FILE TEXT [SECONDS]   waits until FILE contains TEXT
#   image_pixel FILE X Y    prints "r,g,b" of a point of an image (a screenshot)
#   near "r,g,b" R G B      true when each channel is within 24
#   find_window             sets win to the X window named Corvane (or "NAME — Corvane"), if it can be read
#   wait_pixel X Y R G B    until the caller's `pixel X Y`, after the caller's `snap`, is near R G B
#   fail MSG                prints MSG and exits 1
#
# BIN_DIR must point at the build directory's bin/ folder (CTest passes it).

set -u
TEST_TMP=$(mktemp -d /tmp/corvane-test.XXXXXX)
# The senders a run streams from are remembered in the test's own state folder, never the user's.
export XDG_STATE_HOME="$TEST_TMP/state"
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
  win=$(xdotool search --name 'Corvane$' 2>/dev/null | tail -n1)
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

# The sound server's own processes, killed and started again by restart_sound_server.
_sound_pids=()

# Forgets PIDs that no longer need stopping at exit.
_forget_pids() {  # PID...
  local pid keep=() gone
  for pid in "${_pids[@]}"; do
    gone=0
    for g in "$@"; do [ "$pid" = "$g" ] && gone=1; done
    [ "$gone" -eq 1 ] || keep+=("$pid")
  done
  _pids=("${keep[@]}")
}

# Waits until the server answers and lists SINK (PipeWire answers a module load before it lists
# the module's sink).
_wait_sink() {  # SINK LOG
  local end=$((SECONDS + 20))
  while [ $SECONDS -lt $end ]; do
    pactl list short sinks 2>/dev/null | grep -q "	$1	" && return 0
    sleep 0.05
  done
  fail "sound server ($SOUND_SERVER) has no sink $1: $(cat "$2" 2>/dev/null | tail -n 20)"
}

_wait_server() {  # LOG
  local end=$((SECONDS + 20))
  while [ $SECONDS -lt $end ]; do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "sound server ($SOUND_SERVER) did not start: $(tail -n 20 "$1" 2>/dev/null)"
}

_start_sound_processes() {
  local log="$TEST_TMP/sound.log"
  _sound_pids=()
  case "$SOUND_SERVER" in
    pulse)
      pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
        --system=no --log-target=file:"$TEST_TMP/pulse.log" \
        --load="module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse.sock auth-anonymous=1" &
      _sound_pids+=("$!")
      log="$TEST_TMP/pulse.log"
      ;;
    pipewire)
      # Each process sees only the test's directories: no user configuration, no state of an
      # earlier run, and the private D-Bus session.
      # The others connect to pipewire once its socket is there; a killed one's is left behind.
      local p end=$((SECONDS + 20))
      rm -f "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock"
      for p in pipewire wireplumber pipewire-pulse; do
        XDG_CONFIG_HOME="$TEST_TMP/pipewire/config" XDG_STATE_HOME="$TEST_TMP/pipewire/state" \
          "$p" >>"$TEST_TMP/$p.log" 2>&1 &
        _sound_pids+=("$!")
        while [ "$p" = pipewire ] && ! [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do
          [ $SECONDS -lt $end ] || fail "pipewire did not start: $(tail -n 20 "$TEST_TMP/pipewire.log")"
          sleep 0.02
        done
      done
      log="$TEST_TMP/pipewire-pulse.log"
      ;;
  esac
  _pids+=("${_sound_pids[@]}")
  _wait_server "$log"
  pactl load-module module-null-sink "sink_name=$PULSE_SINK_NAME" rate=48000 channels=2 >/dev/null ||
    fail "no null sink on $SOUND_SERVER: $(tail -n 20 "$log")"
  _wait_sink "$PULSE_SINK_NAME" "$log"
  # On PipeWire the defaults live in WirePlumber's metadata, which may not exist yet.
  local end=$((SECONDS + 20))
  until pactl set-default-sink "$PULSE_SINK_NAME" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "cannot make $PULSE_SINK_NAME the default: $(tail -n 20 "$log")"
    sleep 0.05
  done
}

start_sound_server() {  # [pulse|pipewire]
  SOUND_SERVER=${1:-${CORVANE_SOUND_SERVER:-pulse}}
  case "$SOUND_SERVER" in
    pulse | pipewire) ;;
    *) fail "unknown sound server $SOUND_SERVER (pulse or pipewire)" ;;
  esac
  export SOUND_SERVER
  export XDG_RUNTIME_DIR="$TEST_TMP/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export HOME="$TEST_TMP/home"; mkdir -p "$HOME"
  export PULSE_SINK_NAME=corvane_test
  if [ "$SOUND_SERVER" = pulse ]; then
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse.sock"
  else
    mkdir -p "$TEST_TMP/pipewire/config" "$TEST_TMP/pipewire/state"
    local pidfile="$TEST_TMP/dbus.pid"
    dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nopidfile --fork \
      --print-pid=3 3>"$pidfile" >/dev/null || fail "dbus-daemon did not start"
    _pids+=("$(head -n1 "$pidfile")")
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  fi
  _start_sound_processes
}

start_pulse() { start_sound_server pulse; }
start_pipewire() { start_sound_server pipewire; }

kill_sound_server() {
  local pid
  for pid in "${_sound_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${_sound_pids[@]}"; do wait "$pid" 2>/dev/null; done
  _forget_pids "${_sound_pids[@]}"
  _sound_pids=()
}

restart_sound_server() {  # [CMD...]: run while the server is down
  kill_sound_server
  [ $# -eq 0 ] || "$@"
  _start_sound_processes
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

# Weston's headless backend offers no seat, which SDL's Wayland driver cannot live with; nested
# in Xvfb it has the X server's keyboard and pointer. --debug lets weston-screenshooter in.
start_weston() {
  local size=${1:-1600x900} name="wayland-corvane-$$"
  if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ "${XDG_RUNTIME_DIR#"$TEST_TMP"}" = "$XDG_RUNTIME_DIR" ]; then
    export XDG_RUNTIME_DIR="$TEST_TMP/runtime"
  fi
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  weston --backend=x11-backend.so --use-pixman --socket="$name" --debug --idle-time=0 \
    --width="${size%x*}" --height="${size#*x}" >"$TEST_TMP/weston.log" 2>&1 &
  _pids+=("$!")
  local pid=$!
  # The socket exists before the shell has started; the log says when clients are served.
  for _ in $(seq 1 200); do
    grep -q "launching '.*weston-desktop-shell'" "$TEST_TMP/weston.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -S "$XDG_RUNTIME_DIR/$name" ] || fail "weston did not start: $(cat "$TEST_TMP/weston.log")"
  export WAYLAND_DISPLAY=$name
}

weston_shot() {
  local dir="$TEST_TMP/shots" f
  mkdir -p "$dir"
  rm -f "$dir"/wayland-screenshot-*.png
  (cd "$dir" && weston-screenshooter >/dev/null 2>&1) || return 1
  f=$(ls "$dir"/wayland-screenshot-*.png 2>/dev/null | head -n1)
  [ -n "$f" ] && mv "$f" "$1"
}

# How many pixels of an image are within 8% of the colour #RRGGBB.
count_colour() {
  convert "$1" -fuzz 8% -fill black +opaque "#$2" -fill white -opaque "#$2" -format '%[fx:int(mean*w*h)]' info:
}
