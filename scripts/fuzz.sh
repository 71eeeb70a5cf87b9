#!/usr/bin/env bash
# Builds the libFuzzer forms of the two fuzz targets, the kernel interface
# and the whole encoder, with clang (with the address and undefined-behaviour
# sanitizers) in build/fuzz and runs each for half of a bounded time:
#
#   bash scripts/fuzz.sh [seconds]     (default 60, shared by both targets)
#
# The seed corpora in tests/fuzz/corpus/<target> are only read; new inputs go
# to build/fuzz/corpus/<target> and a crashing input to build/fuzz/artifacts
# (its name begins with the target's). Without clang or libFuzzer the run is
# skipped with a message. JOBS sets the build's parallel jobs (default: the
# processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
each=$(( (seconds + 1) / 2 ))
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
out=build/fuzz
targets="kernel_interface encoder"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found, fuzzing skipped"
  exit 0
fi
mkdir -p "$out/artifacts"
probe="$out/probe"
if ! printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$probe" >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ cannot build a libFuzzer program, fuzzing skipped"
  exit 0
fi
rm -f "$probe"

cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DVOSK_LIBFUZZER=ON \
  -DVOSK_BENCHMARKS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target $(for t in $targets; do printf '%s_fuzzer ' "$t"; done) >/dev/null
for t in $targets; do
  echo "fuzz.sh: $t for $each s"
  mkdir -p "$out/corpus/$t"
  "$out/tests/fuzz/${t}_fuzzer" -max_total_time="$each" -max_len=1024 -timeout=60 \
    -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 "$out/corpus/$t" "tests/fuzz/corpus/$t"
done
