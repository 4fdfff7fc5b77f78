# Helpers for the webcam's whole-program tests: a fake V4L2 device that records what it gets,
# and readers of its recorded YUYV frames. Source after lib.sh.
#
#   start_fake [fakev4l2 options...]   mounts the fake; sets DEV (its path) and REC (its records)
#   frames                             frames the device has taken so far
#   wait_frames N [SECONDS]            until the device has taken N frames
#   yuyv_at X Y                        prints "Y U V" of pixel (X, Y) of the last frame
#   near3 "a b c" A B C [TOL]          each within TOL (default 8)
#   text_pixels X0 Y0 X1 Y1            prints "bright dark": pixels of luma > 180 and < 20 in the box

start_fake() {
  local mnt="$TEST_TMP/v4l"
  REC="$TEST_TMP/rec"
  mkdir -p "$mnt"
  bg "$BIN_DIR/fakev4l2" "$mnt" --record "$REC" "$@"
  FAKE_PID=$BG_PID
  DEV="$mnt/video0"
  for _ in $(seq 1 100); do [ -e "$DEV" ] && break; sleep 0.05; done
  [ -e "$DEV" ] || fail "fake device did not appear"
}

frames() { cat "$REC/frames" 2>/dev/null || echo 0; }

wait_frames() {
  local want=$1 secs=${2:-10}
  local end=$((SECONDS + secs))
  while [ "$(frames)" -lt "$want" ]; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

# The recorded frame's width, from the format the program set.
_rec_width() { local f; read -r f _ <"$REC/format"; echo "${f%x*}"; }

yuyv_at() {
  local w; w=$(_rec_width)
  local pair=$(( ($2 * w + $1) / 2 * 4 ))
  local y0 u y1 v
  read -r y0 u y1 v < <(od -An -tu1 -j "$pair" -N4 "$REC/last.yuyv")
  if [ $(($1 % 2)) -eq 0 ]; then echo "$y0 $u $v"; else echo "$y1 $u $v"; fi
}

near3() {
  local tol=${5:-8} a b c
  read -r a b c <<<"$1"
  [ $((a - $2)) -le "$tol" ] && [ $(($2 - a)) -le "$tol" ] && [ $((b - $3)) -le "$tol" ] &&
    [ $(($3 - b)) -le "$tol" ] && [ $((c - $4)) -le "$tol" ] && [ $(($4 - c)) -le "$tol" ]
}

text_pixels() {
  local w; w=$(_rec_width)
  local x0=$1 y0=$2 x1=$3 y1=$4 y
  for ((y = y0; y < y1; y++)); do
    od -An -tu1 -v -w2 -j $(( (y * w + x0) * 2 )) -N $(( (x1 - x0) * 2 )) "$REC/last.yuyv"
  done | awk '{ if ($1 > 180) b++; else if ($1 < 20) d++ } END { print b+0, d+0 }'
}

# True when the last frame carries text in the middle of the picture: bright and dark pixels
# side by side, which neither a flat stream frame nor a black frame has.
has_text() {
  local w h f b d
  read -r f _ <"$REC/format"
  w=${f%x*} h=${f#*x}
  read -r b d < <(text_pixels $((w / 8)) $((h / 2 - h / 16)) $((w - w / 8)) $((h / 2 + h / 16)))
  [ "$b" -gt 50 ] && [ "$d" -gt 50 ]
}
