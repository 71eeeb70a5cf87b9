#include "frontend/held_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "include/mdct_interface_data.h"

namespace {

// Runs HoldHitInput over `frames` frames whose samples all equal the frame
// number + 1, with hits on channel 0 in the frames listed, and returns which
// input frame each record's heldInput holds afterwards (0 when none).
std::vector<int> HeldFrames(int frames, const std::vector<int>& hits) {
  auto ring = std::make_unique<FrameRingData>();
  ResetFrameRing(*ring);
  std::vector<float> w0(8704), w1(8704);
  const float* const window[2] = {w0.data(), w1.data()};
  auto record = std::make_unique<MdctInterfaceData>();
  std::vector<int> held;
  for (int n = 0; n < frames; ++n) {
    const int k = n % 8;
    for (int i = 0; i < 1024; ++i) w0[1024 * k + i] = w1[1024 * k + i] = static_cast<float>(n + 1);
    *record = MdctInterfaceData{};
    for (int h : hits) {
      if (h == n) record->hitSide[0].present = 1;
    }
    HoldHitInput(*ring, window, k, *record);
    held.push_back(static_cast<int>(record->heldInput[0][0]));
    EXPECT_EQ(record->heldInput[1][0], 0.0f) << "channel 1 has no hit";
  }
  return held;
}

TEST(HoldHitInput, CopiesThreeFramesBackWhileCountdownRuns) {
  // Frame n holds input frame n - 3 (value n - 2), in the hit frame and the two after it.
  EXPECT_EQ(HeldFrames(12, {5}), (std::vector<int>{0, 0, 0, 0, 0, 3, 4, 5, 0, 0, 0, 0}));
  // A new hit within the countdown restarts it.
  EXPECT_EQ(HeldFrames(12, {4, 6}), (std::vector<int>{0, 0, 0, 0, 2, 3, 4, 5, 6, 0, 0, 0}));
  // Early in the stream the ring still holds silence.
  EXPECT_EQ(HeldFrames(3, {0}), (std::vector<int>{0, 0, 0}));
}

}  // namespace
