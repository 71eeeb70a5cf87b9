/*
 * Rebuilds a frame's spectrum in the kernel's line arrays. BuildNoiseContext maps the density of
 * nonzero lines around each dithered line to an amplitude, FillCodedNoise writes 128-times-scaled
 * lines plus triangular dither into noiseLines, and the Dequantize passes scale each line by its
 * step. RebuildHighBand refills lines from kCodedLines up with a gained copy plus envelope-shaped
 * noise, and StoreSpectrum converts to float. Both noise steps advance kernel.noiseSeed, so their
 * call order fixes the random values.
 */
#include "coding/reconstruction.h"
#include "include/wrap_arith.h"

#include "include/frame_data.h"
#include "include/kernel.h"
#include "include/vosk_common.h"

namespace {

using vosk::Add32;
using vosk::kDitherEndLine;
using vosk::kDitherFirstLine;
using vosk::Mul32;
using vosk::Sub32;
using vosk::TruncToInt32;

constexpr int kLines = vosk::kFrameLength;


// N(t): the dither of one line, t * amplitude / 16384 rounded (arithmetic shift).
inline int32_t Dither(int32_t t, int32_t amplitude) { return (t * amplitude + 8192) >> 14; }


// Dequantisation of one row, or of the mid/side pair into left and right,
// shared by the trial pass (float, doubled) and the final pass (int32 in place).
// Lines 256..703 come from noiseLines (1/128 steps), the rest from quantLines.
// Each line's values are computed from both rows before either is stored.
template <typename Store>
void DequantizeRange(CKernel& k, int begin, int end, bool fromNoise, Store store) {
  const int32_t* m0 = k.stepMant[0];
  const int32_t* x0 = k.stepExp[0];
  const int32_t* m1 = k.stepMant[1];
  const int32_t* x1 = k.stepExp[1];
  if (k.channels == 2) {
    for (int l = begin; l < end; ++l) {
      int32_t left;
      int32_t right;
      if (fromNoise) {
        // The exponent is 7 larger than on the quantLines path, cancelling the factor 128 that
        // FillCodedNoise put on noiseLines.
        left = ScaleByStep(k.noiseLines[0][l], m0[l], 7 - x0[l]);
        right = ScaleByStep(k.noiseLines[1][l], m1[l], 7 - x1[l]);
      } else {
        const int32_t mid = k.quantLines[0][l];
        const int32_t side = k.quantLines[1][l];
        // Mid/side to left/right: mid 3, side 1 gives 4 and 2, each then scaled by its own
        // channel's step.
        left = ScaleByStep(Add32(mid, side), m0[l], -x0[l]);
        right = ScaleByStep(Sub32(mid, side), m1[l], -x1[l]);
      }
      store(0, l, left);
      store(1, l, right);
    }
  } else {
    for (int l = begin; l < end; ++l) {
      const int32_t v = fromNoise ? ScaleByStep(k.noiseLines[0][l], m0[l], 7 - x0[l])
                                  : ScaleByStep(k.quantLines[0][l], m0[l], -x0[l]);
      store(0, l, v);
    }
  }
}

template <typename Store>
void Dequantize(CKernel& k, Store store) {
  DequantizeRange(k, 0, kDitherFirstLine, false, store);
  DequantizeRange(k, kDitherFirstLine, kDitherEndLine, true, store);
  DequantizeRange(k, kDitherEndLine, kLines, false, store);
}

}  // namespace

void BuildNoiseContext(CKernel& kernel) {
  const int32_t* q = kernel.quantLines[0];
  int32_t* context = kernel.noiseContext;
  // Running count over the window of lines l - 15 .. l + 16; lines below 272
  // share the window 256..287, lines above 687 the window 672..703.
  int count = 0;
  // The count covers 32 lines and ranges 0..32, so NoiseContextTable is indexed by up to 33
  // values.
  for (int l = 256; l <= 287; ++l) count += (q[l] != 0);
  for (int l = 256; l <= 271; ++l) context[l - kDitherFirstLine] = NoiseContextTable[count];
  for (int l = 272; l <= 687; ++l) {
    // Slides the window one line: line l + 16 enters and l - 16 leaves; at l = 272 the window
    // becomes 257..288.
    count += (q[l + 16] != 0) - (q[l - 16] != 0);
    context[l - kDitherFirstLine] = NoiseContextTable[count];
  }
  for (int l = 688; l < kDitherEndLine; ++l) context[l - kDitherFirstLine] = NoiseContextTable[count];
}

void FillCodedNoise(CKernel& kernel) {
  uint32_t seed = kernel.noiseSeed;
  const int32_t* context = kernel.noiseContext;
  if (kernel.channels == 2) {
    for (int l = kDitherFirstLine; l < kDitherEndLine; ++l) {
      const int32_t amplitude = context[l - kDitherFirstLine];
      const int32_t mid = kernel.quantLines[0][l];
      const int32_t side = kernel.quantLines[1][l];
      // Left and right each take one draw per line, in line order; reordering draws changes every
      // later value.
      const int32_t t1 = DrawTriangularNoise(seed);
      const int32_t t2 = DrawTriangularNoise(seed);
      // Multiplying by 128 puts the line in 1/128 steps so the dither adds detail finer than one
      // quantisation step.
      kernel.noiseLines[0][l] = Add32(Mul32(Add32(mid, side), 128), Dither(t1, amplitude));
      kernel.noiseLines[1][l] = Add32(Mul32(Sub32(mid, side), 128), Dither(t2, amplitude));
    }
  } else {
    for (int l = kDitherFirstLine; l < kDitherEndLine; ++l) {
      const int32_t t = DrawTriangularNoise(seed);
      kernel.noiseLines[0][l] =
          Add32(Mul32(kernel.quantLines[0][l], 128), Dither(t, context[l - kDitherFirstLine]));
    }
  }
  kernel.noiseSeed = seed;
}

void DequantizeTrial(CKernel& kernel) {
  Dequantize(kernel, [&kernel](int ch, int l, int32_t v) {
    // Writes only reconLines, leaving quantLines intact for DequantizeFinal.
    kernel.reconLines[ch][l] = static_cast<float>(v) * 2.0f;
  });
}

void DequantizeFinal(CKernel& kernel) {
  // Works in place because each line reads both rows before storing and no other line reads it.
  Dequantize(kernel, [&kernel](int ch, int l, int32_t v) { kernel.quantLines[ch][l] = v; });
}

void CalcNoiseLevel(const int32_t* tonality, int channels, FrameData& record) {
  for (int ch = 0; ch < channels; ++ch) {
    // Example: tonality 0 gives w = 1, 44 rounded to 44, level 41 before the clamp; tonality 255
    // gives -3, clamped to 0.
    const float w = static_cast<float>(1.0 - static_cast<double>(tonality[ch]) / 255.0);
    const float w44 = w * 44.0f;
    int32_t level = Sub32(TruncToInt32(static_cast<double>(w44) + 0.5), 3);
    if (level < 0) level = 0;
    if (level >= vosk::kNoiseLevelMax) level = vosk::kNoiseLevelMax;
    record.noiseLevel[ch] = level;
  }
}

void RebuildHighBand(CKernel& kernel, const FrameData& record) {
  uint32_t seed = kernel.noiseSeed;
  int32_t* envelope = kernel.highEnvelope;
  for (int ch = 0; ch < kernel.channels; ++ch) {
    int32_t* q = kernel.quantLines[ch];
    // Envelope: running sum of 64 magnitudes, entry j ending at line 576 + j.
    int32_t ring[64] = {};
    int32_t acc = 0;
    // ring holds the last 64 magnitudes and acc their sum, so each entry is their mean; before 64
    // lines the zero-filled ring makes early entries smaller.
    for (int j = 0; j < vosk::kHighEnvelopeComputed; ++j) {
      const int32_t v = q[vosk::kHighEnvelopeFirstLine + j];
      const int32_t mag = (v < 0) ? Sub32(0, v) : v;
      acc = Sub32(Add32(acc, mag), ring[j & 63]);
      ring[j & 63] = mag;
      envelope[j] = acc >> 6;
    }
    // Entries past the computed part repeat the last computed mean.
    for (int j = vosk::kHighEnvelopeComputed; j < vosk::kHighEnvelopeLength; ++j) {
      envelope[j] = envelope[vosk::kHighEnvelopeComputed - 1];
    }
    const int32_t level = record.noiseLevel[ch];
    const int32_t copyGain = HighBandCopyGain(level);
    const int32_t noiseGain25 = Mul32(25, HighBandNoiseGain(level));
    for (int l = vosk::kCodedLines; l < kLines; ++l) {
      const int32_t n = DrawTriangularNoise(seed);
      // copyGain / 64 scales the existing line; the noise term is ((25 * noiseGain * n) >> 14) *
      // envelope >> 11.
      const int32_t copy = Mul32(q[l], copyGain) >> 6;
      const int32_t noise = Mul32(Mul32(noiseGain25, n) >> 14, envelope[l - 544]) >> 11;
      q[l] = Add32(copy, noise);
    }
  }
  kernel.noiseSeed = seed;
}

void StoreSpectrum(CKernel& kernel) {
  for (int ch = 0; ch < kernel.channels; ++ch) {
    for (int l = 0; l < kLines; ++l) {
      // Divides by kSpectrumScale to turn the integer lines into float spectrum values.
      kernel.reconLines[ch][l] = static_cast<float>(kernel.quantLines[ch][l]) / vosk::kSpectrumScale;
    }
  }
}
