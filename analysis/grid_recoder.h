// Re-encoder of the gain-grid partition code (members of GridCoderData in
// grid_recoder.cpp). It walks the tree a grid arrived with (the reference)
// and writes a new tree that keeps every reference split and direction,
// keeps a reference leaf where the measured cells still fit one level (a
// fresh level in the grid's inner rows, else the reference level), splits
// further where they do not, and never gives rows 0 and 7 a new level.
#pragma once

#include <cstdint>

#include "analysis/gain_grid.h"

namespace vosk {
constexpr int kRecodeTiles = 4;
constexpr int kRecodeLimits = 8;
constexpr int32_t kRecodeLevelMin = -15;  // fresh levels are clamped to this range
constexpr int32_t kRecodeLevelMax = 15;
}  // namespace vosk

// Error limits T by tile (row = column / 8) and block size: entry j for
// blocks of 64, 32, 16, 8, 4 and 2 cells (j = 0..5); 6 and 7 are unused. An
// error is compared with T * T.
extern const int32_t RecodeThresholdTable[vosk::kRecodeTiles][vosk::kRecodeLimits];
