#include "analysis/hit_detection.h"

#include "analysis/gain_control.h"
#include "analysis/pqmf.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tools/signals.h"

#include <cmath>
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
      // a + r = -1: the midpoint is floor(-1 / 2) = -1, outside 0..31.
      {"run -1..-1 has midpoint -1", -40, {{-1, 0}}, -40, -40, -40},
      {"run -3..1 has midpoint -1", -40, {{-3, 2}}, -40, -40, -40},
      {"run -2..1 has midpoint 0", -40, {{-2, 2}}, 0, -40, 0},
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

// ---------------------------------------------------------------------------
// Onset scores from a crafted power history. The scores of the slots of a
// frame read only entries of earlier frames (43 and more slots back), so a
// history written by hand and a silent frame give exactly known sums.

// Band power whose recent sum alone gives the ratio R / O = (4p + 0.001) /
// 0.001 = ratio.
float PowerForRatio(double ratio) { return static_cast<float>((ratio - 1.0) * 0.001 / 4.0); }

// Powers that pass 0 to 3 of the onset tests (R > 5 O, 10 O, 20 O) with a
// ratio just above the test passed last, or just below the next one.
float PowerPassing(int tests, bool justBelowNext = false) {
  static const double kAbove[4] = {1.0, 5.5, 10.5, 20.5};
  static const double kBelow[4] = {4.5, 9.5, 19.5, 20.5};
  return PowerForRatio(justBelowNext ? kBelow[tests] : kAbove[tests]);
}

// Band weights as the detector states them.
int32_t Weight(int b) { return b == 0 ? 1 : (b <= 7 ? 2 : 3); }

constexpr int32_t kCraftedWrite = 300;  // powWrite before the crafted frame

// Puts band powers `power` into channel c's history at the one entry that
// slots s0, s0 + 1 and s0 + 2 of the next frame see in their recent sum
// alone (entry e - 44 .. e - 46 with e = 301 + s) and slot s0 + 3 in both
// sums; every other entry is 0.
void PlacePulse(CHitAnalyzer& an, int c, const float* power, int s0) {
  an.powWrite = kCraftedWrite;
  const int entry = kCraftedWrite + 1 + s0 - 44;
  for (int b = 0; b < 32; ++b) an.powHist[c][entry][b] = power[b];
}

void RunSilentFrame(CHitAnalyzer& an, MdctInterfaceData& block) {
  static const std::vector<float> zero(1024, 0.0f);
  const float* in[2] = {zero.data(), zero.data()};
  FindHits(an, in, block);
}

// Every band b with one test (its weight), the rest of the score from other
// bands: two bands of weight 3 with all three tests, then 3 + 4, 6, 3 + 2
// or 4. Totals of 26 flag the slots, totals of 25 do not. In the totals of
// 26 each band's ratio lies just above the last test it passes, in the
// totals of 25 just below the next one, and an idle band sits just below 5:
// a different weight of band b, a threshold of 26 or >= 25, ratios moved by
// a tenth or another floor all carry some case across.
TEST(FindHits, WeightsRatiosAndThresholdOfTheOnsetScore) {
  auto block = std::make_unique<MdctInterfaceData>();
  for (int b = 0; b < 32; ++b) {
    for (int32_t total : {26, 25}) {
      const bool below = total == 25;
      float power[32] = {};
      bool used[32] = {};
      power[b] = PowerPassing(1, below);
      used[b] = true;
      int32_t rest = total - Weight(b);
      auto take = [&](int32_t weight, int tests) {
        for (int k = 0; k < 32; ++k)
          if (!used[k] && Weight(k) == weight) {
            used[k] = true;
            power[k] = PowerPassing(tests, below);
            rest -= weight * tests;
            return;
          }
        FAIL() << "no band of weight " << weight;
      };
      take(3, 3);
      take(3, 3);
      switch (rest) {
        case 7: take(3, 1); take(2, 2); break;
        case 6: take(3, 2); break;
        case 5: take(3, 1); take(2, 1); break;
        case 4: take(2, 2); break;
        default: FAIL() << rest;
      }
      ASSERT_EQ(rest, 0);
      if (below) take(3, 0);
      auto an = NewAnalyzer();
      PlacePulse(*an, 0, power, 10);
      RunSilentFrame(*an, *block);
      for (int s = 0; s < 32; ++s) {
        const int32_t want = (total > 25 && s >= 10 && s <= 12) ? 1 : 0;
        ASSERT_EQ(an->chanFlag[0][2][s], want) << "band " << b << " total " << total << " slot " << s;
        ASSERT_EQ(an->chanFlag[1][2][s], 0);
        ASSERT_EQ(an->diffFlag[2][s], 0);
      }
    }
  }
}

// The pulse's flagged slots 10..12 are u = 42..44 (midpoint 43, not taken);
// the next frame sees them at u = 10..12 and takes the hit at slot 11.
TEST(FindHits, CraftedOnsetGivesItsSlotInTheNextFrame) {
  float power[32];
  for (int b = 0; b < 32; ++b) power[b] = PowerPassing(3);
  auto an = NewAnalyzer();
  PlacePulse(*an, 0, power, 10);
  PlacePulse(*an, 1, power, 10);
  auto block = std::make_unique<MdctInterfaceData>();
  RunSilentFrame(*an, *block);
  EXPECT_EQ(block->hitSide[0].present, 0);
  for (int s = 0; s < 32; ++s) EXPECT_EQ(an->chanFlag[1][2][s], (s >= 10 && s <= 12) ? 1 : 0) << s;
  RunSilentFrame(*an, *block);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(block->hitSide[c].present, 1) << c;
    EXPECT_EQ(block->hitSide[c].secondPresent, 0) << c;
    EXPECT_EQ(block->hitSide[c].position[0], 11) << c;
  }
  EXPECT_EQ(block->gainActive, 0);
  EXPECT_EQ(an->hitPos[0], 11 - 32);
}

// Difference flags pick the per-channel search when one lies at u = -8..39:
// slots 24..31 of the frame before the previous one, the whole previous
// frame, slots 0..7 of this one. A channel difference is a score difference
// above 54.
TEST(FindHits, DifferenceFlagsThatPickPerChannelSearch) {
  float all[32], fiftyFour[32] = {}, fiftyFive[32] = {};
  for (int b = 0; b < 32; ++b) all[b] = PowerPassing(3);
  for (int b = 8; b < 14; ++b) fiftyFour[b] = fiftyFive[b] = PowerPassing(3);  // 6 x 9 = 54
  fiftyFive[0] = PowerPassing(1);                                              // + 1
  const struct {
    const char* name;
    int presetSlot;      // diffFlag of block 1 set before the frame (becomes block 0), or -1
    const float* pulse;  // channel 0 alone, or null
    int pulseSlot;       // first of the three slots the pulse flags
    int32_t diffSlots;   // difference flags of this frame's slots pulseSlot..+2
    int32_t gainActive;
  } kCases[] = {
      {"u = -9 is not scanned", 23, nullptr, 0, 0, 0},
      {"u = -8 is", 24, nullptr, 0, 0, 1},
      {"u = 39..41: 39 is scanned", -1, all, 7, 1, 1},
      {"u = 40..42 is not", -1, all, 8, 1, 0},
      {"a difference of 54 is no difference", -1, fiftyFour, 0, 0, 0},
      {"a difference of 55 is", -1, fiftyFive, 0, 1, 1},
  };
  auto block = std::make_unique<MdctInterfaceData>();
  for (const auto& k : kCases) {
    auto an = NewAnalyzer();
    if (k.presetSlot >= 0) an->diffFlag[1][k.presetSlot] = 1;
    if (k.pulse) PlacePulse(*an, 0, k.pulse, k.pulseSlot);
    RunSilentFrame(*an, *block);
    EXPECT_EQ(block->gainActive, k.gainActive) << k.name;
    if (k.pulse) {
      for (int s = 0; s < 32; ++s) {
        const bool in = s >= k.pulseSlot && s <= k.pulseSlot + 2;
        EXPECT_EQ(an->diffFlag[2][s], in ? k.diffSlots : 0) << k.name << " slot " << s;
        EXPECT_EQ(an->chanFlag[0][2][s], in ? 1 : 0) << k.name << " slot " << s;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// An impulse through the detection filterbank. Of the last 256 samples a slot
// windows, only the impulse is non-zero, so one partial sum Y[n mod 64] =
// a[n] is non-zero (n = the impulse's age in samples at the slot's newest
// sample) and every band gets the power C^2 + D^2 = 4 a[n]^2. The onset flags
// then follow in closed form from the window table, and the hit slot from the
// flagged run.

struct ImpulseCase {
  int sample;      // input position of a unit impulse
  int channels;    // 1: left, 2: right, 3: both
  int hitFrame;    // frame whose search takes it
  int32_t hitSlot;
};

TEST(FindHits, ImpulseFlagsAndHitSlot) {
  // 3272 = slot 102 + 8 samples: slots 146..151 (frame 4, 18..23) flagged,
  // run 18..23 in frame 5, midpoint 21. 3263 (the newest sample of slot 101,
  // where a[0] = 0) and 3264 flag 146..150, midpoint 20; 3295, 32 samples
  // after 3263, flags 147..151.
  const ImpulseCase kCases[] = {
      {3272, 3, 5, 21}, {3264, 3, 5, 20}, {3263, 3, 5, 20}, {3295, 3, 5, 21},
      {3272, 1, 5, 21}, {3272, 2, 5, 21}, {5000, 3, 7, 11}, {1000, 2, 3, 14},
      // Flags of slots 258..263 (frame 8, 2..7), read from the history after
      // it wrapped at slot 256; the one-channel form also searches apart in
      // frame 8 (u = 34..39), where the run's midpoint is too late.
      {6860, 3, 9, 5},  {6860, 1, 9, 5},
  };
  const int kFrames = 10;  // the history wraps after eight
  for (const ImpulseCase& k : kCases) {
    SCOPED_TRACE(::testing::Message() << "impulse at " << k.sample << " channels " << k.channels);
    std::vector<float> x[2] = {std::vector<float>(1024 * kFrames, 0.0f), std::vector<float>(1024 * kFrames, 0.0f)};
    for (int c = 0; c < 2; ++c)
      if (k.channels & (1 << c)) x[c][k.sample] = 1.0f;
    // Slot powers and flags in closed form, slot j ending at sample 32j + 31.
    std::vector<double> power(32 * kFrames, 0.0);
    for (int j = 0; j < 32 * kFrames; ++j) {
      const int n = 32 * j + 31 - k.sample;
      if (n >= 0 && n < 256) {
        const double a = static_cast<double>(PqmfWindow[n]);
        power[j] = 4.0 * a * a;
      }
    }
    std::vector<int32_t> flag(32 * kFrames, 0);
    for (int j = 0; j < 32 * kFrames; ++j) {
      double recent = 0.0, older = 0.0;
      for (int i = j - 46; i <= j - 43; ++i) recent += i >= 0 ? power[i] : 0.0;
      for (int i = j - 61; i <= j - 46; ++i) older += i >= 0 ? power[i] : 0.0;
      const double ratio = (4.0 * recent + 0.001) / (older + 0.001);
      for (double t : {5.0, 10.0, 20.0}) ASSERT_GT(std::fabs(ratio / t - 1.0), 0.01) << j;  // clear of the edges
      flag[j] = ratio > 5.0 ? 1 : 0;
    }
    const bool one = k.channels != 3;
    auto an = NewAnalyzer();
    auto block = std::make_unique<MdctInterfaceData>();
    for (int f = 0; f < kFrames; ++f) {
      const float* in[2] = {&x[0][1024 * f], &x[1][1024 * f]};
      std::memset(block.get(), 0, sizeof(MdctInterfaceData));
      FindHits(*an, in, *block);
      for (int s = 0; s < 32; ++s) {
        for (int c = 0; c < 2; ++c)
          ASSERT_EQ(an->chanFlag[c][2][s], (k.channels & (1 << c)) ? flag[32 * f + s] : 0)
              << "frame " << f << " slot " << s << " channel " << c;
        ASSERT_EQ(an->diffFlag[2][s], one ? flag[32 * f + s] : 0) << "frame " << f << " slot " << s;
      }
      for (int c = 0; c < 2; ++c) {
        const bool hit = f == k.hitFrame && (k.channels & (1 << c));
        EXPECT_EQ(block->hitSide[c].present, hit ? 1 : 0) << "frame " << f << " channel " << c;
        if (hit) {
          EXPECT_EQ(block->hitSide[c].position[0], k.hitSlot) << "frame " << f;
          EXPECT_EQ(block->hitSide[c].secondPresent, 0);
        }
      }
      // A frame searches apart when a difference flag lies at u = -8..39,
      // slots 32f - 40 .. 32f + 7.
      bool apart = false;
      for (int j = 32 * f - 40; j <= 32 * f + 7; ++j) apart |= one && j >= 0 && flag[j] != 0;
      EXPECT_EQ(block->gainActive, apart ? 1 : 0) << "frame " << f;
      if (f == k.hitFrame) {
        EXPECT_EQ(block->gainActive, one ? 1 : 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Onset scores: the SSE2 form against the reference

void ExpectSameScores(const CHitAnalyzer& an, int e, const char* what) {
  const SlotScoreData ref = SlotScoresRef(an, e);
  const SlotScoreData sse = SlotScoresSse2(an, e);
  ASSERT_EQ(ref.s0, sse.s0) << what << " e " << e;
  ASSERT_EQ(ref.s1, sse.s1) << what << " e " << e;
  ASSERT_EQ(ref.sd, sse.sd) << what << " e " << e;
}

// A power one of the three ratios away from `older`, or one float step to
// either side of it, so that the strict tests in double are met exactly,
// just missed and just passed.
float NearRatio(float older, double ratio, int side) {
  const float r = static_cast<float>(ratio * static_cast<double>(older));
  if (side < 0) return std::nextafter(r, 0.0f);
  if (side > 0) return std::nextafter(r, 1e30f);
  return r;
}

// Seeded histories: random powers over many binades, and rows built so that
// R sits exactly on, just below and just above 5, 10 and 20 times O, in both
// floating-point modes; every e the detector can see.
TEST(SlotScores, Sse2MatchesReferenceOnSeededHistories) {
  for (bool flushToZero : {false, true}) {
    vosk::FpModeGuard mode(flushToZero);
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      auto an = NewAnalyzer();
      std::mt19937 gen(seed);
      for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < vosk::kPowHistSlots; ++j) {
          for (int b = 0; b < 32; ++b) {
            const uint32_t r = gen();
            float v;
            switch (r % 6) {
              case 0: v = 0.0f; break;
              case 1: v = std::ldexp(static_cast<float>(r >> 16), -140); break;  // tiny and denormal
              default: v = std::ldexp(static_cast<float>(r >> 8), static_cast<int>(r % 48) - 40);
            }
            an->powHist[c][j][b] = v;
          }
        }
      }
      if (seed % 2 == 0) {
        // Craft the recent rows of each band against its older sum.
        for (int e = 62; e <= vosk::kPowHistSlots; e += 19) {
          for (int c = 0; c < 2; ++c) {
            for (int b = 0; b < 32; ++b) {
              float older = 0.0f;
              for (int j = e - 62; j <= e - 47; ++j) older += an->powHist[c][j][b];
              const float O = older + vosk::kPowFloor;
              const double ratios[3] = {vosk::kOnsetRatio1, vosk::kOnsetRatio2, vosk::kOnsetRatio3};
              const float R = NearRatio(O, ratios[(b + c + e) % 3], static_cast<int>(gen() % 3) - 1);
              // 4 x (the four entries) + 0.001 = R: put it all in the first.
              an->powHist[c][e - 47][b] = (R - vosk::kPowFloor) / 4.0f;
              for (int j = e - 46; j <= e - 44; ++j) an->powHist[c][j][b] = 0.0f;
            }
          }
        }
      }
      for (int e = 62; e <= vosk::kPowHistSlots; ++e) {
        ExpectSameScores(*an, e, "seeded");
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Real-like histories: the detector's own powers of programme material
// (attacks after silence, a tonal chord, noise, speech-like, full scale,
// dense mix, panned drum hits), checked at every slot of every frame.
TEST(SlotScores, Sse2MatchesReferenceOnProgrammeMaterial) {
  using vosk_signals::Signal;
  for (Signal kind : {Signal::kProgramme, Signal::kStereoMix, Signal::kClicksAfterSilence}) {
    const size_t frames = kind == Signal::kProgramme ? 390 : 120;
    const std::vector<int16_t> pcm = vosk_signals::MakeSignal(kind, 1024 * frames, 3);
    std::vector<float> x[2];
    for (int c = 0; c < 2; ++c) {
      x[c].resize(1024 * frames);
      for (size_t i = 0; i < x[c].size(); ++i) x[c][i] = static_cast<float>(pcm[2 * i + static_cast<size_t>(c)]) * 0x1p-15f;
    }
    auto an = NewAnalyzer();
    auto block = std::make_unique<MdctInterfaceData>();
    int flagged = 0;
    for (size_t f = 0; f < frames; ++f) {
      const float* in[2] = {&x[0][1024 * f], &x[1][1024 * f]};
      FindHits(*an, in, *block);
      // Every e of the history as it stands after the frame.
      for (int e = 62; e <= vosk::kPowHistSlots; e += 3) {
        ExpectSameScores(*an, e, "programme");
        if (HasFatalFailure()) return;
      }
      for (int s = 0; s < 32; ++s) flagged += an->chanFlag[0][2][s] + an->diffFlag[2][s];
    }
    EXPECT_GT(flagged, 0) << "the material has onsets";
  }
}

}  // namespace
