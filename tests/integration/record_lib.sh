# Shared by the recording tests (source after lib.sh): JPEG folders and reading a file back.

# make_jpegs DIR WxH N: N pictures, each its own (a square that moves), as JPEG files.
make_jpegs() {
  local dir=$1 size=$2 n=$3 w h i
  w=${size%x*} h=${size#*x}
  mkdir -p "$dir"
  for ((i = 0; i < n; i++)); do
    printf -v name '%s/f%03d.jpg' "$dir" "$i"
    convert -size "$size" xc:'#2060e0' -fill white \
      -draw "rectangle $((i * (w - 20) / n)),$((h / 3)) $((i * (w - 20) / n + 20)),$((h / 2))" \
      -quality 85 "$name"
  done
}

# probe_frames FILE: the video frames ffprobe decodes, or nothing when it cannot read the file.
probe_frames() {
  ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1" 2>/dev/null
}

# probe_sizes FILE: the distinct frame sizes, as WxH lines in order of first appearance.
probe_sizes() {
  ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0:s=x "$1" \
    2>/dev/null | awk '!seen[$0]++'
}

# probe_audio_ms FILE: the PCM track's length from its bytes (48 kHz stereo 16-bit).
probe_audio_ms() {
  ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 "$1" 2>/dev/null |
    awk '{ s += $1 } END { printf "%d\n", s / 192 }'
}

# extract_frames FILE DIR: every video block, as ffmpeg copies it out, DIR/f00001.jpg on.
extract_frames() {
  mkdir -p "$2"
  ffmpeg -nostdin -v error -i "$1" -map 0:v -c copy -f image2 "$2/f%05d.jpg" ||
    fail "ffmpeg could not copy the frames out of $1"
}

# one_of FILE DIR: true when FILE has the bytes of one of DIR's files.
one_of() {
  local f
  for f in "$2"/*; do cmp -s "$1" "$f" && return 0; done
  return 1
}
