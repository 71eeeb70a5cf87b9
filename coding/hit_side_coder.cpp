/*
 * Sets a HitSideCoderState to its block-start values: null cursors, zero histories, and every
 * model in the four model arrays set to (kHitModelInitProb, kHitModelInitCount).
 */
#include "coding/hit_side_coder.h"

#include <cstddef>

namespace {

constexpr BitModelData kInitModel = {vosk::kHitModelInitProb, vosk::kHitModelInitCount};

void ResetModels(BitModelData& model) { model = kInitModel; }

// Each call peels off one array dimension until the BitModelData overload is reached, so
// levelSignModels[16][4][2][8] is reset through four nested levels.
template <class T, size_t N>
void ResetModels(T (&models)[N]) {
  for (T& m : models) ResetModels(m);
}

}  // namespace

void ResetHitSideCoder(HitSideCoderState& s) {
  s.flagCursor = nullptr;
  s.levelCursor = nullptr;
  for (int32_t& v : s.prevFlag) v = 0;
  for (int32_t& v : s.prevBit) v = 0;
  s.prevSign = 0;
  s.prevClass = 0;
  ResetModels(s.levelZeroModels);
  ResetModels(s.levelSignModels);
  ResetModels(s.nodeFlagModels);
  ResetModels(s.presenceModels);
  s.presenceHistory[0] = s.presenceHistory[1] = 0;
  s.stereoHistory[0] = s.stereoHistory[1] = 0;
}
