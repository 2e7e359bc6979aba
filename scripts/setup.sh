#!/usr/bin/env bash
# Installs every Debian package that building, testing and running need. Idempotent.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config git python3
  qt6-base-dev qt6-multimedia-dev libqt6network6 libbcg729-dev
  libturbojpeg0-dev zlib1g-dev libavformat-dev libavcodec-dev libswscale-dev libswresample-dev
  libavutil-dev libavdevice-dev ffmpeg libasio-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev xvfb xauth pulseaudio
  fonts-wqy-microhei nftables dbus-daemon desktop-file-utils openbox)
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ -n "$SUDO" ] && ! command -v sudo >/dev/null; then
    echo "setup: not root and no sudo here: run this script as root once" >&2
    exit 1
  fi
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
