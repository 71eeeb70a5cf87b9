#include "hit/gain_application.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "hit/gain_refinement.h"

namespace {

// A ring with every record idle (posRef 128), slot k on record k, readRef 0.
struct Ring {
  std::unique_ptr<HitRingData> ring{new HitRingData()};
  Ring() {
    for (int k = 0; k < vosk::kHitRecords; ++k) {
      ring->slot[k] = &ring->records[k];
      ring->records[k].posRef = vosk::kHitPosIdle;
    }
  }
  HitData& Activate(int slot, int32_t position, int32_t crossFade) {
    HitData& r = *ring->slot[slot];
    r.position = position;
    r.anchor = position + 32;
    r.posRef = -4;
    r.crossFade = crossFade;
    return r;
  }
};

struct Frame {
  float x[32][32];
  explicit Frame(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (auto& row : x)
      for (float& v : row) v = u(rng);
  }
};

void FillGrid(HitData& r, int32_t v) {
  for (auto& row : r.grid)
    for (int32_t& cell : row) cell = v;
}

// An all-zero grid is unity gain in every branch: ramp-in, grid rows,
// fade-out, cross-fade and hand-over, over the whole life of two records.
TEST(GainApplicationTest, ZeroGridsLeaveTheFrameExactlyUnchanged) {
  Ring r;
  r.Activate(1, 12, 0);  // older record, one frame ahead
  r.ring->slot[1]->posRef = 28;
  r.Activate(0, 3, 1);  // newer record cross-fading from it
  for (int call = 0; call < 5; ++call) {
    Frame f(31 + call), g(31 + call);
    ApplyHitGainsRef(*r.ring, f.x);
    EXPECT_EQ(std::memcmp(f.x, g.x, sizeof(f.x)), 0) << call;
  }
}

TEST(GainApplicationTest, NoActiveRecordLeavesTheFrameAndPositionsAdvance) {
  Ring r;
  FillGrid(*r.ring->slot[0], 200);
  Frame f(40), g(40);
  ApplyHitGainsRef(*r.ring, f.x);
  EXPECT_EQ(std::memcmp(f.x, g.x, sizeof(f.x)), 0);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(r.ring->slot[k]->posRef, 160) << k;
  EXPECT_EQ(r.ring->slot[10]->posRef, 128);
}

// One record at position 0 (anchor 32): in its activation frame slots 0..3
// lie before coordinate 0 and stay, the ramp-in has weight 0 at g = 0; in the
// next frame slots 0..7 are its grid rows at full weight: a cell of 200
// divides by exactly 10 (GainTable[200] = 320), -200 multiplies by 10.
TEST(GainApplicationTest, FullWeightCellsOfTwoHundredStepsScaleByTen) {
  for (int32_t cell : {200, -200}) {
    Ring r;
    HitData& rec = r.Activate(0, 0, 0);
    FillGrid(rec, cell);
    Frame f(50), g(50);
    ApplyHitGainsRef(*r.ring, f.x);
    for (int j = 0; j < 5; ++j)  // slots 0..3 untouched, slot 4 at g = 0 has w = 0
      for (int k = 0; k < 32; ++k) EXPECT_EQ(f.x[j][k], g.x[j][k]) << j;
    EXPECT_NE(f.x[10][3], g.x[10][3]);
    EXPECT_EQ(rec.posRef, 28);
    Frame h(51), e(51);
    ApplyHitGainsRef(*r.ring, h.x);
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 32; ++k) {
        const float want = cell > 0 ? (e.x[j][k] * 32.0f) / 320.0f : (e.x[j][k] * 0.03125f) * 320.0f;
        EXPECT_EQ(h.x[j][k], want) << cell << " " << j << " " << k;
      }
    // Fade-out towards g = 95: the slot at g = 95 (third frame, j = 3) has w = 0.
    Frame p(52), q(52);
    ApplyHitGainsRef(*r.ring, p.x);  // coordinates 60..91
    Frame s(53), t(53);
    ApplyHitGainsRef(*r.ring, s.x);  // coordinates 92..123
    for (int j = 3; j < 32; ++j)
      for (int k = 0; k < 32; ++k) EXPECT_EQ(s.x[j][k], t.x[j][k]) << j;
    EXPECT_NE(s.x[0][0], t.x[0][0]);
  }
}

// Two records activated in one frame: the first governs all 32 slots; in the
// next frame it keeps the slots up to its last grid row and the second takes
// the rest.
TEST(GainApplicationTest, FirstOfTwoRecordsActivatedTogetherGovernsTheFrame) {
  Ring r;
  HitData& first = r.Activate(1, 2, 0);
  HitData& second = r.Activate(0, 20, 1);
  FillGrid(first, 0);
  FillGrid(second, 200);  // any effect of the second record would show
  Frame f(60), g(60);
  ApplyHitGainsRef(*r.ring, f.x);
  EXPECT_EQ(std::memcmp(f.x, g.x, sizeof(f.x)), 0);
  // Next frame (both at coordinate 28): first's rows end at anchor + 3 = 37,
  // frame slot 9; the second takes slots 10..31, cross-fading from first's
  // row 7 up to its own first grid row at coordinate 48 (slot 20).
  FillGrid(first, 40);
  FillGrid(second, 0);
  Frame h(61), e(61);
  ApplyHitGainsRef(*r.ring, h.x);
  for (int k = 0; k < 32; ++k) {
    for (int j = 0; j < 20; ++j) EXPECT_NE(h.x[j][k], e.x[j][k]) << j;
    for (int j = 20; j < 32; ++j) EXPECT_EQ(h.x[j][k], e.x[j][k]) << j;
  }
}

// Measurement: record at position 0 measured with a = 4 touches rows 1..6
// at power slots 1..6, bands 4..31 only.
TEST(MeasureHitGainsTest, CellsMoveByTheLevelDifference) {
  const struct {
    float p, q;
    int32_t start, want;
  } cases[] = {
      {1.0f, 1.0f, 17, 17},     // equal powers: unchanged
      {1.0f, 4.0f, 0, 60},      // processed 6 dB louder: +60
      {4.0f, 1.0f, 0, -60},     // 6 dB quieter: -60
      {0.0f, 1.0f, 0, 240},     // silent input: +904, held at 240
      {1.0f, 0.0f, 5, 5},       // silent processed band: unchanged
      {0.0f, 0.0f, -7, -7},     // silence on both sides
      {4.0f, 1.0f, -200, -240}, // clamp below
  };
  for (const auto& c : cases) {
    Ring r;
    HitData& rec = r.Activate(0, 0, 0);
    rec.posRef = 92;  // a = 32 - 92 + 64 = 4
    FillGrid(rec, c.start);
    float p[32][32], q[32][32];
    for (int u = 0; u < 32; ++u)
      for (int k = 0; k < 32; ++k) {
        p[u][k] = c.p;
        q[u][k] = c.q;
      }
    MeasureHitGains(*r.ring, p, q);
    for (int row = 0; row < 8; ++row)
      for (int k = 0; k < 32; ++k) {
        const bool changed = row >= 1 && row <= 6 && k >= 4;
        EXPECT_EQ(rec.grid[row][k], changed ? c.want : c.start) << row << " " << k;
      }
  }
}

// Position 30: a = 34 corrects row 1 only, at power slot 31.
TEST(MeasureHitGainsTest, LatePositionReachesOnlyTheFirstRow) {
  Ring r;
  HitData& rec = r.Activate(0, 30, 0);
  rec.posRef = 92;
  float p[32][32] = {}, q[32][32];
  for (auto& row : q)
    for (float& v : row) v = 1.0f;
  MeasureHitGains(*r.ring, p, q);
  for (int row = 0; row < 8; ++row) EXPECT_EQ(rec.grid[row][10], row == 1 ? 240 : 0) << row;
}

}  // namespace
