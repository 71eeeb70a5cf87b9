// Speed of the 512-point FFT (scalar reference and SSE2 kernel, both
// directions) and of the real FFT at the sizes the classifiers use, in
// transforms per second (items_per_second). Each iteration copies a fixed
// input into the work buffer first, so values stay in range.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "analysis/fft512.h"
#include "analysis/fft_twiddles.h"
#include "analysis/real_fft.h"

namespace {

struct alignas(16) Fft512Buffer {
  float v[vosk::kFft512Floats];
};

void FillRandom(float* v, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int32_t>(rng() >> 8) - (1 << 23)) * 0x1p-23f;
}

template <void (*kTransform)(float*, int, const float*)>
void BM_Fft512(benchmark::State& state) {
  const int flag = static_cast<int>(state.range(0));
  const float* twiddles = flag ? forwardTwiddles : inverseTwiddles;
  Fft512Buffer input, work;
  FillRandom(input.v, vosk::kFft512Floats, 1);
  for (auto _ : state) {
    std::memcpy(work.v, input.v, sizeof work.v);
    kTransform(work.v, flag, twiddles);
    benchmark::DoNotOptimize(work.v);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Fft512, Fft512Ref)->Arg(1)->Arg(0);
BENCHMARK_TEMPLATE(BM_Fft512, Fft512Sse2)->Arg(1)->Arg(0);

void BM_FftReal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> in(n);
  std::vector<double> out(2 * n);
  FillRandom(in.data(), n, 2);
  for (auto _ : state) {
    FftReal(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FftReal)->Arg(2048)->Arg(64);

void BM_ApplyHannWindow(benchmark::State& state) {
  alignas(16) float input[vosk::kHannSizeUsed];
  alignas(16) float work[vosk::kHannSizeUsed];
  FillRandom(input, vosk::kHannSizeUsed, 3);
  for (auto _ : state) {
    std::memcpy(work, input, sizeof work);
    ApplyHannWindow(work, vosk::kHannSizeUsed);
    benchmark::DoNotOptimize(work);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyHannWindow);

}  // namespace
