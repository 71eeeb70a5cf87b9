#include "frontend/held_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace {

// HoldHitInput, driven over two windows with recognisable samples: position
// p of window w holds 8192w + p + 1 in channel 0 and its negative in
// channel 1, so input frame n holds n*1024 + i + 1.
class HoldHitInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
        std::memset(records.get(), 0, sizeof(MdctInterfaceData) * 8);
    ResetFrameRing(*ring);
  }
  void LoadWindow(int w) {
    for (int p = 0; p < vosk::kWindowLength; ++p) {
      window[0][p] = static_cast<float>(8192 * w + p + 1);
      window[1][p] = -window[0][p];
    }
  }
  // Runs frames 0..7 of window w with hits present at the given input frames
  // of channel 0; returns which frames copied held input into channel 0.
  std::vector<int> RunWindow(int w, const std::vector<int>& hitFrames) {
    LoadWindow(w);
    std::vector<int> copied;
    for (int k = 0; k < 8; ++k) {
      MdctInterfaceData& r = records[k];
      const int n = 8 * w + k;
      r.hitSide[0].present = 0;
      for (int h : hitFrames) r.hitSide[0].present |= h == n ? 1 : 0;
      r.heldInput[0][0] = -1.0f;
      r.heldInput[1][0] = -1.0f;
      HoldHitInput(*ring, windowPtr, k, r);
      EXPECT_EQ(r.heldInput[1][0], -1.0f) << "channel 1 has no hit";
      if (r.heldInput[0][0] != -1.0f) {
        copied.push_back(n);
        // The input three frames back (silence before the stream).
        for (int i = 0; i < 1024; ++i) {
          const float expect = n >= 3 ? static_cast<float>((n - 3) * 1024 + i + 1) : 0.0f;
          EXPECT_EQ(r.heldInput[0][i], expect) << n << " " << i;
        }
      }
    }
    return copied;
  }

  std::unique_ptr<FrameRingData> ring = std::make_unique<FrameRingData>();
  std::unique_ptr<float[][vosk::kWindowLength]> window = std::make_unique<float[][vosk::kWindowLength]>(2);
  const float* const windowPtr[2] = {window[0], window[1]};
  std::unique_ptr<MdctInterfaceData[]> records = std::make_unique<MdctInterfaceData[]>(8);
};

TEST_F(HoldHitInputTest, HitCopiesInputOfThreeFramesBackForThreeFrames) {
  EXPECT_EQ(RunWindow(0, {1}), (std::vector<int>{1, 2, 3}));
}

TEST_F(HoldHitInputTest, NewHitRestartsTheCountAndTheCountCrossesWindows) {
  EXPECT_EQ(RunWindow(0, {5, 6}), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(RunWindow(1, {15}), (std::vector<int>{8, 15}));
  // The count of frame 15's hit runs on into the next window.
  EXPECT_EQ(RunWindow(2, {}), (std::vector<int>{16, 17}));
}

TEST_F(HoldHitInputTest, HeldInputIsLeftAsItWasOutsideTheCount) {
  RunWindow(0, {});
  for (int k = 0; k < 8; ++k) EXPECT_EQ(records[k].heldInput[0][0], -1.0f);
}

}  // namespace
