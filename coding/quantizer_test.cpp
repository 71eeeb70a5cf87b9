#include "coding/quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "coding/quantizer_testonly.h"
#include "coding/reconstruction.h"
#include "coding/step_tables.h"
#include "include/coded_limits.h"
#include "include/frame_data.h"
#include "include/kernel.h"
#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace {

using quant_testonly::Crc32;
using quant_testonly::DecodeRecord;
using quant_testonly::FillSyntheticBlock;
using quant_testonly::MakeBlock;
using quant_testonly::MakeKernel;
using quant_testonly::RefNoise;
using quant_testonly::TestRng;
using vosk::kBandEdges;

constexpr int32_t kSentinel = 0x5A5A5A5A;

void Quantize(CKernel& k, const MdctInterfaceData& b) {
  QuantizeFrame(k, b, b.bandIndex, b.tonality, b.flags & 1);
}

int BandOf(int line) {
  int b = 0;
  while (kBandEdges[b + 1] <= line) ++b;
  return b;
}

// The step value m * 2^x of a table pair.
long double StepValue(bool stereo, int band, int k) {
  const StepTables& t = GetStepTables();
  const int32_t m = stereo ? t.stereoMant[band][k] : t.monoMant[band][k];
  const int32_t x = stereo ? t.stereoExp[band][k] : t.monoExp[band][k];
  return std::ldexp(static_cast<long double>(m), x);
}

void SetAllIndices(MdctInterfaceData& b, int32_t index) {
  for (int ch = 0; ch < 2; ++ch) {
    for (int band = 0; band < 32; ++band) b.bandIndex[ch][band] = (band < 24) ? index : 0;
  }
}

TEST(Round, HalfAwayFromZeroInSinglePrecision) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    int32_t want;
  };
  const Case cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {0.5f, 1},
      {-0.5f, -1},
      {2.5f, 3},
      {-2.5f, -3},
      {1.4999999f, 1},
      {-1.4999999f, -1},
      {0.49999997f, 1},  // 0.49999997f + 0.5f rounds to 1.0f in single precision
      {-0.49999997f, -1},
      {2147483520.0f, 2147483520},    // largest float below 2^31
      {-2147483520.0f, -2147483520},
      {2147483648.0f, INT32_MIN},     // does not fit
      {-2147483648.0f, INT32_MIN},    // 0.5f - v is 2^31: does not fit, negation keeps it
      {-3e9f, INT32_MIN},
      {3e9f, INT32_MIN},
      {inf, INT32_MIN},
      {-inf, INT32_MIN},
      {nan, INT32_MIN},
      {-nan, INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(vosk::Round(c.v), c.want) << c.v;
}

// Smoothing against a direct evaluation: for each line the five unsmoothed
// pairs looked up afresh, the sum formed in 64 bits and wrapped at the end.
TEST(SetLineSteps, MatchesDirectEvaluation) {
  const StepTables& t = GetStepTables();
  TestRng rng(21);
  for (int channels : {1, 2}) {
    for (int trial = 0; trial < 20; ++trial) {
      auto k = MakeKernel(channels);
      int32_t idx[2][32] = {};
      for (int ch = 0; ch < 2; ++ch) {
        for (int b = 0; b < 29; ++b) idx[ch][b] = static_cast<int32_t>(rng.Next() % 260) - 110;
      }
      SetLineSteps(*k, idx, channels, 4090);
      for (int ch = 0; ch < 2; ++ch) {
        const int src = channels > 1 ? ch : 0;
        const auto pair = [&](int line, int32_t& m, int32_t& x) {
          const int b = BandOf(std::min(1023, std::max(0, line)));
          const int key = std::min(8191, std::max(0, idx[src][b] + 4090));
          m = channels > 1 ? t.stereoMant[b][key] : t.monoMant[b][key];
          x = channels > 1 ? t.stereoExp[b][key] : t.monoExp[b][key];
        };
        for (int l = 0; l < 1024; ++l) {
          int32_t wantM;
          int32_t wantX;
          if (ch < (channels > 1 ? 2 : 1)) {
            int32_t m[5];
            int32_t x[5];
            for (int j = 0; j < 5; ++j) pair(l - 2 + j, m[j], x[j]);
            wantX = *std::max_element(x, x + 5);
            int64_t sum = 0;
            for (int j = 0; j < 5; ++j) sum += m[j] >> ((wantX - x[j]) % 32);
            wantM = static_cast<int32_t>(static_cast<uint32_t>(sum));
          } else {
            pair(l, wantM, wantX);  // the one-channel form leaves row 1 unsmoothed
          }
          ASSERT_EQ(k->stepMant[ch][l], wantM) << channels << " " << ch << " " << l;
          ASSERT_EQ(k->stepExp[ch][l], wantX) << channels << " " << ch << " " << l;
        }
      }
    }
  }
}

TEST(SetLineSteps, WorkedCases) {
  const StepTables& t = GetStepTables();
  auto k = MakeKernel(2);
  int32_t idx[2][32] = {};
  // Band 0 at (1, -32), band 1 at exponent 0: between the exponents 0 and -32
  // the shift count 32 is taken modulo 32, so the small mantissas add unshifted.
  idx[0][0] = 4007 - 4090;
  idx[0][1] = 4150 - 4090;
  for (int b = 2; b < 29; ++b) idx[0][b] = idx[1][b] = 20;
  // Row 1: band 0 at the largest exponent-0 mantissa, whose fivefold sum wraps.
  idx[1][0] = 4189 - 4090;
  idx[1][1] = 4189 - 4090;
  SetLineSteps(*k, idx, 2, 4090);
  const int32_t m1 = t.stereoMant[1][4150];
  ASSERT_EQ(t.stereoExp[1][4150], 0);
  ASSERT_EQ(t.stereoMant[0][4007], 1);
  EXPECT_EQ(k->stepMant[0][1], m1 + 4);
  EXPECT_EQ(k->stepMant[0][2], 2 * m1 + 3);
  EXPECT_EQ(k->stepExp[0][2], 0);
  EXPECT_EQ(k->stepMant[0][6], 5 * m1);  // inside a band: five times the pair
  EXPECT_EQ(k->stepMant[1][0], static_cast<int32_t>(static_cast<uint32_t>(5u * 1906225838u)));
  EXPECT_EQ(k->stepMant[1][0], 941194598);
  // Interior of band 9 (lines 120..143): 5 m at the pair's exponent.
  EXPECT_EQ(k->stepMant[0][130], 5 * t.stereoMant[9][4110]);
  EXPECT_EQ(k->stepExp[0][130], t.stereoExp[9][4110]);

  // Offsets and clamps: biased indices with offset 0 look up the same pairs;
  // indices beyond the table take its end entries.
  int32_t biased[2][32] = {};
  int32_t extreme[2][32] = {};
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < 29; ++b) {
      biased[ch][b] = idx[ch][b] + 4090;
      extreme[ch][b] = (b % 2) ? 100000 : -100000;
    }
  }
  auto k2 = MakeKernel(2);
  SetLineSteps(*k2, biased, 2, 0);
  EXPECT_EQ(std::memcmp(k->stepMant, k2->stepMant, sizeof(k->stepMant)), 0);
  EXPECT_EQ(std::memcmp(k->stepExp, k2->stepExp, sizeof(k->stepExp)), 0);
  SetLineSteps(*k2, extreme, 2, 4090);
  EXPECT_EQ(k2->stepMant[0][0], 0);                // band 0 at (0, -32)
  EXPECT_EQ(k2->stepMant[0][7], 2147483643);       // band 1 saturated: 5 * (2^31 - 1) wraps
  EXPECT_EQ(k2->stepExp[0][7], -32);
  SetLineSteps(*k2, extreme, 2, INT32_MAX);        // the biased key wraps negative: entry 0
  EXPECT_EQ(k2->stepMant[0][7], 0);
}

// Quantised lines by hand: inside bands whose neighbours share the step pair,
// each step is five table steps; mid and side are (L + R) and (L - R) over
// four steps, the one-channel value the line over one step.
TEST(QuantizeFrame, LinesMatchTheStepRule) {
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    auto block = MakeBlock();
    TestRng rng(5);
    for (int ch = 0; ch < 2; ++ch) {
      for (int b = 0; b < 24; ++b) block->bandIndex[ch][b] = 10 + b + 7 * ch;
    }
    for (int ch = 0; ch < 2; ++ch) {
      for (int l = 0; l < 1024; ++l) block->lines[ch][l] = 0.05f * rng.Gauss();
    }
    block->flags = 1;
    Quantize(*k, *block);
    const FrameData& rec = *k->frameSlot[1];
    int checked = 0;
    for (int l = 0; l < 704; ++l) {
      const int b = BandOf(l);
      if (l - 2 < kBandEdges[b] || l + 2 >= kBandEdges[b + 1]) continue;
      const bool stereo = channels == 2;
      const long double s0 = static_cast<long double>(block->lines[0][l] * 32767.0f);
      const long double s1 = static_cast<long double>(block->lines[1][l] * 32767.0f);
      const long double q0 = 5.0L * StepValue(stereo, b, block->bandIndex[0][b] + 4090);
      if (stereo) {
        const long double q1 = 5.0L * StepValue(stereo, b, block->bandIndex[1][b] + 4090);
        const long double mid = s0 / (4 * q0) + s1 / (4 * q1);
        const long double side = s0 / (4 * q0) - s1 / (4 * q1);
        for (const long double v : {mid, side}) {
          if (std::fabs(std::fabs(v - std::trunc(v)) - 0.5L) < 1e-3L) goto next;
        }
        ASSERT_EQ(rec.lines[0][l], static_cast<int32_t>(std::round(mid))) << l;
        ASSERT_EQ(rec.lines[1][l], static_cast<int32_t>(std::round(side))) << l;
      } else {
        const long double v = s0 / q0;
        if (std::fabs(std::fabs(v - std::trunc(v)) - 0.5L) < 1e-3L) continue;
        ASSERT_EQ(rec.lines[0][l], static_cast<int32_t>(std::round(v))) << l;
      }
      ++checked;
    next:;
    }
    EXPECT_GT(checked, 500);
  }
}

// A zero divisor gives -2^31, which the coder cannot carry: the record and
// the kernel's own reconstruction take it as the coder codes it, saturated to
// the largest coded magnitude. A quotient beyond 32 bits does the same.
TEST(QuantizeFrame, ZeroDivisorGivesTheLowestCodedValue) {
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    auto block = MakeBlock();
    SetAllIndices(*block, -4090);  // entry 0 of every row: mantissa 0
    for (int l = 0; l < 1024; l += 2) block->lines[0][l] = block->lines[1][l] = 0.25f;
    block->lines[1][3] = -1.0f;
    block->flags = 1;
    Quantize(*k, *block);
    const FrameData& rec = *k->frameSlot[1];
    for (int ch = 0; ch < channels; ++ch) {
      for (int l = 0; l < 704; ++l) {
        ASSERT_EQ(rec.lines[ch][l], -vosk::kMaxCodedMagnitude) << channels << " " << ch << " " << l;
      }
    }
  }
}

TEST(QuantizeFrame, LinesBeyondTheCodersReachAreSaturated) {
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    auto block = MakeBlock();
    SetAllIndices(*block, 0);  // steps of about one unit of the scaled lines
    block->lines[0][50] = 1e4f;   // some 10^8 steps: beyond 2^25 + 2, within 32 bits
    block->lines[0][51] = -1e4f;
    block->lines[0][52] = 1e30f;  // beyond 32 bits
    block->lines[0][53] = 1e-3f;  // a few steps: kept
    block->flags = 1;
    Quantize(*k, *block);
    const FrameData& rec = *k->frameSlot[1];
    const int32_t top = vosk::kMaxCodedMagnitude;
    EXPECT_EQ(rec.lines[0][50], top) << channels;
    EXPECT_EQ(rec.lines[0][51], -top) << channels;
    EXPECT_EQ(rec.lines[0][52], -top) << channels;  // -2^31 from the rounding, saturated
    EXPECT_GT(rec.lines[0][53], 0) << channels;
    EXPECT_LT(rec.lines[0][53], 100) << channels;
    if (channels == 2) {  // the side values of the same lines
      EXPECT_EQ(rec.lines[1][50], top);
      EXPECT_EQ(rec.lines[1][51], -top);
    }
  }
}

// Band indices are held to what the coder carries in every frame
// (-kMaxBandIndexMagnitude .. kMaxBandIndexMagnitude), where a client's record
// enters and where the correction moves them; within that reach they are
// left alone. Bands 0 and 1 keep the entering index; band 5 is corrected.
TEST(QuantizeFrame, BandIndicesAreHeldToTheCodersReach) {
  const int32_t top = vosk::kMaxBandIndexMagnitude;
  struct Case {
    const char* what;
    int32_t index;        // every band 0..23 of both channels
    bool faintBand5;      // band 5 carries lines below half a step: it moves up by 6
    int32_t band0;        // expected, without the bias
    int32_t band5;
  };
  const Case cases[] = {
      {"INT32_MIN", INT32_MIN, false, -top, 1},
      {"INT32_MAX", INT32_MAX, false, top, top},
      {"one beyond the top", top + 1, false, top, top},
      {"one below the bottom", -top - 1, false, -top, 1},
      {"the top", top, false, top, top},
      {"the bottom", -top, false, -top, 1},
      {"within", 100, false, 100, 100},
      {"the top, moved up", top, true, top, top},
      {"six below the top, moved up", top - 6, true, top - 6, top},
      {"within, moved up", 100, true, 100, 106},
  };
  for (const Case& c : cases) {
    for (int channels : {1, 2}) {
      auto k = MakeKernel(channels);
      auto block = MakeBlock();
      SetAllIndices(*block, c.index);
      if (c.faintBand5) {
        // Far below half a step, at the top of the table (whose step pairs
        // stand for about 0.5) as at index 100: every line quantises to 0.
        for (int l = 50; l < 62; ++l) block->lines[0][l] = block->lines[1][l] = 1e-5f;
      }
      block->flags = 1;
      Quantize(*k, *block);
      const FrameData& rec = *k->frameSlot[1];
      for (int ch = 0; ch < channels; ++ch) {
        EXPECT_EQ(rec.bandIndex[ch][0], c.band0 + 4090) << c.what << ", " << channels << " channels";
        EXPECT_EQ(rec.bandIndex[ch][1], c.band0 + 4090) << c.what << ", " << channels << " channels";
        EXPECT_EQ(rec.bandIndex[ch][5], c.band5 + 4090) << c.what << ", " << channels << " channels";
      }
    }
  }
}

// A high band whose trial reconstruction is zero but whose lines are not
// moves by -2^31. From band 23's index 5 the wrapped sum is negative and the
// index becomes 1; from -5 it wraps far above the coder's reach and is held
// to the top.
TEST(QuantizeFrame, HighBandMoveThatWrapsIsHeldToTheCodersReach) {
  const int32_t top = vosk::kMaxBandIndexMagnitude;
  const struct {
    int32_t band23;
    int32_t band24;  // expected, without the bias
  } cases[] = {{5, 1}, {0, 1}, {-5, top}, {-top, top}};
  for (const auto& c : cases) {
    auto k = MakeKernel(2);
    auto block = MakeBlock();
    SetAllIndices(*block, 10);
    block->bandIndex[0][23] = block->bandIndex[1][23] = c.band23;
    // Silent below line 704 (so the copies and the envelope are zero), band 24
    // not.
    for (int l = 704; l < 768; ++l) block->lines[0][l] = block->lines[1][l] = 0.1f;
    block->flags = 1;
    Quantize(*k, *block);
    EXPECT_EQ(k->frameSlot[1]->bandIndex[0][24], c.band24 + 4090) << c.band23;
    EXPECT_EQ(k->frameSlot[1]->bandIndex[1][24], c.band24 + 4090) << c.band23;
  }
}

TEST(QuantizeFrame, BandTwentyThreeExtendsToTheHighBands) {
  struct Case {
    int32_t band23;
    int32_t want[5];
  };
  const Case cases[] = {
      {20, {20, 18, 16, 14, 12}}, {7, {7, 6, 6, 5, 4}}, {33, {33, 30, 26, 23, 20}}, {0, {0, 0, 0, 0, 0}},
      {-3, {-2, -2, -1, -1, -1}},  // z / s + 0.5 truncated toward zero, not floored
  };
  for (const Case& c : cases) {
    for (int channels : {1, 2}) {
      auto k = MakeKernel(channels);
      auto block = MakeBlock();  // silent: no band moves
      SetAllIndices(*block, 12);
      block->bandIndex[0][23] = c.band23;
      block->bandIndex[1][23] = c.band23;
      Quantize(*k, *block);
      const FrameData& rec = *k->frameSlot[1];
      // Corrected bands (24..28 in the two-channel form) never fall below 1,
      // even without a move.
      for (int ch = 0; ch < channels; ++ch) {
        for (int b = 24; b < 29; ++b) {
          const int32_t want = channels == 2 ? std::max(1, c.want[b - 24]) : c.want[b - 24];
          EXPECT_EQ(rec.bandIndex[ch][b], want + 4090) << c.band23 << " " << b;
        }
      }
      // Both rows are extended whatever the channel count.
      if (channels == 1) {
        for (int b = 24; b < 29; ++b) EXPECT_EQ(k->bandWork[1][b], c.want[b - 24] + 4090) << c.band23 << " " << b;
      }
    }
  }
}

TEST(QuantizeFrame, SilenceKeepsIndicesAndHalvesBalances) {
  auto k = MakeKernel(2);
  auto block = MakeBlock();
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < 24; ++b) block->bandIndex[ch][b] = 3 + b + ch;
  }
  block->tonality[0] = 128;
  block->tonality[1] = 255;
  const int32_t start[24] = {-1, 5, -5, 0, 7, -2, INT32_MIN, INT32_MAX, 1, -1, -1, -1,
                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -3};
  std::memcpy(k->bandAccum, start, sizeof(start));
  Quantize(*k, *block);
  const FrameData& rec = *k->frameSlot[1];
  for (int b = 0; b < 24; ++b) {
    const int64_t want = static_cast<int64_t>(std::floor(start[b] / 2.0));
    EXPECT_EQ(k->bandAccum[b], want) << b;
  }
  EXPECT_EQ(k->bandAccum[0], -1);  // a band that preferred side values keeps doing so
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < 24; ++b) EXPECT_EQ(rec.bandIndex[ch][b], 3 + b + ch + 4090) << ch << " " << b;
    for (int l = 0; l < 704; ++l) ASSERT_EQ(rec.lines[ch][l], 0);
    for (int l = 0; l < 1024; ++l) ASSERT_EQ(k->reconLines[ch][l], 0.0f);
  }
  EXPECT_EQ(rec.noiseLevel[0], 19);
  EXPECT_EQ(rec.noiseLevel[1], 0);
  EXPECT_EQ(rec.fullStereo, 0);
  RefNoise ref(vosk::kNoiseSeedReset);
  for (int i = 0; i < 1536; ++i) ref.Draw();
  EXPECT_EQ(k->noiseSeed, static_cast<uint32_t>(ref.state));
}

// Band 15 (lines 256..285) pure side, band 16 (286..320) pure mid.
void FillSideAndMid(MdctInterfaceData& block) {
  SetAllIndices(block, 10);
  TestRng rng(77);
  for (int l = 0; l < 256; ++l) {
    block.lines[0][l] = 0.01f * rng.Gauss();
    block.lines[1][l] = 0.01f * rng.Gauss();
  }
  for (int l = 256; l < 286; ++l) {
    block.lines[0][l] = 0.01f * rng.Gauss();
    block.lines[1][l] = -block.lines[0][l];
  }
  for (int l = 286; l < 321; ++l) {
    block.lines[0][l] = 0.01f * rng.Gauss();
    block.lines[1][l] = block.lines[0][l];
  }
}

TEST(QuantizeFrame, MidSideChoiceAboveLine256) {
  auto kShort = MakeKernel(2);
  auto kFull = MakeKernel(2);
  auto block = MakeBlock();
  FillSideAndMid(*block);
  for (int ch = 0; ch < 2; ++ch) {
    for (int l = 0; l < 1024; ++l) kShort->frameSlot[0]->lines[ch][l] = kSentinel;
  }
  block->flags = 0;
  Quantize(*kShort, *block);
  block->flags = 1;
  Quantize(*kFull, *block);
  const FrameData& s = *kShort->frameSlot[1];
  const FrameData& f = *kFull->frameSlot[1];
  EXPECT_LT(kShort->bandAccum[15], 0);
  EXPECT_GT(kShort->bandAccum[16], 0);
  // The balance is updated whatever the flag.
  EXPECT_EQ(std::memcmp(kShort->bandAccum, kFull->bandAccum, sizeof(kFull->bandAccum)), 0);
  EXPECT_EQ(s.fullStereo, 0);
  EXPECT_EQ(f.fullStereo, 1);
  int nonZeroSide = 0;
  for (int l = 0; l < 704; ++l) {
    if (l < 256) {
      ASSERT_EQ(s.lines[0][l], f.lines[0][l]) << l;
      ASSERT_EQ(s.lines[1][l], f.lines[1][l]) << l;
    } else if (l < 286) {
      ASSERT_EQ(s.lines[0][l], f.lines[1][l]) << l;  // the side values in the first channel
      ASSERT_EQ(f.lines[0][l], 0) << l;
      nonZeroSide += f.lines[1][l] != 0;
    } else {
      ASSERT_EQ(s.lines[0][l], f.lines[0][l]) << l;
    }
    for (int m = 704; m < 1024; ++m) ASSERT_EQ(s.lines[0][m], kSentinel);
    if (l >= 256) {
      ASSERT_EQ(s.lines[1][l], kSentinel) << l;
    }
  }
  EXPECT_GT(nonZeroSide, 10);
}

// M * M - S * S wraps in 32 bits: a single mid value of 46341 makes its
// band's balance negative, and the band keeps its (zero) side values.
TEST(QuantizeFrame, BalanceWrapsInThirtyTwoBits) {
  auto k = MakeKernel(2);
  auto block = MakeBlock();
  SetAllIndices(*block, 10);
  const float step = static_cast<float>(5.0L * StepValue(true, 15, 4100));
  const float v = 23170.5f * 4.0f * step / 32767.0f;
  block->lines[0][270] = v;
  block->lines[1][270] = v;
  block->flags = 0;
  k->bandAccum[15] = 6;
  Quantize(*k, *block);
  const int64_t square = 46341LL * 46341LL;
  EXPECT_EQ(k->bandAccum[15], static_cast<int32_t>(static_cast<uint32_t>(3 + square)));
  EXPECT_LT(k->bandAccum[15], 0);
  EXPECT_EQ(k->frameSlot[1]->lines[0][270], 0);
  // With full stereo the mid value stays.
  auto k2 = MakeKernel(2);
  block->flags = 1;
  Quantize(*k2, *block);
  EXPECT_EQ(k2->frameSlot[1]->lines[0][270], 46341);
  EXPECT_EQ(k2->frameSlot[1]->lines[1][270], 0);
}

// A band whose lines quantise to zero but carry energy: bands 2..23 move up
// by 6, bands 24..28 get the index 1, bands 0 and 1 keep theirs. The one-channel
// form corrects bands 2..14 only.
TEST(QuantizeFrame, ZeroTrialReconstruction) {
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    auto block = MakeBlock();
    SetAllIndices(*block, 40);
    for (int ch = 0; ch < 2; ++ch) {
      for (int l = 0; l < 1024; ++l) block->lines[ch][l] = (l % 2 ? 1e-6f : -1e-6f);
    }
    block->flags = 1;
    Quantize(*k, *block);
    const FrameData& rec = *k->frameSlot[1];
    const int32_t extended[5] = {40, 36, 32, 28, 24};
    for (int ch = 0; ch < channels; ++ch) {
      for (int l = 0; l < 704; ++l) ASSERT_EQ(rec.lines[ch][l], 0);
      for (int b = 0; b < 29; ++b) {
        int32_t want = b < 24 ? 40 : extended[b - 24];
        if (b >= 2 && (channels == 2 || b <= 14)) want = (b < 24) ? 46 : 1;
        EXPECT_EQ(rec.bandIndex[ch][b], want + 4090) << channels << " " << b;
      }
    }
  }
}

// Only an energy at or below 1e-8 keeps a band's index: a band whose energy
// is not a number (a NaN line) goes through the ratio, its move is not finite
// (-2^31) and the index wraps below 1, so it becomes 1. Silent bands keep theirs.
TEST(QuantizeFrame, NotANumberEnergyIsNotSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    auto block = MakeBlock();
    SetAllIndices(*block, 10);
    for (int ch = 0; ch < 2; ++ch) {
      block->lines[ch][55] = nan;   // band 5
      block->lines[ch][730] = nan;  // band 24
    }
    block->flags = 1;
    Quantize(*k, *block);
    const FrameData& rec = *k->frameSlot[1];
    const int32_t extended[5] = {10, 9, 8, 7, 6};
    for (int ch = 0; ch < channels; ++ch) {
      for (int b = 0; b < 29; ++b) {
        int32_t want = b < 24 ? 10 : extended[b - 24];
        if (b == 5 || (b == 24 && channels == 2)) want = 1;
        EXPECT_EQ(rec.bandIndex[ch][b], want + 4090) << channels << " " << ch << " " << b;
      }
    }
  }
}

// A high band whose copied source lines are loud but whose own lines are
// faint: the ratio is tiny, the move is not limited, and the index stops at 1.
TEST(QuantizeFrame, HighBandIndexNeverBelowOne) {
  auto k = MakeKernel(2);
  auto block = MakeBlock();
  SetAllIndices(*block, 20);
  for (int l = 128; l < 192; ++l) block->lines[0][l] = block->lines[1][l] = 0.5f;
  for (int l = 704; l < 768; ++l) block->lines[0][l] = block->lines[1][l] = 1e-6f;
  block->flags = 1;
  Quantize(*k, *block);
  EXPECT_EQ(k->frameSlot[1]->bandIndex[0][24], 4091);
  EXPECT_EQ(k->frameSlot[1]->bandIndex[1][24], 4091);
}

// The correction recomputed from first principles on realistic frames: the
// trial reconstruction rebuilt from the record, the noise values and the step
// pairs of the analysis indices; energies in double; the move rounded half
// away from zero. Cases within 1e-4 of a rounding edge are left out.
TEST(QuantizeFrame, CorrectionMatchesEnergyRatio) {
  int compared = 0;
  int flippedByBias = 0;
  for (int channels : {1, 2}) {
    for (int fs = 0; fs < 2; ++fs) {
      auto k = MakeKernel(channels);
      auto steps = MakeKernel(channels);
      auto block = MakeBlock();
      for (int frame = 0; frame < 12; ++frame) {
        FillSyntheticBlock(*block, 1000 + frame, fs);
        Quantize(*k, *block);
        const FrameData& rec = *k->frameSlot[1];
        int32_t idx[2][32] = {};
        for (int ch = 0; ch < 2; ++ch) {
          for (int b = 0; b < 24; ++b) idx[ch][b] = block->bandIndex[ch][b];
          for (int b = 24; b < 29; ++b) {
            idx[ch][b] = static_cast<int32_t>(idx[ch][23] * 0.35 / vosk::kBandStep[b] + 0.5);
          }
        }
        SetLineSteps(*steps, idx, channels, 4090);
        const int lastBand = channels == 2 ? 28 : 14;
        for (int ch = 0; ch < channels; ++ch) {
          for (int b = 0; b < 29; ++b) {
            if (b < 2 || b > lastBand) {
              ASSERT_EQ(rec.bandIndex[ch][b], idx[ch][b] + 4090) << b;
              continue;
            }
            double eo = 0.0;
            double er = 0.0;
            for (int l = kBandEdges[b]; l < kBandEdges[b + 1]; ++l) {
              const double s = block->lines[ch][l] * 32767.0f;
              int64_t v;
              int sh;
              if (l >= 256 && l < 704) {
                v = k->noiseLines[ch][l];
                sh = 7 - steps->stepExp[ch][l];
              } else {
                const int src = l < 704 ? l : (l < 768 ? l - 576 : 192 + (l - 704) % 64);
                const int64_t m = rec.lines[0][src];
                const int64_t side = channels == 2 ? rec.lines[1][src] : 0;
                v = channels == 2 ? (ch == 0 ? m + side : m - side) : m;
                sh = -steps->stepExp[ch][l];
              }
              const double recon = 2.0 * std::floor(std::ldexp(static_cast<double>(v) * steps->stepMant[ch][l], -sh));
              eo += s * s;
              er += recon * recon;
            }
            ASSERT_GT(eo, 1e-8);
            ASSERT_GT(er, 0.0);
            const auto move = [&](double bias, bool& nearEdge) {
              const double u0 = std::log2(std::sqrt(eo / (er * bias))) / vosk::kBandStep[b];
              const double u = b < 24 ? std::max(-6.0, std::min(6.0, u0)) : u0;
              nearEdge = std::fabs(std::fabs(u - std::trunc(u)) - 0.5) < 1e-4;
              return static_cast<int32_t>(u >= 0 ? std::floor(u + 0.5) : -std::floor(-u + 0.5));
            };
            bool edge = false;
            bool edgeUnbiased = false;
            const int32_t d = move(b >= 15 ? 1.004 : 1.0, edge);
            const int32_t dUnbiased = move(1.0, edgeUnbiased);
            if (edge) continue;
            ASSERT_EQ(rec.bandIndex[ch][b], std::max(1, idx[ch][b] + d) + 4090)
                << channels << " " << fs << " " << frame << " " << ch << " " << b;
            ++compared;
            flippedByBias += (!edgeUnbiased && d != dUnbiased);
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
  EXPECT_GT(flippedByBias, 0);  // the 1.004 of bands 15..28 decided some moves
}

TEST(QuantizeFrame, DecoderRebuildsTheSpectrumFromTheRecord) {
  for (int channels : {1, 2}) {
    for (int fs = 0; fs < 2; ++fs) {
      auto k = MakeKernel(channels);
      auto block = MakeBlock();
      uint32_t decoderSeed = k->noiseSeed;
      float decoded[2][1024];
      for (int frame = 0; frame < 6; ++frame) {
        FillSyntheticBlock(*block, 50 + frame, fs);
        Quantize(*k, *block);
        DecodeRecord(*k->frameSlot[1], channels, decoderSeed, decoded);
        EXPECT_EQ(decoderSeed, k->noiseSeed);
        for (int ch = 0; ch < channels; ++ch) {
          ASSERT_EQ(std::memcmp(decoded[ch], k->reconLines[ch], sizeof(decoded[ch])), 0)
              << channels << " " << fs << " " << frame << " " << ch;
        }
      }
    }
  }
}

TEST(QuantizeFrame, SeedAdvancePerFrame) {
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    auto block = MakeBlock();
    FillSyntheticBlock(*block, 3, 1);
    Quantize(*k, *block);
    RefNoise ref(vosk::kNoiseSeedReset);
    for (int i = 0; i < 768 * channels; ++i) ref.Draw();
    EXPECT_EQ(k->noiseSeed, static_cast<uint32_t>(ref.state)) << channels;
  }
}

TEST(QuantizeFrame, SameFrameAfterSeedResetReconstructsIdentically) {
  auto a = MakeKernel(2);
  auto b = MakeKernel(2);
  auto block = MakeBlock();
  FillSyntheticBlock(*block, 1, 0);
  Quantize(*a, *block);
  for (int i = 0; i < 3; ++i) {
    FillSyntheticBlock(*block, 10 + i, 1);
    Quantize(*b, *block);
  }
  std::memcpy(b->bandAccum, a->bandAccum, sizeof(a->bandAccum));
  a->noiseSeed = b->noiseSeed = vosk::kNoiseSeedReset;
  FillSyntheticBlock(*block, 99, 0);
  Quantize(*a, *block);
  Quantize(*b, *block);
  EXPECT_EQ(std::memcmp(a->reconLines, b->reconLines, sizeof(a->reconLines)), 0);
  EXPECT_EQ(std::memcmp(a->frameSlot[1]->lines, b->frameSlot[1]->lines, sizeof(FrameData::lines)), 0);
  EXPECT_EQ(std::memcmp(a->frameSlot[1]->bandIndex, b->frameSlot[1]->bandIndex, sizeof(FrameData::bandIndex)), 0);
  EXPECT_EQ(a->noiseSeed, b->noiseSeed);
  // Without the reset the same frame reconstructs differently.
  auto c = MakeKernel(2);
  c->noiseSeed = 1;
  std::memcpy(c->bandAccum, a->bandAccum, sizeof(a->bandAccum));
  std::memcpy(a->bandAccum, b->bandAccum, sizeof(a->bandAccum));
  Quantize(*c, *block);
  EXPECT_NE(std::memcmp(c->reconLines, b->reconLines, sizeof(b->reconLines)), 0);
}

TEST(QuantizeFrame, OneChannelLeavesTheSecondChannelAlone) {
  auto k = MakeKernel(1);
  auto block = MakeBlock();
  FillSyntheticBlock(*block, 8, 1);
  FrameData& target = *k->frameSlot[0];
  for (int l = 0; l < 1024; ++l) target.lines[1][l] = kSentinel;
  for (int b = 0; b < 32; ++b) target.bandIndex[1][b] = kSentinel;
  target.noiseLevel[1] = kSentinel;
  for (int l = 0; l < 1024; ++l) k->reconLines[1][l] = 3.0f;
  const int32_t accum[24] = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8, 9, -9, 10, -10, 11, -11, 12, -12};
  std::memcpy(k->bandAccum, accum, sizeof(accum));
  Quantize(*k, *block);
  const FrameData& rec = *k->frameSlot[1];
  ASSERT_EQ(&rec, &target);
  for (int l = 0; l < 1024; ++l) ASSERT_EQ(rec.lines[1][l], kSentinel);
  for (int b = 0; b < 32; ++b) ASSERT_EQ(rec.bandIndex[1][b], kSentinel);
  EXPECT_EQ(rec.noiseLevel[1], kSentinel);
  for (int l = 0; l < 1024; ++l) ASSERT_EQ(k->reconLines[1][l], 3.0f);
  EXPECT_EQ(std::memcmp(k->bandAccum, accum, sizeof(accum)), 0);
  // Bands 15..23 keep their analysis indices in the one-channel form.
  for (int b = 15; b < 24; ++b) EXPECT_EQ(rec.bandIndex[0][b], block->bandIndex[0][b] + 4090) << b;
}

TEST(QuantizeFrame, RingTurnsOncePerCall) {
  auto k = MakeKernel(2);
  auto block = MakeBlock();
  FrameData* filled[12];
  for (int call = 0; call < 12; ++call) {
    FillSyntheticBlock(*block, 200 + call, call & 1);
    filled[call] = k->frameSlot[0];
    Quantize(*k, *block);
    ASSERT_EQ(k->frameSlot[1], filled[call]);
    if (call >= 4) {
      ASSERT_EQ(k->frameSlot[5], filled[call - 4]);
      ASSERT_EQ(k->frameSlot[5]->fullStereo, (call - 4) & 1);
    }
    if (call == 5) {
      // Six calls have filled each record once.
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < i; ++j) ASSERT_NE(filled[i], filled[j]);
      }
    }
    // The ring always holds the six records, each once.
    for (int i = 0; i < 6; ++i) {
      int seen = 0;
      for (int j = 0; j < 6; ++j) seen += k->frameSlot[j] == &k->frameRecords[i];
      ASSERT_EQ(seen, 1);
    }
  }
}

// Hash of everything a sequence of frames leaves: records, dequantised
// spectra, balances and the noise seed.
uint32_t RunSequence(int channels, int frames) {
  auto k = MakeKernel(channels);
  auto block = MakeBlock();
  uint32_t crc = 0;
  for (int f = 0; f < frames; ++f) {
    FillSyntheticBlock(*block, 7000 + f, (f / 3) & 1);
    Quantize(*k, *block);
    crc = Crc32(k->frameSlot[1], sizeof(FrameData), crc);
    crc = Crc32(k->reconLines, sizeof(k->reconLines), crc);
    crc = Crc32(k->bandAccum, sizeof(k->bandAccum), crc);
    crc = Crc32(&k->noiseSeed, sizeof(k->noiseSeed), crc);
  }
  return crc;
}

// Regression value of a fixed synthetic sequence; any change to the
// quantiser's arithmetic shows here (regenerate only on purpose).
TEST(QuantizeFrame, SequenceHash) {
  EXPECT_EQ(RunSequence(2, 16), 0xF14182D8u);
  EXPECT_EQ(RunSequence(1, 16), 0x032EF8A6u);
}

// Four encoders on four threads, sharing only the step tables, give the
// results of one encoder alone. The threads start first, so when this test
// runs alone in its process they also race for the first table request.
TEST(QuantizeFrame, FourEncodersOnThreads) {
  uint32_t got[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&got, i] { got[i] = RunSequence(2, 24); });
  for (std::thread& t : threads) t.join();
  const uint32_t want = RunSequence(2, 24);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], want) << i;
}

}  // namespace
