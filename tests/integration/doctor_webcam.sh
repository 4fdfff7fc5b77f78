#!/usr/bin/env bash
# corvane doctor's webcam checks against prepared /sys, /proc and /dev trees (--root): the module
# missing, loaded with two devices and exclusive_caps on the first only, a device this user may
# not open, and a FUSE fake output device that answers as a real one; with a display and a sound
# server of the test's own and that device, nothing fails and the status is 0. The JSON report
# is parsed with jq. Every doctor run stays in a network namespace of the test's own, because
# the discovery checks listen on the network.
source "$(dirname "$0")/lib.sh"
export XDG_CONFIG_HOME="$TEST_TMP/xdg"   # no configuration file
chmod 755 "$TEST_TMP"                     # the unprivileged run below reads the trees
make_netns
unset DISPLAY WAYLAND_DISPLAY
doctor() {  # doctor ROOT ARGS...: the JSON report on stdout; the status in $status
  local root=$1; shift
  status=0
  ip netns exec "$NETNS" "$BIN_DIR/corvane" doctor --json --timeout 100ms --root "$root" "$@" \
    >"$TEST_TMP/report.json" 2>"$TEST_TMP/doctor.err" || status=$?
  jq -e . "$TEST_TMP/report.json" >/dev/null || fail "doctor $*: not one JSON document:
$(cat "$TEST_TMP/report.json") $(cat "$TEST_TMP/doctor.err")"
}
# The fix lines are made for who runs the doctor: no sudo for root (as here), su -c without sudo.
as_root() { [ "$(id -u)" -eq 0 ] && echo "$1" || echo "sudo $1"; }
check() {  # check NAME FIELD: a field of one check in the last report
  jq -r --arg n "$1" ".checks[] | select(.name == \$n) | $2" "$TEST_TMP/report.json"
}
expect() {  # expect WHAT GOT WANT
  [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'
$(jq . "$TEST_TMP/report.json")"
}
tree() {  # tree DIR: the skeleton of a machine without v4l2loopback
  mkdir -p "$1"/{sys/module/fuse,sys/class/video4linux,proc/sys/kernel,dev,lib/modules/6.1.0-t}
  echo 6.1.0-t >"$1/proc/sys/kernel/osrelease"
  echo "updates/dkms/v4l2loopback.ko.xz:" >"$1/lib/modules/6.1.0-t/modules.dep"
}
loopback() {  # loopback DIR N LABEL: a loopback device videoN in the tree's sysfs
  local d="$1/sys/devices/virtual/video4linux/video$2"
  mkdir -p "$d"
  echo "$3" >"$d/name"
  echo 10 >"$d/max_openers"
  ln -s "../../devices/virtual/video4linux/video$2" "$1/sys/class/video4linux/video$2"
}
load() {  # load DIR VIDEO_NR EXCLUSIVE_CAPS
  mkdir -p "$1/sys/module/v4l2loopback/parameters"
  echo "$2" >"$1/sys/module/v4l2loopback/parameters/video_nr"
  echo "$3" >"$1/sys/module/v4l2loopback/parameters/exclusive_caps"
}

# The module is missing: the webcam modes fail, with the command that loads it.
t="$TEST_TMP/missing"; tree "$t"
doctor "$t" --mode both
expect "status, module missing" "$status" 1
expect "overall" "$(jq -r .status "$TEST_TMP/report.json")" fail
expect "module status" "$(check webcam.module .status)" fail
expect "module fix" "$(check webcam.module .fix)" \
  "$(as_root "modprobe v4l2loopback video_nr=10 exclusive_caps=1 card_label=Corvane")"
# On Debian, a module that is not installed (or that cannot be told) is installed first.
n="$TEST_TMP/not-installed"; tree "$n"
: >"$n/lib/modules/6.1.0-t/modules.dep"
mkdir -p "$n/etc"; echo 'ID=debian' >"$n/etc/os-release"
doctor "$n" --mode both
expect "module fix on Debian" "$(check webcam.module .fix)" \
  "$(as_root "apt install v4l2loopback-dkms") && $(as_root "modprobe v4l2loopback video_nr=10 exclusive_caps=1 card_label=Corvane")"
expect "device status" "$(check webcam.device .status)" fail
# In display mode the same machine only warns about the webcam.
doctor "$t" --mode display
expect "module status, display mode" "$(check webcam.module .status)" warn
# A configuration file that does not load is a finding of its own; the checks go on.
echo '{"mode": 5}' >"$TEST_TMP/bad config.json"
doctor "$t" --config "$TEST_TMP/bad config.json"
expect "status, bad config" "$status" 1
expect "config status" "$(check config .status)" fail
expect "config fix" "$(check config .fix)" "editor '$TEST_TMP/bad config.json'"
expect "checked with the defaults" "$(check webcam.device .data.device)" /dev/video10

# Loaded with two devices, exclusive_caps given once: it reached only the first.
t="$TEST_TMP/two"; tree "$t"
load "$t" 10,11,-1,-1,-1,-1,-1,-1 Y,N,N,N,N,N,N,N
loopback "$t" 10 Corvane
loopback "$t" 11 "Dummy video device (0x0001)"
: >"$t/dev/video10"; : >"$t/dev/video11"
doctor "$t" --mode both
expect "module" "$(check webcam.module .status)" ok
expect "devices status" "$(check webcam.devices .status)" warn
expect "caps per device" "$(check webcam.devices '[.data.devices[] | "\(.device)=\(.exclusive_caps)"] | join(" ")')" \
  "/dev/video10=true /dev/video11=false"
expect "devices fix" "$(check webcam.devices .fix)" \
  "$(as_root "modprobe -r v4l2loopback") && $(as_root "modprobe v4l2loopback video_nr=10,11 exclusive_caps=1,1 card_label=Corvane,Corvane-11")"

# A device this user may not open read-write: the fix is the device's group.
chmod -R a+rX "$t"
chgrp video "$t/dev/video10"; chmod 0660 "$t/dev/video10"
status=0
ip netns exec "$NETNS" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  "$BIN_DIR/corvane" doctor --json --timeout 100ms --root "$t" --mode both \
  --config "$TEST_TMP/none.json" >"$TEST_TMP/report.json" 2>"$TEST_TMP/doctor.err" || status=$?
jq -e . "$TEST_TMP/report.json" >/dev/null || fail "unprivileged doctor: $(cat "$TEST_TMP/doctor.err")"
expect "status, not writable" "$status" 1
expect "device status" "$(check webcam.device .status)" fail
expect "device found" "$(check webcam.device .found)" \
  "cannot open \"/dev/video10\" read-write: Permission denied (group video, -rw-rw----)"
# This user is not root: sudo where it is installed, else su -c.
if command -v sudo >/dev/null; then want='sudo usermod -aG video $USER'; else want="su -c 'usermod -aG video \$USER'"; fi
expect "device fix" "$(check webcam.device .fix)" "$want"

# A device that answers like a loopback output (the FUSE fake), with a display and a sound
# server: nothing fails.
t="$TEST_TMP/fuse"; tree "$t"
load "$t" 0,-1,-1,-1,-1,-1,-1,-1 Y,N,N,N,N,N,N,N
loopback "$t" 0 Corvane
bg "$BIN_DIR/fakev4l2" "$t/dev"
for _ in $(seq 1 100); do [ -e "$t/dev/video0" ] && break; sleep 0.05; done
[ -e "$t/dev/video0" ] || fail "fakev4l2 did not mount"
start_xvfb
start_pulse
doctor "$t" --mode both --output /dev/video0
expect "status, all there" "$status" 0
expect "device" "$(check webcam.device .status)" ok
expect "device found" "$(check webcam.device .found)" \
  "\"/dev/video0\" opens read-write and answers as a video output (driver \"fakev4l2\", card \"Fake V4L2 output\")"
expect "writers" "$(check webcam.writers .status)" ok
expect "sound" "$(check sound.server .data.default_sink)" "$PULSE_SINK_NAME"
expect "display" "$(check display .data.driver)" x11
# The text form: one line per check, led by its status.
ip netns exec "$NETNS" "$BIN_DIR/corvane" doctor --timeout 100ms --root "$t" --mode both \
  --output /dev/video0 >"$TEST_TMP/report.txt" || fail "text report: status $?"
grep -q '^ok    webcam.device ' "$TEST_TMP/report.txt" || fail "text report: $(cat "$TEST_TMP/report.txt")"
echo ok
