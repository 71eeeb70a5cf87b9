#include "coding/user_tag_coder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "coding/decision_trace_testonly.h"

namespace {

constexpr int kFramesPerTestBlock = 5;

class UserTagCoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enc = std::make_unique<UserTagCoderState>();
    dec = std::make_unique<UserTagCoderState>();
    ResetUserTagCoder(*enc);
    ResetUserTagCoder(*dec);
  }
  // Contexts whose model of the root node has learnt something.
  std::set<int> TouchedContexts(const UserTagCoderState& s) {
    std::set<int> out;
    for (int ctx = 0; ctx < 256; ++ctx) {
      if (s.tagContextModels[ctx][1].count != 1) out.insert(ctx);
    }
    return out;
  }
  std::unique_ptr<UserTagCoderState> enc;
  std::unique_ptr<UserTagCoderState> dec;
};

TEST_F(UserTagCoderTest, ResetGivesBlockStartValues) {
  std::memset(enc.get(), 0x33, sizeof(UserTagCoderState));
  ResetUserTagCoder(*enc);
  for (int n = 0; n < 256; ++n) {
    EXPECT_EQ(28720, enc->tagNodeModels[n].prob);
    EXPECT_EQ(1, enc->tagNodeModels[n].count);
    EXPECT_EQ(20320, enc->tagMixWeights[n]);
    EXPECT_EQ(15072, enc->tagContextModels[n][n].prob);
    EXPECT_EQ(1, enc->tagContextModels[255 - n][n].count);
  }
}

// Without a tag the element is one decision 0 at 1/2, and only in the block's
// first frame.
TEST_F(UserTagCoderTest, AbsentTagIsOneDecisionInTheFirstFrame) {
  int32_t headerPending = 1;
  RecordingCoder rec;
  for (int frame = 0; frame < kFramesPerTestBlock; ++frame) EncodeUserTag(rec, *enc, headerPending, nullptr);
  ASSERT_EQ(1u, rec.trace.size());
  EXPECT_EQ((DecisionTraceEntry{0, 0, 16384}), rec.trace[0]);
  EXPECT_EQ(0, enc->tagPresentBit);
  EXPECT_EQ(0, headerPending);
}

// A tag of 32 zero bytes is present: one decision 1, then 256 decisions 0,
// all in context 0. The first bit mixes 28720 and 15072 with weight 20320:
// 28720 + floor(20320 * (15072 - 28720) / 32768) = 20256.
TEST_F(UserTagCoderTest, ZeroTagIsPresentAndStaysInContextZero) {
  const uint8_t tag[32] = {};
  int32_t headerPending = 1;
  RecordingCoder rec;
  for (int frame = 0; frame < kFramesPerTestBlock; ++frame) EncodeUserTag(rec, *enc, headerPending, tag);
  ASSERT_EQ(257u, rec.trace.size());
  EXPECT_EQ((DecisionTraceEntry{0, 1, 16384}), rec.trace[0]);
  EXPECT_EQ((DecisionTraceEntry{0, 0, 20256}), rec.trace[1]);
  for (size_t i = 1; i < rec.trace.size(); ++i) EXPECT_EQ(0u, rec.trace[i].value) << i;
  EXPECT_EQ(1, enc->tagPresentBit);
  EXPECT_EQ(0, headerPending);
  EXPECT_EQ(std::set<int>{0}, TouchedContexts(*enc));
  // The all-zero path: nodes 1, 2, 4, ..., 128, each 32 times.
  EXPECT_EQ(33, enc->tagContextModels[0][128].count);
  EXPECT_EQ(1, enc->tagContextModels[0][3].count);
}

// The third byte after 0, 1 takes context (-37 * 1) AND 255 = 219, the fourth
// (-112 * 1) AND 255 = 144.
TEST_F(UserTagCoderTest, ContextAfterOneIs219) {
  uint8_t tag[32] = {};
  tag[1] = 1;
  int32_t headerPending = 1;
  RecordingCoder rec;
  EncodeUserTag(rec, *enc, headerPending, tag);
  EXPECT_EQ((std::set<int>{0, 144, 219}), TouchedContexts(*enc));
  EXPECT_EQ(2, enc->tagContextModels[219][1].count);
  EXPECT_EQ(2, enc->tagContextModels[144][1].count);
}

// For any tag the contexts are (219 b1 + 144 b2) mod 256, -37 and -112 being
// 219 and 144 modulo 256.
TEST_F(UserTagCoderTest, ContextsOfRandomTagsFollowTheHash) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    uint8_t tag[32];
    for (uint8_t& b : tag) b = static_cast<uint8_t>(rng());
    std::set<int> want;
    for (int i = 0; i < 32; ++i) {
      const int b1 = i >= 1 ? tag[i - 1] : 0;
      const int b2 = i >= 2 ? tag[i - 2] : 0;
      want.insert((219 * b1 + 144 * b2) % 256);
    }
    ResetUserTagCoder(*enc);
    int32_t headerPending = 1;
    RecordingCoder rec;
    EncodeUserTag(rec, *enc, headerPending, tag);
    EXPECT_EQ(want, TouchedContexts(*enc)) << round;
  }
}

// Each block codes its tag from the same initial state: same decisions, same
// probabilities.
TEST_F(UserTagCoderTest, SameTagCodesTheSameInEveryBlock) {
  uint8_t tag[32];
  for (int i = 0; i < 32; ++i) tag[i] = static_cast<uint8_t>("QMR data of the stream encoder!"[i]);
  std::vector<DecisionTraceEntry> first;
  for (int block = 0; block < 3; ++block) {
    ResetUserTagCoder(*enc);
    int32_t headerPending = 1;
    RecordingCoder rec;
    for (int frame = 0; frame < kFramesPerTestBlock; ++frame) EncodeUserTag(rec, *enc, headerPending, tag);
    ASSERT_EQ(257u, rec.trace.size());
    if (block == 0) {
      first = rec.trace;
    } else {
      EXPECT_EQ(first, rec.trace);
    }
  }
}

// Blocks of several frames, each block with its own tag (absent, zeros,
// random, all 0xFF, ...): a decoder rebuilds presence and bytes.
TEST_F(UserTagCoderTest, TagsRoundTripOverBlocks) {
  std::mt19937 rng(99);
  struct Tag {
    bool present;
    uint8_t bytes[32];
  };
  std::vector<Tag> tags;
  tags.push_back({false, {}});
  tags.push_back({true, {}});
  Tag ff{true, {}};
  std::memset(ff.bytes, 0xFF, 32);
  tags.push_back(ff);
  for (int i = 0; i < 8; ++i) {
    Tag t{true, {}};
    for (uint8_t& b : t.bytes) b = static_cast<uint8_t>(rng());
    if (i % 3 == 2) std::memset(t.bytes + 10, 0, 22);  // a short tag, zero-padded
    tags.push_back(t);
  }
  tags.push_back({false, {}});

  RecordingCoder rec;
  for (const Tag& t : tags) {
    ResetUserTagCoder(*enc);
    int32_t headerPending = 1;
    for (int frame = 0; frame < kFramesPerTestBlock; ++frame) {
      EncodeUserTag(rec, *enc, headerPending, t.present ? t.bytes : nullptr);
      EXPECT_EQ(0, headerPending);
    }
  }
  ReplayCoder replay(rec.trace);
  for (const Tag& t : tags) {
    ResetUserTagCoder(*dec);
    int32_t headerPending = 1;
    uint8_t got[32];
    std::memset(got, 0xA5, sizeof(got));
    for (int frame = 0; frame < kFramesPerTestBlock; ++frame) {
      CodeUserTag(replay, *dec, headerPending, nullptr, got);
    }
    ASSERT_EQ(t.present ? 1 : 0, dec->tagPresentBit);
    if (t.present) {
      EXPECT_EQ(0, std::memcmp(t.bytes, got, 32));
    }
  }
  EXPECT_EQ(-1, replay.FirstMismatch());
  EXPECT_EQ(rec.trace.size(), replay.Position());
}

}  // namespace
