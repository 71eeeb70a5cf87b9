#!/usr/bin/env bash
# Builds the libFuzzer form of the kernel interface fuzz target with clang
# (with the address and undefined-behaviour sanitizers) in build/fuzz and
# runs it for a bounded time:
#
#   bash scripts/fuzz.sh [seconds]     (default 60)
#
# The seed corpus in tests/fuzz/corpus is only read; new inputs go to
# build/fuzz/corpus and a crashing input to build/fuzz/artifacts. Without
# clang or libFuzzer the run is skipped with a message.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=$(nproc 2>/dev/null || echo 2)
out=build/fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found, fuzzing skipped"
  exit 0
fi
mkdir -p "$out/corpus" "$out/artifacts"
probe="$out/probe"
if ! printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$probe" >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ cannot build a libFuzzer program, fuzzing skipped"
  exit 0
fi
rm -f "$probe"

cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DVOSK_LIBFUZZER=ON \
  -DVOSK_BENCHMARKS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target kernel_interface_fuzzer >/dev/null
"$out/tests/fuzz/kernel_interface_fuzzer" -max_total_time="$seconds" -max_len=1024 -timeout=60 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus" tests/fuzz/corpus/kernel_interface
