#include "hit/gain_application.h"

#include "include/wrap_arith.h"

namespace {
using vosk::Add32;
using vosk::Mul32;

// GainTable entry of a step count. Cells from the analysis and the refinement
// stay within +-240; a grid decoded from arbitrary bytes can reach +-2048, so
// the index is held to the table (the top entries repeat step 904).
int32_t Gain(int32_t steps) {
  if (steps < 0) steps = 0;
  if (steps >= vosk::kGainTableSize) steps = vosk::kGainTableSize - 1;
  return GainTable[steps];
}

// Full gain of a cell in units of 1/1024.
int32_t FullGain(int32_t v) {
  return v <= 0 ? Mul32(32, Gain(-v)) : vosk::kFullGainUnity / Gain(v);
}

int32_t Min32(int32_t a, int32_t b) { return a < b ? a : b; }

// Weighted gain of one grid row: w in 0..256.
void ApplyRow(float* x, const int32_t* row, int32_t w) {
  for (int k = 0; k < vosk::kSubbandBands; ++k) {
    const int32_t v = row[k];
    const int32_t t = Gain(v < 0 ? -v : v);
    const int32_t m = (Add32(Mul32(w, t - vosk::kGainUnity), 128) >> 8) + vosk::kGainUnity;
    if (v <= 0)
      x[k] = (x[k] * vosk::kGainScale32) * static_cast<float>(m);
    else
      x[k] = (x[k] * 32.0f) / static_cast<float>(m);
  }
}

// Ramp-in of a record that cross-fades from the older record o.
void ApplyCrossFade(float* x, const HitData& r, const HitData& o, int32_t j) {
  const int32_t a = r.anchor, p = r.posRef;
  const int32_t ao = o.anchor, po = o.posRef;
  const int32_t g = p + j;
  const int32_t d = po - p;
  const bool olderFading = ao + 3 < d && d < 95;
  int32_t w1, w2 = 0;
  if (olderFading) {
    w1 = 256 * g / (a - 4);
    w2 = (vosk::kFadeOutScaled + 256 * p - 256 * po) / (92 - ao);
  } else {
    w1 = 256 * (j + po - ao - 3) / ((po - ao) + (a - 7 - p));
  }
  for (int k = 0; k < vosk::kSubbandBands; ++k) {
    int32_t qo;
    const int32_t u = o.grid[7][k];
    if (olderFading) {
      qo = u <= 0 ? Mul32(32, Add32(Mul32(w2, Gain(-u)), 128) >> 8)
                  : vosk::kFullGainUnity / (Add32(Mul32(w2, Gain(u)), 128) >> 8);
    } else {
      qo = FullGain(u);
    }
    const int32_t qn = FullGain(r.grid[0][k]);
    const int32_t mix = Add32(Add32(Mul32(256 - w1, qo), 128), Mul32(w1, qn)) >> 8;
    x[k] = (x[k] * vosk::kGainScale1024) * static_cast<float>(mix);
  }
}
}  // namespace

void InterpGainRows(vosk::SubbandRow* frame, const HitData& record, const HitData& older, int32_t first, int32_t end) {
  const int32_t a = record.anchor, p = record.posRef;
  for (int32_t j = first; j < end; ++j) {
    const int32_t g = p + j;
    if (g >= vosk::kRecordSpan) continue;
    float* x = frame[j];
    if (record.crossFade == 0 || g >= a - 4) {
      int32_t w, row;
      if (g < a - 4) {
        w = g < 0 ? 0 : 256 * g / (a - 4);
        row = 0;
      } else if (g <= a + 3) {
        w = vosk::kWeightUnity;
        row = g - a + 4;
      } else {
        w = (vosk::kFadeOutScaled - 256 * g) / (92 - a);
        row = 7;
      }
      ApplyRow(x, record.grid[row], w);
    } else {
      ApplyCrossFade(x, record, older, j);
    }
  }
}

void ApplyHitGainsRef(HitRingData& ring, vosk::SubbandRow* frame) {
  const int n = ring.readRef;
  int32_t cur = 0;
  for (int m = 5; m >= 1; --m) {
    const HitData& r = *ring.slot[n + m];
    const HitData& newer = *ring.slot[n + m - 1];
    const HitData& o = *ring.slot[n + m + 1];
    const int32_t p = r.posRef, a = r.anchor;
    // Hand-over: the newer record was activated in this frame and this one's
    // grid rows are over: it keeps the slots before the newer one's start.
    if (p < vosk::kRecordSpan && newer.posRef >= -4 && newer.posRef <= 27 && a <= p) {
      const int32_t end = Min32(vosk::kRecordSpan - p, vosk::kHandOverSlots);
      InterpGainRows(frame, r, o, cur, end);
      cur = end;
    }
    // Rows: the record's grid is not finished at slot cur.
    if (p + cur < a + 4) {
      const int32_t end = Min32(a - p + 4, vosk::kSubbandSlots);
      InterpGainRows(frame, r, o, cur, end);
      cur = end;
    }
  }
  const HitData& r = *ring.slot[n];
  const int32_t p = r.posRef;
  if (cur + p < vosk::kRecordSpan) {
    const int32_t start = cur + p < 0 ? cur - p : cur;
    InterpGainRows(frame, r, *ring.slot[n + 1], start, Min32(vosk::kRecordSpan - p, vosk::kSubbandSlots));
  }
  for (int k = 0; k < vosk::kActivePositions; ++k) ring.slot[n + k]->posRef += vosk::kPqmfFrameSlots;
}
