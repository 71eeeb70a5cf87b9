#!/usr/bin/env bash
# Builds the project and runs every test: once in the release configuration,
# once with the address and undefined-behaviour sanitizers; then fuzzes the
# kernel interface for 45 seconds (skipped without clang and libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
(cd build/release && ctest --output-on-failure -j "$jobs")

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVOSK_SANITIZE=ON -DVOSK_BENCHMARKS=OFF
cmake --build build/sanitize -j "$jobs"
(cd build/sanitize && ctest --output-on-failure -j "$jobs")

bash scripts/fuzz.sh 45
