// Gain refinement by analysis by synthesis: the refinement path applies the
// grids of the hits in flight to the decoded signal as a decoder will, and
// the measurement corrects each grid cell by the level difference between the
// held input and the processed signal.
#pragma once

#include <cstdint>

#include "include/hit_channel.h"

namespace vosk {
constexpr int32_t kRefHoldFrames = 3;     // refHold after a frame that activates a record
constexpr int32_t kMeasuredRecords = 5;   // records slot[readRef] .. slot[readRef + 4]
constexpr int32_t kMeasureFirstBand = 4;  // bands 0..3 are never changed
constexpr int32_t kMeasureFirstRow = 1;   // rows 0 and 7 are never changed
constexpr int32_t kMeasureLastRow = 6;
constexpr int32_t kCellLimit = 240;       // refined cells stay within +-240
constexpr float kAmplitudeScale = 524288.0f;  // 2^19
constexpr int kPowerPrimeSlots = 15;
constexpr int kStartPrimeSlots = 7;
constexpr int kStartStageSlots = 3;
constexpr int kReleaseSlots = 11;
}  // namespace vosk

// Once per frame and channel, after InsertHits and before EmitHits.
void RefineHitGains(CHitChannel& channel);

// The refinement path of RefineHitGains without the measurement: refRing
// moves on and takes the decoded block, and the grids of the records in
// flight are applied to it as a decoder applies them (a run starts, goes on
// or is released). `due`: the oldest pending record (with its partner) is
// activated in this call. RefineHitGains passes the flag of the side record
// given two calls earlier; a decoder, which receives each record in the frame
// where it is due and has no input to measure against, passes the flag of
// the frame it decodes. Afterwards refRing block 1 holds the processed block.
void RunRefinementPath(CHitChannel& channel, bool due);

// Corrects the grids of the records slot[readRef] .. slot[readRef + 4] from
// the band powers of the held input (p) and of the processed signal (q).
void MeasureHitGains(HitRingData& ring, const vosk::SubbandRow* p, const vosk::SubbandRow* q);
