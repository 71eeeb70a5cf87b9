// Speed of the frame coder: coded frames per second (items_per_second) for
// realistic synthetic two-channel frames. The frames are drawn once; each
// iteration codes the next one, with a block flush and restart every 432
// frames as the frame driver does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "coding/frame_coder.h"
#include "include/frame_data.h"
#include "include/vosk_common.h"

namespace {

constexpr int kFrameSet = 64;  // distinct frames, coded in turn

// Lines like a quantised music spectrum: Laplacian values whose scale falls
// with frequency (about 4 at the bottom, mostly zeros above line 500), the
// second channel a quieter side signal; band indices drifting by a step now
// and then; noise levels that change every few frames; a hit every 16 frames
// with a partly split grid.
std::vector<FrameData> MakeFrames(uint32_t seed, bool fullStereo) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<FrameData> frames(kFrameSet);
  int32_t bands[2][vosk::kBandCount];
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < vosk::kBandCount; ++k) bands[ch][k] = vosk::kBandIndexBias + 60 + k;
  }
  for (int n = 0; n < kFrameSet; ++n) {
    FrameData& f = frames[static_cast<size_t>(n)];
    std::memset(&f, 0, sizeof(f));
    for (int ch = 0; ch < 2; ++ch) {
      for (int k = 0; k < vosk::kBandCount; ++k) {
        if (rng() % 6 == 0) bands[ch][k] += static_cast<int32_t>(rng() % 3) - 1;
        f.bandIndex[ch][k] = bands[ch][k];
      }
      const float level = ch == 0 ? 4.0f : 1.5f;
      for (int i = 0; i < vosk::kCodedLines; ++i) {
        const float scale = level * std::exp(-static_cast<float>(i) / 160.0f);
        const float u = uniform(rng);
        const float mag = -scale * std::log(1.0f - u * 0.999f);
        const int32_t q = static_cast<int32_t>(mag + 0.3f);
        f.lines[ch][i] = (rng() & 1) ? -q : q;
      }
      f.noiseLevel[ch] = static_cast<int32_t>(10 + (n / 3 + ch) % 8);
    }
    f.fullStereo = fullStereo ? 1 : 0;
    f.blockLength = vosk::kFramesPerBlock;
    if (n % 16 == 5) {
      HitSideData& h = f.hitSide[0];
      h.present = 1;
      h.position[0] = static_cast<int32_t>(rng() % 32);
      for (uint8_t& b : h.flagsA) b = rng() % 3 == 0 ? 255 : 0;
      for (int8_t& l : h.levelsA) l = static_cast<int8_t>(static_cast<int>(rng() % 7) - 3);
    }
  }
  return frames;
}

void BM_EncodeFrame(benchmark::State& state) {
  const bool fullStereo = state.range(0) != 0;
  const std::vector<FrameData> frames = MakeFrames(1, fullStereo);
  std::vector<uint8_t> payload(vosk::kPayloadCapacity);
  std::unique_ptr<CFrameCoder> coder(new CFrameCoder());
  std::unique_ptr<FrameData> frame(new FrameData());
  int inBlock = 0;
  size_t next = 0;
  int64_t bytes = 0;
  coder->BeginBlock(payload.data(), 2, 0, 1);
  for (auto _ : state) {
    *frame = frames[next];
    next = (next + 1) % frames.size();
    const int32_t before = coder->Coder().outPos;
    coder->EncodeFrame(*frame, nullptr);
    bytes += coder->Coder().outPos - before;
    if (++inBlock == vosk::kFramesPerBlock) {
      FlushCoder(coder->Coder());
      coder->BeginBlock(payload.data(), 2, 0, 1);
      inBlock = 0;
    }
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EncodeFrame)->Arg(1)->Arg(0)->ArgName("fullStereo");

// The history parts of a run's line contexts (704 lines), scalar reference
// against the SSE2 form, on the history left by coding the synthetic frames.
template <void (*kPrepare)(BandLineCoderState&, int, int)>
void BM_PrepareLineContexts(benchmark::State& state) {
  const std::vector<FrameData> frames = MakeFrames(2, true);
  std::unique_ptr<BandLineCoderState> s(new BandLineCoderState());
  ResetBandLineCoder(*s);
  for (int n = 0; n < 2; ++n) {
    for (int ch = 0; ch < 2; ++ch) StoreHistory(*s, ch, frames[static_cast<size_t>(n)].lines[ch], vosk::kCodedLines);
  }
  for (auto _ : state) {
    kPrepare(*s, 0, vosk::kCodedLines);
    benchmark::DoNotOptimize(s->lineContext.zeroA[0]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PrepareLineContexts, PrepareLineContextsRef);
BENCHMARK_TEMPLATE(BM_PrepareLineContexts, PrepareLineContextsSse2);

}  // namespace
