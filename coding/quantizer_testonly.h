// Test and benchmark helpers for the quantiser: a heap kernel, an independent
// noise generator, a seeded synthetic spectrum, a CRC-32 of memory and a
// decoder's reconstruction of a coded record.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "coding/range_coder.h"
#include "coding/step_tables.h"
#include "include/frame_data.h"
#include "include/kernel.h"
#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace quant_testonly {

inline std::unique_ptr<CKernel> MakeKernel(int channels = 2) {
  std::unique_ptr<CKernel> k(new CKernel);
  std::memset(static_cast<void*>(k.get()), 0, sizeof(CKernel));
  ConstructKernel(*k);
  k->channels = channels;
  return k;
}

inline std::unique_ptr<MdctInterfaceData> MakeBlock() {
  std::unique_ptr<MdctInterfaceData> b(new MdctInterfaceData);
  std::memset(static_cast<void*>(b.get()), 0, sizeof(MdctInterfaceData));
  return b;
}

// The noise generator written out with 64-bit arithmetic, for comparison.
struct RefNoise {
  uint64_t state;
  explicit RefNoise(uint64_t s) : state(s) {}
  uint64_t Step() {
    state = (state * 1664525ull + 1013904223ull) % 4294967296ull;
    return state;
  }
  int32_t Draw() {
    const int64_t u1 = static_cast<int64_t>((Step() / 32768) % 65536);
    const int64_t u2 = static_cast<int64_t>((Step() / 32768) % 65536);
    return static_cast<int32_t>(u1 + u2 - 65536);
  }
};

// Standard CRC-32 of a byte range, chained through crc (start with 0).
inline uint32_t Crc32(const void* data, size_t n, uint32_t crc = 0) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ CrcTable[(crc ^ p[i]) & 0xFF];
  return crc;
}

// Small seeded generator (xorshift32) for synthetic input.
struct TestRng {
  uint32_t s;
  explicit TestRng(uint32_t seed) : s(seed ? seed : 1u) {}
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  // Uniform in [-1, 1).
  float Uniform() { return static_cast<float>(Next() >> 8) * (1.0f / 8388608.0f) - 1.0f; }
  // Roughly Gaussian, unit variance (sum of four uniforms, scaled).
  float Gauss() { return (Uniform() + Uniform() + Uniform() + Uniform()) * 0.8660254f; }
};

// A music-like analysed frame: lines falling off with frequency, a few tonal
// peaks, the right channel mostly correlated with the left; band indices that
// put the quantised mid lines in the range of a few steps; tonality 0..255.
inline void FillSyntheticBlock(MdctInterfaceData& block, uint32_t seed, int fullStereo) {
  TestRng rng(seed * 2654435761u + 12345u);
  const int peak1 = 20 + static_cast<int>(rng.Next() % 60);
  const int peak2 = 150 + static_cast<int>(rng.Next() % 200);
  for (int l = 0; l < vosk::kFrameLength; ++l) {
    const float env = 0.8f / (40.0f + static_cast<float>(l));
    float left = env * rng.Gauss();
    if (l == peak1 || l == peak2) left += 30.0f * env;
    const float right = 0.8f * left + 0.3f * env * rng.Gauss();
    block.lines[0][l] = left;
    block.lines[1][l] = right;
  }
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < 32; ++b) block.bandIndex[ch][b] = 0;
    for (int b = 0; b < vosk::kAnalysisBands; ++b) {
      double energy = 0.0;
      const int n = vosk::kBandEdges[b + 1] - vosk::kBandEdges[b];
      for (int l = vosk::kBandEdges[b]; l < vosk::kBandEdges[b + 1]; ++l) {
        const double v = block.lines[ch][l];
        energy += v * v;
      }
      const double rms = std::sqrt(energy / n) * 32767.0;
      // The highest index whose smoothed step (five table steps) stays below
      // 0.7 rms, looked up in the tables so that no library power function
      // enters the input; then moved by -1, 0 or +1.
      const StepTables& t = GetStepTables();
      int index = -100;
      while (index < 200 &&
             5.0 * std::ldexp(static_cast<double>(t.stereoMant[b][index + 1 + vosk::kBandIndexBias]),
                              t.stereoExp[b][index + 1 + vosk::kBandIndexBias]) <= 0.7 * rms) {
        ++index;
      }
      block.bandIndex[ch][b] = index + static_cast<int32_t>(rng.Next() % 3) - 1;
    }
    block.tonality[ch] = static_cast<int32_t>(rng.Next() % 256);
  }
  block.flags = fullStereo & 1;
}

// A decoder that knows only the coded record (indices, lines, noise level,
// flag) and the noise seed rebuilds the encoder's dequantised spectrum bit for
// bit: the final pass uses the corrected indices and the trial's noise. seed
// moves on as the kernel's does in that frame. (In quantizer_testonly.cpp, so
// that the quantiser's header stays out of the tests that include this one.)
void DecodeRecord(const FrameData& rec, int channels, uint32_t& seed, float (*out)[1024]);

}  // namespace quant_testonly
