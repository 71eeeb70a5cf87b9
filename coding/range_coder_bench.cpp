// Speed of the range coder's inner operations, in decisions per second
// (items_per_second). Inputs are drawn once; each iteration codes them into a
// fresh block.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "coding/range_coder.h"
#include "include/vosk_common.h"

namespace {

constexpr int kDecisions = 1 << 16;  // decisions per iteration

struct Decision {
  int bit;
  uint32_t p;
};

// Bits drawn as their probability says, probabilities spread over 1..32767
// with a bias towards the skewed ones that the element coders mostly see.
std::vector<Decision> MakeDecisions(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Decision> d(kDecisions);
  for (auto& x : d) {
    uint32_t p = 1 + rng() % 32767;
    if (rng() % 2) p = rng() % 2 ? 1 + p / 16 : 32767 - p / 16;
    x.p = p;
    x.bit = rng() % 32768 >= p ? 1 : 0;
  }
  return d;
}

std::vector<uint8_t>& Payload() {
  static std::vector<uint8_t> payload(vosk::kPayloadCapacity);
  return payload;
}

void BM_EncodeBit(benchmark::State& state) {
  const std::vector<Decision> d = MakeDecisions(1);
  RangeCoderData c{};
  for (auto _ : state) {
    ResetCoder(c, Payload().data(), vosk::kPayloadCapacity);
    for (const Decision& x : d) EncodeBit(c, x.bit, x.p);
    FlushCoder(c);
    benchmark::DoNotOptimize(c.crc);
  }
  state.SetItemsProcessed(state.iterations() * kDecisions);
}
BENCHMARK(BM_EncodeBit);

// A decision coded with an adaptive model, as the element coders do.
void BM_EncodeBitAdaptModel(benchmark::State& state) {
  const std::vector<Decision> d = MakeDecisions(2);
  std::vector<BitModelData> models(64);
  const uint16_t* table = RateTable(16);
  RangeCoderData c{};
  for (auto _ : state) {
    ResetCoder(c, Payload().data(), vosk::kPayloadCapacity);
    for (auto& m : models) m = BitModelData{16384, 1};
    for (int i = 0; i < kDecisions; ++i) {
      BitModelData& m = models[static_cast<size_t>(i) & 63];
      EncodeBit(c, d[static_cast<size_t>(i)].bit, m.prob);
      AdaptModel(m, d[static_cast<size_t>(i)].bit, table, 100);
    }
    FlushCoder(c);
    benchmark::DoNotOptimize(c.crc);
  }
  state.SetItemsProcessed(state.iterations() * kDecisions);
}
BENCHMARK(BM_EncodeBitAdaptModel);

// Two fixed-rate probabilities mixed by an adaptive weight.
void BM_EncodeBitMixed(benchmark::State& state) {
  const std::vector<Decision> d = MakeDecisions(3);
  RangeCoderData c{};
  for (auto _ : state) {
    ResetCoder(c, Payload().data(), vosk::kPayloadCapacity);
    uint16_t pa[64], pb[64], w[64];
    for (int i = 0; i < 64; ++i) {
      pa[i] = 21273;
      pb[i] = 27270;
      w[i] = 17766;
    }
    for (int i = 0; i < kDecisions; ++i) {
      const size_t k = static_cast<size_t>(i) & 63;
      const int bit = d[static_cast<size_t>(i)].bit;
      const int p = LimitProb(MixProb(pa[k], pb[k], w[k]));
      EncodeBit(c, bit, static_cast<uint32_t>(p));
      AdaptWeight(w[k], pa[k], pb[k], bit, 5791, 252, 30750, 2018);
      AdaptFixed(pa[k], bit, 992, 32448, 320);
      AdaptFixed(pb[k], bit, 536, 32766, 2);
    }
    FlushCoder(c);
    benchmark::DoNotOptimize(c.crc);
  }
  state.SetItemsProcessed(state.iterations() * kDecisions);
}
BENCHMARK(BM_EncodeBitMixed);

void BM_EncodeRawBits(benchmark::State& state) {
  std::mt19937 rng(4);
  std::vector<uint32_t> values(kDecisions);
  for (auto& v : values) v = rng() & 0xFFF;
  RangeCoderData c{};
  for (auto _ : state) {
    ResetCoder(c, Payload().data(), vosk::kPayloadCapacity);
    for (uint32_t v : values) EncodeRawBits(c, v, 12);
    FlushCoder(c);
    benchmark::DoNotOptimize(c.crc);
  }
  state.SetItemsProcessed(state.iterations() * kDecisions);
}
BENCHMARK(BM_EncodeRawBits);

}  // namespace
