#!/usr/bin/env bash
# Builds the project and runs every test: once in the release configuration,
# once with the address and undefined-behaviour sanitizers; then fuzzes the
# kernel interface and the whole encoder for 25 seconds each (skipped without
# clang and libFuzzer). JOBS sets the parallel jobs (default: the processor
# count).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
(cd build/release && ctest --output-on-failure -j "$jobs")

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVOSK_SANITIZE=ON -DVOSK_BENCHMARKS=OFF
cmake --build build/sanitize -j "$jobs"
(cd build/sanitize && ctest --output-on-failure -j "$jobs")

JOBS=$jobs bash scripts/fuzz.sh 50
