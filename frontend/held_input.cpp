/*
 * Keeps the last four input frames so the hit stage can read input three frames back. HoldHitInput
 * rotates the order pointers instead of moving samples, so ResetFrameRing must run first to set
 * them.
 */
#include "frontend/held_input.h"

#include <cstring>

#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

void ResetFrameRing(FrameRingData& ring) {
  std::memset(ring.frames, 0, sizeof(ring.frames));
  for (int i = 0; i < 4; ++i) ring.order[i] = ring.frames[i];
  ring.hitCountdown[0] = ring.hitCountdown[1] = 0;
}

void HoldHitInput(FrameRingData& ring, const float* const window[2], int k, MdctInterfaceData& record) {
  float(*newest)[1024] = ring.order[0];
  // The oldest buffer is reused as the newest. Afterwards order[0] is three frames behind: at
  // frame 5 it holds frame 2.
  for (int i = 0; i < 3; ++i) ring.order[i] = ring.order[i + 1];
  ring.order[3] = newest;
  for (int ch = 0; ch < 2; ++ch) {
    std::memcpy(newest[ch], window[ch] + vosk::kFrameLength * k, sizeof(float) * vosk::kFrameLength);
  }
  for (int ch = 0; ch < 2; ++ch) {
    // A countdown of 3 copies for this frame and the next two.
    if (record.hitSide[ch].present != 0) ring.hitCountdown[ch] = 3;
    if (ring.hitCountdown[ch] > 0) {
      std::memcpy(record.heldInput[ch], ring.order[0][ch], sizeof(record.heldInput[ch]));
      ring.hitCountdown[ch] -= 1;
    }
  }
}
