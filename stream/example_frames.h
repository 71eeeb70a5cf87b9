// Synthetic analysed frames for the kernel interface's tests: seeded noise
// under a falling envelope with one moving partial, fixed band indices,
// varying tonality and stereo flag. Only integer and single-precision
// arithmetic, so every build makes the same records.
#pragma once

#include <cstdint>
#include <cstring>

#include <Wendrel.h>

namespace wendrel_example {

// The record of input frame n.
inline void MakeExampleFrame(int n, MdctInterfaceData& r) {
  std::memset(&r, 0, sizeof(r));
  uint32_t seed = 0x9E3779B9u * static_cast<uint32_t>(n + 1);
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = 0; i < 1024; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(static_cast<int32_t>(seed >> 8) - 0x800000) * (1.0f / 8388608.0f);
      r.lines[ch][i] = noise * (0.02f / (1.0f + static_cast<float>(i) * 0.05f));
    }
    r.lines[ch][40 + n % 16] += 0.25f;
    for (int b = 0; b < 24; ++b) r.bandIndex[ch][b] = 8 + b / 3;
    r.tonality[ch] = (n * 37 + ch * 101) & 255;
  }
  r.flags = n % 10 == 0 ? 1 : 0;
}

}  // namespace wendrel_example
