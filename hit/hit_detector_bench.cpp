// Speed of the hit stage's inverse MDCT into the ring of decoded blocks
// (pre-twiddle, inverse FFT, post-twiddle, windowed overlap-add), scalar
// reference against SSE2 form; items_per_second counts frames of a channel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "hit/hit_detector.h"
#include "include/hit_channel.h"

namespace {

template <void (*kInverse)(CHitChannel&, const float*)>
void BM_InverseMdctToRing(benchmark::State& state) {
  auto channel = std::make_unique<CHitChannel>();
  std::memset(channel.get(), 0, sizeof(*channel));
  InitHitChannel(*channel);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-20.0f, 20.0f);
  std::vector<float> lines(1024);
  for (float& v : lines) v = dist(gen);
  for (auto _ : state) {
    RotateBlockRing(channel->decodeRingPtr, vosk::kDecodeRingBlocks);
    kInverse(*channel, lines.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_InverseMdctToRing, InverseMdctToRingRef);
BENCHMARK_TEMPLATE(BM_InverseMdctToRing, InverseMdctToRingSse2);

}  // namespace
