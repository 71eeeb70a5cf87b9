#!/usr/bin/env bash
# Measures both programs on generated audio and prints the realtime factor
# (seconds of audio coded per second of wall time), then runs the
# micro-benchmarks of the coding stages.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
seconds=${1:-120}
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
out=build/bench
mkdir -p "$out"
build/release/tools/make_pcm "$out/in.pcm" "$seconds"

rate() {  # label, command...
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v s="$seconds" -v a="$start" -v b="$end" -v l="$label" \
    'BEGIN { printf "%-28s %8.2f s  realtime factor %8.1fX\n", l, b - a, s / (b - a) }'
}
rate "encode, 1 pair" build/release/frontend/encode "$out/in.pcm" "$out/a.vosk"
rate "encode, 4 pairs (each)" build/release/frontend/encode "$out/in.pcm" "$out/a.vosk" "$out/in.pcm" "$out/b.vosk" \
  "$out/in.pcm" "$out/c.vosk" "$out/in.pcm" "$out/d.vosk"
rate "Wendrel 0" sh -c "build/release/stream/Wendrel 0 < '$out/in.pcm' > '$out/w.vosk'"

for b in coding/range_coder_bench coding/frame_coder_bench coding/quantizer_bench; do
  [ -x "build/release/$b" ] && "build/release/$b" --benchmark_min_time=0.2
done
exit 0
