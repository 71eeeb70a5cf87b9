// User tag coder: once per block, in the block's first frame, a decision that
// says whether a 32-byte user tag follows, then its bytes.
//
// Stand-in with the entry points the frame coder calls; the coder itself is
// built separately and replaces this file.
#pragma once

#include <cstdint>

#include "coding/range_coder.h"

struct UserTagCoderState {
  BitModelData tagNodeModels[256];
  BitModelData tagContextModels[256][256];
  uint16_t tagMixWeights[256];
  int32_t tagPresentBit;
};

void ResetUserTagCoder(UserTagCoderState& s);

// Codes only while headerPending is 1, then clears it.
template <class Coder>
inline void EncodeUserTag(Coder&, UserTagCoderState&, int32_t& headerPending, const uint8_t*) {
  headerPending = 0;
}
