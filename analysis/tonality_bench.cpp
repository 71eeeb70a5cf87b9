// Speed of the classifiers' kernels, each scalar reference beside its vector
// kernels, and of the two measures whole (ClassifyTonality and CalcSens,
// with the kernels the encoder uses and, for comparison, their steps done
// with the reference kernels), in calls per second (items_per_second). The
// inputs are generated programme material: the spectra of its blocks and
// the lag curves of those spectra.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "analysis/real_fft.h"
#include "analysis/tonality.h"
#include "analysis/tonality_testonly.h"

namespace {

const std::vector<std::vector<float>>& Blocks() {
  // Built once on first use and shared by every benchmark, so generating the material is never
  // timed.
  static const std::vector<std::vector<float>> blocks = tonality_testonly::ProgrammeBlocks(2);
  return blocks;
}

// The mid signal of one programme block (the dense mix).
const std::vector<float>& Block() { return Blocks()[3 * 2 * 5]; }

// Its plain magnitude spectrum.
const std::vector<float>& Spectrum() {
  // Computed once with the reference FFT and reference magnitudes, so every kernel under test
  // reads the same spectrum regardless of which implementation is being measured.
  static const std::vector<float> mag = [] {
    std::vector<double> spec(2 * vosk::kCentredFftSize);
    FftRealRef(tonality_testonly::Centred(Block()).data(), spec.data(), vosk::kCentredFftSize);
    std::vector<float> m(vosk::kCentredBins);
    MagnitudesRef(spec.data(), vosk::kCentredBins, m.data());
    return m;
  }();
  return mag;
}

template <void (*kFft)(const float*, double*, int)>
void BM_FftReal(benchmark::State& state) {
  // On a processor without AVX the benchmark is reported as skipped instead of running
  // instructions the processor lacks.
  if (kFft == FftRealAvx && !CpuHasAvx()) {
    state.SkipWithError("no AVX on this processor");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  std::vector<float> in = n == vosk::kCentredFftSize ? tonality_testonly::Centred(Block())
                                                      : tonality_testonly::RandomBlock(n, 0, 3);
  // At 64 points the input is replaced by a real lag curve of region 534..701, so the transform
  // sees the kind of data ClassifyTonality gives it.
  if (n == vosk::kToneLags) LagCorrelationRef(Spectrum().data(), 534, 701, in.data());
  std::vector<double> out(2 * n);
  // DoNotOptimize and ClobberMemory keep the compiler from dropping the writes to out.
  for (auto _ : state) {
    kFft(in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // With one item per iteration, items_per_second equals calls per second.
  state.SetItemsProcessed(state.iterations());
}
// 2048 and 64 are the two transform sizes the classifiers use.
BENCHMARK_TEMPLATE(BM_FftReal, FftRealRef)->Arg(2048)->Arg(64);
BENCHMARK_TEMPLATE(BM_FftReal, FftRealSse2)->Arg(2048)->Arg(64);
BENCHMARK_TEMPLATE(BM_FftReal, FftRealAvx)->Arg(2048)->Arg(64);

template <void (*kFft)(const float*, double*)>
void BM_FftRealCentredBlock(benchmark::State& state) {
  if (kFft == FftRealCentredBlockAvx && !CpuHasAvx()) {
    state.SkipWithError("no AVX on this processor");
    return;
  }
  const std::vector<float>& block = Block();
  std::vector<double> out(2 * vosk::kCentredFftSize);
  for (auto _ : state) {
    kFft(block.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_FftRealCentredBlock, FftRealCentredBlockSse2);
BENCHMARK_TEMPLATE(BM_FftRealCentredBlock, FftRealCentredBlockAvx);

// Arguments: the range [lo, hi).
template <void (*kLag)(const float*, int, int, float*)>
void BM_LagCorrelation(benchmark::State& state) {
  if (kLag == LagCorrelationAvx && !CpuHasAvx()) {
    state.SkipWithError("no AVX on this processor");
    return;
  }
  const int lo = static_cast<int>(state.range(0));
  const int hi = static_cast<int>(state.range(1));
  float curve[vosk::kToneLags];
  for (auto _ : state) {
    kLag(Spectrum().data(), lo, hi, curve);
    benchmark::DoNotOptimize(curve);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
// The three tone regions, CalcSens's low range and its high range, the last reading bins up to
// 1022.
#define VOSK_LAG_RANGES Args({255, 362})->Args({362, 534})->Args({534, 701})->Args({46, 255})->Args({701, 1024})
BENCHMARK_TEMPLATE(BM_LagCorrelation, LagCorrelationRef)->VOSK_LAG_RANGES;
BENCHMARK_TEMPLATE(BM_LagCorrelation, LagCorrelationSse2)->VOSK_LAG_RANGES;
BENCHMARK_TEMPLATE(BM_LagCorrelation, LagCorrelationAvx)->VOSK_LAG_RANGES;
#undef VOSK_LAG_RANGES

template <void (*kMag)(const double*, int, float*)>
void BM_Magnitudes(benchmark::State& state) {
  if (kMag == MagnitudesAvx && !CpuHasAvx()) {
    state.SkipWithError("no AVX on this processor");
    return;
  }
  // The spectrum is prepared outside the timed loop, so only the magnitudes are measured.
  std::vector<double> spec(2 * vosk::kCentredFftSize);
  FftRealRef(tonality_testonly::Centred(Block()).data(), spec.data(), vosk::kCentredFftSize);
  std::vector<float> mag(vosk::kCentredBins);
  for (auto _ : state) {
    kMag(spec.data(), vosk::kCentredBins, mag.data());
    benchmark::DoNotOptimize(mag.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Magnitudes, MagnitudesRef);
BENCHMARK_TEMPLATE(BM_Magnitudes, MagnitudesSse2);
BENCHMARK_TEMPLATE(BM_Magnitudes, MagnitudesAvx);

template <void (*kAcc)(const float*, int, double*)>
void BM_AccumulatePower(benchmark::State& state) {
  // Cleared once, then added to on every iteration.
  std::vector<double> acc(vosk::kToneBins, 0.0);
  for (auto _ : state) {
    kAcc(Spectrum().data(), vosk::kToneBins, acc.data());
    benchmark::DoNotOptimize(acc.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_AccumulatePower, AccumulatePowerRef);
BENCHMARK_TEMPLATE(BM_AccumulatePower, AccumulatePowerSse2);

using tonality_testonly::Records;

// One call per programme block in turn (mid signal and channels of every
// section).
template <void (*kClassify)(ToneClassData*, const float*, uint8_t*)>
void BM_ClassifyTonality(benchmark::State& state) {
  Records rec;
  const std::vector<std::vector<float>>& blocks = Blocks();
  size_t b = 0;
  uint8_t out[3];
  // Each iteration classifies the next block, so a run covers varied material.
  for (auto _ : state) {
    kClassify(&rec.tone, blocks[b].data(), out);
    benchmark::DoNotOptimize(out);
    // After each full pass over the blocks, powerAcc is cleared, so the running sum restarts from
    // zero.
    if (++b == blocks.size()) {
      b = 0;
      std::memset(rec.tone.powerAcc, 0, sizeof(double) * vosk::kToneBins);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The same measure built from reference kernels is timed beside the production function.
BENCHMARK_TEMPLATE(BM_ClassifyTonality, tonality_testonly::ClassifyWithReferenceKernels);
BENCHMARK_TEMPLATE(BM_ClassifyTonality, ClassifyTonality);

template <int32_t (*kSens)(SensData*, const float*)>
void BM_CalcSens(benchmark::State& state) {
  Records rec;
  const std::vector<std::vector<float>>& blocks = Blocks();
  size_t b = 0;
  for (auto _ : state) {
    // DoNotOptimize on the returned value keeps the call from being discarded.
    benchmark::DoNotOptimize(kSens(&rec.sens, blocks[b].data()));
    if (++b == blocks.size()) b = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_CalcSens, tonality_testonly::SensWithReferenceKernels);
BENCHMARK_TEMPLATE(BM_CalcSens, CalcSens);

}  // namespace
