/*
 * Resets the user tag coder's node and context models and its mixing weights, so that each block's
 * tag codes from the same initial state.
 */
#include "coding/user_tag_coder.h"

void ResetUserTagCoder(UserTagCoderState& s) {
  const BitModelData node = {vosk::kTagNodeInitProb, vosk::kTagModelInitCount};
  const BitModelData context = {vosk::kTagContextInitProb, vosk::kTagModelInitCount};
  for (BitModelData& m : s.tagNodeModels) m = node;
  // Every one of the 256 contexts starts alike, and a count of 1 marks a context model that has
  // not yet learnt anything.
  for (auto& row : s.tagContextModels) {
    for (BitModelData& m : row) m = context;
  }
  for (uint16_t& w : s.tagMixWeights) w = vosk::kTagMixInitWeight;
}
