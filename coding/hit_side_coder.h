// Hit side coder: the presence, position and gain-grid partition code of each
// hit of a frame, coded right after the frame's continue decision.
//
// Stand-in with the entry points the frame coder calls; the coder itself is
// built separately and replaces this file.
#pragma once

#include <cstdint>

#include "coding/range_coder.h"
#include "include/hit_side_data.h"

struct HitSideCoderState {
  uint8_t* flagCursor;
  int8_t* levelCursor;
  int32_t prevFlag[16];
  int32_t prevBit[7];
  int32_t prevSign;
  int32_t prevClass;
  BitModelData levelZeroModels[16][8][8];
  BitModelData levelSignModels[16][4][2][8];
  BitModelData nodeFlagModels[16][2];
  BitModelData presenceModels[8];
  int32_t presenceHistory[2];
  int32_t stereoHistory[2];  // [0] the last fullStereo bit coded
};

void ResetHitSideCoder(HitSideCoderState& s);

template <class Coder>
inline void EncodeHitsMono(Coder&, HitSideCoderState&, HitSideData&) {}

template <class Coder>
inline void EncodeHitsStereo(Coder&, HitSideCoderState&, HitSideData&, HitSideData&, int) {}
