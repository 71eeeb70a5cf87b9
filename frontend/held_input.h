// The ring of the last four input frames and the per-channel hit countdown
// that give the hit stage the input three frames behind each analysed frame.
#pragma once

#include <cstdint>

struct MdctInterfaceData;

struct FrameRingData {
  float frames[4][2][1024];
  float (*order[4])[1024];  // oldest to newest
  int32_t hitCountdown[2];  // per channel, frames left during which input is held
};

// Cleared frames, order = frames 0..3, countdowns 0.
void ResetFrameRing(FrameRingData& ring);

// For frame k of the window just analysed: rotates the ring, stores the
// frame's input as the newest, and while the channel's countdown runs (a hit
// in this frame restarts it at 3) copies the oldest frame into the record's
// heldInput; otherwise heldInput keeps what it held.
void HoldHitInput(FrameRingData& ring, const float* const window[2], int k, MdctInterfaceData& record);
