// The held input of the kernel's hit stage: a ring of the last four input
// frames and, per channel, a countdown that copies the input of three frames
// back into the analysed record while a hit is recent.
#pragma once

#include <cstdint>

#include "include/vosk_common.h"

struct MdctInterfaceData;

namespace wendrel {

struct HitInputRing {
  float frames[4][2][vosk::kFrameLength];  // storage, all zero at the start
  float (*frame[4])[vosk::kFrameLength];   // oldest to newest
  int32_t hitCountdown[2];                 // frames left that copy held input
};

// Ring in storage order, counters 0 (the frames' storage is not touched).
void ResetHitInputRing(HitInputRing& ring);

// For frame k of the window just analysed: rotates the ring, copies frame k of
// both channel windows into the newest frame, and per channel restarts the
// countdown at 3 when record's hit is present; while the countdown runs the
// oldest frame (three frames back) is copied into record.heldInput and the
// countdown decremented, otherwise heldInput keeps what it held.
void HoldHitInput(HitInputRing& ring, const float (*window)[vosk::kWindowLength],
                  MdctInterfaceData& record, int k);

}  // namespace wendrel
