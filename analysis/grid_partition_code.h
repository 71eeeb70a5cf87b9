// Gain-grid partition code: a grid is four 8x8 tiles (columns 0, 8, 16, 24),
// each a binary tree of blocks that are either cut in half or filled with one
// level (a signed byte worth 16 steps). Two byte streams per grid, written and
// read in pre-order:
// - split-flag stream: one flag per node of two or more cells (0 leaf, else
//   split; written as 255), followed for a split node with two or more rows
//   and columns by its direction byte (written 0 or 255, read as 0 / non-0);
// - level stream: one level per leaf; a split two-cell node has two levels
//   (top or left cell first) and no flags below it.
// Direction: a square block is cut through its columns for 255 and through its
// rows for 0; any other block has its longer side halved for 255 and its
// shorter side for 0. One-cell-thick blocks always halve the long side.
//
// The fresh encoder splits greedily from the top: a block becomes a leaf with
// its rounded mean level when its mean squared error (in steps) is below the
// limit for its cell count, and it picks the direction whose better half has
// the smaller error (8x8 and 4x4 look one level further when no half fits).
#pragma once

#include <cstdint>

#include "analysis/gain_grid.h"

namespace vosk {
constexpr int kGridTiles = 4;          // tiles per grid
constexpr int kGridTileColumns = 8;    // columns per tile; tile k starts at column 8k
constexpr int kTileMaxFlagBytes = 94;  // 63 split flags + 31 direction bytes
constexpr int kTileMaxLevels = 64;
constexpr int kGridMaxFlagBytes = kGridTiles * kTileMaxFlagBytes;  // 376
constexpr int kGridMaxLevels = kGridTiles * kTileMaxLevels;        // 256
constexpr uint8_t kGridLeafFlag = 0;
constexpr uint8_t kGridSplitByte = 255;  // split flag, and direction "cut the longer side / the columns"
constexpr int32_t kGridLevelUnit = 16;   // steps per level

// Leaf limits of the fresh encoder by cell count (squared steps): a block is a
// leaf when its error is below the limit. Squares of 10, 16, 23, 37, 59, 94.
constexpr int32_t kGridLeafLimit64 = 100;
constexpr int32_t kGridLeafLimit32 = 256;
constexpr int32_t kGridLeafLimit16 = 529;
constexpr int32_t kGridLeafLimit8 = 1369;
constexpr int32_t kGridLeafLimit4 = 3481;
constexpr int32_t kGridLeafLimit2 = 8836;

constexpr int32_t GridLeafLimit(int cells) {
  return cells == 64   ? kGridLeafLimit64
         : cells == 32 ? kGridLeafLimit32
         : cells == 16 ? kGridLeafLimit16
         : cells == 8  ? kGridLeafLimit8
         : cells == 4  ? kGridLeafLimit4
                       : kGridLeafLimit2;
}

constexpr int GridLog2(int n) { return n <= 1 ? 0 : 1 + GridLog2(n / 2); }
}  // namespace vosk

// Block statistics shared by the fresh encoder and the re-encoder. R x C is a
// block of powers of two inside a GainGrid (row stride 32). Sums and squares
// are 32-bit and wrap; with cells within +-240 nothing comes near the limit.

// Cell sum S.
template <int R, int C>
inline int32_t GridBlockSum(const int32_t* cell) {
  uint32_t s = 0;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) s += static_cast<uint32_t>(cell[r * vosk::kGainGridColumns + c]);
  return static_cast<int32_t>(s);
}

// Own level m: the mean in units of 16, halves rounded away from zero,
// floor((S + 8n) / 16n) for S >= 0 and -floor((8n - S) / 16n) for S < 0.
template <int R, int C>
inline int32_t GridBlockLevel(const int32_t* cell) {
  constexpr uint32_t kHalf = 8u * R * C;
  constexpr int kShift = vosk::GridLog2(16 * R * C);
  const int32_t s = GridBlockSum<R, C>(cell);
  if (s >= 0) return static_cast<int32_t>(static_cast<uint32_t>(s) + kHalf) >> kShift;
  return -(static_cast<int32_t>(kHalf - static_cast<uint32_t>(s)) >> kShift);
}

// Error against a level L: floor(sum of (v - 16 L)^2 / n).
template <int R, int C>
inline int32_t GridBlockError(const int32_t* cell, int32_t level) {
  const uint32_t base = static_cast<uint32_t>(level) * 16u;
  uint32_t q = 0;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const uint32_t d = static_cast<uint32_t>(cell[r * vosk::kGainGridColumns + c]) - base;
      q += d * d;
    }
  return static_cast<int32_t>(q) >> vosk::GridLog2(R * C);
}

// Own error E: the error against the own level.
template <int R, int C>
inline int32_t GridBlockOwnError(const int32_t* cell) {
  return GridBlockError<R, C>(cell, GridBlockLevel<R, C>(cell));
}

// Level of a single cell of a split two-cell block: floor((v + 8) / 16),
// halves rounded upwards.
inline int32_t GridCellLevel(int32_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) + 8u) >> 4;
}

// True when direction byte d (any non-zero value counts as 255) cuts the
// columns of an R x C block (left and right halves), false when it cuts the
// rows (top and bottom halves).
template <int R, int C>
constexpr bool GridCutsColumns(bool d255) {
  return R == C ? d255 : ((C > R) == d255);
}

// Direction byte (0 or 255) of a block with two or more rows and columns: the
// direction whose pair of halves holds the smaller own error, 255 on a tie.
// 8x8 and 4x4 blocks look ahead when neither pair has a half below
// `halfLimit`: they then compare the four strips of each direction (the halves
// halved once more the same way) by their smallest own error, again 255 on a
// tie. The fresh encoder passes the leaf limit of the halves; the look-ahead
// never changes the halves' fate, since none of them can be a leaf then.
template <int R, int C>
inline uint8_t GridSplitDirection(const int32_t* cell, int32_t halfLimit) {
  static_assert(R >= 2 && C >= 2, "one-cell-thick blocks have no direction");
  constexpr int W = vosk::kGainGridColumns;
  const int32_t eCols = [&] {
    const int32_t a = GridBlockOwnError<R, C / 2>(cell);
    const int32_t b = GridBlockOwnError<R, C / 2>(cell + C / 2);
    return a < b ? a : b;
  }();
  const int32_t eRows = [&] {
    const int32_t a = GridBlockOwnError<R / 2, C>(cell);
    const int32_t b = GridBlockOwnError<R / 2, C>(cell + (R / 2) * W);
    return a < b ? a : b;
  }();
  const int32_t e255 = GridCutsColumns<R, C>(true) ? eCols : eRows;
  const int32_t e0 = GridCutsColumns<R, C>(true) ? eRows : eCols;
  if constexpr (R == C && R >= 4) {
    if ((e0 < e255 ? e0 : e255) >= halfLimit) {
      // Square: 0 cuts the rows, so its strips are rows R/4 high, and 255
      // cuts the columns, so its strips are columns C/4 wide.
      int32_t q0 = GridBlockOwnError<R / 4, C>(cell);
      int32_t q255 = GridBlockOwnError<R, C / 4>(cell);
      for (int k = 1; k < 4; ++k) {
        const int32_t a = GridBlockOwnError<R / 4, C>(cell + k * (R / 4) * W);
        const int32_t b = GridBlockOwnError<R, C / 4>(cell + k * (C / 4));
        if (a < q0) q0 = a;
        if (b < q255) q255 = b;
      }
      return q0 < q255 ? vosk::kGridLeafFlag : vosk::kGridSplitByte;
    }
  }
  return e0 < e255 ? vosk::kGridLeafFlag : vosk::kGridSplitByte;
}

// Whole-grid calls: the four tiles at columns 0, 8, 16 and 24 in that order,
// the streams running on from tile to tile. Afterwards the coder's cursors
// point behind the last bytes used (at most kGridMaxFlagBytes and
// kGridMaxLevels from the starts).
void EncodeGainGrid(GridCoderData& coder, const GainGrid& grid, uint8_t* flags, int8_t* levels);
// Overwrites every cell with 16 x the level of the leaf that covers it. The
// streams are only read.
void DecodeGainGrid(GridCoderData& coder, GainGrid& grid, const uint8_t* flags, const int8_t* levels);
