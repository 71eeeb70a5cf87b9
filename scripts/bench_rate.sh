#!/usr/bin/env bash
# Average bit rate of Wendrel's mode 1 against its target of 70,500 bit/s:
# the payload rate of the whole stream and of every block of 432 frames (ten
# seconds), from the coded stream itself (payload bytes, their 12-byte
# headers included, x 8 x 44100 / (1024 x frames)).
#
#   bash scripts/bench_rate.sh [seconds of music]
#
# Inputs: the music (default: the first 300 s) and the speech that
# scripts/fetch_audio.sh writes under build/audio/, and three short generated
# inputs (a 10 s tone, clicks, silence), which end below the target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
musicSeconds=${1:-300}
target=70500
build=${VOSK_BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target Wendrel stream_rates make_pcm >/dev/null
if [ ! -s build/audio/music.pcm ] || [ ! -s build/audio/speech.pcm ]; then
  bash scripts/fetch_audio.sh
fi
out=build/bench_rate
mkdir -p "$out"
head -c $((musicSeconds * 176400)) build/audio/music.pcm > "$out/music.pcm"
cp build/audio/speech.pcm "$out/speech.pcm"
"$build/tools/make_pcm" "$out/tone.pcm" 10 sine
"$build/tools/make_pcm" "$out/clicks.pcm" 10 clicks
"$build/tools/make_pcm" "$out/silence.pcm" 10 silence

for name in music speech tone clicks silence; do
  seconds=$(( $(stat -c %s "$out/$name.pcm") / 176400 ))
  "$build/stream/Wendrel" 1 < "$out/$name.pcm" > "$out/$name.vosk" 2>/dev/null
  echo "== $name ($seconds s), Wendrel 1, target $target bit/s"
  "$build/tools/stream_rates" "$out/$name.vosk" "$target"
done
