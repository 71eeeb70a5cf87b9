/*
 * Computes per-band gain grids for detected hits and applies buffered grids to subband blocks.
 * CalcHitGains rotates the hit ring so that slot[0] holds a new record. It compares smoothed band
 * magnitudes near the hit with a straight reference line, then codes and decodes the grid in
 * place. Once per 32-slot block, ApplyHitGainsGc lets the records from slot[5] down to slot[0]
 * scale the block in turn, then advances their coordinate posGc. CalcHitGains must run before the
 * next ApplyHitGainsGc for the new record to take effect in that block.
 */
#include "analysis/hit_gains.h"

#include <cmath>

#include "analysis/grid_partition_code.h"

namespace {
using vosk::kMagSpanSlots;
using vosk::kSubbandBands;
using vosk::kSubbandSlots;

typedef float MagRows[kMagSpanSlots];

// Magnitudes sqrt(cos^2 + sin^2) of bands first..last over the 96 span slots.
void SpanMagnitudes(MagRows* mag, vosk::SubbandRow* const* cosRing, vosk::SubbandRow* const* sinRing,
                    int first, int last) {
  for (int t = 0; t < kMagSpanSlots; ++t) {
    // Span slot t lies in ring block t / kSubbandSlots, at row t % kSubbandSlots of that block.
    const float* c = cosRing[t / kSubbandSlots][t % kSubbandSlots];
    const float* s = sinRing[t / kSubbandSlots][t % kSubbandSlots];
    for (int b = first; b <= last; ++b) mag[b][t] = std::sqrt(c[b] * c[b] + s[b] * s[b]);
  }
}

// Steps by which magnitude m lies below reference e (negative: above),
// clamped to +-200.
int32_t GainCell(float m, float e) {
  int32_t cell;
  if (m <= e) {
    if (m == 0.0f) {
      cell = vosk::kHitCellLimit;
    } else {
      const float q = (32.0f * e) / m;
      // Quotients below 32 mean under one step and give 0. With x = 64, half the reference, the
      // step count is 60.
      const int32_t x = q >= vosk::kHitQuotientTop ? vosk::kGainLogTopX : static_cast<int32_t>(q);
      cell = x < 32 ? 0 : LookupGainLog(x);
    }
  } else {
    if (e == 0.0f) {
      cell = -vosk::kHitCellLimit;
    } else {
      // A quotient that is not a number converts to -2^31, which is below 32.
      const float q = (32.0f * m) / e;
      int32_t x;
      if (q >= vosk::kHitQuotientTop) {
        x = vosk::kGainLogTopX;
      } else if (q == q) {
        x = static_cast<int32_t>(q);
      } else {
        x = INT32_MIN;
      }
      cell = x < 32 ? 0 : -LookupGainLog(x);
    }
  }
  if (cell > vosk::kHitCellLimit) cell = vosk::kHitCellLimit;
  if (cell < -vosk::kHitCellLimit) cell = -vosk::kHitCellLimit;
  return cell;
}

// Inverse factor I(G), 1024 = unity.
int32_t InverseFactor(int32_t g) {
  // GainTable[0] is 32, so a zero cell gives 1024 in both branches. A positive cell gives 32768 /
  // T, and 1024 over that is T / 32, the forward gain.
  if (g > 0) return 32768 / GainTable[g];
  return 32 * GainTable[-g];
}

// Faded inverse factor Iu(G) at weight u.
int32_t FadedInverseFactor(int32_t g, int32_t u) {
  if (g > 0) {
    // Scales the table entry by u / 256 with rounding. A zero result falls back to unity.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(u) * static_cast<uint32_t>(GainTable[g]) + 128u) >> 8;
    return d == 0 ? vosk::kHitUnityInverse : 32768 / d;
  }
  return (static_cast<int32_t>(static_cast<uint32_t>(u) * static_cast<uint32_t>(GainTable[-g]) + 128u) >> 8) * 32;
}

// One grid row's gains at weight h (0..256) on one slot of band values
// (Fh >= 32, as every GainTable entry is at least 32).
void ApplyWeightedRow(float* x, const int32_t* gains, int32_t h) {
  for (int c = 0; c < kSubbandBands; ++c) {
    const int32_t g = gains[c];
    const int32_t t = GainTable[g < 0 ? -g : g];
    // Interpolates the factor fh from 32 at h = 0 to t at h = 256. For example, h = 128 with t =
    // 96 gives 64, a factor of 2.
    const uint32_t p = static_cast<uint32_t>(h) * static_cast<uint32_t>(t) - 32u * static_cast<uint32_t>(h) + 128u;
    const int32_t fh = (static_cast<int32_t>(p) >> 8) + 32;
    if (g >= 0) {
      x[c] = (x[c] * 0.03125f) * static_cast<float>(fh);
    } else {
      x[c] = (x[c] * 32.0f) / static_cast<float>(fh);
    }
  }
}

// Record r (q the next older one) on block slot j.
void ApplyRecordSlot(const HitData& r, const HitData& q, int32_t j, float* x) {
  const int32_t g = r.posGc + j;
  const int32_t f = r.anchor - 4;
  if (r.crossFade != 0 && g < f) {
    const int32_t qLead = q.posGc - r.posGc;
    // The older record counts as fading when its grid has ended but it has not reached coordinate
    // 95. qLead stays fixed over time, because both posGc values grow by 32 per block.
    const bool qFading = q.anchor + 3 < qLead && qLead < 95;
    int32_t o;
    int32_t u = 0;
    if (qFading) {
      o = (g * 256) / f;
      // u is q's fade-out weight at r's start, held constant while r ramps in.
      u = (256 * (r.posGc - q.posGc) + vosk::kHitFadeNumer) / (vosk::kHitFadeBase - q.anchor);
    } else {
      const int32_t den = q.posGc + r.anchor - q.anchor - r.posGc - 7;
      // A zero divisor is left at unity weight for the older record.
      o = den == 0 ? 0 : (256 * (q.posGc + j - q.anchor) - 768) / den;
    }
    for (int c = 0; c < kSubbandBands; ++c) {
      const int32_t i = InverseFactor(r.grid[0][c]);
      const int32_t t = qFading ? FadedInverseFactor(q.grid[7][c], u) : InverseFactor(q.grid[7][c]);
      // This mixes inverse factors, and x * 1024 / d then applies the mixed gain.
      const uint32_t mix = static_cast<uint32_t>(256 - o) * static_cast<uint32_t>(t) +
                           static_cast<uint32_t>(o) * static_cast<uint32_t>(i) + 128u;
      const int32_t d = static_cast<int32_t>(mix) >> 8;
      // A zero divisor (weights outside 0..256 from a stale older record) leaves
      // the value as it is.
      if (d != 0) x[c] = (x[c] * 1024.0f) / static_cast<float>(d);
    }
    return;
  }
  if (g < f) {
    ApplyWeightedRow(x, r.grid[0], (g * 256) / f);
  } else if (g <= r.anchor + 3) {
    ApplyWeightedRow(x, r.grid[g - f], 256);
  } else {
    // This weight reaches 256 * 59 / 60 just past the grid and 0 at coordinate 95.
    ApplyWeightedRow(x, r.grid[7], (vosk::kHitFadeNumer - 256 * g) / (vosk::kHitFadeBase - r.anchor));
  }
}
}  // namespace

void CalcHitGains(HitRingData& ring, vosk::SubbandRow* const* ownCos, vosk::SubbandRow* const* sumCos,
                  int32_t P, int32_t crossFade, int32_t pairFirst, int32_t perChannel,
                  vosk::SubbandRow* const* ownSin, vosk::SubbandRow* const* sumSin,
                  float (*magOwn)[vosk::kMagSpanSlots], float (*magSum)[vosk::kMagSpanSlots]) {
  HitData& r = *RotateHitRing(ring);
  ring.readGc += 1;
  r.position = P;
  r.anchor = P + 32;
  r.crossFade = crossFade;
  r.pairFirst = pairFirst;
  r.posGc = 0;
  r.posRef = -4;

  if (perChannel != 0) {
    SpanMagnitudes(magOwn, ownCos, ownSin, 0, 31);
  } else {
    // The own bands 8 and 21 are still needed as neighbours of bands 7 and 22.
    SpanMagnitudes(magOwn, ownCos, ownSin, 0, 8);
    SpanMagnitudes(magOwn, ownCos, ownSin, 21, 31);
    SpanMagnitudes(magSum, sumCos, sumSin, 7, 22);
  }

  for (int b = 0; b < kSubbandBands; ++b) {
    const MagRows* M = (perChannel == 0 && b >= 8 && b <= 21) ? magSum : magOwn;
    const float* mb = M[b];
    const float* ml = M[b > 0 ? b - 1 : 0];
    // Edge bands reuse themselves as their missing neighbour.
    const float* mh = M[b < 31 ? b + 1 : 31];
    float sumA = 0.0f;
    for (int t = 0; t < 16; ++t) sumA += 2.0f * mb[t] + ml[t] + mh[t];
    float sumZ = 0.0f;
    for (int t = 80; t < 96; ++t) sumZ += 2.0f * mb[t] + ml[t] + mh[t];
    const float A = sumA * vosk::kHitEdgeMeanScale;
    const float Z = sumZ * vosk::kHitEdgeMeanScale;
    const float slope = (Z - A) / vosk::kHitSlopeSpan;
    for (int k = 0; k < vosk::kGainGridRows; ++k) {
      const int t = P + vosk::kHitRowOffset + k;
      // For P ≤ 31, the kernel reads slots P + 27 to P + 36, all within the 96-slot span.
      const float e = static_cast<float>(P + vosk::kHitRefOffset + k) * slope + A;
      const float m = (4.0f * mb[t] + 2.0f * (mb[t - 1] + mb[t + 1] + ml[t] + mh[t]) + ml[t - 1] + ml[t + 1] +
                       mh[t - 1] + mh[t + 1]) *
                      vosk::kHitSmoothScale;
      r.grid[k][b] = GainCell(m, e);
    }
  }

  EncodeGainGrid(ring.coder, r.grid, r.splitFlags, r.levels);
  DecodeGainGrid(ring.coder, r.grid, r.splitFlags, r.levels);
}

void ApplyHitGainsGc(HitRingData& ring, vosk::SubbandRow* block) {
  int32_t a = 0;
  for (int idx = 5; idx >= 1; --idx) {
    const HitData& r = *ring.slot[idx];
    const HitData& q = *ring.slot[idx + 1];
    // A record whose grid ended before slot a is skipped. Each later record governs from where the
    // previous one stopped.
    if (a + r.posGc >= r.anchor + 4) continue;
    int32_t e = r.anchor - r.posGc + 4;
    if (e > kSubbandSlots) e = kSubbandSlots;
    for (int32_t j = a; j < e; ++j) ApplyRecordSlot(r, q, j, block[j]);
    a = e;
  }
  {
    const HitData& r = *ring.slot[0];
    const HitData& q = *ring.slot[1];
    // The newest record governs up to its coordinate 95. Records past slot[5] serve only as the
    // older record q.
    if (a + r.posGc < vosk::kHitSpanEnd) {
      int32_t e = vosk::kHitSpanEnd - r.posGc;
      if (e > kSubbandSlots) e = kSubbandSlots;
      for (int32_t j = a; j < e; ++j) ApplyRecordSlot(r, q, j, block[j]);
    }
  }
  // The advance happens after the block is applied, so slot j of this block was coordinate posGc +
  // j.
  for (int k = 0; k < vosk::kHitGcSlots; ++k) ring.slot[k]->posGc += 32;
}
