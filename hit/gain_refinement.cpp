#include "hit/gain_refinement.h"

#include <cmath>
#include <cstring>

#include "hit/gain_application.h"

namespace {
constexpr int kHalf = vosk::kHitBlock / 2;
constexpr size_t kHalfBytes = kHalf * sizeof(float);

// Activates the oldest pending record of the refinement path (and its partner
// when it is the first of a pair, always with cross-fade).
void Activate(HitRingData& ring, int32_t crossFade) {
  HitData& r = *ring.slot[--ring.readRef];
  r.posRef = -4;
  r.anchor = r.position + 32;
  r.crossFade = crossFade;
  if (r.pairFirst > 0) {
    HitData& r2 = *ring.slot[--ring.readRef];
    r2.posRef = -4;
    r2.anchor = r2.position + 32;
    r2.crossFade = 1;
  }
}

void RunFrame(CHitChannel& ch) {
  PqmfAnalyzeRef(ch);
  ApplyHitGainsRef(ch.hitRing, ch.subRef);
  ++ch.applyCount;
  PqmfSynthRef(ch);
}

// First frame of a run: the filterbank state holds nothing useful, so its
// rings are primed from the decoded block before the frame is processed.
void StartRun(CHitChannel& ch) {
  const float* d0 = ch.decodeRingPtr[0];
  PqmfState& fb = ch.fbRef;
  for (int k = 0; k < vosk::kStartPrimeSlots; ++k) PqmfPrimeSlot(fb, d0 + 161 + 32 * k);
  for (int i = 0; i < vosk::kStartStageSlots; ++i) PqmfAnalyzeSlot(fb, d0 + 385 + 32 * i, ch.startStage[i]);
  PqmfAnalyzeRef(ch);
  Activate(ch.hitRing, 0);
  ApplyHitGainsRef(ch.hitRing, ch.subRef);
  ++ch.applyCount;
  for (int i = 0; i < vosk::kStartStageSlots; ++i) PqmfSynthSlot(fb, ch.startStage[i], ch.straddle);
  for (int s = 0; s < 4; ++s) PqmfSynthSlot(fb, ch.subRef[s], ch.straddle);
  float* out1 = ch.refRingPtr[1];
  float* out2 = ch.refRingPtr[2];
  std::memcpy(out1, d0, 384 * sizeof(float));
  for (int s = 4; s < 24; ++s) PqmfSynthSlot(fb, ch.subRef[s], out1 + 256 + 32 * s);
  for (int s = 24; s < 32; ++s) PqmfSynthSlot(fb, ch.subRef[s], out2 + 32 * (s - 24));
}

// Last frame of a run: eleven slots processed, the rest of the block plain.
void ReleaseRun(CHitChannel& ch) {
  const float* d0 = ch.decodeRingPtr[0];
  float* out1 = ch.refRingPtr[1];
  PqmfState& fb = ch.fbRef;
  for (int s = 0; s < vosk::kReleaseSlots; ++s) PqmfAnalyzeSlot(fb, d0 + 481 + 32 * s, ch.subRef[s]);
  ApplyHitGainsRef(ch.hitRing, ch.subRef);
  ++ch.applyCount;
  for (int s = 0; s < vosk::kReleaseSlots; ++s) PqmfSynthSlot(fb, ch.subRef[s], out1 + 256 + 32 * s);
  std::memcpy(out1 + 608, d0 + 608, (vosk::kHitBlock - 608) * sizeof(float));
}

// Slot u of a frame over blocks b0 and b1 ends at position 512 + 32u; slot
// 16 straddles the blocks and is gathered in `straddle` first.
const float* PowerSlotSamples(const float* b0, const float* b1, int u, float* straddle) {
  if (u < 16) return b0 + 481 + 32 * u;
  if (u > 16) return b1 + 32 * u - 543;
  std::memcpy(straddle, b0 + 993, 31 * sizeof(float));
  straddle[31] = b1[0];
  return straddle;
}

// 32 power slots of the held input (fbPowIn over in0, in1 into powIn) and of
// the processed reconstruction (fbPowRef over ref0, ref1 into powRef), the
// two states' slots side by side. straddle ends holding the
// reconstruction's straddling slot, as when the input's frame runs first.
void PowerFrames(CHitChannel& ch, const float* in0, const float* in1, const float* ref0, const float* ref1) {
  float inStraddle[vosk::kPqmfSlotSamples];
  for (int u = 0; u < 32; ++u) {
    PqmfPowerSlotPair(ch.fbPowIn, ch.powIn[u], PowerSlotSamples(in0, in1, u, inStraddle), ch.fbPowRef,
                      ch.powRef[u], PowerSlotSamples(ref0, ref1, u, ch.straddle));
  }
}

// trunc(sqrt(power) * 2^19 + 0.5) as an unsigned 32-bit value: the square
// root in single precision (the product by 2^19 is exact), the rounding
// addition in double, so that it never rounds the amplitude itself; a result
// that is not finite or does not fit gives 2^31.
uint32_t Amplitude(float power) {
  const double v = static_cast<double>(std::sqrt(power) * vosk::kAmplitudeScale) + 0.5;
  if (!(v >= 0.0 && v < 4294967296.0)) return 0x80000000u;
  return static_cast<uint32_t>(v);
}
}  // namespace

void MeasureHitGains(HitRingData& ring, const vosk::SubbandRow* p, const vosk::SubbandRow* q) {
  for (int i = 0; i < vosk::kMeasuredRecords; ++i) {
    HitData& r = *ring.slot[ring.readRef + i];
    const int32_t a = r.anchor - r.posRef + 64;
    if (a < -2 || a > 34) continue;
    const int32_t rowFirst = 4 - a > vosk::kMeasureFirstRow ? 4 - a : vosk::kMeasureFirstRow;
    const int32_t rowLast = 35 - a < vosk::kMeasureLastRow ? 35 - a : vosk::kMeasureLastRow;
    for (int32_t row = rowFirst; row <= rowLast; ++row) {
      const int32_t u = a + row - 4;
      for (int k = vosk::kMeasureFirstBand; k < vosk::kSubbandBands; ++k) {
        const uint32_t f = Amplitude(p[u][k]);
        const uint32_t g = Amplitude(q[u][k]);
        int32_t& cell = r.grid[row][k];
        if (f < g) {
          const int32_t h = f == 0 ? vosk::kGainStepTop : LookupGainLog(static_cast<int32_t>(32u * g / f));
          cell = cell + h < vosk::kCellLimit ? cell + h : vosk::kCellLimit;
        } else {
          const int32_t h = g == 0 ? 0 : LookupGainLog(static_cast<int32_t>(32u * f / g));
          cell = cell - h > -vosk::kCellLimit ? cell - h : -vosk::kCellLimit;
        }
      }
    }
  }
}

void RunRefinementPath(CHitChannel& ch, bool due) {
  RotateBlockRing(ch.refRingPtr, vosk::kRefRingBlocks);
  std::memcpy(ch.refRingPtr[1] + kHalf, ch.decodeRingPtr[0] + kHalf, kHalfBytes);
  std::memcpy(ch.refRingPtr[2], ch.decodeRingPtr[1], kHalfBytes);

  if (due && ch.refHold > 0) {
    PqmfAnalyzeRef(ch);
    Activate(ch.hitRing, 1);
    ApplyHitGainsRef(ch.hitRing, ch.subRef);
    ++ch.applyCount;
    PqmfSynthRef(ch);
    ch.refHold = vosk::kRefHoldFrames;
  } else if (due) {
    ch.refHold = vosk::kRefHoldFrames;
    StartRun(ch);
  } else if (ch.refHold > 0) {
    --ch.refHold;
    if (ch.refHold > 0)
      RunFrame(ch);
    else
      ReleaseRun(ch);
  }
}

void RefineHitGains(CHitChannel& ch) {
  // Refinement path, keyed on a hit that arrived two calls ago.
  RunRefinementPath(ch, ch.hitFlags[2] >= 0);

  // Measurement of the block processed in the previous call.
  if (ch.applyCount <= 0 && ch.measureCount <= 0) {
    ch.refStarted = 0;
    ch.measureCount = ch.applyCount;
    return;
  }
  const float* in0 = ch.inRingPtr[0];
  const float* ref0 = ch.refRingPtr[0];
  if (ch.refStarted == 0) {
    for (int u = 0; u < vosk::kPowerPrimeSlots; ++u) {
      PqmfPrimeSlot(ch.fbPowIn, in0 + 1 + 32 * u);
      PqmfPrimeSlot(ch.fbPowRef, ref0 + 1 + 32 * u);
    }
    ch.refStarted = 1;
  }
  PowerFrames(ch, in0, ch.inRingPtr[1], ref0, ch.refRingPtr[1]);
  if (ch.measureCount > 0) {
    MeasureHitGains(ch.hitRing, ch.powIn, ch.powRef);
    if (ch.applyCount > 0) --ch.applyCount;
  }
  ch.measureCount = ch.applyCount;
}
