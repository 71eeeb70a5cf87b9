/*
 * Builds stereo test PCM as interleaved 16-bit little-endian samples, left channel first, from a
 * fixed generator, and moves whole files to and from byte vectors.
 */
#include "frontend/pcm_testonly.h"

#include <cmath>
#include <fstream>
#include <iterator>

std::vector<uint8_t> MakePcm(PcmKind kind, size_t pairs, uint32_t seed) {
  std::vector<uint8_t> out;
  out.reserve(pairs * 4);
  // The seed is mixed by a multiply before use; a seed of 0 still starts the generator at state 1.
  uint32_t state = seed * 2654435761u + 1u;
  for (size_t i = 0; i < pairs; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      int v = 0;
      switch (kind) {
        case PcmKind::kSilence:
          break;
        case PcmKind::kNoise:
          // One linear congruential step per noise sample; its top 16 bits, read as signed and
          // divided by 4, give samples from -8192 to 8191.
          state = state * 1664525u + 1013904223u;
          v = static_cast<int16_t>(state >> 16) / 4;
          break;
        case PcmKind::kSine:
          v = static_cast<int>(std::lround(8000.0 * std::sin(2.0 * 3.141592653589793 * (440.0 + 110.0 * ch) *
                                                             static_cast<double>(i) / 44100.0)));
          break;
        case PcmKind::kImpulses:
          v = (i % 3000 == 0) ? 30000 : 0;
          break;
        case PcmKind::kFullScale:
          // A square wave at the 16-bit extremes that flips every 50 pairs.
          v = ((i / 50) % 2 == 0) ? 32767 : -32768;
          break;
      }
      // Low byte first: -1 is stored as 0xFF 0xFF.
      out.push_back(static_cast<uint8_t>(v & 0xFF));
      out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  return out;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that does not open gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
