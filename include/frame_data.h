// One quantised frame as the frame coder codes it.
#pragma once

#include <cstdint>

#include "include/hit_side_data.h"

struct FrameData {
  int32_t bandIndex[2][32];  // bands 0..28: final band index + kBandIndexBias
  int32_t lines[2][1024];    // quantised lines; 0..703 are coded
  int32_t noiseLevel[2];     // 0..31
  HitSideData hitSide[2];    // outgoing hit side records
  int32_t fullStereo;        // 1 when the second channel keeps all 704 lines
  int32_t blockLength;       // frames per block, set before coding
};
