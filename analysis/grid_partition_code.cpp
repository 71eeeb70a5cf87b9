/*
 * Encodes and decodes a gain grid's partition code as two mirrored recursions. Each 8x8 tile entry
 * handles its root. EncodeSplit/DecodeSplit then choose a split block's halves, and
 * EncodeHalf/DecodeHalf either write or read a leaf or pass the half to the member for its shape
 * through the GridMembers table. The coder's flagCursor and levelCursor are the only shared state,
 * and both sides move them in the same pre-order. A change to the byte order on one side therefore
 * has to be made on the other.
 */
#include "analysis/grid_partition_code.h"

namespace {

// Blocks are pointers into a GainGrid, so one row down is 32 cells further on.
constexpr int kStride = vosk::kGainGridColumns;

// The member that codes a split block of each shape (the 8x8 entry also codes
// its own root flag, so it is never a half's member).
template <int R, int C>
struct GridMembers;
// Two-cell shapes get no specialisation: EncodeHalf and DecodeHalf name GridMembers only in the
// branch that if constexpr discards for them.
#define VOSK_GRID_MEMBERS(R, C)                                                     \
  template <>                                                                       \
  struct GridMembers<R, C> {                                                        \
    static constexpr void (GridCoderData::*kEncode)(const int32_t*) =               \
        &GridCoderData::EncodeGrid##R##x##C;                                        \
    static constexpr void (GridCoderData::*kDecode)(int32_t*) =                     \
        &GridCoderData::DecodeGrid##R##x##C;                                        \
  };
VOSK_GRID_MEMBERS(8, 4)
VOSK_GRID_MEMBERS(4, 8)
VOSK_GRID_MEMBERS(4, 4)
VOSK_GRID_MEMBERS(8, 2)
VOSK_GRID_MEMBERS(2, 8)
VOSK_GRID_MEMBERS(4, 2)
VOSK_GRID_MEMBERS(2, 4)
VOSK_GRID_MEMBERS(8, 1)
VOSK_GRID_MEMBERS(1, 8)
VOSK_GRID_MEMBERS(2, 2)
VOSK_GRID_MEMBERS(4, 1)
VOSK_GRID_MEMBERS(1, 4)
#undef VOSK_GRID_MEMBERS

// Offset of the second cell of a two-cell block: below for 2x1, right for 1x2.
template <int R, int C>
constexpr int SecondCell() {
  // For a 2x1 block at [3][5] the second cell is [4][5], 32 cells on; for a 1x2 block it is
  // [3][6].
  return R == 2 ? kStride : 1;
}

// The caller provides the room: at most kGridMaxFlagBytes per grid.
inline void PutFlag(GridCoderData& coder, uint8_t flag) { *coder.flagCursor++ = flag; }

// Levels are stored as their low byte and read back sign-extended.
inline void PutLevel(GridCoderData& coder, int32_t level) {
  *coder.levelCursor++ = static_cast<int8_t>(level);
}

// One half of a split block: a leaf (flag 0 and its level) when its own error
// is below the limit of its cell count, else flag 255 and the half's member;
// a split two-cell half is its two cell levels, top or left first.
template <int R, int C>
void EncodeHalf(GridCoderData& coder, const int32_t* half) {
  // Worked case: a 1x2 half (0, 200) has sum 200 and level (200+16)>>5 = 6. Its error is (96^2 +
  // 104^2)/2 = 10016, which is not below 8836, so the half is split.
  const int32_t level = GridBlockLevel<R, C>(half);
  if (GridBlockError<R, C>(half, level) < vosk::GridLeafLimit(R * C)) {
    PutFlag(coder, vosk::kGridLeafFlag);
    PutLevel(coder, level);
    return;
  }
  PutFlag(coder, vosk::kGridSplitByte);
  // A split pair writes no flags below it, only two cell levels rounded with halves upward, e.g. 0
  // and 13 for (0, 200).
  if constexpr (R * C == 2) {
    PutLevel(coder, GridCellLevel(half[0]));
    PutLevel(coder, GridCellLevel(half[SecondCell<R, C>()]));
  } else {
    (coder.*GridMembers<R, C>::kEncode)(half);
  }
}

// A split block: its direction byte where it has two or more rows and
// columns, then its two halves.
template <int R, int C>
void EncodeSplit(GridCoderData& coder, const int32_t* block) {
  if constexpr (R >= 2 && C >= 2) {
    // The direction is judged with the leaf limit of a half, which has R*C/2 cells.
    const uint8_t d = GridSplitDirection<R, C>(block, vosk::GridLeafLimit(R * C / 2));
    PutFlag(coder, d);
    // The byte means different cuts for squares and other blocks. For an 8x4 block, 255 gives
    // GridCutsColumns(true) = false, so the block is cut into two 4x4 halves.
    if (GridCutsColumns<R, C>(d != 0)) {
      EncodeHalf<R, C / 2>(coder, block);
      EncodeHalf<R, C / 2>(coder, block + C / 2);
    } else {
      EncodeHalf<R / 2, C>(coder, block);
      EncodeHalf<R / 2, C>(coder, block + (R / 2) * kStride);
    }
  } else if constexpr (R == 1) {
    EncodeHalf<1, C / 2>(coder, block);
    EncodeHalf<1, C / 2>(coder, block + C / 2);
  } else {
    EncodeHalf<R / 2, 1>(coder, block);
    EncodeHalf<R / 2, 1>(coder, block + (R / 2) * kStride);
  }
}

template <int R, int C>
void Fill(int32_t* block, int32_t value) {
  // Every cell of a leaf gets the same value, so a leaf overwrites its whole block.
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) block[r * kStride + c] = value;
}

inline int32_t TakeLevel(GridCoderData& coder) {
  // The byte is sign-extended before scaling, so level -3 gives -48. Decoded cells are always
  // multiples of 16.
  return vosk::kGridLevelUnit * static_cast<int32_t>(*coder.levelCursor++);
}

template <int R, int C>
void DecodeHalf(GridCoderData& coder, int32_t* half) {
  // Only a zero byte is a leaf; every non-zero byte is read as a split, although the encoder
  // writes 255.
  if (*coder.flagCursor++ == vosk::kGridLeafFlag) {
    Fill<R, C>(half, TakeLevel(coder));
    return;
  }
  // A split pair reads two levels and no flags, in the same order EncodeHalf wrote them.
  if constexpr (R * C == 2) {
    half[0] = TakeLevel(coder);
    half[SecondCell<R, C>()] = TakeLevel(coder);
  } else {
    (coder.*GridMembers<R, C>::kDecode)(half);
  }
}

template <int R, int C>
void DecodeSplit(GridCoderData& coder, int32_t* block) {
  if constexpr (R >= 2 && C >= 2) {
    // A direction byte is read only where EncodeSplit wrote one: two or more rows and columns.
    // Reading it elsewhere would shift every later byte.
    if (GridCutsColumns<R, C>(*coder.flagCursor++ != 0)) {
      DecodeHalf<R, C / 2>(coder, block);
      DecodeHalf<R, C / 2>(coder, block + C / 2);
    } else {
      DecodeHalf<R / 2, C>(coder, block);
      DecodeHalf<R / 2, C>(coder, block + (R / 2) * kStride);
    }
  } else if constexpr (R == 1) {
    DecodeHalf<1, C / 2>(coder, block);
    DecodeHalf<1, C / 2>(coder, block + C / 2);
  } else {
    DecodeHalf<R / 2, 1>(coder, block);
    DecodeHalf<R / 2, 1>(coder, block + (R / 2) * kStride);
  }
}

}  // namespace

void GridCoderData::EncodeGrid8x8(const int32_t* tile) {
  const int32_t level = GridBlockLevel<8, 8>(tile);
  // kGridLeafLimit64 equals GridLeafLimit(64). The root is tested here because no parent writes
  // its flag.
  if (GridBlockError<8, 8>(tile, level) < vosk::kGridLeafLimit64) {
    PutFlag(*this, vosk::kGridLeafFlag);
    PutLevel(*this, level);
    return;
  }
  PutFlag(*this, vosk::kGridSplitByte);
  // 8x8 has no GridMembers entry, so the split is called directly.
  EncodeSplit<8, 8>(*this, tile);
}

void GridCoderData::EncodeGrid8x4(const int32_t* block) { EncodeSplit<8, 4>(*this, block); }
void GridCoderData::EncodeGrid4x8(const int32_t* block) { EncodeSplit<4, 8>(*this, block); }
void GridCoderData::EncodeGrid4x4(const int32_t* block) { EncodeSplit<4, 4>(*this, block); }
void GridCoderData::EncodeGrid8x2(const int32_t* block) { EncodeSplit<8, 2>(*this, block); }
void GridCoderData::EncodeGrid2x8(const int32_t* block) { EncodeSplit<2, 8>(*this, block); }
void GridCoderData::EncodeGrid4x2(const int32_t* block) { EncodeSplit<4, 2>(*this, block); }
void GridCoderData::EncodeGrid2x4(const int32_t* block) { EncodeSplit<2, 4>(*this, block); }
void GridCoderData::EncodeGrid8x1(const int32_t* block) { EncodeSplit<8, 1>(*this, block); }
void GridCoderData::EncodeGrid1x8(const int32_t* block) { EncodeSplit<1, 8>(*this, block); }
void GridCoderData::EncodeGrid2x2(const int32_t* block) { EncodeSplit<2, 2>(*this, block); }
void GridCoderData::EncodeGrid4x1(const int32_t* block) { EncodeSplit<4, 1>(*this, block); }
void GridCoderData::EncodeGrid1x4(const int32_t* block) { EncodeSplit<1, 4>(*this, block); }

void GridCoderData::DecodeGrid8x8(int32_t* tile) {
  // Any non-zero root byte, not only 255, leads to the split path.
  if (*flagCursor++ == vosk::kGridLeafFlag) {
    Fill<8, 8>(tile, TakeLevel(*this));
    return;
  }
  DecodeSplit<8, 8>(*this, tile);
}

void GridCoderData::DecodeGrid8x4(int32_t* block) { DecodeSplit<8, 4>(*this, block); }
void GridCoderData::DecodeGrid4x8(int32_t* block) { DecodeSplit<4, 8>(*this, block); }
void GridCoderData::DecodeGrid4x4(int32_t* block) { DecodeSplit<4, 4>(*this, block); }
void GridCoderData::DecodeGrid8x2(int32_t* block) { DecodeSplit<8, 2>(*this, block); }
void GridCoderData::DecodeGrid2x8(int32_t* block) { DecodeSplit<2, 8>(*this, block); }
void GridCoderData::DecodeGrid4x2(int32_t* block) { DecodeSplit<4, 2>(*this, block); }
void GridCoderData::DecodeGrid2x4(int32_t* block) { DecodeSplit<2, 4>(*this, block); }
void GridCoderData::DecodeGrid8x1(int32_t* block) { DecodeSplit<8, 1>(*this, block); }
void GridCoderData::DecodeGrid1x8(int32_t* block) { DecodeSplit<1, 8>(*this, block); }
void GridCoderData::DecodeGrid2x2(int32_t* block) { DecodeSplit<2, 2>(*this, block); }
void GridCoderData::DecodeGrid4x1(int32_t* block) { DecodeSplit<4, 1>(*this, block); }
void GridCoderData::DecodeGrid1x4(int32_t* block) { DecodeSplit<1, 4>(*this, block); }

void EncodeGainGrid(GridCoderData& coder, const GainGrid& grid, uint8_t* flags, int8_t* levels) {
  coder.flagCursor = flags;
  coder.levelCursor = levels;
  // &grid[0][8k] is tile k's top-left cell. Tiles run left to right, each appending to the streams
  // where the previous tile stopped.
  for (int k = 0; k < vosk::kGridTiles; ++k) coder.EncodeGrid8x8(&grid[0][k * vosk::kGridTileColumns]);
}

void DecodeGainGrid(GridCoderData& coder, GainGrid& grid, const uint8_t* flags, const int8_t* levels) {
  // The cursors are shared with the encoder and so not const; the decoder
  // never writes through them.
  coder.flagCursor = const_cast<uint8_t*>(flags);
  // The cursors are set again here, so a coder used for encoding can be reused for decoding.
  coder.levelCursor = const_cast<int8_t*>(levels);
  // Tiles are decoded in the same column order that EncodeGainGrid wrote them.
  for (int k = 0; k < vosk::kGridTiles; ++k) coder.DecodeGrid8x8(&grid[0][k * vosk::kGridTileColumns]);
}
