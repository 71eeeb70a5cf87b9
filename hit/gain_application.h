// Gain application of the refinement path: the gain grids of the hit records
// applied to one frame of subband values, as a decoder applies them.
#pragma once

#include <cstdint>

#include "include/hit_channel.h"

namespace vosk {
constexpr int32_t kRecordSpan = 96;        // record coordinates 0..95 carry gains
constexpr int32_t kWeightUnity = 256;      // interpolation weights run 0..256
constexpr int32_t kFadeOutScaled = 24320;  // 95 * 256
constexpr int32_t kActivePositions = 10;   // records whose path position advances per call
constexpr int32_t kHandOverSlots = 4;      // frame slots before a new record's coordinate 0
constexpr int32_t kGainUnity = 32;         // GainTable unity
constexpr int32_t kFullGainUnity = 32768;  // 1024 * 32: q(v) in units of 1/1024
constexpr float kGainScale32 = 0.03125f;      // 1/32
constexpr float kGainScale1024 = 0.0009765625f;  // 1/1024
}  // namespace vosk

// Applies record `record` (cross-fading from `older`, the next older record in
// the ring) to frame slots first..end-1 of frame; slots at record coordinate
// 96 or later are left alone.
void InterpGainRows(vosk::SubbandRow* frame, const HitData& record, const HitData& older, int32_t first, int32_t end);

// One frame of the refinement path: the records from slot[readRef] on govern
// the frame slots, each slot at most one record; then posRef of slot[readRef]
// to slot[readRef + 9] grows by 32.
void ApplyHitGainsRef(HitRingData& ring, vosk::SubbandRow* frame);
