// Masking model: per frame and channel the masking threshold and quantiser
// index of the 24 analysis bands (lines 0 to 703) from the frame's MDCT
// lines. State carried from frame to frame: an eight-frame ring of spread
// band energies, smoothed band amplitudes and two hysteresis counters per
// band. Thresholds are amplitudes in the units of the lines times 32767.
//
// Bands 15 to 23 are analysed jointly for both channels (summed energies);
// the *Own fields keep the per-channel analysis of those bands, used in the
// frames that bit 0 of `flags` marks.
#pragma once

#include <cstdint>

#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace vosk {
constexpr int kMaskBands = kAnalysisBands;  // 24 bands, lines 0..703
constexpr int kMaskLowBands = 15;           // bands 0..14: per channel, mid/side factor
constexpr int kMaskHistSlots = 8;           // frames in the spread-energy ring
constexpr float kLineScale = 32767.0f;      // lines to threshold units
constexpr float kBiasDivisor = 320.0f;      // bias to quality-scale offset

// Spreading over bands k-2..k+2: weights of k-2 and k+2 (the others 1) and
// their sum with three weights of 1.
constexpr float kSpreadLowWeight = 0.145924f;
constexpr float kSpreadHighWeight = 0.38192397f;
constexpr float kSpreadSum = 3.527848f;
// Temporal mix of this frame and the two before: the double sum of the two
// weights and 1.
constexpr double kTemporalSum = 1.5278479754924774;
constexpr float kSmoothNew = 0.05f;  // weight of this frame's amplitude in the smoothing
// Weight of the previous smoothed amplitude: 1 - 0.05f in double
// (0.9499999992549419).
constexpr double kSmoothDecay = 1.0 - static_cast<double>(kSmoothNew);
constexpr double kSqrtOnePointTwoFive = 1.118033988749895;  // sqrt(1.25)

// Flatness (mean / rms of the band's lines) limits of the two counters and
// their largest value.
constexpr double kFlatLimit1 = 0.4;
constexpr double kFlatLimit2 = 0.5;
constexpr int32_t kFlatCountMax = 6;
constexpr float kToneFloor = 0.15f;       // smallest tonality factor
constexpr float kToneRefLow = 0.62f;      // flatness of full masking, bands 0..14
constexpr float kToneRefHigh = 0.7f;      // the same, bands 15..23

extern const float kBandScale[kMaskBands];
extern const float kAttackScale[4][16];
}  // namespace vosk

// Quantiser index of a threshold in band b: floor(y + 0.5) with
// y = (float)((ln(max(thr + 5, 5)) / ln 2) / kBandStep[b]), the logarithms
// and their quotient in single precision, the division by the step in double.
// Every finite threshold gives 1 to 640 (-infinity and not-a-number, held at
// the floor of 5, the index of 0); +infinity gives the -2^31 of the
// float-to-int conversion, saturated to the indices the coder carries
// (-kMaxBandIndexMagnitude), so that the index the kernel quantises with is
// the one the stream holds.
int32_t BandIndexOf(float thr, int b);

class CMaskingModel {
 public:
  // Thresholds and indices of both channels of one frame; bias -128 to 127.
  void CalcMasking(MdctInterfaceData* block, int32_t bias);
  // Spreading, temporal masking and the per-band factors of channel a.
  void SpreadMasking(int a);
  // The start state of a stream: two channels, ring slot 0, firstBlock 1,
  // factors 1, counters 0; history, smoothed values and quality scales kept.
  void ResetState();
  // ResetState, and `quant` as the quality scales the thresholds start from.
  void Reset(const float quant[2]);

  int32_t channels;
  int32_t firstBlock;
  float scaledLines[2][1024];
  float smoothRms[2][24];
  float bandEnergy[2][24];
  float bandRms[2][24];
  float spreadHist[2][8][24];
  float thr[2][24];
  float smoothRmsOwn[2][24];
  float thrOwn[2][24];
  float bandEnergyOwn[2][24];
  float bandRmsOwn[2][24];
  float spreadHistOwn[2][8][24];
  float toneFactor[2][24];
  int32_t flatCount1[24];
  int32_t flatCount2[24];
  float msFactor[24];
  int32_t ringPos;
  float m_quantInit[2];
  float m_quantCorr[2];
};
