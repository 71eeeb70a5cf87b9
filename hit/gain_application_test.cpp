#include "hit/gain_application.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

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

struct GuardedFrame {
  float x[3][32][32];
  explicit GuardedFrame(const Frame& f) {
    for (int b : {0, 2})
      for (auto& row : x[b])
        for (float& v : row) v = std::numeric_limits<float>::denorm_min();
    std::memcpy(x[1], f.x, sizeof(f.x));
  }
  bool GuardsIntact() const {
    for (int b : {0, 2})
      for (const auto& row : x[b])
        for (float v : row)
          if (!(v == std::numeric_limits<float>::denorm_min())) return false;
    return true;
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

// Hand-worked slots of small ring set-ups, mostly a newer record in slot 0
// and an older one in slot 1 (readRef 0), followed over one or more calls.
// The grids differ by record, row and band, so that a wrong row, record or
// weight shows: slot 0 cell [r][k] = -+(60 + 20r + k), slot 1 cell [r][k] =
// +-(30 + 20r + k) except [7][0] = 0, slot 2 cell [r][k] = -+(10 + 20r + k)
// and so on (kPatternBase, kPatternSign), the first sign in even bands. The factors below were worked out by hand
// from the weights; "(w/o +128: n)" gives the value a dropped rounding term
// would give.
//   GainTable: T[34] = 47, T[37] = 49, T[64] = 67, T[67] = 69,
//   T[87] = 87, T[127] = 138, T[177] = 246, T[174] = 237, T[204] = 335,
//   T[207] = 347, T[117] = 123, T[57] = 62, T[134] = 150.
//   Full gains: q(-177) = 32 * 246 = 7872, q(67) = 32768 / 69 = 474,
//   q(-64) = 32 * 67 = 2144, q(174) = 32768 / 237 = 138.
enum class SlotOp {
  kUnchanged,  // the band value stays exactly as it was
  kMul32,      // (x / 32) * factor: a cell <= 0, weighted
  kDiv32,      // (x * 32) / factor: a cell > 0, weighted
  kMix1024,    // (x / 1024) * factor: a cross-fade
};

struct SlotCase {
  int call;
  int slot;
  int band;
  SlotOp op;
  int32_t factor;
};

struct RecordSetup {
  int32_t position;
  int32_t posRef;
  int32_t crossFade;
};

struct RingCase {
  const char* name;
  std::vector<RecordSetup> records;  // oldest first; the last one is in slot 0
  int calls;
  std::vector<SlotCase> slots;
};

// Grid pattern by ring slot: cell [r][k] = +-(base + 20r + k), the sign
// below in even bands and the other one in odd bands.
constexpr int32_t kPatternBase[6] = {60, 30, 10, 20, 40, 50};
constexpr int32_t kPatternSign[6] = {-1, 1, -1, 1, -1, 1};

void FillPatternGrid(HitData& r, int32_t firstRowBase, int32_t evenSign) {
  for (int row = 0; row < 8; ++row)
    for (int k = 0; k < 32; ++k) r.grid[row][k] = (k % 2 == 0 ? evenSign : -evenSign) * (firstRowBase + 20 * row + k);
}

TEST(GainApplicationTest, HandWorkedSlotsOfRampFadeCrossFadeAndHandOver) {
  const RingCase cases[] = {
      {"older fading, hand-over, cross-fade from its fade-out",
       {{0, 60, 0},  // anchor 32, two calls old: coordinates 60..91
        {6, -4, 1}},  // anchor 38, activated now
       2,
       {
           // Call 0. Hand-over (newer at -4, older anchor 32 <= 60): the older
           // record keeps slots 0..3, g = 60..63, fade-out w = (24320 - 256g) / 60.
           // g = 60: w = 8960 / 60 = 149; cell -177: ((149 * 214 + 128) >> 8) + 32 = 157 (w/o +128: 156).
           {0, 0, 7, SlotOp::kMul32, 157},
           // g = 63: w = 8192 / 60 = 136; cell 174: ((136 * 205 + 128) >> 8) + 32 = 141 (w/o +128: 140).
           {0, 3, 4, SlotOp::kDiv32, 141},
           // Newer from slot 4 (g = 0..27 < anchor - 4 = 34), cross-fading from
           // the older's fade-out: d = 64 > 35; w2 = (24320 - 1024 - 15360) / 60 = 132.
           // g = 0: w1 = 0; qo = 32 * ((132 * 246 + 128) >> 8) = 32 * 127 = 4064 (w/o +128: 4032).
           {0, 4, 7, SlotOp::kMix1024, 4064},
           // Band 0, the older's row-7 cell 0: qo = 32 * ((132 * 32 + 128) >> 8) = 32 * 17 = 544
           // (a cell of 0 counts as a gain, not a loss; w/o +128: 512).
           {0, 4, 0, SlotOp::kMix1024, 544},
           // g = 10: w1 = 2560 / 34 = 75; qo = 32768 / ((132 * 237 + 128) >> 8) = 32768 / 122 = 268,
           // qn = 2144: (181 * 268 + 128 + 75 * 2144) >> 8 = 818 (w/o +128: 817).
           {0, 14, 4, SlotOp::kMix1024, 818},
           // g = 17: w1 = 128; band 5: qo = 32 * ((132 * 240 + 128) >> 8) = 3968 (T[175] = 240),
           // qn = 32768 / 68 = 481 (T[65] = 68): (128 * 3968 + 128 + 128 * 481) >> 8 = 2225, the sum
           // before the shift ending in exactly one half (w/o +128, or with +127: 2224).
           {0, 21, 5, SlotOp::kMix1024, 2225},
           // g = 27: w1 = 6912 / 34 = 203; qo = 4064, qn = 474: (53 * 4064 + 128 + 203 * 474) >> 8 = 1217.
           {0, 31, 7, SlotOp::kMix1024, 1217},
           // Call 1: newer at 28 takes the whole frame (the older at 92 is not
           // handed over to: the newer was not activated in this frame).
           // g = 30: w1 = 7680 / 34 = 225: (31 * 4064 + 128 + 225 * 474) >> 8 = 909 (w/o +128: 908).
           {1, 2, 7, SlotOp::kMix1024, 909},
           // g = 34..41 are the grid rows 0..7 at full weight.
           {1, 6, 4, SlotOp::kMul32, 67},    // row 0, cell -64
           {1, 9, 7, SlotOp::kDiv32, 138},   // row 3, cell 127
           {1, 13, 4, SlotOp::kMul32, 335},  // row 7, cell -204
           // Fade-out, w = (24320 - 256g) / 54. g = 42: w = 13568 / 54 = 251;
           // cell 207: ((251 * 315 + 128) >> 8) + 32 = 341 (w/o +128: 340).
           {1, 14, 7, SlotOp::kDiv32, 341},
           // g = 53: w = 10752 / 54 = 199; cell -204: ((199 * 303 + 128) >> 8) + 32 = 268 (w/o +128: 267).
           {1, 25, 4, SlotOp::kMul32, 268},
       }},
      {"two records activated in one frame",
       {{2, -4, 0},   // first of the pair, anchor 34
        {20, -4, 1}},  // second, anchor 52
       4,
       {
           // Call 0: the first governs the whole frame, ramp-in w = 256g / 30.
           {0, 3, 7, SlotOp::kUnchanged, 0},  // g = -1: w = 0
           {0, 4, 7, SlotOp::kUnchanged, 0},  // g = 0: w = 0
           // g = 7: w = 1792 / 30 = 59; cell -37: ((59 * 17 + 128) >> 8) + 32 = 36 (w/o +128: 35).
           {0, 11, 7, SlotOp::kMul32, 36},
           // g = 15: w = 128; cell 34: ((128 * 15 + 128) >> 8) + 32 = 40 (w/o +128: 39).
           {0, 19, 4, SlotOp::kDiv32, 40},
           // Call 1: the first keeps slots 0..9 (up to its row 7 at g = 37).
           // g = 28: w = 7168 / 30 = 238: ((238 * 17 + 128) >> 8) + 32 = 48 (w/o +128: 47).
           {1, 0, 7, SlotOp::kMul32, 48},
           {1, 3, 7, SlotOp::kMul32, 62},   // g = 31, row 1, cell -57
           {1, 7, 4, SlotOp::kDiv32, 150},  // g = 35, row 5, cell 134
           {1, 9, 7, SlotOp::kMul32, 246},  // g = 37, row 7, cell -177
           {1, 9, 4, SlotOp::kDiv32, 237},  // g = 37, row 7, cell 174
           // The second from slot 10, cross-fading between the first's row 7
           // (frame slot 9) and its own row 0 (frame slot 20): d = 0, so
           // w1 = 256 (j + 28 - 34 - 3) / ((28 - 34) + (52 - 7 - 28)) = 256 (j - 9) / 11.
           // j = 10: w1 = 23; qo = 7872, qn = 474: (233 * 7872 + 128 + 23 * 474) >> 8 = 7207.
           {1, 10, 7, SlotOp::kMix1024, 7207},
           // j = 11: w1 = 46: (210 * 7872 + 128 + 46 * 474) >> 8 = 6543 (w/o +128: 6542).
           {1, 11, 7, SlotOp::kMix1024, 6543},
           // j = 12: w1 = 69; qo = 138, qn = 2144: (187 * 138 + 128 + 69 * 2144) >> 8 = 679 (w/o +128: 678).
           {1, 12, 4, SlotOp::kMix1024, 679},
           // j = 19: w1 = 232: (24 * 7872 + 128 + 232 * 474) >> 8 = 1168 (w/o +128: 1167).
           {1, 19, 7, SlotOp::kMix1024, 1168},
           {1, 20, 7, SlotOp::kDiv32, 69},  // g = 48, row 0, cell 67
           // Fade-out w = (24320 - 256g) / 40. g = 56: w = 9984 / 40 = 249; cell 207:
           // ((249 * 315 + 128) >> 8) + 32 = 338.
           {1, 28, 7, SlotOp::kDiv32, 338},
           // Call 2 (g = 60..91, all fade-out). g = 60: w = 224: ((224 * 315 + 128) >> 8) + 32 = 308
           // (w/o +128: 307).
           {2, 0, 7, SlotOp::kDiv32, 308},
           // g = 91: w = 1024 / 40 = 25: ((25 * 315 + 128) >> 8) + 32 = 63 (w/o +128: 62).
           {2, 31, 7, SlotOp::kDiv32, 63},
           // Call 3 (g = 92..123). g = 93: w = 512 / 40 = 12: ((12 * 315 + 128) >> 8) + 32 = 47
           // (w/o +128: 46).
           {3, 1, 7, SlotOp::kDiv32, 47},
           {3, 3, 7, SlotOp::kUnchanged, 0},   // g = 95: w = 0
           {3, 4, 7, SlotOp::kUnchanged, 0},   // g = 96: past the record
           {3, 31, 4, SlotOp::kUnchanged, 0},  // g = 123
       }},
      {"hand-over inside the older's grid, fade-out boundary of the cross-fade",
       {{28, 60, 0},  // anchor 60 = its position in this call
        {10, -4, 1}},  // anchor 42
       1,
       {
           // Hand-over (60 <= 60): slots 0..3 at g = 60..63 are the older's rows 4..7.
           {0, 0, 7, SlotOp::kMul32, 123},  // row 4, cell -117
           {0, 3, 7, SlotOp::kMul32, 246},  // row 7, cell -177
           // d = 64 = anchor + 4 > anchor + 3: the older is just in its fade-out.
           // w2 = (24320 - 1024 - 15360) / 32 = 248; w1 = 256g / 38.
           // g = 0: qo = 32768 / ((248 * 237 + 128) >> 8) = 32768 / 230 = 142 (w/o +128: 143).
           {0, 4, 4, SlotOp::kMix1024, 142},
           // g = 1: w1 = 6; qo = 32 * ((248 * 246 + 128) >> 8) = 32 * 238 = 7616:
           // (250 * 7616 + 128 + 6 * 474) >> 8 = 7449 (w/o +128: 7448).
           {0, 5, 7, SlotOp::kMix1024, 7449},
       }},
      {"older grid ends inside the frame",
       {{29, 60, 0},  // anchor 61: rows 0..7 at g = 57..64
        {10, -4, 1}},  // anchor 42
       1,
       {
           // No hand-over (61 > 60); the older keeps slots up to its row 7:
           // end = 61 - 60 + 4 = 5.
           {0, 0, 4, SlotOp::kDiv32, 94},   // g = 60, row 3, cell 94 (T[94] = 94)
           {0, 4, 7, SlotOp::kMul32, 246},  // g = 64, row 7, cell -177
           {0, 4, 4, SlotOp::kDiv32, 237},  // g = 64, row 7, cell 174
           // The newer from slot 5; d = 64 = anchor + 3, so the cross-fade runs
           // from the older's last row (frame slot 4) to the newer's first
           // (frame slot 46): w1 = 256 (j + 60 - 61 - 3) / ((60 - 61) + (42 - 7 + 4)) = 256 (j - 4) / 38.
           // j = 5: w1 = 6: (250 * 7872 + 128 + 6 * 474) >> 8 = 7699 (w/o +128: 7698).
           {0, 5, 7, SlotOp::kMix1024, 7699},
           // j = 6: w1 = 13: (243 * 138 + 128 + 13 * 2144) >> 8 = 240 (w/o +128: 239).
           {0, 6, 4, SlotOp::kMix1024, 240},
       }},
      {"older record three calls old",
       {{0, 92, 0},  // anchor 32: coordinates 92..123
        {3, -4, 1}},  // anchor 35
       1,
       {
           // Hand-over: g = 92..95, w = (24320 - 256g) / 60: 12, 8, 4, 0.
           // g = 92, cell 174: ((12 * 205 + 128) >> 8) + 32 = 42 (w/o +128: 41).
           {0, 0, 4, SlotOp::kDiv32, 42},
           // g = 93, cell -177: ((8 * 214 + 128) >> 8) + 32 = 39 (w/o +128: 38).
           {0, 1, 7, SlotOp::kMul32, 39},
           {0, 3, 7, SlotOp::kUnchanged, 0},  // g = 95: w = 0
           // d = 96 is not below 95, so the cross-fade takes the older's full
           // row-7 gain: w1 = 256 (j + 92 - 32 - 3) / ((92 - 32) + (35 - 7 + 4)) = 256 (j + 57) / 92.
           // j = 6: w1 = 175: (81 * 7872 + 128 + 175 * 474) >> 8 = 2815 (w/o +128: 2814).
           {0, 6, 7, SlotOp::kMix1024, 2815},
           // j = 6, band 4: qo = 138, qn = 2144: (81 * 138 + 128 + 175 * 2144) >> 8 = 1509.
           {0, 6, 4, SlotOp::kMix1024, 1509},
       }},
      {"older grid ends at the first slot, newer one call old",
       {{25, 60, 0},  // anchor 57: row 7 at g = 60
        {5, 28, 1}},  // anchor 37, activated in the previous call
       1,
       {
           // No hand-over (the newer was not activated in this frame); the
           // older keeps slot 0 (end = 57 - 60 + 4 = 1).
           {0, 0, 4, SlotOp::kDiv32, 237},  // row 7, cell 174
           // The newer from slot 1, g = 29..32 cross-fading (d = 32):
           // w1 = 256 (j + 60 - 57 - 3) / ((60 - 57) + (37 - 7 - 28)) = 256 j / 5.
           // j = 1: w1 = 51: (205 * 138 + 128 + 51 * 2144) >> 8 = 538 (w/o +128: 537).
           {0, 1, 4, SlotOp::kMix1024, 538},
           // j = 4: w1 = 204: (52 * 7872 + 128 + 204 * 474) >> 8 = 1977 (w/o +128: 1976).
           {0, 4, 7, SlotOp::kMix1024, 1977},
           {0, 5, 7, SlotOp::kDiv32, 69},  // g = 33, row 0, cell 67
       }},
      {"three records activated in three calls",
       {{28, 60, 0},  // slot 2, anchor 60
        {12, 28, 1},  // slot 1, anchor 44
        {0, -4, 1}},  // slot 0, anchor 32, activated now
       1,
       {
           // Oldest first: slot 2 keeps slots 0..3 (end = 60 - 60 + 4), its rows 4..7.
           {0, 0, 4, SlotOp::kMul32, 94},   // g = 60, row 4, cell -94 (T[94] = 94)
           {0, 3, 7, SlotOp::kDiv32, 195},  // g = 63, row 7, cell 157 (T[157] = 195)
           // Slot 1 up to its row 7 (end = 44 - 28 + 4 = 20), from slot 4 at
           // g = 32, cross-fading from slot 2 (d = 32):
           // w1 = 256 (j + 60 - 60 - 3) / ((60 - 60) + (44 - 7 - 28)) = 256 (j - 3) / 9.
           // j = 4: w1 = 28; qo = q(-154) = 32 * 188 = 6016, qn = q(34) = 32768 / 47 = 697:
           // (228 * 6016 + 128 + 28 * 697) >> 8 = 5434.
           {0, 4, 4, SlotOp::kMix1024, 5434},
           // j = 11: w1 = 227: (29 * 6016 + 128 + 227 * 697) >> 8 = 1300 (w/o +128: 1299).
           {0, 11, 4, SlotOp::kMix1024, 1300},
           {0, 19, 7, SlotOp::kMul32, 246},  // g = 47, row 7, cell -177
           // Slot 0 takes slots 20..31 (g = 16..27), cross-fading from slot 1 (d = 32):
           // w1 = 256 (j + 28 - 44 - 3) / ((28 - 44) + (32 - 7 + 4)) = 256 (j - 19) / 13.
           // j = 20: w1 = 19: (237 * 7872 + 128 + 19 * 474) >> 8 = 7323 (w/o +128: 7322).
           {0, 20, 7, SlotOp::kMix1024, 7323},
       }},
      {"cross-fading record with no older record in reach",
       {{0, 128, 0},  // past its end
        {0, -4, 1}},  // anchor 32, activated now
       1,
       {
           // The slots before coordinate 0 stay as they are, whatever the weights.
           {0, 0, 4, SlotOp::kUnchanged, 0},
           {0, 3, 7, SlotOp::kUnchanged, 0},
           // Slot 4 (g = 0): d = 132, w1 = 256 (4 + 128 - 32 - 3) / ((128 - 32) + (32 - 7 + 4)) = 198:
           // (58 * 138 + 128 + 198 * 2144) >> 8 = 1690 (w/o +128: 1689).
           {0, 4, 4, SlotOp::kMix1024, 1690},
       }},
      {"three pairs activated in three calls",
       {{30, 60, 0},   // slot 5, anchor 62: rows 0..7 at g = 58..65
        {0, 60, 1},    // slot 4
        {0, 28, 1},    // slot 3
        {0, 28, 1},    // slot 2
        {0, -4, 1},    // slot 1, first of the pair activated now
        {0, -4, 1}},   // slot 0
       1,
       {
           // Slot 5 comes first and keeps slots 0..5 (end = 62 - 60 + 4).
           {0, 0, 4, SlotOp::kDiv32, 94},   // g = 60, row 2, cell 94
           {0, 5, 7, SlotOp::kMul32, 309},  // g = 65, row 7, cell -197 (T[197] = 309)
           // Slot 4 (anchor 32, at 60) has no hand-over: its newer neighbour,
           // slot 3, was not activated in this frame. Slot 3 keeps 6..7.
           {0, 6, 4, SlotOp::kDiv32, 168},  // g = 34, row 6, cell 144 (T[144] = 168)
           // Slot 1 from slot 8 (g = 4), cross-fading from slot 2 (d = 32):
           // w1 = 256 (8 + 28 - 32 - 3) / ((28 - 32) + (32 - 7 + 4)) = 10; qo = q(157) = 32768 / 195 = 168,
           // qn = q(-37) = 32 * 49 = 1568: (246 * 168 + 128 + 10 * 1568) >> 8 = 223 (w/o +128: 222).
           {0, 8, 7, SlotOp::kMix1024, 223},
       }},
      {"new run after a pause, older record past its end",
       {{0, 124, 0},  // activated four calls ago
        {5, -4, 0}},  // anchor 37, start of a run: no cross-fade
       1,
       {
           {0, 0, 7, SlotOp::kUnchanged, 0},
           {0, 4, 7, SlotOp::kUnchanged, 0},  // g = 0: w = 0
           // g = 6: w = 1536 / 33 = 46; cell 67: ((46 * 37 + 128) >> 8) + 32 = 39 (w/o +128: 38).
           {0, 10, 7, SlotOp::kDiv32, 39},
       }},
  };
  for (const RingCase& c : cases) {
    Ring r;
    const int count = static_cast<int>(c.records.size());
    for (int i = 0; i < count; ++i) {
      const int slot = count - 1 - i;
      HitData& rec = r.Activate(slot, c.records[i].position, c.records[i].crossFade);
      rec.posRef = c.records[i].posRef;
      FillPatternGrid(rec, kPatternBase[slot], kPatternSign[slot]);
    }
    r.ring->slot[1]->grid[7][0] = 0;
    for (int call = 0; call < c.calls; ++call) {
      Frame f(70 + call), in(70 + call);
      // The frame sits between two guard frames of the smallest subnormal,
      // which any gain, even unity, would flush to zero: nothing outside the
      // 32 slots may be touched.
      std::unique_ptr<GuardedFrame> guarded(new GuardedFrame(f));
      ApplyHitGainsRef(*r.ring, guarded->x[1]);
      EXPECT_TRUE(guarded->GuardsIntact()) << c.name << ", call " << call;
      std::memcpy(f.x, guarded->x[1], sizeof(f.x));
      for (const SlotCase& s : c.slots) {
        if (s.call != call) continue;
        const float x = in.x[s.slot][s.band];
        float want = x;
        switch (s.op) {
          case SlotOp::kUnchanged:
            break;
          case SlotOp::kMul32:
            want = (x * 0.03125f) * static_cast<float>(s.factor);
            break;
          case SlotOp::kDiv32:
            want = (x * 32.0f) / static_cast<float>(s.factor);
            break;
          case SlotOp::kMix1024:
            want = (x * 0.0009765625f) * static_cast<float>(s.factor);
            break;
        }
        EXPECT_EQ(f.x[s.slot][s.band], want) << c.name << ", call " << call << ", slot " << s.slot << ", band "
                                             << s.band;
      }
    }
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(r.ring->slot[count - 1 - i]->posRef, c.records[i].posRef + 32 * c.calls) << c.name;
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
