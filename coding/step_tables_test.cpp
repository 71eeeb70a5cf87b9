#include "coding/step_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "coding/quantizer_testonly.h"
#include "include/vosk_common.h"

namespace {

using quant_testonly::Crc32;
using Row = const int32_t (*)[vosk::kStepTableSize];

struct TablePair {
  Row mant;
  Row exp;
};

TablePair Stereo() { return {GetStepTables().stereoMant, GetStepTables().stereoExp}; }
TablePair Mono() { return {GetStepTables().monoMant, GetStepTables().monoExp}; }

bool Saturated(const TablePair& t, int b, int k) {
  return t.mant[b][k] == vosk::kStepMantMax && t.exp[b][k] == vosk::kStepExpMin;
}

// The stored range of a row as the packed form defines it: first is the
// lowest k whose mantissa is at least 1 (mantissa row) or whose exponent is
// above -32 (exponent row); last is the highest k before saturation.
struct Bounds {
  int first;
  int last;
};
Bounds RowBounds(const TablePair& t, int b, bool exponentRow) {
  Bounds r{-1, -1};
  for (int k = 0; k < vosk::kStepTableSize; ++k) {
    if (Saturated(t, b, k)) continue;
    const bool stored = exponentRow ? t.exp[b][k] > vosk::kStepExpMin : t.mant[b][k] >= 1;
    if (stored && r.first < 0) r.first = k;
    r.last = k;
  }
  return r;
}

TEST(StepTables, TellingEntries) {
  struct Case {
    bool stereo;
    int band;
    int k;
    int32_t m;
    int32_t x;
  };
  const Case cases[] = {
      {true, 0, 4007, 1, -32},           {true, 0, 4055, 62349, -32},
      {true, 0, 4056, 39734, -31},       {true, 0, 4090, 37073, -19},
      {true, 0, 4144, 34590, 0},         {true, 0, 4189, 1906225838, 0},
      {true, 0, 4190, 2147483647, -32},  {true, 28, 4150, 2115089997, 0},
      {true, 12, 4209, 145664280, 0},    {false, 0, 4007, 2, -32},
      {false, 0, 4055, 44087, -30},      {false, 0, 4090, 52429, -18},
      {false, 0, 4144, 97836, 0},
      {false, 0, 4186, 2147483647, -32}, {false, 0, 4189, 2147483647, -32},
      {false, 0, 4190, 2147483647, -32}, {false, 28, 4150, 2147483647, -32},
  };
  for (const Case& c : cases) {
    const TablePair t = c.stereo ? Stereo() : Mono();
    EXPECT_EQ(t.mant[c.band][c.k], c.m) << c.stereo << " band " << c.band << " k " << c.k;
    EXPECT_EQ(t.exp[c.band][c.k], c.x) << c.stereo << " band " << c.band << " k " << c.k;
  }
}

TEST(StepTables, PadsAndValueRanges) {
  for (const TablePair& t : {Stereo(), Mono()}) {
    for (int b = 0; b < vosk::kStepBands; ++b) {
      EXPECT_EQ(t.mant[b][0], 0) << b;
      EXPECT_EQ(t.exp[b][0], -32) << b;
      EXPECT_TRUE(Saturated(t, b, 8191)) << b;
      for (int k = 0; k < vosk::kStepTableSize; ++k) {
        const int32_t m = t.mant[b][k];
        const int32_t x = t.exp[b][k];
        ASSERT_GE(x, -32);
        ASSERT_LE(x, 0);
        ASSERT_GE(m, 0);
        if (x > -32 && x < 0) {
          ASSERT_GE(m, 32768) << b << " " << k;
          ASSERT_LE(m, 65535) << b << " " << k;
        }
        if (x == 0) {
          ASSERT_GE(m, 32768) << b << " " << k;
        }
      }
    }
  }
}

TEST(StepTables, RowBoundsAndValueCounts) {
  struct Expect {
    int band;
    Bounds sm, se, mm, me;
  };
  const Expect rows[] = {
      {0, {4007, 4189}, {4056, 4189}, {4003, 4185}, {4051, 4185}},
      {23, {4007, 4189}, {4056, 4189}, {4003, 4185}, {4051, 4185}},
      {5, {3945, 4264}, {4030, 4264}, {3937, 4256}, {4022, 4256}},
      {9, {3945, 4264}, {4030, 4264}, {3937, 4256}, {4022, 4256}},
      {15, {3945, 4264}, {4030, 4264}, {3937, 4256}, {4022, 4256}},
      {28, {4040, 4150}, {4070, 4150}, {4038, 4147}, {4067, 4147}},
  };
  for (const Expect& e : rows) {
    const Bounds got[4] = {RowBounds(Stereo(), e.band, false), RowBounds(Stereo(), e.band, true),
                           RowBounds(Mono(), e.band, false), RowBounds(Mono(), e.band, true)};
    const Bounds want[4] = {e.sm, e.se, e.mm, e.me};
    for (int q = 0; q < 4; ++q) {
      EXPECT_EQ(got[q].first, want[q].first) << "band " << e.band << " table " << q;
      EXPECT_EQ(got[q].last, want[q].last) << "band " << e.band << " table " << q;
    }
  }
  // Values between the pads, per table in the packed order, and the span of
  // the mantissa rows.
  int total[4] = {0, 0, 0, 0};
  int lowest[2] = {8192, 8192};
  int highest[2] = {-1, -1};
  for (int b = 0; b < vosk::kStepBands; ++b) {
    for (int q = 0; q < 4; ++q) {
      const Bounds r = RowBounds(q < 2 ? Stereo() : Mono(), b, (q & 1) != 0);
      ASSERT_GE(r.first, 1);
      ASSERT_LE(r.first, r.last);
      ASSERT_LT(r.last, 8192);
      total[q] += r.last - r.first + 1;
      if ((q & 1) == 0) {
        lowest[q / 2] = std::min(lowest[q / 2], r.first);
        highest[q / 2] = std::max(highest[q / 2], r.last);
      }
    }
  }
  EXPECT_EQ(total[0], 6978);
  EXPECT_EQ(total[1], 5121);
  EXPECT_EQ(total[2], 6971);
  EXPECT_EQ(total[3], 5125);
  EXPECT_EQ(total[0] + total[1] + total[2] + total[3], 24195);
  EXPECT_EQ(lowest[0], 3945);
  EXPECT_EQ(highest[0], 4264);
  EXPECT_EQ(lowest[1], 3937);
  EXPECT_EQ(highest[1], 4256);
}

// The rule evaluated independently in long double, with the base 0.2 * 2^-1.5
// formed in long double too: every entry must agree, and no mantissa product
// may lie near a half (so the precision of the evaluation cannot matter).
TEST(StepTables, EveryEntryFollowsTheRule) {
  const long double bases[2] = {0.2L * std::pow(2.0L, -1.5L), 0.2L};
  long double nearestHalf = 1.0L;
  for (int form = 0; form < 2; ++form) {
    const TablePair t = form == 0 ? Stereo() : Mono();
    for (int b = 0; b < vosk::kStepBands; ++b) {
      const long double s = vosk::kBandStep[b];
      for (int k = 0; k < vosk::kStepTableSize; ++k) {
        const long double v = bases[form] * std::pow(2.0L, s * static_cast<long double>(k - 4090));
        long double x = (v > 0.0L) ? std::floor(std::log2(v)) - 15.0L : -32.0L;
        x = std::min(0.0L, std::max(-32.0L, x));
        const long double prod = v * std::pow(2.0L, -x);
        int32_t wantM;
        int32_t wantX;
        if (prod >= 2147483647.5L) {
          wantM = 2147483647;
          wantX = -32;
        } else {
          const long double frac = prod - std::floor(prod);
          nearestHalf = std::min(nearestHalf, std::fabs(frac - 0.5L));
          wantM = static_cast<int32_t>(std::floor(prod + 0.5L));
          wantX = static_cast<int32_t>(x);
        }
        ASSERT_EQ(t.mant[b][k], wantM) << form << " band " << b << " k " << k;
        ASSERT_EQ(t.exp[b][k], wantX) << form << " band " << b << " k " << k;
      }
    }
  }
  EXPECT_GT(nearestHalf, 4e-6L);
  EXPECT_LT(nearestHalf, 4.5e-6L);  // the two-channel band 12, k = 4209 case
}

// Two-channel band 12, k = 4209: the mantissa product lies 4.4e-6 below a half
// and must round down.
TEST(StepTables, DoublePrecisionRoundingCase) {
  const double v = vosk::kStereoStepBase * std::exp2(vosk::kBandStep[12] * 119.0);
  const double frac = v - std::floor(v);
  // 4.35e-6 in exact arithmetic, 4.15e-6 with the double operands.
  EXPECT_GT(0.5 - frac, 4e-6);
  EXPECT_LT(0.5 - frac, 4.5e-6);
  EXPECT_EQ(GetStepTables().stereoMant[12][4209], 145664280);
  EXPECT_EQ(GetStepTables().stereoExp[12][4209], 0);
}

TEST(StepTables, BandsWithTheSameStepShareRows) {
  const StepTables& t = GetStepTables();
  const size_t n = sizeof(t.stereoMant[0]);
  for (int a = 0; a < vosk::kStepBands; ++a) {
    for (int b = a + 1; b < vosk::kStepBands; ++b) {
      const bool same = vosk::kBandStep[a] == vosk::kBandStep[b];
      EXPECT_EQ(std::memcmp(t.stereoMant[a], t.stereoMant[b], n) == 0, same) << a << " " << b;
      EXPECT_EQ(std::memcmp(t.monoExp[a], t.monoExp[b], n) == 0, same) << a << " " << b;
    }
  }
}

// CRC-32 of each table, taken once the entries above had been checked.
TEST(StepTables, Hashes) {
  const StepTables& t = GetStepTables();
  EXPECT_EQ(Crc32(t.stereoMant, sizeof(t.stereoMant)), 0xB9E270DFu);
  EXPECT_EQ(Crc32(t.stereoExp, sizeof(t.stereoExp)), 0xBF550B53u);
  EXPECT_EQ(Crc32(t.monoMant, sizeof(t.monoMant)), 0xC74091C9u);
  EXPECT_EQ(Crc32(t.monoExp, sizeof(t.monoExp)), 0x4D6E522Au);
}

// Every encoder requests the tables at its set-up while others may already
// read them: four threads request and then hash the tables while a fifth
// keeps requesting. When this test runs first in its process (gtest filter),
// the very first request is among the racing ones. Under the thread sanitizer
// a rewrite while others read would show as a race; here every reader must
// see the complete tables.
TEST(StepTables, RequestsWhileOthersReadLeaveTablesUntouched) {
  std::atomic<bool> stop{false};
  std::thread requester([&stop] {
    while (!stop.load()) UnpackStepTables();
  });
  uint32_t seen[4][3] = {};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&seen, r] {
      for (int i = 0; i < 3; ++i) {
        UnpackStepTables();
        seen[r][i] = Crc32(&GetStepTables(), sizeof(StepTables));
      }
    });
  }
  for (std::thread& th : readers) th.join();
  stop.store(true);
  requester.join();
  const StepTables& t = GetStepTables();
  const uint32_t want = Crc32(&t, sizeof(t));
  EXPECT_EQ(Crc32(t.stereoMant, sizeof(t.stereoMant)), 0xB9E270DFu);  // as in Hashes
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[r][i], want) << r << " " << i;
  }
}

// The row builder evaluates the rule only between the pads: for every band
// step of the format, for steps from 0.05 to 1.2 octaves, and for bases at
// both ends of the pad margins, its rows equal the reference's, which
// evaluates the rule at every entry.
TEST(StepTables, RowBuilderSkipsOnlyPads) {
  std::vector<double> steps(vosk::kBandStep, vosk::kBandStep + vosk::kBandCount);
  for (int n = 1; n <= 24; ++n) steps.push_back(0.05 * n);
  const double bases[] = {vosk::kStereoStepBase, vosk::kMonoStepBase, 0.0625 * 1.0000001, 0.2499999};
  std::vector<int32_t> m(vosk::kStepTableSize), x(vosk::kStepTableSize);
  std::vector<int32_t> mRef(vosk::kStepTableSize), xRef(vosk::kStepTableSize);
  for (double base : bases) {
    for (double step : steps) {
      std::fill(m.begin(), m.end(), 12345);
      std::fill(x.begin(), x.end(), 12345);
      BuildStepRow(base, step, m.data(), x.data());
      BuildStepRowRef(base, step, mRef.data(), xRef.data());
      ASSERT_EQ(m, mRef) << "base " << base << " step " << step;
      ASSERT_EQ(x, xRef) << "base " << base << " step " << step;
    }
  }
}

}  // namespace
