// The frame quantiser: analysed frame -> newest FrameData of the kernel ring,
// with the dequantised spectrum left in the kernel's reconLines.
#pragma once

#include <cmath>
#include <cstdint>

struct CKernel;
struct MdctInterfaceData;

namespace vosk {
constexpr float kLineScale = 32767.0f;          // analysed MDCT line -> quantiser scale
constexpr int kHighBandBlocks = 5;              // 64-line blocks of lines 704..1023
constexpr int kHighBandBlockLines = 64;
constexpr int kFirstCorrectedBand = 2;          // bands 0 and 1 keep the analysis indices
constexpr int kLastMonoCorrectedBand = 14;      // the one-channel form corrects bands 2..14 only
constexpr int kFirstUpperBand = 15;             // first band above line 256 (kShortLines)
constexpr int kCorrectionLimit = 6;             // index steps, either way, in bands 2..23
constexpr int32_t kMinBandIndex = 1;            // lowest corrected band index (unbiased)
constexpr float kSilentEnergy = 1e-8f;          // band energy at or below which no correction is made
constexpr float kMidSideEnergyBias = 1.004f;    // trial energy factor of bands 15..28
constexpr double kExtensionStep = 0.35;         // band 23's step, from which bands 24..28 extend
}  // namespace vosk

// The first source line of each 64-line block of lines 704..1023.
extern const int32_t HighBandSourceTable[vosk::kHighBandBlocks];

namespace vosk {
// Round of the quantiser: v >= 0 gives trunc(v + 0.5f), otherwise (NaN too)
// -trunc(0.5f - v), all in single precision; a sum that is not finite or does
// not fit in 32 bits gives -2^31, which the negation keeps.
inline int32_t Round(float v) {
  // Both branches add 0.5f to the magnitude: v + 0.5f for v >= 0, 0.5f - v
  // otherwise; written without branches since the signs of spectral lines
  // are unpredictable.
  const float t = std::fabs(v) + 0.5f;
  const int32_t r = (t < 2147483648.0f) ? static_cast<int32_t>(t) : INT32_MIN;  // NaN fails too
  const uint32_t negate = (v >= 0.0f) ? 0u : 0xFFFFFFFFu;
  return static_cast<int32_t>((static_cast<uint32_t>(r) ^ negate) - negate);
}
}  // namespace vosk

// Quantises one analysed frame into the record at frameSlot[0], rotates the
// ring and leaves the dequantised spectrum in reconLines. bandIndex: the
// block's 2 x 32 band indices (bands 0..23 used; held, like every index and
// line the record gets, to what the coder carries, include/coded_limits.h);
// tonality: one value 0..255 per channel; fullStereoFlag: bit 0 of the
// block's flags.
void QuantizeFrame(CKernel& kernel, const MdctInterfaceData& block, const int32_t (*bandIndex)[32],
                   const int32_t* tonality, int fullStereoFlag);

// Lines 704..1023 of both rows of quantLines repeat lines 128..191 and four
// times 192..255 (HighBandSourceTable); they are not coded, so a decoder
// makes the same copies from the decoded lines.
void CopyHighBand(CKernel& kernel);

// Per-line step pairs of 29 band indices per channel (plus offset, clamped to
// the table), then smoothed: each line's pair becomes the sum of the step
// values of lines l - 2 .. l + 2 at the largest of their exponents. The
// two-channel tables serve channels > 1; otherwise both rows take the
// one-channel pairs of row 0's indices and only row 0 is smoothed.
void SetLineSteps(CKernel& kernel, const int32_t (*idx)[32], int channels, int offset);
