#include "analysis/masking_model.h"

#include <cmath>

#include "include/coded_limits.h"
#include "include/wrap_arith.h"
#include "platform/portable_math.h"

using vosk::kBandEdges;
using vosk::kMaskBands;
using vosk::kMaskLowBands;

namespace {

int Clamp(int k) { return k < 0 ? 0 : (k > kMaskBands - 1 ? kMaskBands - 1 : k); }

float MaxF(float a, float b) { return a > b ? a : b; }
float MinF(float a, float b) { return a < b ? a : b; }
double MaxD(double a, double b) { return a > b ? a : b; }
double MinD(double a, double b) { return a < b ? a : b; }

// x^4 as (x x)(x x): two single-precision squarings, not a correctly rounded power.
float Pow4(float x) {
  const float sq = x * x;
  return sq * sq;
}

// Mid/side limits (L, H) of a band: single-precision constants, widened for L / (1 - H).
void MsLimits(int b, float& lo, float& hi) {
  if (b == 0) {
    lo = 0.35f;
    hi = 0.9f;
  } else if (b == 1) {
    lo = 0.7f;
    hi = 0.8f;
  } else {
    lo = 0.7f;
    hi = 0.6f;
  }
}

// Spread energy of band k over its neighbours k-2..k+2 (clamped).
float Spread(const float* e, int k) {
  return (vosk::kSpreadHighWeight * e[Clamp(k + 2)] +
          (vosk::kSpreadLowWeight * e[Clamp(k - 2)] + e[Clamp(k - 1)] + e[k] + e[Clamp(k + 1)])) /
         vosk::kSpreadSum;
}

// New smoothed amplitude of band k from the values before the update.
float Smooth(const float* p, const float* rms, int k) {
  const float pk = p[k];
  const float pn = p[Clamp(k + 1)];
  // Both squares are taken first and the second one scaled afterwards: the
  // order shows once a square falls into the subnormal range.
  const float inner = pk * pk + 0.25f * (pn * pn);
  const double tail = std::sqrt(static_cast<double>(inner)) * vosk::kSmoothDecay /
                      vosk::kSqrtOnePointTwoFive;
  // The single-precision 0.05 x rms joins the double tail in double, rounded once.
  return static_cast<float>(static_cast<double>(vosk::kSmoothNew * rms[k]) + tail);
}

// Temporal masking of one band, in double, from its ring of spread energies
// (this frame at slot pos and the two before), smoothed amplitude p and
// amplitude r; the result rounded to single precision.
float Temporal(const float (*hist)[24], int pos, int k, float p, float r) {
  const double s0 = hist[pos][k];
  const double s1 = hist[(pos + 7) & 7][k];
  const double s2 = hist[(pos + 6) & 7][k];
  const double tm = std::sqrt((static_cast<double>(vosk::kSpreadLowWeight) * s0 +
                               static_cast<double>(vosk::kSpreadHighWeight) * s1 + s2) /
                              vosk::kTemporalSum);
  const double rootS0 = static_cast<double>(std::sqrt(hist[pos][k]));
  const double base = 0.05 * MaxD(MaxD(rootS0, tm), 0.3 * static_cast<double>(p));
  const double limit = 1.4 * MinD(tm, 2.0 * static_cast<double>(p));
  double rr = r;
  if (base > rr) {
    rr = (0.2 * base > rr) ? 4.0 * rr : 2.0 * rr;
  } else if (rr > limit) {
    rr = MaxD(0.2 * rr, limit);
  }
  return static_cast<float>(rr);
}

// Tonality and the two hysteresis factors of a band's threshold.
float ApplyFlatness(float t, float tone, int32_t count1, int32_t count2) {
  t *= tone;
  if (count1 > 3) t /= 1.5f;
  if (count2 > 3) t *= 0.5f;
  return t;
}

}  // namespace

int32_t BandIndexOf(float thr, int b) {
  const float x = vosk::PortableLogF(MaxF(thr + 5.0f, 5.0f)) / vosk::PortableLogF(2.0f);
  const float y = static_cast<float>(static_cast<double>(x) / vosk::kBandStep[b]);
  return vosk::LimitBandIndex(vosk::TruncToInt32(std::floor(static_cast<double>(y + 0.5f))));
}

void CMaskingModel::Reset(const float quant[2]) {
  ResetState();
  m_quantInit[0] = quant[0];
  m_quantInit[1] = quant[1];
}

void CMaskingModel::ResetState() {
  channels = 2;
  ringPos = 0;
  firstBlock = 1;
  for (int ch = 0; ch < 2; ++ch)
    for (int b = 0; b < kMaskBands; ++b) toneFactor[ch][b] = 1.0f;
  for (int b = 0; b < kMaskBands; ++b) {
    msFactor[b] = 1.0f;
    flatCount1[b] = 0;
    flatCount2[b] = 0;
  }
}

void CMaskingModel::CalcMasking(MdctInterfaceData* block, int32_t bias) {
  // 1. Quality scales and the frame's flags.
  const float d = static_cast<float>(bias) / vosk::kBiasDivisor;
  const float lowScale = d > 0.0f ? m_quantInit[0] - d : m_quantInit[0];
  const float highScale = m_quantInit[1] - d;
  const bool ownUpper = (block->flags & 1) != 0;
  const int row = (block->flags >> 3) & 3;

  // 2. Scaled lines and band energies.
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < kMaskBands; ++b) {
      const int from = kBandEdges[b];
      const int to = kBandEdges[b + 1];
      float sum = 0.0f;
      for (int i = from; i < to; ++i) {
        const float x = block->lines[ch][i] * vosk::kLineScale;
        scaledLines[ch][i] = x;
        sum += x * x;
      }
      const float e = sum / static_cast<float>(to - from);
      bandEnergy[ch][b] = e;
      bandEnergyOwn[ch][b] = e;
      bandRms[ch][b] = std::sqrt(e);
      bandRmsOwn[ch][b] = std::sqrt(e);
    }
  }

  // 3. Flatness: hysteresis counters (shared by both channels, so stepped
  // twice) and the tonality factor.
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < kMaskBands; ++b) {
      const int from = kBandEdges[b];
      const int to = kBandEdges[b + 1];
      const float width = static_cast<float>(to - from);
      float sumAbs = 0.0f;
      float sumSq = 0.0f;
      for (int i = from; i < to; ++i) {
        const float x = scaledLines[ch][i];
        sumAbs += std::fabs(x);
        sumSq += x * x;
      }
      const float mean = sumAbs / width;
      const float rms = std::sqrt(sumSq / width);
      const float m = static_cast<double>(rms) < 1e-6 ? 1.0f : mean / rms;
      if (static_cast<double>(m) > vosk::kFlatLimit1) {
        if (flatCount1[b] > 0) --flatCount1[b];
      } else if (flatCount1[b] < vosk::kFlatCountMax) {
        ++flatCount1[b];
      }
      if (static_cast<double>(m) > vosk::kFlatLimit2) {
        if (flatCount2[b] > 0) --flatCount2[b];
      } else if (flatCount2[b] < vosk::kFlatCountMax) {
        ++flatCount2[b];
      }
      const float o = b < kMaskLowBands ? vosk::kToneRefLow : vosk::kToneRefHigh;
      toneFactor[ch][b] = MaxF(vosk::kToneFloor, Pow4(MinF(o, m) / o));
    }
  }

  // 4. Bands 15 to 23 joined over both channels.
  for (int b = kMaskLowBands; b < kMaskBands; ++b) {
    const float s = bandEnergy[0][b] + bandEnergy[1][b];
    bandEnergy[0][b] = s;
    bandEnergy[1][b] = s;
    bandRms[0][b] = std::sqrt(s);
    bandRms[1][b] = std::sqrt(s);
  }

  // 5. Mid/side factor of bands 0 to 14 from the lines normalised per channel.
  for (int b = 0; b < kMaskLowBands; ++b) {
    const float r0 = bandRmsOwn[0][b];
    const float r1 = bandRmsOwn[1][b];
    float sumM = 0.0f;
    float sumS = 0.0f;
    for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
      float l = scaledLines[0][i];
      float m = scaledLines[1][i];
      if (r0 != 0.0f) l /= r0;
      if (r1 != 0.0f) m /= r1;
      sumM += (l + m) * (l + m);
      sumS += (l - m) * (l - m);
    }
    const float hi = MaxF(sumM, sumS);
    const float lo = MinF(sumM, sumS);
    if (hi < 1.0f) {
      msFactor[b] = 1.0f;
    } else {
      const float g = Pow4((hi - lo) / (lo + hi));
      float limL = 0.0f;
      float limH = 0.0f;
      MsLimits(b, limL, limH);
      const double slope = static_cast<double>(limL) / (1.0 - static_cast<double>(limH));
      const float product = static_cast<float>(static_cast<double>(MinF(1.0f, MaxF(limH, g)) - limH) * slope);
      msFactor[b] = static_cast<float>(1.0 / (1.0 + static_cast<double>(product)));
    }
  }
  for (int b = kMaskLowBands; b < kMaskBands; ++b) msFactor[b] = 1.0f;

  // 6, 7. Spreading and temporal masking per channel; advance the ring.
  SpreadMasking(0);
  SpreadMasking(1);
  firstBlock = 0;
  ringPos = (ringPos + 1) & 7;

  // 8. Fixed, quality and attack scales of bands 0 to 14.
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < kMaskLowBands; ++b) {
      const float attack = row != 0 ? vosk::kAttackScale[row][b] : 1.0f;
      // thr x (scale x quality x attack): the three factors are multiplied first.
      thr[ch][b] *= vosk::kBandScale[b] * lowScale * attack;
    }
  }

  // 9. Bands 15 to 23: per channel after an attack, else the mean of both.
  for (int b = kMaskLowBands; b < kMaskBands; ++b) {
    const float o = vosk::kBandScale[b] * highScale;
    if (ownUpper) {
      thr[0][b] = thrOwn[0][b] * o;
      thr[1][b] = thrOwn[1][b] * o;
    } else {
      const float joint = o * 0.5f * (thr[0][b] + thr[1][b]);
      thr[0][b] = joint;
      thr[1][b] = joint;
    }
  }

  // 10. The record's thresholds and indices.
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < kMaskBands; ++b) {
      block->bandThr[ch][b] = thr[ch][b];
      block->bandIndex[ch][b] = BandIndexOf(thr[ch][b], b);
    }
  }
}

void CMaskingModel::SpreadMasking(int a) {
  // 1. The first frame seeds the smoothed amplitudes.
  if (firstBlock) {
    for (int k = 0; k < kMaskBands; ++k) {
      smoothRms[a][k] = bandRms[a][k];
      smoothRmsOwn[a][k] = bandRmsOwn[a][k];
    }
  }
  // 2. Spread energies into the ring, smoothed amplitudes.
  for (int k = 0; k < kMaskBands; ++k) {
    const float s = Spread(bandEnergy[a], k);
    spreadHist[a][ringPos][k] = s;
    if (firstBlock)
      for (int slot = 0; slot < vosk::kMaskHistSlots; ++slot) spreadHist[a][slot][k] = s;
    smoothRms[a][k] = Smooth(smoothRms[a], bandRms[a], k);
  }
  // 3. The same from the per-channel values of bands 15 to 23.
  for (int k = kMaskLowBands; k < kMaskBands; ++k) {
    const float s = Spread(bandEnergyOwn[a], k);
    spreadHistOwn[a][ringPos][k] = s;
    if (firstBlock)
      for (int slot = 0; slot < vosk::kMaskHistSlots; ++slot) spreadHistOwn[a][slot][k] = s;
    smoothRmsOwn[a][k] = Smooth(smoothRmsOwn[a], bandRmsOwn[a], k);
  }
  // 4, 5. Temporal masking, tonality and hysteresis factors.
  for (int k = 0; k < kMaskBands; ++k) {
    const float t = Temporal(spreadHist[a], ringPos, k, smoothRms[a][k], bandRms[a][k]);
    thr[a][k] = ApplyFlatness(t, toneFactor[a][k], flatCount1[k], flatCount2[k]);
  }
  // 6. Mid/side factor.
  for (int k = 0; k < kMaskLowBands; ++k) thr[a][k] *= msFactor[k];
  // 7. Per-channel thresholds of bands 15 to 23.
  for (int k = kMaskLowBands; k < kMaskBands; ++k) {
    const float t = Temporal(spreadHistOwn[a], ringPos, k, smoothRmsOwn[a][k], bandRmsOwn[a][k]);
    thrOwn[a][k] = ApplyFlatness(t, toneFactor[a][k], flatCount1[k], flatCount2[k]);
  }
}
