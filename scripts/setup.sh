#!/usr/bin/env bash
# Installs every Debian package that building, testing, packaging and the demo need.
# Idempotent: apt-get runs only when a package is missing, as root or else through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libturbojpeg0-dev libsdl2-dev libx11-dev libimgui-dev libstb-dev nlohmann-json3-dev libyuv-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3 fonts-dejavu-core
  xvfb x11-apps x11-utils imagemagick xdotool openbox wmctrl weston
  libpulse-dev libsamplerate0-dev pulseaudio pulseaudio-utils sox
  pipewire pipewire-bin pipewire-pulse wireplumber libpipewire-0.3-dev libspa-0.2-dev dbus
  iproute2 procps psmisc jq
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14
  nftables jq util-linux
  dpkg-dev file help2man man-db desktop-file-utils bash-completion lintian
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  # A fresh root machine has no sudo; a user's desktop has no root shell.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: missing packages: ${missing[*]}; run as root or install them" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
    install -y -q --no-install-recommends "${missing[@]}"
fi
