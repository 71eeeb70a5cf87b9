// The record of one analysed frame, eight per analysis window. It crosses the
// exported kernel interface, so its fields follow each other without gaps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/hit_side_data.h"

struct MdctInterfaceData {
  float lines[2][1024];      // MDCT lines per channel
  float heldInput[2][1024];  // input of the frame three frames earlier, while a hit countdown runs
  HitSideData hitSide[2];    // hits of the frame per channel
  float bandThr[2][32];      // masking threshold of bands 0..23
  int32_t bandIndex[2][32];  // quantiser index of bands 0..23; the kernel holds it to
                             // -(2^24 + 1) .. 2^24 + 1, the indices a stream carries
  int32_t tonality[2];       // similarity value 0..255
  int32_t flags;             // bit 0: full stereo above line 256; bits 3..4: post-attack countdown
  int32_t gainActive;        // mode flag of the hit detection
};
static_assert(sizeof(MdctInterfaceData) ==
                  2 * 1024 * 4 * 2 + 2 * sizeof(HitSideData) + 2 * 32 * 4 * 2 + 2 * 4 + 4 + 4,
              "MdctInterfaceData must have no padding");
static_assert(offsetof(MdctInterfaceData, gainActive) == sizeof(MdctInterfaceData) - 4,
              "MdctInterfaceData field order");
