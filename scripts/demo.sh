#!/usr/bin/env bash
# Builds the encoders and encodes ten seconds of generated stereo PCM with
# both programs. It builds everything that `cmake --install build/release`
# installs (both programs and libWendrel.so), so that the install can follow.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target encode Wendrel wendrel_shared make_pcm >/dev/null

out=build/demo
mkdir -p "$out"
build/release/tools/make_pcm "$out/demo.pcm" 10
build/release/frontend/encode "$out/demo.pcm" "$out/demo.vosk"
echo
if [ -x build/release/stream/Wendrel ]; then
  build/release/stream/Wendrel 0 "demo tag" < "$out/demo.pcm" > "$out/demo_stream.vosk"
  echo
fi
ls -l "$out"
