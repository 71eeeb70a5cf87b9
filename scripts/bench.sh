#!/usr/bin/env bash
# Measures both programs and prints:
# - the realtime factor (seconds of audio coded per second of wall time,
#   median of several runs) of `encode` with one pair, of `encode` with four
#   pairs (their combined throughput), and of `Wendrel 0`;
# - peak resident memory of one pair and of four pairs;
# - the share of each stage in a `Wendrel 0` run (perf's sampled profile,
#   when perf is on the machine);
# - the micro-benchmarks of the coding stages, the FFTs and the classifiers.
#
#   bash scripts/bench.sh [seconds] [runs]
#
# The input is real music when scripts/fetch_audio.sh has fetched it
# (build/audio/music.pcm, its first `seconds`), else generated programme
# material (tools/make_pcm) of that length. Default: 180 s, 3 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
seconds=${1:-180}
runs=${2:-3}
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
bin=build/release
out=build/bench
mkdir -p "$out"

if [ -s build/audio/music.pcm ]; then
  head -c $((seconds * 176400)) build/audio/music.pcm > "$out/in.pcm"
  what="real music (build/audio/music.pcm)"
else
  "$bin/tools/make_pcm" "$out/in.pcm" "$seconds"
  what="generated programme material"
fi
seconds=$(( $(stat -c %s "$out/in.pcm") / 176400 ))
echo "input: $seconds s of $what; median of $runs runs"

# median wall seconds of `runs` runs of a command
median() {
  local times=()
  for _ in $(seq "$runs"); do
    local a b
    a=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    b=$(date +%s.%N)
    times+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

report() {  # label, audio seconds, wall seconds
  awk -v l="$1" -v s="$2" -v t="$3" 'BEGIN { printf "%-30s %8.2f s  realtime factor %7.1fX\n", l, t, s / t }'
}

one=(
  "$bin/frontend/encode" "$out/in.pcm" "$out/a.vosk")
four=(
  "$bin/frontend/encode" "$out/in.pcm" "$out/a.vosk" "$out/in.pcm" "$out/b.vosk"
  "$out/in.pcm" "$out/c.vosk" "$out/in.pcm" "$out/d.vosk")
report "encode, 1 pair" "$seconds" "$(median "${one[@]}")"
report "encode, 4 pairs (throughput)" $((4 * seconds)) "$(median "${four[@]}")"
report "Wendrel 0" "$seconds" "$(median sh -c "'$bin/stream/Wendrel' 0 < '$out/in.pcm' > '$out/w.vosk'")"
bytes=$(stat -c %s "$out/a.vosk")
awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "stream: %d bytes, %.1f kbit/s\n", b, b * 8 / s / 1000 }'

if [ -x /usr/bin/time ]; then
  for n in 1 4; do
    cmd=("${one[@]}")
    [ "$n" = 4 ] && cmd=("${four[@]}")
    /usr/bin/time -f '%M' -o "$out/rss" "${cmd[@]}" >/dev/null 2>&1
    kb=$(tail -n 1 "$out/rss")
    echo "peak resident memory, $n pair(s): $((kb / 1024)) MB"
  done
fi

if command -v perf >/dev/null 2>&1; then
  perf record -q -o "$out/perf.data" --call-graph dwarf,32768 -F 1000 \
    "$bin/stream/Wendrel" 0 < "$out/in.pcm" > "$out/w.vosk" 2>/dev/null || true
  if [ -s "$out/perf.data" ]; then
    echo "stage shares of a Wendrel 0 run (time in each stage and what it calls, of the whole run):"
    perf report -i "$out/perf.data" --children --sort symbol --stdio 2>/dev/null |
      awk '
        /^ +[0-9.]+% +[0-9.]+% / {
          share = $1; sub("%", "", share)
          name = $0; sub(/^.*\[\.\] /, "", name); sub(/ +-? +-? *$/, "", name)
          total[name] = share
        }
        END {
          n = split("CCodecManager::Process|FindHits|ClassifyTonality|CalcSens|CMaskingModel::CalcMasking|" \
                    "EncodeKernelFrame|QuantizeFrame|RunHitDetector|CFrameCoder::EncodeFrame", names, "|")
          label["CCodecManager::Process"] = "analysis (Process)"
          label["FindHits"] = "  hit detection, gain control, MDCT"
          label["ClassifyTonality"] = "  tonality classifier"
          label["CalcSens"] = "  similarity measure"
          label["CMaskingModel::CalcMasking"] = "  masking model"
          label["EncodeKernelFrame"] = "kernel (per frame)"
          label["QuantizeFrame"] = "  quantiser"
          label["RunHitDetector"] = "  hit stage"
          label["CFrameCoder::EncodeFrame"] = "  frame coder"
          for (i = 1; i <= n; ++i) printf "  %-38s %5.1f %%\n", label[names[i]], total[names[i]]
          printf "  %-38s %5.1f %%\n", "start-up before main (tables)", 100 - total["main"]
        }'
  fi
fi

for b in coding/range_coder_bench coding/frame_coder_bench coding/quantizer_bench analysis/fft512_bench \
         analysis/tonality_bench analysis/hit_detection_bench hit/hit_detector_bench; do
  [ -x "$bin/$b" ] && "$bin/$b" --benchmark_min_time=0.2
done
exit 0
