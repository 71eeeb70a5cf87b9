// Hit side coder: the presence, position and gain-grid partition code of each
// hit of a frame, coded right after the frame's continue decision.
//
// The grid of a hit travels as two byte streams (split and direction flags,
// leaf levels) holding four 8x8 tile trees in pre-order. The coder walks those
// trees with one function per node shape, so that the flag slot, the level set
// and the child shapes are constants of each function:
//   - each split or direction flag is coded with a model chosen by its slot
//     and by the last bit coded in that slot;
//   - each leaf level is coded as zero / magnitude class / sign / mantissa,
//     with models chosen by the shape's level set and by the previous level.
//
// The functions are written against the Bit/Raw coder interface of
// coding/bit_coder.h and always continue with the bit the coder returns, and
// write what was coded back into the record. Driven by an encoder they code
// the record (normalising every flag byte to 0 or 255); driven by a decoder
// they rebuild the record (presence, positions, flag and level streams) from
// the decoded bits.
#pragma once

#include <cstdint>

#include "coding/range_coder.h"
#include "include/hit_side_data.h"

namespace vosk {

constexpr int kHitPositionBits = 5;     // raw bits of a hit's slot position (0..31)
constexpr int kHitTilesPerGrid = 4;     // 8x8 tiles per gain grid, columns 0, 8, 16, 24
constexpr int kHitFlagSlots = 16;       // flag slots of the tree walk
constexpr int kHitLevelSets = 16;       // level sets (only the even ones are used)
constexpr int kHitModelInitProb = 16384;  // initial prob of every model of this coder (1/2)
constexpr int kHitModelInitCount = 1;     // initial count of every model of this coder

// (rate table, K) of each model group.
constexpr int kPresenceRateTable = 16;  // presence and fullStereo decisions
constexpr int kPresenceK = 114;
constexpr int kNodeFlagRateTable = 5;   // split and direction flags
constexpr int kNodeFlagK = 432;
constexpr int kLevelZeroRateTable = 3;  // zero decision of a level
constexpr int kLevelZeroK = 136;
constexpr int kLevelClassRateTable = 8;  // class decisions of a level
constexpr int kLevelClassK = 960;
constexpr int kLevelDigitRateTable = 2;  // mantissa digits of a level
constexpr int kLevelDigitK = 5792;
constexpr int kLevelSignRateTable = 16;  // sign of a level
constexpr int kLevelSignK = 1056;

constexpr int kLevelSignModelIndex = 7;  // index of the sign model in a levelSignModels row

}  // namespace vosk

// The hit side coder's part of CEntropyCoder, in member order. Reset at every
// block start; carries over between hits, channels and frames of a block.
struct HitSideCoderState {
  uint8_t* flagCursor;   // next byte of the flag stream of the grid being coded
  int8_t* levelCursor;   // next byte of the level stream of the grid being coded
  int32_t prevFlag[16];  // last bit coded in each flag slot
  int32_t prevBit[7];    // binary digits of the magnitude of the last non-zero level
  int32_t prevSign;      // sign of the last non-zero level (1 = negative)
  int32_t prevClass;     // magnitude class 0..4 of the last level
  // [set][previous class][0]: zero decision; [..][1..3]: class decisions.
  BitModelData levelZeroModels[16][8][8];
  // [set][class - 1][previous digit or sign][0..2]: mantissa digits; [..][7]: sign.
  BitModelData levelSignModels[16][4][2][8];
  BitModelData nodeFlagModels[16][2];  // [slot][last bit of the slot]
  BitModelData presenceModels[8];      // [0..3] presence, [4..7] fullStereo
  int32_t presenceHistory[2];          // [0] last presence bit, [1] the one before
  int32_t stereoHistory[2];            // [0] last fullStereo bit, [1] the one before
};

// Block-start values: every model (16384, 1), every history 0, cursors null.
void ResetHitSideCoder(HitSideCoderState& s);

namespace hit_side_detail {

// Codes one decision with an adaptive model and updates the model with the bit
// actually coded.
template <class Coder>
inline int CodeModelBit(Coder& coder, BitModelData& model, int bit, int rateTable, int k) {
  const int coded = coder.Bit(bit, model.prob);
  AdaptModel(model, coded, RateTable(rateTable), k);
  return coded;
}

inline int LevelClass(int m) { return m == 1 ? 1 : (m < 4 ? 2 : (m < 8 ? 3 : 4)); }

template <class Coder>
inline int CodePresence(Coder& coder, HitSideCoderState& s, int bit) {
  const int coded = CodeModelBit(coder, s.presenceModels[2 * s.presenceHistory[1] + s.presenceHistory[0]],
                                 bit, vosk::kPresenceRateTable, vosk::kPresenceK);
  s.presenceHistory[1] = s.presenceHistory[0];
  s.presenceHistory[0] = coded;
  return coded;
}

}  // namespace hit_side_detail

// One split or direction flag: its lowest bit, coded with the slot's model;
// the byte is rewritten as 0 or 255 from the coded bit. Returns the bit.
template <class Coder>
inline int EncodeHitFlag(Coder& coder, HitSideCoderState& s, uint8_t& byte, int slot) {
  const int coded = hit_side_detail::CodeModelBit(coder, s.nodeFlagModels[slot][s.prevFlag[slot]], byte & 1,
                                                  vosk::kNodeFlagRateTable, vosk::kNodeFlagK);
  s.prevFlag[slot] = coded;
  byte = coded ? 255 : 0;
  return coded;
}

// One leaf level (-15..15) with the models of level set `set`; the byte is
// rewritten with the level rebuilt from the coded bits.
template <class Coder>
inline void EncodeHitLevel(Coder& coder, HitSideCoderState& s, int8_t& level, int set) {
  using hit_side_detail::CodeModelBit;
  const int value = level;
  const int m = value < 0 ? -value : value;
  BitModelData (&zeroRow)[8] = s.levelZeroModels[set][s.prevClass];

  if (!CodeModelBit(coder, zeroRow[0], m != 0, vosk::kLevelZeroRateTable, vosk::kLevelZeroK)) {
    s.prevClass = 0;
    for (int j = 0; j < 7; ++j) s.prevBit[j] = 0;
    s.prevSign = 0;
    level = 0;
    return;
  }

  // Class as a unary code, cut off after three 1s for class 4.
  const int cls = hit_side_detail::LevelClass(m);
  int codedClass = 1;
  for (int j = 1; j <= 3; ++j) {
    if (!CodeModelBit(coder, zeroRow[j], j < cls, vosk::kLevelClassRateTable, vosk::kLevelClassK)) break;
    ++codedClass;
  }

  BitModelData (&signRows)[2][8] = s.levelSignModels[set][codedClass - 1];
  const int negative = CodeModelBit(coder, signRows[s.prevSign][vosk::kLevelSignModelIndex], value < 0,
                                    vosk::kLevelSignRateTable, vosk::kLevelSignK);
  s.prevSign = negative;

  for (int j = codedClass; j < 7; ++j) s.prevBit[j] = 0;
  s.prevBit[codedClass - 1] = 1;
  int magnitude = 1 << (codedClass - 1);
  for (int j = codedClass - 2; j >= 0; --j) {
    const int digit = CodeModelBit(coder, signRows[s.prevBit[j]][j], (m >> j) & 1, vosk::kLevelDigitRateTable,
                                   vosk::kLevelDigitK);
    s.prevBit[j] = digit;
    magnitude |= digit << j;
  }
  s.prevClass = codedClass;
  level = static_cast<int8_t>(negative ? -magnitude : magnitude);
}

namespace hit_side_detail {

// One half of a split node: its split flag, then its level (leaf) or its
// shape's function (split).
template <class Coder, class Child>
inline void CodeHalf(Coder& coder, HitSideCoderState& s, int halfSlot, int set, Child child) {
  if (EncodeHitFlag(coder, s, *s.flagCursor++, halfSlot)) {
    child();
  } else {
    EncodeHitLevel(coder, s, *s.levelCursor++, set);
  }
}

}  // namespace hit_side_detail

// The shape functions. Each is entered for a split node whose split flag is
// already coded; shapes are named rows x columns whatever the orientation.

// 2x1 (and 1x2): two single cells, no flags.
template <class Coder>
inline void EncodeHitTree2x1(Coder& coder, HitSideCoderState& s) {
  EncodeHitLevel(coder, s, *s.levelCursor++, 14);
  EncodeHitLevel(coder, s, *s.levelCursor++, 14);
}

// 4x1: halves 2x1, no direction flag.
template <class Coder>
inline void EncodeHitTree4x1(Coder& coder, HitSideCoderState& s) {
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 12, 12, [&] { EncodeHitTree2x1(coder, s); });
  }
}

// 2x2: direction slot 14, halves 2x1 either way.
template <class Coder>
inline void EncodeHitTree2x2(Coder& coder, HitSideCoderState& s) {
  EncodeHitFlag(coder, s, *s.flagCursor++, 14);
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 15, 14, [&] { EncodeHitTree2x1(coder, s); });
  }
}

// 8x1: halves 4x1, no direction flag.
template <class Coder>
inline void EncodeHitTree8x1(Coder& coder, HitSideCoderState& s) {
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 6, 6, [&] { EncodeHitTree4x1(coder, s); });
  }
}

// 4x2: direction slot 10; halves 4x1 (direction 0) or 2x2 (direction 1).
template <class Coder>
inline void EncodeHitTree4x2(Coder& coder, HitSideCoderState& s) {
  const int direction = EncodeHitFlag(coder, s, *s.flagCursor++, 10);
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 11, 10, [&] {
      if (direction) {
        EncodeHitTree2x2(coder, s);
      } else {
        EncodeHitTree4x1(coder, s);
      }
    });
  }
}

// 8x2: direction slot 4; halves 8x1 (direction 0) or 4x2 (direction 1).
template <class Coder>
inline void EncodeHitTree8x2(Coder& coder, HitSideCoderState& s) {
  const int direction = EncodeHitFlag(coder, s, *s.flagCursor++, 4);
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 5, 4, [&] {
      if (direction) {
        EncodeHitTree4x2(coder, s);
      } else {
        EncodeHitTree8x1(coder, s);
      }
    });
  }
}

// 4x4: direction slot 8, halves 4x2 either way.
template <class Coder>
inline void EncodeHitTree4x4(Coder& coder, HitSideCoderState& s) {
  EncodeHitFlag(coder, s, *s.flagCursor++, 8);
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 9, 8, [&] { EncodeHitTree4x2(coder, s); });
  }
}

// 8x4: direction slot 2; halves 8x2 (direction 0) or 4x4 (direction 1).
template <class Coder>
inline void EncodeHitTree8x4(Coder& coder, HitSideCoderState& s) {
  const int direction = EncodeHitFlag(coder, s, *s.flagCursor++, 2);
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 3, 2, [&] {
      if (direction) {
        EncodeHitTree4x4(coder, s);
      } else {
        EncodeHitTree8x2(coder, s);
      }
    });
  }
}

// 8x8 tile, the root: its own split flag (slot 0), a leaf level with set 0,
// or the direction flag (slot 0) and two 8x4 halves (half slot 1, set 0).
template <class Coder>
inline void EncodeHitTree8x8(Coder& coder, HitSideCoderState& s) {
  if (!EncodeHitFlag(coder, s, *s.flagCursor++, 0)) {
    EncodeHitLevel(coder, s, *s.levelCursor++, 0);
    return;
  }
  EncodeHitFlag(coder, s, *s.flagCursor++, 0);
  for (int half = 0; half < 2; ++half) {
    hit_side_detail::CodeHalf(coder, s, 1, 0, [&] { EncodeHitTree8x4(coder, s); });
  }
}

namespace hit_side_detail {

// A present hit: its position as raw bits, then the four tiles of its grid.
template <class Coder>
inline void CodeHit(Coder& coder, HitSideCoderState& s, int32_t& position, uint8_t* flags, int8_t* levels) {
  position = static_cast<int32_t>(coder.Raw(static_cast<uint32_t>(position), vosk::kHitPositionBits));
  s.flagCursor = flags;
  s.levelCursor = levels;
  for (int tile = 0; tile < vosk::kHitTilesPerGrid; ++tile) EncodeHitTree8x8(coder, s);
}

}  // namespace hit_side_detail

// The hit records of a one-channel frame: presence of the first hit and its
// grid, then presence of the second hit and its grid.
template <class Coder>
inline void EncodeHitsMono(Coder& coder, HitSideCoderState& s, HitSideData& side) {
  using namespace hit_side_detail;
  side.present = CodePresence(coder, s, side.present != 0);
  if (side.present) CodeHit(coder, s, side.position[0], side.flagsA, side.levelsA);
  side.secondPresent = CodePresence(coder, s, side.secondPresent != 0);
  if (side.secondPresent) CodeHit(coder, s, side.position[1], side.flagsB, side.levelsB);
}

// The hit records of a two-channel frame and its fullStereo value: the
// fullStereo decision, all four presence decisions, then the present hits in
// the order side0 first, side0 second, side1 first, side1 second. Returns the
// coded fullStereo bit (the decoded one when driven by a decoder).
template <class Coder>
inline int EncodeHitsStereo(Coder& coder, HitSideCoderState& s, HitSideData& side0, HitSideData& side1,
                            int fullStereo) {
  using namespace hit_side_detail;
  const int stereo = CodeModelBit(coder, s.presenceModels[4 + 2 * s.stereoHistory[1] + s.stereoHistory[0]],
                                  fullStereo != 0, vosk::kPresenceRateTable, vosk::kPresenceK);
  s.stereoHistory[1] = s.stereoHistory[0];
  s.stereoHistory[0] = stereo;

  side0.present = CodePresence(coder, s, side0.present != 0);
  side0.secondPresent = CodePresence(coder, s, side0.secondPresent != 0);
  side1.present = CodePresence(coder, s, side1.present != 0);
  side1.secondPresent = CodePresence(coder, s, side1.secondPresent != 0);

  if (side0.present) CodeHit(coder, s, side0.position[0], side0.flagsA, side0.levelsA);
  if (side0.secondPresent) CodeHit(coder, s, side0.position[1], side0.flagsB, side0.levelsB);
  if (side1.present) CodeHit(coder, s, side1.position[0], side1.flagsA, side1.levelsA);
  if (side1.secondPresent) CodeHit(coder, s, side1.position[1], side1.flagsB, side1.levelsB);
  return stereo;
}
