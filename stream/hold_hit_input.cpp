/*
 * Holds the hit stage's input with a ring of four frame pointers and a countdown per channel.
 * ResetHitInputRing must run before the first HoldHitInput, because it sets the pointers that
 * HoldHitInput rotates.
 */
#include "stream/hold_hit_input.h"

#include <cstring>

#include "include/mdct_interface_data.h"

namespace wendrel {

void ResetHitInputRing(HitInputRing& ring) {
  for (int i = 0; i < 4; ++i) ring.frame[i] = ring.frames[i];
  ring.hitCountdown[0] = 0;
  ring.hitCountdown[1] = 0;
}

void HoldHitInput(HitInputRing& ring, const float (*window)[vosk::kWindowLength],
                  MdctInterfaceData& record, int k) {
  // The oldest slot is reused for the newest frame, so after the rotation frame[0] holds the input
  // of three frames back.
  float (*newest)[vosk::kFrameLength] = ring.frame[0];
  for (int i = 0; i < 3; ++i) ring.frame[i] = ring.frame[i + 1];
  ring.frame[3] = newest;
  for (int ch = 0; ch < 2; ++ch) {
    std::memcpy(newest[ch], window[ch] + vosk::kFrameLength * k, sizeof(float) * vosk::kFrameLength);
  }
  for (int ch = 0; ch < 2; ++ch) {
    // A hit sets the countdown to 3, so its own record and the next two get held input (3, 2, 1,
    // then 0).
    if (record.hitSide[ch].present != 0) ring.hitCountdown[ch] = 3;
    if (ring.hitCountdown[ch] > 0) {
      std::memcpy(record.heldInput[ch], ring.frame[0][ch], sizeof(record.heldInput[ch]));
      ring.hitCountdown[ch] -= 1;
    }
  }
}

}  // namespace wendrel
