// Speed of the hit detection kernels, scalar reference against SSE2 form:
// a pair of complex analysis slots with their powers (both channels' slot
// of FindHits), four 32-point DCT-IIIs, the onset scores of one slot and
// the MDCT of a channel block; items_per_second counts calls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/gain_control.h"
#include "analysis/hit_detection.h"
#include "analysis/pqmf.h"

namespace {

// Fills n floats drawn uniformly from [-1, 1) by a Mersenne Twister with a fixed seed, so each run
// of a benchmark sees the same input.
std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

template <void (*kSlots)(PqmfComplexState&, float*, const float*, PqmfComplexState&, float*, const float*)>
void BM_PowerSlotPair(benchmark::State& state) {
  // Each channel gets 256 slots of 32 samples. s walks through them so that successive calls read
  // new input; for example, slot 5 starts at sample 160.
  constexpr int kSlotCount = 256;
  const std::vector<float> a = Noise(32 * kSlotCount, 1), b = Noise(32 * kSlotCount, 2);
  auto sa = std::make_unique<PqmfComplexState>();
  auto sb = std::make_unique<PqmfComplexState>();
  // Each state lives on the heap and is zeroed before InitPqmfRings runs on it. The reference and
  // SSE2 forms therefore start from the same state.
  std::memset(sa.get(), 0, sizeof(*sa));
  std::memset(sb.get(), 0, sizeof(*sb));
  InitPqmfRings(*sa);
  InitPqmfRings(*sb);
  float pa[32], pb[32];
  int s = 0;
  for (auto _ : state) {
    kSlots(*sa, pa, a.data() + 32 * s, *sb, pb, b.data() + 32 * s);
    // Wraps from slot 255 back to slot 0, so the reads stay inside the 8192-sample buffers.
    s = (s + 1) % kSlotCount;
    benchmark::DoNotOptimize(pa);
    benchmark::DoNotOptimize(pb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PowerSlotPair, PqmfPowerSlotPairRef);
BENCHMARK_TEMPLATE(BM_PowerSlotPair, PqmfPowerSlotPairSse2);

template <void (*kDct)(const float* const*, float* const*)>
void BM_Dct32Quad(benchmark::State& state) {
  const std::vector<float> x = Noise(128, 3);
  // The four DCT inputs are consecutive 32-float runs of one 128-float buffer. The outputs are the
  // four rows of y.
  const float* const in[4] = {x.data(), x.data() + 32, x.data() + 64, x.data() + 96};
  float y[4][32];
  float* const out[4] = {y[0], y[1], y[2], y[3]};
  for (auto _ : state) {
    kDct(in, out);
    benchmark::DoNotOptimize(y);
    // ClobberMemory makes the writes through the out pointers count as observed, so the calls are
    // not dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Dct32Quad, Dct32QuadRef);
BENCHMARK_TEMPLATE(BM_Dct32Quad, Dct32QuadSse2);

template <SlotScoreData (*kScores)(const CHitAnalyzer&, int)>
void BM_SlotScores(benchmark::State& state) {
  auto an = std::make_unique<CHitAnalyzer>();
  std::mt19937 gen(4);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  // Each history entry is a product of three uniform draws, which skews the powers toward zero;
  // for example, 0.5 × 0.5 × 0.5 gives 0.125.
  for (auto& channel : an->powHist)
    for (auto& row : channel)
      for (float& v : row) v = dist(gen) * dist(gen) * dist(gen);
  // e cycles over 256..511. The score kernels read entries e - 62 through e - 44, so the lowest
  // row touched is 194.
  int e = 256;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kScores(*an, e));
    e = e == 511 ? 256 : e + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_SlotScores, SlotScoresRef);
BENCHMARK_TEMPLATE(BM_SlotScores, SlotScoresSse2);

// The MDCT of a channel block (window, fold and pre-twiddle, FFT,
// post-twiddle), reference against SSE2 form.
template <void (*kMdct)(CHitChannel&, float*)>
void BM_MdctChannelBlk(benchmark::State& state) {
  auto channel = std::make_unique<CHitChannel>();
  std::memset(channel.get(), 0, sizeof(*channel));
  InitHitChannel(*channel);
  const std::vector<float> x = Noise(3 * 1024, 5);
  // Three blocks of 1024 noise samples are copied into gcRingPtr[0], [1] and [2] once, before the
  // timing loop starts.
  for (int b = 0; b < 3; ++b) std::memcpy(channel->gcRingPtr[b], x.data() + 1024 * b, 1024 * sizeof(float));
  // Receives the 1024 output lines of one MDCT call.
  float lines[1024];
  for (auto _ : state) {
    kMdct(*channel, lines);
    benchmark::DoNotOptimize(lines);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_MdctChannelBlk, MdctChannelBlkRef);
BENCHMARK_TEMPLATE(BM_MdctChannelBlk, MdctChannelBlkSse2);

}  // namespace
