// The hits of one frame and channel in coded form (gain-grid partition code).
#pragma once

#include <cstdint>

struct HitSideData {
  int32_t present;        // 1 when the frame has a hit
  int32_t secondPresent;  // 1 when it has a second hit
  int32_t position[2];    // slot 0..31 of the first and the second hit
  uint8_t flagsA[512];    // split-flag stream of the first hit's grid
  int8_t levelsA[256];    // level stream of the first hit's grid
  uint8_t flagsB[512];    // the same for the second hit
  int8_t levelsB[256];
};
static_assert(sizeof(HitSideData) == 1552, "HitSideData crosses the kernel interface unpadded");
