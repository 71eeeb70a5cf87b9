#!/usr/bin/env bash
# Fetches real recordings from Debian packages for the benchmark and the
# optional checks, as raw 16-bit little-endian stereo PCM at 44,100 Hz:
#   build/audio/music.pcm   three tracks of dense game music (package asc-music)
#   build/audio/speech.pcm  a minute of spoken words with pauses (the channel
#                           names that package alsa-utils ships, repeated)
# Installs sox and its MP3 handler with apt-get when they are missing (as
# root). The tests never need these files.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/audio
mkdir -p "$out/pkg"

if ! command -v sox >/dev/null 2>&1 || ! sox -h 2>/dev/null | grep -qw mp3; then
  apt-get install -y sox libsox-fmt-mp3 >/dev/null
fi
raw=(-t raw -e signed-integer -b 16 -L -r 44100 -c 2)

(cd "$out/pkg" && rm -f ./*.deb && apt-get download asc-music alsa-utils >/dev/null 2>&1)
for deb in "$out"/pkg/*.deb; do dpkg-deb -x "$deb" "$out/pkg/root"; done

music=("$out"/pkg/root/usr/share/games/asc/music/*.mp3)
sox -V1 "${music[@]}" "${raw[@]}" "$out/music.pcm"

words=("$out"/pkg/root/usr/share/sounds/alsa/*.wav)
: > "$out/speech.pcm"
for round in 1 2 3 4; do
  for w in "${words[@]}"; do
    sox -V1 "$w" "${raw[@]}" - pad 0 0.4 >> "$out/speech.pcm"
  done
done

for f in music speech; do
  bytes=$(stat -c %s "$out/$f.pcm")
  echo "$out/$f.pcm: $((bytes / 176400)) s"
done
