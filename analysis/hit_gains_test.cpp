#include "analysis/hit_gains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/grid_partition_code.h"

namespace {

std::unique_ptr<CHitChannel> NewChannel() {
  auto channel = std::make_unique<CHitChannel>();
  InitHitChannel(*channel);
  return channel;
}

// Makes slot[0] a record at hit slot P with every cell `gain`, as CalcHitGains
// leaves it (posGc 0).
HitData& PutRecord(HitRingData& ring, int32_t P, int32_t gain, int32_t crossFade) {
  HitData& r = *RotateHitRing(ring);
  r.position = P;
  r.anchor = P + 32;
  r.crossFade = crossFade;
  r.posGc = 0;
  r.posRef = -4;
  for (auto& row : r.grid)
    for (int32_t& cell : row) cell = gain;
  return r;
}

void FillBlock(vosk::SubbandRow* block, float base) {
  for (int s = 0; s < 32; ++s)
    for (int c = 0; c < 32; ++c) block[s][c] = base + 0.01f * static_cast<float>(s) - 0.003f * static_cast<float>(c);
}

// The factor that a weighted cell of G steps applies at weight h, in the
// stated integer form.
int32_t WeightedFactor(int32_t g, int32_t h) {
  const int32_t t = GainTable[g < 0 ? -g : g];
  return ((h * t - 32 * h + 128) >> 8) + 32;
}

float Weighted(float x, int32_t g, int32_t h) {
  const float f = static_cast<float>(WeightedFactor(g, h));
  return g >= 0 ? (x * 0.03125f) * f : (x * 32.0f) / f;
}

// ---------------------------------------------------------------------------
// ApplyHitGainsGc

TEST(ApplyHitGainsGc, ZeroGridLeavesEveryValue) {
  for (int32_t crossFade : {0, 1}) {
    auto ch = NewChannel();
    PutRecord(ch->hitRing, 5, 0, crossFade);
    vosk::SubbandRow block[32], want[32];
    for (int call = 0; call < 4; ++call) {
      FillBlock(block, 1.5f + static_cast<float>(call));
      std::memcpy(want, block, sizeof(block));
      ApplyHitGainsGc(ch->hitRing, block);
      ASSERT_EQ(std::memcmp(block, want, sizeof(block)), 0) << "call " << call << " crossFade " << crossFade;
    }
  }
}

// A record at P = 0 with crossFade 0 over its four blocks: coordinates 0..27
// ramp in with h = g * 256 / 28, 28..35 carry the grid at full weight,
// 36..95 fade out with h = (24320 - 256 g) / 60, and from 96 on nothing.
TEST(ApplyHitGainsGc, UniformGridRampsInHoldsAndFadesOut) {
  for (int32_t gain : {16, -16, 200}) {
    auto ch = NewChannel();
    PutRecord(ch->hitRing, 0, gain, 0);
    for (int call = 0; call < 4; ++call) {
      vosk::SubbandRow block[32], in[32];
      FillBlock(block, 0.75f);
      std::memcpy(in, block, sizeof(block));
      ApplyHitGainsGc(ch->hitRing, block);
      EXPECT_EQ(ch->hitRing.slot[0]->posGc, 32 * (call + 1));
      for (int j = 0; j < 32; ++j) {
        const int32_t g = 32 * call + j;
        int32_t h;
        if (g < 28) {
          h = (g * 256) / 28;
        } else if (g <= 35) {
          h = 256;
        } else if (g < 96) {
          h = (24320 - 256 * g) / 60;
        } else {
          h = 0;
        }
        for (int c = 0; c < 32; ++c)
          ASSERT_EQ(block[j][c], g < 96 ? Weighted(in[j][c], gain, h) : in[j][c])
              << "gain " << gain << " g " << g << " band " << c;
      }
    }
  }
}

TEST(ApplyHitGainsGc, TellingWeightsAndFullGain) {
  // Ramp weights of P = 0: 0, 9, 18, ...; the fade-out reaches 0 at 95.
  EXPECT_EQ((1 * 256) / 28, 9);
  EXPECT_EQ((2 * 256) / 28, 18);
  EXPECT_EQ(WeightedFactor(16, 256), GainTable[16]);
  EXPECT_EQ(WeightedFactor(16, 0), 32);
  EXPECT_EQ(WeightedFactor(0, 200), 32);
  auto ch = NewChannel();
  PutRecord(ch->hitRing, 0, 16, 0);
  vosk::SubbandRow block[32];
  for (auto& row : block)
    for (float& v : row) v = 1.0f;
  ApplyHitGainsGc(ch->hitRing, block);
  // Full weight at slots 28..31: a factor GainTable[16] / 32 (10^(16/200)).
  for (int j = 28; j < 32; ++j) EXPECT_EQ(block[j][7], static_cast<float>(GainTable[16]) / 32.0f);
  EXPECT_EQ(block[0][0], 1.0f);
  EXPECT_NEAR(block[31][3], 1.2022644, 0.03);
}

// A record that cross-fades from an older one which has ended before the new
// one starts: o runs from 0 at q's last grid row to 256 at r's first, through
// the mix of the inverse factors, which are 1024 at unity.
TEST(ApplyHitGainsGc, CrossFadeBetweenUnityRecordsIsTransparent) {
  auto ch = NewChannel();
  PutRecord(ch->hitRing, 10, 0, 0);
  vosk::SubbandRow block[32], want[32];
  FillBlock(block, 2.0f);
  ApplyHitGainsGc(ch->hitRing, block);
  PutRecord(ch->hitRing, 20, 0, 1);
  FillBlock(block, 3.0f);
  std::memcpy(want, block, sizeof(block));
  ApplyHitGainsGc(ch->hitRing, block);
  EXPECT_EQ(std::memcmp(block, want, sizeof(block)), 0);
}

// Cross-fade from an older record of -16 steps (inverse factor 32 * 38) to a
// new one of +16 (32768 / 38) in the new record's first block: the older
// record governs the slots up to the end of its grid, the new one the rest.
TEST(ApplyHitGainsGc, CrossFadeMixesInverseFactors) {
  auto ch = NewChannel();
  PutRecord(ch->hitRing, 0, -16, 0);  // q: anchor 32
  vosk::SubbandRow block[32];
  FillBlock(block, 1.0f);
  ApplyHitGainsGc(ch->hitRing, block);  // q.posGc = 32
  PutRecord(ch->hitRing, 20, 16, 1);    // r: anchor 52, posGc 0
  vosk::SubbandRow in[32];
  FillBlock(block, 1.0f);
  std::memcpy(in, block, sizeof(block));
  ApplyHitGainsGc(ch->hitRing, block);
  // q ends at coordinate 36 = block slot 4 (32 + 4): slots 0..3 are q's grid
  // rows 4..7 at full weight.
  for (int j = 0; j < 4; ++j) EXPECT_EQ(block[j][0], Weighted(in[j][0], -16, 256)) << j;
  // Slots 4..47 of r are its cross-fade (g < f = 48): q.posGc - r.posGc = 32 is
  // not beyond q.anchor + 3, so o = (256 (32 + j - 32) - 768) / (32 + 52 - 32 - 0 - 7).
  const int32_t t = 32 * GainTable[16];
  const int32_t i = 32768 / GainTable[16];
  for (int j = 4; j < 32; ++j) {
    const int32_t o = (256 * j - 768) / 45;
    const int32_t d = ((256 - o) * t + o * i + 128) >> 8;
    EXPECT_EQ(block[j][5], (in[j][5] * 1024.0f) / static_cast<float>(d)) << j;
  }
}

TEST(ApplyHitGainsGc, IdleRingChangesNothing) {
  auto ch = NewChannel();
  vosk::SubbandRow block[32], want[32];
  FillBlock(block, -0.5f);
  std::memcpy(want, block, sizeof(block));
  ApplyHitGainsGc(ch->hitRing, block);
  EXPECT_EQ(std::memcmp(block, want, sizeof(block)), 0);
}

// ---------------------------------------------------------------------------
// CalcHitGains

// Subband rings of three blocks whose magnitudes are given per (band, span
// slot): cosine = magnitude * 0.6, sine = magnitude * 0.8.
struct SpanRings {
  vosk::SubbandRow blocks[4][4][32];  // [ring: own cos, sum cos, own sin, sum sin][block]
  vosk::SubbandRow* ptr[16];
  SpanRings() {
    std::memset(blocks, 0, sizeof(blocks));
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) ptr[4 * r + k] = blocks[r][k];
  }
  template <typename F>
  void Set(bool sumSignal, F mag) {
    for (int t = 0; t < 96; ++t)
      for (int b = 0; b < 32; ++b) {
        const float m = mag(b, t);
        blocks[sumSignal ? 1 : 0][t / 32][t % 32][b] = 0.6f * m;
        blocks[sumSignal ? 3 : 2][t / 32][t % 32][b] = 0.8f * m;
      }
  }
};

struct CellCase {
  float base;      // magnitude of the span
  float dip;       // magnitude of span slots P + 27 .. P + 36
  int32_t coded;   // every cell after coding and decoding
};

TEST(CalcHitGains, UniformDipGivesItsStepInEveryCell) {
  // Raw cells: equal 0, half 60 (x = 64), a tenth 200 (x = 320), twice -60,
  // silence 200, a level over silence -200; coded in levels of 16 steps
  // (mean rounded, halves away from zero).
  const CellCase cases[] = {
      {1.0f, 1.0f, 0},     {1.0f, 0.5f, 64}, {1.0f, 0.1f, 208}, {1.0f, 2.0f, -64},
      {1.0f, 0.0f, 208},   {0.0f, 1.0f, -208}, {0.0f, 0.0f, 208}, {1.0f, 1e-30f, 208},
  };
  for (const CellCase& k : cases) {
    for (int32_t P : {0, 13, 31}) {
      for (int32_t perChannel : {0, 1}) {
        auto ch = NewChannel();
        auto rings = std::make_unique<SpanRings>();
        auto mag = [&](int, int t) { return (t >= P + 27 && t <= P + 36) ? k.dip : k.base; };
        rings->Set(false, mag);
        rings->Set(true, mag);
        CalcHitGains(ch->hitRing, rings->ptr, rings->ptr + 4, P, 1, 0, perChannel, rings->ptr + 8,
                     rings->ptr + 12, ch->magOwn, ch->magSum);
        const HitData& r = *ch->hitRing.slot[0];
        EXPECT_EQ(ch->hitRing.readGc, 1);
        EXPECT_EQ(r.position, P);
        EXPECT_EQ(r.anchor, P + 32);
        EXPECT_EQ(r.crossFade, 1);
        EXPECT_EQ(r.posGc, 0);
        EXPECT_EQ(r.posRef, -4);
        for (int row = 0; row < 8; ++row)
          for (int c = 0; c < 32; ++c)
            ASSERT_EQ(r.grid[row][c], k.coded)
                << "base " << k.base << " dip " << k.dip << " P " << P << " row " << row << " band " << c;
      }
    }
  }
}

// In joint mode bands 8..21 are measured on the channel sum, with their
// neighbours 7 and 22 from the sum too; the other bands on the own signal.
TEST(CalcHitGains, JointModeMeasuresMiddleBandsOnTheSum) {
  const int32_t P = 4;
  for (int32_t perChannel : {0, 1}) {
    auto ch = NewChannel();
    auto rings = std::make_unique<SpanRings>();
    rings->Set(false, [](int, int) { return 1.0f; });
    rings->Set(true, [&](int, int t) { return (t >= P + 27 && t <= P + 36) ? 0.5f : 1.0f; });
    CalcHitGains(ch->hitRing, rings->ptr, rings->ptr + 4, P, 0, 1, perChannel, rings->ptr + 8, rings->ptr + 12,
                 ch->magOwn, ch->magSum);
    const HitData& r = *ch->hitRing.slot[0];
    EXPECT_EQ(r.pairFirst, 1);
    for (int row = 0; row < 8; ++row)
      for (int c = 0; c < 32; ++c) {
        const int32_t want = (perChannel == 0 && c >= 8 && c <= 21) ? 64 : 0;
        ASSERT_EQ(r.grid[row][c], want) << perChannel << " " << row << " " << c;
      }
  }
}

// The record's streams decode to its grid; consecutive records take new
// storage, newest first.
TEST(CalcHitGains, RecordStreamsDecodeToItsGrid) {
  auto ch = NewChannel();
  auto rings = std::make_unique<SpanRings>();
  uint32_t seed = 7;
  rings->Set(false, [&](int, int) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) * (1.0f / 16777216.0f);
  });
  for (int32_t P : {3, 17}) {
    CalcHitGains(ch->hitRing, rings->ptr, rings->ptr + 4, P, 0, 0, 1, rings->ptr + 8, rings->ptr + 12,
                 ch->magOwn, ch->magSum);
  }
  EXPECT_EQ(ch->hitRing.readGc, 2);
  EXPECT_EQ(ch->hitRing.slot[0]->position, 17);
  EXPECT_EQ(ch->hitRing.slot[1]->position, 3);
  const HitData& r = *ch->hitRing.slot[0];
  GainGrid decoded;
  GridCoderData coder{};
  DecodeGainGrid(coder, decoded, r.splitFlags, r.levels);
  bool nonZero = false;
  for (int row = 0; row < 8; ++row)
    for (int c = 0; c < 32; ++c) {
      ASSERT_EQ(decoded[row][c], r.grid[row][c]);
      ASSERT_EQ(r.grid[row][c] % 16, 0);
      ASSERT_LE(r.grid[row][c], 208);
      ASSERT_GE(r.grid[row][c], -208);
      nonZero |= r.grid[row][c] != 0;
    }
  EXPECT_TRUE(nonZero);
}

// ---------------------------------------------------------------------------
// Cross-fades with the older record two and three frames old. The expected
// values come from the rules written out once more here: which record governs
// each block slot, and the weights and factors of each slot.

int32_t Inv(int32_t g) { return g > 0 ? 32768 / GainTable[g] : 32 * GainTable[-g]; }
int32_t InvFaded(int32_t g, int32_t u) {
  return g > 0 ? 32768 / ((u * GainTable[g] + 128) >> 8) : ((u * GainTable[-g] + 128) >> 8) * 32;
}

// Value x of band c at block slot j under record r, q the next older one.
float ExpectedUnder(const HitData& r, const HitData& q, int j, int c, float x) {
  const int32_t g = r.posGc + j;
  const int32_t f = r.anchor - 4;
  if (r.crossFade != 0 && g < f) {
    const int32_t lead = q.posGc - r.posGc;
    int32_t o, t;
    if (q.anchor + 3 < lead && lead < 95) {
      o = (g * 256) / f;
      const int32_t u = (256 * (r.posGc - q.posGc) + 24320) / (92 - q.anchor);
      t = InvFaded(q.grid[7][c], u);
    } else {
      o = (256 * (q.posGc + j - q.anchor) - 768) / (q.posGc + r.anchor - q.anchor - r.posGc - 7);
      t = Inv(q.grid[7][c]);
    }
    const int32_t d = ((256 - o) * t + o * Inv(r.grid[0][c]) + 128) >> 8;
    return (x * 1024.0f) / static_cast<float>(d);
  }
  int row, h;
  if (g < f) {
    row = 0;
    h = (g * 256) / f;
  } else if (g <= r.anchor + 3) {
    row = g - f;
    h = 256;
  } else {
    row = 7;
    h = (24320 - 256 * g) / (92 - r.anchor);
  }
  return Weighted(x, r.grid[row][c], h);
}

// Which record governs each block slot: slot[5] down to slot[1], each while
// its grid lasts and from where the one before ended, then the newest record
// up to its coordinate 95.
void ExpectedBlock(const HitRingData& ring, const vosk::SubbandRow* in, vosk::SubbandRow* out) {
  std::memcpy(out, in, sizeof(vosk::SubbandRow) * 32);
  int a = 0;
  for (int k = 5; k >= 1; --k) {
    const HitData& r = *ring.slot[k];
    if (a + r.posGc >= r.anchor + 4) continue;
    const int e = std::min(r.anchor - r.posGc + 4, 32);
    for (int j = a; j < e; ++j)
      for (int c = 0; c < 32; ++c) out[j][c] = ExpectedUnder(r, *ring.slot[k + 1], j, c, in[j][c]);
    a = e;
  }
  const HitData& r = *ring.slot[0];
  for (int j = a; j < 32 && r.posGc + j < 96; ++j)
    for (int c = 0; c < 32; ++c) out[j][c] = ExpectedUnder(r, *ring.slot[1], j, c, in[j][c]);
}

void FillGrid(HitData& rec, int32_t mod, int32_t shift) {
  for (int row = 0; row < 8; ++row)
    for (int c = 0; c < 32; ++c) rec.grid[row][c] = 16 * ((c + shift * row) % mod - mod / 2);
}

struct CrossFadeCase {
  const char* name;
  int32_t olderP;   // older record q, crossFade 0
  int32_t frames;   // blocks q has been applied to before r is made
  int32_t newerP;   // newer record r, crossFade 1
  int32_t lead;     // q.posGc - r.posGc when r starts, if not 32 x frames (set by hand)
  bool fading;      // q counts as fading out where r begins
  int32_t firstO;   // the weights at block slot 0, where r governs it (-1: q does)
  int32_t firstU;   // the faded older level, when fading
};

// lead = 32 x frames as the frame loop makes it: two frames give 64, which
// lies beyond q's grid (anchor + 3 = P + 35) for P <= 28, so r fades from q's
// faded level; from P = 29 on q's grid still runs into r's first block. Three
// frames give 96, past the end of the fade-out window (< 95): the plain mix
// from q's full last row. Leads of 94 and 95 (made by hand) sit on the upper
// edge of that window.
TEST(ApplyHitGainsGc, CrossFadesTwoAndThreeFramesApart) {
  const CrossFadeCase kCases[] = {
      // u = (24320 - 256 x 64) / (60 - P)
      {"two frames, q at 10", 10, 2, 5, 0, true, 0, 158},
      {"two frames, q at 28", 28, 2, 20, 0, true, 0, 248},
      {"two frames, q at 29: grid runs on", 29, 2, 20, 0, false, -1, -1},
      {"two frames, q at 31", 31, 2, 3, 0, false, -1, -1},
      // o = (256 x (96 - q.anchor) - 768) / (96 + r.anchor - q.anchor - 7)
      {"three frames, q at 0", 0, 3, 12, 0, false, 154, -1},  // 15616 / 101
      {"three frames, q at 31", 31, 3, 0, 0, false, 132, -1},  // 7680 / 58
      {"lead 94 by hand", 10, 0, 7, 94, true, 0, 5},           // 256 / 50
      {"lead 95 by hand", 10, 0, 7, 95, false, 150, -1},       // 12800 / 85
  };
  for (const CrossFadeCase& k : kCases) {
    SCOPED_TRACE(k.name);
    auto ch = NewChannel();
    HitData& q = PutRecord(ch->hitRing, k.olderP, 0, 0);
    FillGrid(q, 7, 1);
    vosk::SubbandRow block[32], in[32], want[32];
    for (int f = 0; f < k.frames; ++f) {
      FillBlock(block, 0.5f);
      ApplyHitGainsGc(ch->hitRing, block);
    }
    if (k.lead != 0) q.posGc = k.lead;
    HitData& r = PutRecord(ch->hitRing, k.newerP, 0, 1);
    FillGrid(r, 5, 2);
    const int32_t lead = q.posGc - r.posGc;
    ASSERT_EQ(q.anchor + 3 < lead && lead < 95, k.fading);
    for (int call = 0; call < 3; ++call) {
      FillBlock(block, 1.0f + 0.25f * static_cast<float>(call));
      std::memcpy(in, block, sizeof(block));
      ExpectedBlock(ch->hitRing, in, want);
      ApplyHitGainsGc(ch->hitRing, block);
      for (int j = 0; j < 32; ++j)
        for (int c = 0; c < 32; ++c)
          ASSERT_EQ(block[j][c], want[j][c]) << "call " << call << " slot " << j << " band " << c;
      if (call == 0 && k.firstO >= 0) {
        // Block slot 0 from the worked weights.
        for (int c = 0; c < 32; ++c) {
          const int32_t t = k.fading ? InvFaded(q.grid[7][c], k.firstU) : Inv(q.grid[7][c]);
          const int32_t d = ((256 - k.firstO) * t + k.firstO * Inv(r.grid[0][c]) + 128) >> 8;
          EXPECT_EQ(block[0][c], (in[0][c] * 1024.0f) / static_cast<float>(d)) << "band " << c;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A ramped envelope: the reference is the straight line from the mean level
// A of span slots 0..15 to Z of 80..95, e = (P + 20 + k) x (Z - A) / 79 + A
// for row k. Around the hit the magnitude follows the same line times a
// factor: span slot t = P + 28 + k gets gamma x e_k, i.e. the line taken 8
// slots earlier, so the 3 x 3 smoothing returns it unchanged. With gamma =
// 32 / 35.2 every quotient 32 e / m is 35.2: x = 35, 200 log10(35 / 32) =
// 7.8, cell 8, coded level 1 (16) in every cell; with the slope's divisor 80
// the quotient is 34.8 (cell 5, level 0), with the reference at P + 28 + k
// it is over 40. The falling form gives -8 and -16.
TEST(CalcHitGains, RampedEnvelopeAgainstItsStraightReference) {
  const struct {
    const char* name;
    float first, last;  // magnitude of span slots 0..15 and 80..95
    float gamma;        // magnitude around the hit over the reference
    int32_t coded;
    int8_t level;
  } kCases[] = {
      {"rising, a dip", 0.01f, 1.0f, 32.0f / 35.2f, 16, 1},
      {"falling, a bump", 1.0f, 0.01f, 35.2f / 32.0f, -16, -1},
  };
  for (const auto& k : kCases) {
    for (int32_t P : {0, 10, 31}) {
      for (int32_t perChannel : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << k.name << " P " << P << " perChannel " << perChannel);
        const float slope = (k.last - k.first) / 79.0f;
        auto line = [&](int t) { return k.first + static_cast<float>(t) * slope; };
        auto mag = [&](int, int t) -> float {
          if (t < 16) return k.first;
          if (t >= 80) return k.last;
          if (t >= P + 27 && t <= P + 36) return k.gamma * line(t - 8);
          return line(t);
        };
        auto ch = NewChannel();
        auto rings = std::make_unique<SpanRings>();
        rings->Set(false, mag);
        rings->Set(true, mag);
        CalcHitGains(ch->hitRing, rings->ptr, rings->ptr + 4, P, 0, 0, perChannel, rings->ptr + 8,
                     rings->ptr + 12, ch->magOwn, ch->magSum);
        const HitData& r = *ch->hitRing.slot[0];
        for (int row = 0; row < 8; ++row)
          for (int c = 0; c < 32; ++c) ASSERT_EQ(r.grid[row][c], k.coded) << "row " << row << " band " << c;
        // Each tile is one leaf.
        for (int tile = 0; tile < 4; ++tile) {
          EXPECT_EQ(r.splitFlags[tile], 0);
          EXPECT_EQ(r.levels[tile], k.level);
        }
      }
    }
  }
}

// A ring set up by hand with records whose grids still run in slot[6] and
// slot[5]: slot[5] governs until its grid ends (it ramps in from unity, as
// its crossFade is 0), the newest record after it; slot[6] is only the older
// record of slot[5] and governs nothing. posGc moves on in slot[0..6] only.
TEST(ApplyHitGainsGc, RecordsBeyondSlotFiveGovernNothing) {
  auto ch = NewChannel();
  HitRingData& ring = ch->hitRing;
  const int32_t kP[8] = {5, 9, 14, 3, 27, 20, 31, 31};  // by ring slot
  for (int k = 7; k >= 0; --k) {
    HitData& r = PutRecord(ring, kP[k], 0, 0);
    FillGrid(r, 5 + k % 3, k);
  }
  ring.slot[6]->posGc = 32;  // grid at coordinates 59..66: block slots 27..31
  ring.slot[5]->posGc = 32;  // grid at 48..55: governs block slots 0..23
  for (int k = 1; k <= 4; ++k) ring.slot[k]->posGc = 96;
  ring.slot[7]->posGc = 40;
  vosk::SubbandRow block[32], in[32], want[32];
  FillBlock(block, 0.8f);
  std::memcpy(in, block, sizeof(block));
  ExpectedBlock(ring, in, want);
  ApplyHitGainsGc(ring, block);
  for (int j = 0; j < 32; ++j)
    for (int c = 0; c < 32; ++c) ASSERT_EQ(block[j][c], want[j][c]) << "slot " << j << " band " << c;
  // Slot 10 under slot[5]: ramp weight (42 x 256) / 48 of its row 0.
  ASSERT_EQ(ring.slot[5]->grid[0][6], 48);
  EXPECT_EQ(block[10][6], Weighted(in[10][6], 48, 224));
  // Slot 24 under the newest record: ramp weight (24 x 256) / 33.
  ASSERT_EQ(ring.slot[0]->grid[0][3], 16);
  EXPECT_EQ(block[24][3], Weighted(in[24][3], 16, 186));
  EXPECT_EQ(ring.slot[0]->posGc, 32);
  EXPECT_EQ(ring.slot[5]->posGc, 64);
  EXPECT_EQ(ring.slot[6]->posGc, 64);
  EXPECT_EQ(ring.slot[7]->posGc, 40);
}

}  // namespace
