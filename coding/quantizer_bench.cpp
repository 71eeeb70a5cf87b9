// Quantised frames per second on a music-like synthetic spectrum: the whole
// QuantizeFrame (steps, mid/side, correction, both reconstructions).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "coding/quantizer.h"
#include "coding/quantizer_testonly.h"

namespace {

constexpr int kBlocks = 32;  // distinct analysed frames, cycled

// Blocks are built before the timed loop, so each iteration times one QuantizeFrame, and the one
// kernel carries its state from frame to frame.
void BM_QuantizeFrame(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int fullStereo = static_cast<int>(state.range(1));
  auto kernel = quant_testonly::MakeKernel(channels);
  std::vector<std::unique_ptr<MdctInterfaceData>> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(quant_testonly::MakeBlock());
    quant_testonly::FillSyntheticBlock(*blocks.back(), 100 + i, fullStereo);
  }
  int next = 0;
  for (auto _ : state) {
    const MdctInterfaceData& b = *blocks[next];
    QuantizeFrame(*kernel, b, b.bandIndex, b.tonality, b.flags & 1);
    // Reading one reconstructed line through DoNotOptimize keeps the compiler from discarding the
    // call's work.
    benchmark::DoNotOptimize(kernel->reconLines[0][700]);
    next = (next + 1) % kBlocks;
  }
  // kIsRate divides the iteration count by the elapsed seconds, which gives frames per second.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuantizeFrame)
    ->ArgNames({"channels", "fullStereo"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({1, 1});

void BM_SetLineSteps(benchmark::State& state) {
  auto kernel = quant_testonly::MakeKernel(2);
  auto block = quant_testonly::MakeBlock();
  quant_testonly::FillSyntheticBlock(*block, 7, 0);
  for (auto _ : state) {
    // Offset 4090 is the bias the tests add to unbiased indices. With two channels both rows are
    // smoothed, and row 1 is the one read back.
    SetLineSteps(*kernel, block->bandIndex, 2, 4090);
    benchmark::DoNotOptimize(kernel->stepMant[1][1000]);
  }
}
BENCHMARK(BM_SetLineSteps);

}  // namespace
