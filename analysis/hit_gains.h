// Gain grids of hits on the analysis side.
//
// CalcHitGains makes the record of one hit: in the 32-band complex filterbank
// domain it measures, for 8 slots around the hit, how far each band lies
// below (positive steps) or above (negative) a straight reference envelope
// drawn between the mean levels of the first and the last 16 of 96 span
// slots, then codes the grid with the partition code and decodes it again, so
// the record holds exactly the gains a decoder sees.
//
// ApplyHitGainsGc applies the buffered records to the cosine band values of
// one subband block before it is synthesised: ramp in from unity, the grid's
// eight rows, a fade-out to unity at record coordinate 95, and a cross-fade
// from the next older record where a record asks for one.
#pragma once

#include <cstdint>

#include "include/hit_channel.h"

namespace vosk {
constexpr float kHitEdgeMeanScale = 0.015625f;  // 1/64: 16 slots of a 4-weight band sum
constexpr float kHitSlopeSpan = 79.0f;          // slots between the two mean levels' centres
constexpr float kHitSmoothScale = 0.0625f;      // 1/16: weight sum of the 3 x 3 kernel
constexpr int32_t kHitRowOffset = 28;           // span slot of grid row 0 is P + 28
constexpr int32_t kHitRefOffset = 20;           // reference of row k is taken at P + 20 + k
constexpr int32_t kHitCellLimit = 200;          // steps, the grid cells' range before coding
constexpr float kHitQuotientTop = 1048576.0f;   // 2^20: quotients from here on give the top step
constexpr int32_t kHitSpanEnd = 96;             // record coordinate where a record stops acting
constexpr int32_t kHitFadeNumer = 24320;        // 95 * 256: fade-out reaches weight 0 at 95
constexpr int32_t kHitFadeBase = 92;            // fade-out divisor 92 - anchor
constexpr int32_t kHitGcSlots = 7;              // records slot[0..6] the gain control reaches
constexpr int32_t kHitUnityInverse = 1024;      // inverse factors: 1024 = unity
}  // namespace vosk

// Makes the record of a hit at slot P (0..31): the new record becomes
// ring.slot[0], ring.readGc grows by 1. ownCos, sumCos, ownSin, sumSin: the
// first three pointers of the four gcSub rings (cosine and sine values of the
// own signal and of the channel sum), spanning 96 slots. magOwn and magSum are
// scratch (the channel's members). perChannel: the detector's mode flag; when
// 0, bands 8..21 are measured on the channel sum.
void CalcHitGains(HitRingData& ring, vosk::SubbandRow* const* ownCos, vosk::SubbandRow* const* sumCos,
                  int32_t P, int32_t crossFade, int32_t pairFirst, int32_t perChannel,
                  vosk::SubbandRow* const* ownSin, vosk::SubbandRow* const* sumSin,
                  float (*magOwn)[vosk::kMagSpanSlots], float (*magSum)[vosk::kMagSpanSlots]);

// Applies the gains of records slot[0..5] to the 32 rows of block in place
// and moves posGc of slot[0..6] on by 32.
void ApplyHitGainsGc(HitRingData& ring, vosk::SubbandRow* block);
