#!/bin/sh
# Makes the film every room opens when it is created: a moving test picture with a 440 Hz tone.
# usage: tools/make-start-mpg.sh [OUT [SECONDS]]   (default assets/start.mpg, 5 seconds)
set -eu
out=${1:-"$(dirname "$0")/../assets/start.mpg"}
seconds=${2:-5}
command -v ffmpeg >/dev/null || { echo "make-start-mpg: ffmpeg is needed" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=320x240:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t "$seconds" -c:v mpeg1video -q:v 4 -c:a mp2 -b:a 128k -f mpeg "$out"
