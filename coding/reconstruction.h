// Local reconstruction of a quantised frame: the dither of lines 256..703,
// the integer dequantisation with the per-line step pairs, the rebuilt high
// band 704..1023 (damped copies plus envelope-shaped noise) and the float
// spectrum that the hit stage reads.
#pragma once

#include <cstdint>

#include "include/vosk_common.h"

struct CKernel;
struct FrameData;

namespace vosk {
constexpr uint32_t kNoiseMul = 1664525u;           // generator: s' = s * kNoiseMul + kNoiseAdd mod 2^32
constexpr uint32_t kNoiseAdd = 1013904223u;
constexpr int kDitherFirstLine = 256;              // first line of the dithered range
constexpr int kDitherEndLine = 704;                // one past the last dithered line
constexpr int kDitherLines = kDitherEndLine - kDitherFirstLine;  // 448
constexpr int kHighEnvelopeLength = 480;
constexpr int kHighEnvelopeFirstLine = 576;        // highEnvelope[j] ends at line 576 + j
constexpr int kHighEnvelopeComputed = 448;         // entries 0..447 summed, the rest repeat 447
constexpr float kSpectrumScale = 16383.5f;         // two-channel final reconstruction / MDCT line
}  // namespace vosk

// Noise amplitude (0..8) by the number of non-zero quantised lines (0..32) in a
// line's 32-line window.
extern const int32_t NoiseContextTable[33];

// One triangular noise value in -65536..65534: two generator steps, the sum of
// bits 15..30 of both new states, minus 65536. Advances seed by two steps.
inline int32_t DrawTriangularNoise(uint32_t& seed) {
  const uint32_t s1 = seed * vosk::kNoiseMul + vosk::kNoiseAdd;
  const uint32_t s2 = s1 * vosk::kNoiseMul + vosk::kNoiseAdd;
  seed = s2;
  return static_cast<int32_t>((s1 >> 15) & 0xFFFFu) + static_cast<int32_t>((s2 >> 15) & 0xFFFFu) -
         65536;
}

// Integer dequantisation: the signed 64-bit product v * m shifted right
// arithmetically by sh (0..39), low 32 bits. sh = -x for a quantised value and
// 7 - x for a value in 1/128 steps.
inline int32_t ScaleByStep(int32_t v, int32_t m, int sh) {
  const int64_t p = static_cast<int64_t>(v) * static_cast<int64_t>(m);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(p >> sh)));
}

// Gains of the high band (1/64 units) for a noise level L (0..31): the share
// g of the copied line and the noise gain a.
inline int32_t HighBandCopyGain(int32_t level) {
  return ((((6 * level) >> 2) + 64) * (64 - 2 * level)) >> 6;
}
inline int32_t HighBandNoiseGain(int32_t level) {
  return (2 * level * (((192 - 6 * level) >> 2) + 64)) >> 6;
}

// noiseContext of lines 256..703 from the non-zero lines of quantLines row 0.
void BuildNoiseContext(CKernel& kernel);
// noiseLines of lines 256..703: 128 times the line plus the dither, two draws
// per line in the two-channel form (row 0's first), one in the one-channel form.
void FillCodedNoise(CKernel& kernel);
// reconLines: twice the dequantised trial reconstruction (analysis indices).
void DequantizeTrial(CKernel& kernel);
// quantLines in place: the integer reconstruction with the corrected indices
// (left and right in the two-channel form); uses the same noiseLines.
void DequantizeFinal(CKernel& kernel);
// The record's noiseLevel per channel from the analysed tonality (0..255).
void CalcNoiseLevel(const int32_t* tonality, int channels, FrameData& record);
// Lines 704..1023 of quantLines: damped copies plus noise shaped by the
// envelope (highEnvelope) of the reconstruction, per the record's noiseLevel.
void RebuildHighBand(CKernel& kernel, const FrameData& record);
// reconLines = quantLines / 16383.5 for the kernel's channels.
void StoreSpectrum(CKernel& kernel);
