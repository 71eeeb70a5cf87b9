// Test-only helpers for the gain-grid partition code: a plain tree walk that
// reads the two streams with one routine over rows and columns (independent
// of the coder's per-shape members), and generators of random valid codes and
// side records for the tests of the stages that walk or re-code the trees.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/gain_grid.h"
#include "analysis/grid_partition_code.h"
#include "include/hit_side_data.h"

// A leaf of a decoded tree: a block of the grid and its level. A split
// two-cell block gives two one-cell leaves.
struct GridLeafRef {
  int row;
  int column;
  int rows;
  int columns;
  int32_t level;
};

struct GridCodeWalkRef {
  int flagBytes = 0;       // bytes of the split-flag stream read
  int levelBytes = 0;      // bytes of the level stream read
  int splitFlags = 0;      // nodes of two or more cells (each has one flag)
  int directionBytes = 0;  // split nodes of two or more rows and columns
  std::vector<GridLeafRef> leaves;  // in pre-order
};

namespace grid_testonly {

// Node of `rows` x `columns` cells at (row, column) whose split flag has been
// read as "split".
inline void WalkSplitRef(const uint8_t* flags, const int8_t* levels, GridCodeWalkRef& walk, int row,
                         int column, int rows, int columns) {
  if (rows * columns == 2) {
    walk.leaves.push_back({row, column, 1, 1, levels[walk.levelBytes++]});
    if (rows == 2)
      walk.leaves.push_back({row + 1, column, 1, 1, levels[walk.levelBytes++]});
    else
      walk.leaves.push_back({row, column + 1, 1, 1, levels[walk.levelBytes++]});
    return;
  }
  bool cutColumns;
  if (rows >= 2 && columns >= 2) {
    const bool d255 = flags[walk.flagBytes++] != 0;
    ++walk.directionBytes;
    if (rows == columns)
      cutColumns = d255;             // square: 255 left/right, 0 top/bottom
    else if (d255)
      cutColumns = columns > rows;   // 255 halves the longer side
    else
      cutColumns = columns < rows;   // 0 halves the shorter side
  } else {
    cutColumns = columns > rows;     // one cell thick: the long side
  }
  const int hr = cutColumns ? rows : rows / 2;
  const int hc = cutColumns ? columns / 2 : columns;
  for (int h = 0; h < 2; ++h) {
    const int r = cutColumns ? row : row + h * hr;
    const int c = cutColumns ? column + h * hc : column;
    ++walk.splitFlags;
    if (flags[walk.flagBytes++] == 0)
      walk.leaves.push_back({r, c, hr, hc, levels[walk.levelBytes++]});
    else
      WalkSplitRef(flags, levels, walk, r, c, hr, hc);
  }
}

// Writes a random node of rows x columns (two or more cells), its split flag
// first, splitting with probability splitPercent / 100.
inline void MakeRandomNode(std::mt19937& rng, int splitPercent, int maxLevel, std::vector<uint8_t>& flags,
                           std::vector<int8_t>& levels, int rows, int columns) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> level(-maxLevel, maxLevel);
  const bool split = percent(rng) < splitPercent;
  flags.push_back(split ? vosk::kGridSplitByte : vosk::kGridLeafFlag);
  if (!split) {
    levels.push_back(static_cast<int8_t>(level(rng)));
    return;
  }
  if (rows * columns == 2) {
    levels.push_back(static_cast<int8_t>(level(rng)));
    levels.push_back(static_cast<int8_t>(level(rng)));
    return;
  }
  bool cutColumns = columns > rows;
  if (rows >= 2 && columns >= 2) {
    const bool d255 = percent(rng) < 50;
    flags.push_back(d255 ? vosk::kGridSplitByte : vosk::kGridLeafFlag);
    cutColumns = rows == columns ? d255 : (d255 ? columns > rows : columns < rows);
  }
  const int hr = cutColumns ? rows : rows / 2;
  const int hc = cutColumns ? columns / 2 : columns;
  MakeRandomNode(rng, splitPercent, maxLevel, flags, levels, hr, hc);
  MakeRandomNode(rng, splitPercent, maxLevel, flags, levels, hr, hc);
}

}  // namespace grid_testonly

// Walks the four tiles of a grid's code; leaves carry grid coordinates.
inline GridCodeWalkRef WalkGridCodeRef(const uint8_t* flags, const int8_t* levels) {
  GridCodeWalkRef walk;
  for (int k = 0; k < vosk::kGridTiles; ++k) {
    const int column = k * vosk::kGridTileColumns;
    ++walk.splitFlags;
    if (flags[walk.flagBytes++] == 0)
      walk.leaves.push_back({0, column, 8, 8, levels[walk.levelBytes++]});
    else
      grid_testonly::WalkSplitRef(flags, levels, walk, 0, column, 8, 8);
  }
  return walk;
}

// The grid a walk stands for: every cell 16 x the level of its leaf.
inline void RenderGridCodeRef(const GridCodeWalkRef& walk, GainGrid& grid) {
  for (const GridLeafRef& leaf : walk.leaves)
    for (int r = 0; r < leaf.rows; ++r)
      for (int c = 0; c < leaf.columns; ++c) grid[leaf.row + r][leaf.column + c] = 16 * leaf.level;
}

// A random valid code of four tiles, as the writers write it: flags and
// direction bytes 0 or 255, levels within -maxLevel..maxLevel (at most 15 for
// the hit side coder). Each node of two or more cells is split with
// probability splitPercent / 100 (0: four one-leaf tiles, 100: every tile
// split to single cells). The bytes behind the code are left as they are.
// Returns the number of flag bytes; *levelBytes gets the number of levels.
inline int MakeRandomGridCode(std::mt19937& rng, uint8_t* flags, int8_t* levels, int splitPercent = 50,
                              int maxLevel = 15, int* levelBytes = nullptr) {
  std::vector<uint8_t> f;
  std::vector<int8_t> l;
  for (int k = 0; k < vosk::kGridTiles; ++k) grid_testonly::MakeRandomNode(rng, splitPercent, maxLevel, f, l, 8, 8);
  std::memcpy(flags, f.data(), f.size());
  std::memcpy(levels, l.data(), l.size());
  if (levelBytes) *levelBytes = static_cast<int>(l.size());
  return static_cast<int>(f.size());
}

// A random valid side record: presence bits, positions 0..31 and a random
// code for each hit (both codes are written, present or not). The split
// probability of each code is drawn from 0..100 unless splitPercent >= 0.
inline void FillRandomHitSide(std::mt19937& rng, HitSideData& side, int splitPercent = -1) {
  std::uniform_int_distribution<int> bit(0, 1);
  std::uniform_int_distribution<int> slot(0, 31);
  std::uniform_int_distribution<int> percent(0, 100);
  side.present = bit(rng);
  side.secondPresent = bit(rng);
  side.position[0] = slot(rng);
  side.position[1] = slot(rng);
  MakeRandomGridCode(rng, side.flagsA, side.levelsA, splitPercent >= 0 ? splitPercent : percent(rng));
  MakeRandomGridCode(rng, side.flagsB, side.levelsB, splitPercent >= 0 ? splitPercent : percent(rng));
}
