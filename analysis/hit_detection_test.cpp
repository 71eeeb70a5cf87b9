#include "analysis/hit_detection.h"

#include "analysis/gain_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Hit search

struct FlagRun {
  int32_t first, end;  // flagged u = first..end - 1
};

struct SearchCase {
  const char* name;
  int32_t C;
  std::vector<FlagRun> runs;
  int32_t lo, hi, last;
};

TEST(SearchHits, Cases) {
  const SearchCase cases[] = {
      {"no runs", -32, {}, -32, -32, -32},
      {"everything flagged", -40, {{-32, 64}}, 16, -40, 16},  // midpoint (-16 + 48) / 2, length 64
      {"one run", -40, {{10, 14}}, 12, -40, 12},
      {"midpoints 20 and 24", -40, {{18, 23}, {23 + 1, 25}}, 20, 28, 24},
      {"midpoints 26 and 30: one hit", -40, {{24, 29}, {29 + 1, 31}}, 26, -1, 26},
      {"midpoint 3 after a hit at 30", -2, {{1, 6}}, 6, -2, 3},
      {"midpoint 32 or more is ignored", -40, {{30, 35}}, -40, -40, -40},
      {"midpoint below 0 is ignored", -40, {{-10, 6}}, -40, -40, -40},
      {"equal lengths do not displace", -40, {{2, 4}, {10, 12}, {20, 22}}, 3, 11, 11},
      {"longer run makes the old best second", -40, {{2, 4}, {20, 26}}, 3, 23, 23},
      {"shorter run after the best becomes second", -40, {{2, 8}, {20, 22}}, 5, 21, 21},
      {"a third, longer run pushes the best to second", -40, {{2, 4}, {10, 13}, {20, 24}}, 11, 22, 22},
      {"flagged up to 47 ends at 48", -40, {{40, 64}}, -40, -40, -40},
      {"hi kept 8 after a moved lo", -4, {{0, 2}, {6, 8}}, 4, 12, 7},
  };
  for (const SearchCase& k : cases) {
    int32_t flagged[96] = {};
    for (const FlagRun& r : k.runs)
      for (int32_t u = r.first; u < r.end; ++u) flagged[u + 32] = 1;
    const HitSearchResult h = SearchHits(k.C, flagged);
    EXPECT_EQ(h.lo, k.lo) << k.name;
    EXPECT_EQ(h.hi, k.hi) << k.name;
    EXPECT_EQ(h.last, k.last) << k.name;
  }
}

// ---------------------------------------------------------------------------
// FindHits

std::unique_ptr<CHitAnalyzer> NewAnalyzer() {
  auto an = std::make_unique<CHitAnalyzer>();
  InitHitAnalyzer(*an);
  return an;
}

struct FrameOut {
  int32_t flags, gainActive;
  int32_t present[2], secondPresent[2];
  int32_t position[2][2];
};

// Runs the frames of both channels through FindHits.
std::vector<FrameOut> RunFrames(CHitAnalyzer& an, const std::vector<float>& left, const std::vector<float>& right,
                          std::vector<std::vector<float>>* lines = nullptr) {
  std::vector<FrameOut> out;
  auto block = std::make_unique<MdctInterfaceData>();
  for (size_t f = 0; f * 1024 < left.size(); ++f) {
    std::memset(block.get(), 0, sizeof(MdctInterfaceData));
    const float* in[2] = {&left[1024 * f], &right[1024 * f]};
    FindHits(an, in, *block);
    FrameOut o;
    o.flags = block->flags;
    o.gainActive = block->gainActive;
    for (int c = 0; c < 2; ++c) {
      o.present[c] = block->hitSide[c].present;
      o.secondPresent[c] = block->hitSide[c].secondPresent;
      o.position[c][0] = block->hitSide[c].position[0];
      o.position[c][1] = block->hitSide[c].position[1];
    }
    if (lines) lines->push_back(std::vector<float>(block->lines[0], block->lines[0] + 1024));
    out.push_back(o);
  }
  return out;
}

std::vector<float> Burst(int frames, int start, float level, uint32_t seed) {
  std::vector<float> x(1024 * frames, 0.0f);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-level, level);
  for (size_t i = start; i < x.size(); ++i) x[i] = noise(gen);
  return x;
}

TEST(FindHits, SilenceFindsNothing) {
  auto an = NewAnalyzer();
  const std::vector<float> zero(1024 * 6, 0.0f);
  std::vector<std::vector<float>> lines;
  const std::vector<FrameOut> out = RunFrames(*an, zero, zero, &lines);
  for (size_t f = 0; f < out.size(); ++f) {
    EXPECT_EQ(out[f].flags, 0);
    EXPECT_EQ(out[f].gainActive, 0);
    EXPECT_EQ(out[f].present[0] + out[f].present[1], 0);
    for (float v : lines[f]) ASSERT_EQ(v, 0.0f);
  }
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 3; ++b)
      for (int s = 0; s < 32; ++s) ASSERT_EQ(an->chanFlag[c][b][s], 0);
  // -32 falls by 32 a frame, held at -40.
  EXPECT_EQ(an->hitPos[0], -40);
  EXPECT_EQ(an->hitPos[1], -40);
  EXPECT_EQ(an->hitChannel[0].gcCount, 0);
}

// Noise starting after silence in both channels: every band rises far beyond
// 20 times in both, scores 261 each and no difference, so the search is
// joint, both channels get the same hit, and the attack countdown shows 3, 2,
// 1 in the frames after the last hit.
TEST(FindHits, JointRiseInBothChannels) {
  auto an = NewAnalyzer();
  const int start = 1024 * 3 + 200;
  const std::vector<float> left = Burst(10, start, 0.3f, 1);
  // The same noise in both: equal scores in every slot, also while the rise
  // passes through the recent and the older sums.
  const std::vector<float> right = left;
  const std::vector<FrameOut> out = RunFrames(*an, left, right);
  int hitFrame = -1;
  for (size_t f = 0; f < out.size(); ++f) {
    EXPECT_EQ(out[f].gainActive, 0) << f;
    EXPECT_EQ(out[f].present[0], out[f].present[1]) << f;
    if (out[f].present[0]) {
      EXPECT_EQ(out[f].position[0][0], out[f].position[1][0]);
      if (hitFrame < 0) hitFrame = static_cast<int>(f);
    }
  }
  ASSERT_GE(hitFrame, 0);
  // The onset slot lies 43..46 slots after the rise, and lo is a slot of the
  // previous frame's flag block: the rise at slot 6 of frame 3 flags slots
  // 17..20 of frame 4, taken in frame 5.
  EXPECT_EQ(hitFrame, 5);
  int lastHit = hitFrame;
  for (size_t f = 0; f < out.size(); ++f)
    if (out[f].present[0]) lastHit = static_cast<int>(f);
  for (int k = 1; k <= 3 && lastHit + k < static_cast<int>(out.size()); ++k)
    EXPECT_EQ(out[lastHit + k].flags, 8 * (4 - k)) << k;
  EXPECT_EQ(out[hitFrame].flags, 0);
}

// One channel alone rising: the channels differ, the search runs per
// channel, only that channel gets hits, and bit 0 of the flags marks the
// three frames after it.
TEST(FindHits, OneChannelRisingSearchesApart) {
  auto an = NewAnalyzer();
  const int start = 1024 * 3 + 200;
  const std::vector<float> left(1024 * 10, 0.0f);
  const std::vector<float> right = Burst(10, start, 0.3f, 5);
  const std::vector<FrameOut> out = RunFrames(*an, left, right);
  int hits = 0, lastHit = -1;
  bool active = false;
  for (size_t f = 0; f < out.size(); ++f) {
    EXPECT_EQ(out[f].present[0], 0) << f;
    if (out[f].present[1]) {
      ++hits;
      lastHit = static_cast<int>(f);
    }
    active |= out[f].gainActive != 0;
  }
  EXPECT_TRUE(active);
  ASSERT_GT(hits, 0);
  for (int k = 1; k <= 3 && lastHit + k < static_cast<int>(out.size()); ++k)
    EXPECT_EQ(out[lastHit + k].flags, 1 + 8 * (4 - k)) << k;
  EXPECT_EQ(an->hitChannel[0].gcCount, 0);
}

// With no hit the lines are those of the plain input, as the gain control
// alone gives them. The signal stays so quiet that the 0.001 added to both
// power sums keeps every onset test from holding.
TEST(FindHits, LinesWithoutHitsAreThePlainMdct) {
  auto an = NewAnalyzer();
  std::vector<float> x(1024 * 8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1e-5f * (static_cast<float>((i * 37) % 101) / 101.0f - 0.4f);
  std::vector<std::vector<float>> lines;
  const std::vector<FrameOut> out = RunFrames(*an, x, x, &lines);
  auto ch = std::make_unique<CHitChannel>();
  InitHitChannel(*ch);
  std::vector<float> sum(1024), want(1024);
  HitSideData side{};
  for (int f = 0; f < 8; ++f) {
    EXPECT_EQ(out[f].present[0], 0);
    for (int i = 0; i < 1024; ++i) sum[i] = x[1024 * f + i] + x[1024 * f + i];
    AnalyzeChannelBlk(*ch, &x[1024 * f], sum.data(), want.data(), -1, -1, side, 0);
    ASSERT_EQ(std::memcmp(want.data(), lines[f].data(), 4096), 0) << f;
  }
}

}  // namespace
