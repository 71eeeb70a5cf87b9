// Masking model: silence and its band indices, the flatness counters and
// tonality factor, the mid/side factor of identical channels, the bias and
// flag handling, the seeding of the first frame after a reset, whole
// sequences of frames against a model recomputed in double and, bit for bit,
// against a second transcription in single and double precision as stated,
// with fixtures where one rounding decides (the smoothing in the subnormal
// range, the single-precision root of the spread level, the double-precision
// decay level, the logarithms of the band index).
#include "analysis/masking_model.h"

#include <gtest/gtest.h>

#include "include/coded_limits.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using vosk::kBandEdges;

constexpr float kQuant[2] = {2.1408584f, 1.0988985f};

std::unique_ptr<MdctInterfaceData> NewBlock() {
  auto block = std::make_unique<MdctInterfaceData>();
  std::memset(block.get(), 0, sizeof(MdctInterfaceData));
  return block;
}

std::unique_ptr<CMaskingModel> NewModel() {
  auto model = std::make_unique<CMaskingModel>();
  std::memset(model.get(), 0, sizeof(CMaskingModel));
  model->Reset(kQuant);
  return model;
}

void FillNoise(MdctInterfaceData* block, std::mt19937& rng, float level) {
  std::normal_distribution<float> dist(0.0f, level);
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < 1024; ++i) block->lines[ch][i] = dist(rng);
}

// The model in double, written from the formulas: state per channel and band.
struct RefModel {
  bool first = true;
  int pos = 0;
  double smooth[2][24] = {}, smoothOwn[2][24] = {};
  double hist[2][8][24] = {}, histOwn[2][8][24] = {};
  int count1[24] = {}, count2[24] = {};
  double q0 = kQuant[0], q1 = kQuant[1];

  static int C(int k) { return std::max(0, std::min(23, k)); }
  static double SpreadOf(const double* e, int k) {
    const double wl = 0.145924f, wh = 0.38192397f;
    return (wh * e[C(k + 2)] + wl * e[C(k - 2)] + e[C(k - 1)] + e[k] + e[C(k + 1)]) / (wl + wh + 3.0);
  }
  static double Temporal(const double (*h)[24], int pos, int k, double p, double r) {
    const double wl = 0.145924f, wh = 0.38192397f;
    const double s0 = h[pos][k], s1 = h[(pos + 7) % 8][k], s2 = h[(pos + 6) % 8][k];
    const double tm = std::sqrt((wl * s0 + wh * s1 + s2) / (wl + wh + 1.0));
    const double base = 0.05 * std::max({std::sqrt(s0), tm, 0.3 * p});
    const double limit = 1.4 * std::min(tm, 2.0 * p);
    if (base > r) return 0.2 * base > r ? 4.0 * r : 2.0 * r;
    if (r > limit) return std::max(0.2 * r, limit);
    return r;
  }

  void Frame(const MdctInterfaceData& blk, int bias, double thrOut[2][24]) {
    double x[2][704], e[2][24], eJoint[2][24], tone[2][24], ms[24];
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 704; ++i) x[ch][i] = static_cast<double>(blk.lines[ch][i] * 32767.0f);
    for (int ch = 0; ch < 2; ++ch) {
      for (int b = 0; b < 24; ++b) {
        const int w = kBandEdges[b + 1] - kBandEdges[b];
        double sq = 0.0, ab = 0.0;
        for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
          sq += x[ch][i] * x[ch][i];
          ab += std::fabs(x[ch][i]);
        }
        e[ch][b] = sq / w;
        const double rms = std::sqrt(sq / w);
        const double m = rms < 1e-6 ? 1.0 : (ab / w) / rms;
        if (m > 0.4) count1[b] = std::max(0, count1[b] - 1); else count1[b] = std::min(6, count1[b] + 1);
        if (m > 0.5) count2[b] = std::max(0, count2[b] - 1); else count2[b] = std::min(6, count2[b] + 1);
        const double o = b < 15 ? 0.62f : 0.7f;
        tone[ch][b] = std::max(0.15, std::pow(std::min(o, m) / o, 4.0));
      }
    }
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b) eJoint[ch][b] = b < 15 ? e[ch][b] : e[0][b] + e[1][b];
    for (int b = 0; b < 24; ++b) {
      ms[b] = 1.0;
      if (b >= 15) continue;
      const double r0 = std::sqrt(e[0][b]), r1 = std::sqrt(e[1][b]);
      double sm = 0.0, ss = 0.0;
      for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
        const double l = r0 != 0.0 ? x[0][i] / r0 : x[0][i];
        const double m = r1 != 0.0 ? x[1][i] / r1 : x[1][i];
        sm += (l + m) * (l + m);
        ss += (l - m) * (l - m);
      }
      const double hi = std::max(sm, ss), lo = std::min(sm, ss);
      if (hi < 1.0) continue;
      const double g = std::pow((hi - lo) / (lo + hi), 4.0);
      const double L = b == 0 ? 0.35f : 0.7f;
      const double H = b == 0 ? 0.9f : (b == 1 ? 0.8f : 0.6f);
      ms[b] = 1.0 / (1.0 + (std::min(1.0, std::max(H, g)) - H) * L / (1.0 - H));
    }
    double thr[2][24], thrOwn[2][24];
    for (int a = 0; a < 2; ++a) {
      if (first)
        for (int k = 0; k < 24; ++k) {
          smooth[a][k] = std::sqrt(eJoint[a][k]);
          smoothOwn[a][k] = std::sqrt(e[a][k]);
        }
      double next[24], nextOwn[24];
      for (int k = 0; k < 24; ++k) {
        const double s = SpreadOf(eJoint[a], k), so = SpreadOf(e[a], k);
        for (int slot = 0; slot < 8; ++slot)
          if (first || slot == pos) {
            hist[a][slot][k] = s;
            histOwn[a][slot][k] = so;
          }
        const double pn = smooth[a][C(k + 1)], pno = smoothOwn[a][C(k + 1)];
        next[k] = 0.05 * std::sqrt(eJoint[a][k]) +
                  std::sqrt(smooth[a][k] * smooth[a][k] + 0.25 * pn * pn) * (1.0 - static_cast<double>(0.05f)) / std::sqrt(1.25);
        nextOwn[k] = 0.05 * std::sqrt(e[a][k]) +
                     std::sqrt(smoothOwn[a][k] * smoothOwn[a][k] + 0.25 * pno * pno) * (1.0 - static_cast<double>(0.05f)) / std::sqrt(1.25);
      }
      for (int k = 0; k < 24; ++k) {
        smooth[a][k] = next[k];
        if (k >= 15) smoothOwn[a][k] = nextOwn[k];
      }
      for (int k = 0; k < 24; ++k) {
        double f = tone[a][k] * (count1[k] > 3 ? 1.0 / 1.5 : 1.0) * (count2[k] > 3 ? 0.5 : 1.0);
        thr[a][k] = Temporal(hist[a], pos, k, smooth[a][k], std::sqrt(eJoint[a][k])) * f * ms[k];
        thrOwn[a][k] = Temporal(histOwn[a], pos, k, smoothOwn[a][k], std::sqrt(e[a][k])) * f;
      }
    }
    first = false;
    pos = (pos + 1) % 8;
    const double d = bias / 320.0;
    const double low = d > 0 ? q0 - d : q0, high = q1 - d;
    const int row = (blk.flags >> 3) & 3;
    for (int b = 0; b < 24; ++b) {
      for (int ch = 0; ch < 2; ++ch) {
        if (b < 15) {
          thrOut[ch][b] = thr[ch][b] * static_cast<double>(vosk::kBandScale[b]) * low *
                          static_cast<double>(row ? vosk::kAttackScale[row][b] : 1.0f);
        } else if (blk.flags & 1) {
          thrOut[ch][b] = thrOwn[ch][b] * static_cast<double>(vosk::kBandScale[b]) * high;
        } else {
          thrOut[ch][b] = static_cast<double>(vosk::kBandScale[b]) * high * 0.5 * (thr[0][b] + thr[1][b]);
        }
      }
    }
  }
};

int RefIndex(double thr, int b) {
  return static_cast<int>(std::floor(std::log2(std::max(thr + 5.0, 5.0)) / vosk::kBandStep[b] + 0.5));
}

TEST(MaskingModel, SilenceGivesZeroThresholdsAndFixedIndices) {
  const int32_t kSilentIndex[24] = {7, 7, 7, 9, 10, 12, 12, 12, 12, 12, 11, 10,
                                    9, 8, 8, 12, 11, 11, 10, 9, 9, 8, 7, 7};
  auto model = NewModel();
  auto block = NewBlock();
  std::mt19937 rng(5);
  // Loud history first, then silence: thresholds are 0 whatever came before.
  for (int f = 0; f < 3; ++f) {
    FillNoise(block.get(), rng, 0.1f);
    model->CalcMasking(block.get(), 0);
  }
  std::memset(block->lines, 0, sizeof(block->lines));
  for (int bias : {-128, 0, 127}) {
    model->CalcMasking(block.get(), bias);
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b) {
        EXPECT_EQ(block->bandThr[ch][b], 0.0f) << ch << " " << b;
        EXPECT_EQ(block->bandIndex[ch][b], kSilentIndex[b]) << ch << " " << b;
        EXPECT_EQ(model->toneFactor[ch][b], 1.0f);
      }
  }
}

TEST(MaskingModel, FlatnessCountersStepTwicePerFrameAndSilenceCountsDown) {
  auto model = NewModel();
  auto block = NewBlock();
  // One line per band in both channels: flatness mean/rms = 1/sqrt(width),
  // 0.577 in band 0 (above both limits) and at most 1/3 elsewhere.
  for (int ch = 0; ch < 2; ++ch)
    for (int b = 0; b < 24; ++b) block->lines[ch][kBandEdges[b]] = 0.01f;
  model->CalcMasking(block.get(), 0);
  EXPECT_EQ(model->flatCount1[0], 0);
  EXPECT_EQ(model->flatCount2[0], 0);
  for (int b = 1; b < 24; ++b) {
    EXPECT_EQ(model->flatCount1[b], 2) << b;  // 1/sqrt(9) and less: below 0.4
    EXPECT_EQ(model->flatCount2[b], 2) << b;
  }
  for (int f = 0; f < 3; ++f) model->CalcMasking(block.get(), 0);
  EXPECT_EQ(model->flatCount1[5], 6);  // saturates at 6
  // Tonality factor of a single line: (min(o, m) / o)^4 with m = 1/sqrt(w),
  // at least 0.15.
  for (int b = 0; b < 24; ++b) {
    const double m = 1.0 / std::sqrt(static_cast<double>(kBandEdges[b + 1] - kBandEdges[b]));
    const double o = b < 15 ? 0.62f : 0.7f;
    const double expect = std::max(0.15, std::pow(std::min(o, m) / o, 4.0));
    EXPECT_NEAR(model->toneFactor[0][b], expect, 1e-6) << b;
  }
  // Silence: flatness 1, each frame takes two steps down.
  std::memset(block->lines, 0, sizeof(block->lines));
  model->CalcMasking(block.get(), 0);
  EXPECT_EQ(model->flatCount1[5], 4);
  EXPECT_EQ(model->flatCount2[5], 4);
  model->CalcMasking(block.get(), 0);
  EXPECT_EQ(model->flatCount1[5], 2);
  EXPECT_EQ(model->toneFactor[1][5], 1.0f);
}

TEST(MaskingModel, IdenticalChannelsGiveFullMidSideFactor) {
  auto model = NewModel();
  auto block = NewBlock();
  std::mt19937 rng(11);
  FillNoise(block.get(), rng, 0.05f);
  std::memcpy(block->lines[1], block->lines[0], sizeof(block->lines[0]));
  model->CalcMasking(block.get(), 0);
  EXPECT_NEAR(model->msFactor[0], 1.0 / 1.35, 1e-6);
  for (int b = 1; b < 15; ++b) EXPECT_NEAR(model->msFactor[b], 1.0 / 1.7, 1e-6) << b;
  for (int b = 15; b < 24; ++b) EXPECT_EQ(model->msFactor[b], 1.0f);
  // Both channels then carry the same thresholds everywhere.
  for (int b = 0; b < 24; ++b) EXPECT_EQ(block->bandThr[0][b], block->bandThr[1][b]) << b;
  // Independent channels of the same level: g well below H, factor 1.
  std::mt19937 rng2(12);
  FillNoise(block.get(), rng2, 0.05f);
  auto model2 = NewModel();
  model2->CalcMasking(block.get(), 0);
  for (int b = 2; b < 15; ++b) EXPECT_GT(model2->msFactor[b], 0.9f) << b;
}

TEST(MaskingModel, FirstFrameSeedsTheWholeRing) {
  auto model = NewModel();
  model->ringPos = 5;  // a reset puts the ring back to slot 0
  model->Reset(kQuant);
  EXPECT_EQ(model->ringPos, 0);
  auto block = NewBlock();
  std::mt19937 rng(3);
  FillNoise(block.get(), rng, 0.02f);
  model->CalcMasking(block.get(), 0);
  EXPECT_EQ(model->firstBlock, 0);
  EXPECT_EQ(model->ringPos, 1);
  for (int ch = 0; ch < 2; ++ch)
    for (int k = 0; k < 24; ++k)
      for (int slot = 1; slot < 8; ++slot) {
        EXPECT_EQ(model->spreadHist[ch][slot][k], model->spreadHist[ch][0][k]);
        if (k >= 15) {
          EXPECT_EQ(model->spreadHistOwn[ch][slot][k], model->spreadHistOwn[ch][0][k]);
        }
      }
  // The second frame writes only slot 1.
  const float kept = model->spreadHist[0][3][4];
  FillNoise(block.get(), rng, 0.2f);
  model->CalcMasking(block.get(), 0);
  EXPECT_EQ(model->spreadHist[0][3][4], kept);
  EXPECT_NE(model->spreadHist[0][1][4], kept);
  EXPECT_EQ(model->ringPos, 2);
}

TEST(MaskingModel, ResetAfterFramesActsAsAFreshStart) {
  std::mt19937 rng(51);
  auto used = NewModel();
  auto block = NewBlock();
  for (int f = 0; f < 11; ++f) {
    FillNoise(block.get(), rng, 0.001f * static_cast<float>(1 + f * 17));
    if (f % 2) for (int i = 0; i < 1024; i += 2) block->lines[0][i] = 0.0f;
    used->CalcMasking(block.get(), 32);
  }
  used->Reset(kQuant);
  auto fresh = NewModel();
  // Two frames: the seeded first one and one that reads the seeded ring.
  for (int f = 0; f < 2; ++f) {
    FillNoise(block.get(), rng, 0.02f);
    auto copy = NewBlock();
    std::memcpy(copy.get(), block.get(), sizeof(MdctInterfaceData));
    used->CalcMasking(block.get(), -32);
    fresh->CalcMasking(copy.get(), -32);
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b) {
        EXPECT_EQ(block->bandThr[ch][b], copy->bandThr[ch][b]) << f << " " << ch << " " << b;
        EXPECT_EQ(block->bandIndex[ch][b], copy->bandIndex[ch][b]);
      }
  }
}

TEST(MaskingModel, BiasScalesLowAndHighBands) {
  std::mt19937 rng(21);
  auto block = NewBlock();
  FillNoise(block.get(), rng, 0.03f);
  auto thrWith = [&](int bias, float out[2][32]) {
    auto model = NewModel();
    model->CalcMasking(block.get(), bias);
    std::memcpy(out, block->bandThr, sizeof(block->bandThr));
  };
  float base[2][32], pos[2][32], neg[2][32];
  thrWith(0, base);
  thrWith(96, pos);
  thrWith(-64, neg);
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < 15; ++b) {
      EXPECT_NEAR(pos[ch][b] / base[ch][b], (static_cast<double>(kQuant[0]) - 0.3) / static_cast<double>(kQuant[0]), 1e-5) << b;
      EXPECT_EQ(neg[ch][b], base[ch][b]) << b;
    }
    for (int b = 15; b < 24; ++b) {
      EXPECT_NEAR(pos[ch][b] / base[ch][b], (static_cast<double>(kQuant[1]) - 0.3) / static_cast<double>(kQuant[1]), 1e-5) << b;
      EXPECT_NEAR(neg[ch][b] / base[ch][b], (static_cast<double>(kQuant[1]) + 0.2) / static_cast<double>(kQuant[1]), 1e-5) << b;
    }
  }
}

TEST(MaskingModel, UpperBandsJointUnlessFlagged) {
  std::mt19937 rng(31);
  auto block = NewBlock();
  FillNoise(block.get(), rng, 0.03f);
  for (int i = 0; i < 1024; ++i) block->lines[1][i] *= 0.1f;  // channel 1 much quieter
  auto model = NewModel();
  model->CalcMasking(block.get(), 0);
  for (int b = 15; b < 24; ++b) EXPECT_EQ(block->bandThr[0][b], block->bandThr[1][b]) << b;
  block->flags = 1;
  auto own = NewModel();
  own->CalcMasking(block.get(), 0);
  for (int b = 15; b < 24; ++b) {
    EXPECT_GT(block->bandThr[0][b], 3.0f * block->bandThr[1][b]) << b;
    EXPECT_EQ(block->bandThr[0][b], own->thrOwn[0][b] * (vosk::kBandScale[b] * own->m_quantInit[1])) << b;
  }
}

TEST(MaskingModel, AttackRowsScaleTheLowestBands) {
  std::mt19937 rng(41);
  auto block = NewBlock();
  FillNoise(block.get(), rng, 0.03f);
  float base[2][32];
  {
    auto model = NewModel();
    model->CalcMasking(block.get(), 0);
    std::memcpy(base, block->bandThr, sizeof(base));
  }
  for (int row = 1; row < 4; ++row) {
    block->flags = row << 3;
    auto model = NewModel();
    model->CalcMasking(block.get(), 0);
    for (int b = 0; b < 24; ++b) {
      const double expect = b < 15 ? static_cast<double>(vosk::kAttackScale[row][b]) : 1.0;
      EXPECT_NEAR(block->bandThr[0][b] / base[0][b], expect, 1e-6) << row << " " << b;
    }
  }
  EXPECT_EQ(vosk::kAttackScale[2][0], 0.286f);
  EXPECT_EQ(vosk::kAttackScale[3][4], 0.92f);
}

TEST(MaskingModel, SequenceMatchesDoubleModel) {
  struct Case {
    unsigned seed;
    int bias;
    int flagsEvery;  // frames with bit 0 and an attack row, every n-th frame
  };
  const Case kCases[] = {{1, 0, 0}, {2, 96, 5}, {3, -128, 3}, {4, 127, 2}};
  for (const Case& c : kCases) {
    std::mt19937 rng(c.seed);
    auto model = NewModel();
    RefModel ref;
    auto block = NewBlock();
    for (int f = 0; f < 24; ++f) {
      // Noise with a level that changes from frame to frame (attacks and
      // decays), a tone on some frames and a quiet channel 1 on others.
      // Frames 4 and 14 are onsets after quiet frames, 18 to 20 quiet after a
      // loud stretch; frames 8 to 12 are
      // sparse (tonal) and drive the hysteresis counters up.
      float level = 0.001f * static_cast<float>(1 + (rng() % 200));
      if (f < 4 || (f >= 12 && f < 14)) level = 0.0002f;
      if (f == 4 || (f >= 14 && f < 18)) level = 0.5f;
      if (f >= 18 && f < 21) level = 0.0001f;  // sudden quiet after a loud stretch
      FillNoise(block.get(), rng, level);
      if (f >= 8 && f <= 12)
        for (int ch = 0; ch < 2; ++ch)
          for (int i = 0; i < 1024; ++i)
            if (i % 8 != 0) block->lines[ch][i] = 0.0f;
      if (f % 3 == 1)
        for (int i = 0; i < 1024; ++i) block->lines[1][i] *= 0.05f;
      if (f % 4 == 2) block->lines[0][40] = 0.8f;
      if (f % 7 == 6) std::memset(block->lines[1] + 256, 0, 448 * sizeof(float));
      block->flags = (c.flagsEvery && f % c.flagsEvery == 0) ? (1 | (((f / c.flagsEvery) % 4) << 3)) : 0;
      model->CalcMasking(block.get(), c.bias);
      double expect[2][24];
      ref.Frame(*block, c.bias, expect);
      for (int ch = 0; ch < 2; ++ch)
        for (int b = 0; b < 24; ++b) {
          ASSERT_NEAR(block->bandThr[ch][b], expect[ch][b], 2e-5 * expect[ch][b] + 1e-6)
              << "seed " << c.seed << " frame " << f << " ch " << ch << " band " << b;
          const int want = RefIndex(block->bandThr[ch][b], b);
          ASSERT_EQ(block->bandIndex[ch][b], want) << f << " " << ch << " " << b;
        }
    }
  }
}

TEST(BandIndexOf, MatchesTheLogarithmicRule) {
  struct Case {
    float thr;
    int band;
    int32_t index;
  };
  // log2(5 + thr) / step, rounded: 0 -> 2.3219 / 0.35 = 6.63 -> 7;
  // 1019 -> log2 1024 = 10, / 0.2 = 50; 27 -> 5 / 0.35 = 14.29 -> 14.
  const Case kCases[] = {{0.0f, 0, 7},     {-3.0f, 0, 7},   {1019.0f, 5, 50},
                         {27.0f, 0, 14},   {27.0f, 23, 14}, {1e6f, 15, 100},
                         {-1e9f, 12, 9}};
  for (const Case& c : kCases) EXPECT_EQ(BandIndexOf(c.thr, c.band), c.index) << c.thr << " " << c.band;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const float thr = std::ldexp(static_cast<float>(rng() % 100000) / 100000.0f, static_cast<int>(rng() % 40) - 5);
    const int b = static_cast<int>(rng() % 24);
    const double y = std::log2(std::max(static_cast<double>(thr) + 5.0, 5.0)) / vosk::kBandStep[b];
    if (std::fabs(y - std::floor(y) - 0.5) < 1e-5) continue;  // too close to a rounding boundary
    ASSERT_EQ(BandIndexOf(thr, b), RefIndex(thr, b)) << thr << " " << b;
  }
}

// A threshold that is not finite has no logarithm to round: +infinity gives
// the conversion's -2^31, saturated to the lowest index the coder carries.
// Every finite threshold stays far inside (the largest float reaches 640 in
// the bands of step 0.2), and so do -infinity and not-a-number, which the
// floor of 5 turns into the index of 0.
TEST(BandIndexOf, ThresholdsThatAreNotFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int b = 0; b < 24; ++b) {
    EXPECT_EQ(BandIndexOf(inf, b), -vosk::kMaxBandIndexMagnitude) << b;
    EXPECT_EQ(BandIndexOf(-inf, b), BandIndexOf(0.0f, b)) << b;
    EXPECT_EQ(BandIndexOf(nan, b), BandIndexOf(0.0f, b)) << b;
  }
  EXPECT_EQ(BandIndexOf(std::numeric_limits<float>::max(), 5), 640);
}

// The smoothing squares both previous amplitudes before it scales the second
// one by 0.25. After long digital silence the amplitudes get so small that
// their squares are subnormal (a batch worker runs without flush-to-zero);
// scaling first, (0.25 pn) pn, rounds differently there. Each single-precision
// operation is recomputed exactly in double and rounded once to single.
float RoundF(double v) { return static_cast<float>(v); }
double D(float v) { return static_cast<double>(v); }

// p^2 + 0.25 q^2 with both squares taken first, and with q scaled first.
float InnerSquareFirst(float p, float q) {
  return RoundF(D(RoundF(D(p) * D(p))) + D(RoundF(0.25 * D(RoundF(D(q) * D(q))))));
}
float InnerScaleFirst(float p, float q) {
  return RoundF(D(RoundF(D(p) * D(p))) + D(RoundF(D(RoundF(0.25 * D(q))) * D(q))));
}

// The new amplitude of a band of a silent frame (its 0.05 x rms term is 0).
float SmoothedSilent(float inner) {
  return RoundF(std::sqrt(D(inner)) * 0.9499999992549419 / 1.118033988749895);
}

TEST(MaskingModel, SmoothingSquaresBeforeScalingInTheSubnormalRange) {
  vosk::FpModeGuard mode(false);
  const float pk = 0x1.2p-69f;       // square 0x1.44p-138, subnormal
  const float pn = 0x1.c57778p-69f;  // square 0x1.91ap-137, subnormal
  ASSERT_LT(RoundF(D(pn) * D(pn)), 0x1p-126f);
  ASSERT_GT(RoundF(D(pk) * D(pk)), 0.0f);
  // The fixture tells the two orders apart where pn is the upper neighbour.
  ASSERT_NE(InnerSquareFirst(pk, pn), InnerScaleFirst(pk, pn));
  ASSERT_NE(InnerSquareFirst(pn, pn), InnerScaleFirst(pn, pn));

  // Band 6 holds pk, every other band pn; the own bands 15..23 the same with
  // pk in band 18 of channel 0.
  float prev[2][24], prevOwn[2][24];
  for (int ch = 0; ch < 2; ++ch)
    for (int b = 0; b < 24; ++b) {
      prev[ch][b] = b == 6 ? pk : pn;
      prevOwn[ch][b] = (ch == 0 && b == 18) ? pk : pn;
    }
  auto model = NewModel();
  auto block = NewBlock();
  model->firstBlock = 0;
  std::memcpy(model->smoothRms, prev, sizeof(prev));
  std::memcpy(model->smoothRmsOwn, prevOwn, sizeof(prevOwn));
  model->CalcMasking(block.get(), 0);
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < 24; ++b) {
      const int n = b < 23 ? b + 1 : 23;
      EXPECT_EQ(model->smoothRms[ch][b], SmoothedSilent(InnerSquareFirst(prev[ch][b], prev[ch][n]))) << ch << " " << b;
      if (b >= 15) {
        EXPECT_EQ(model->smoothRmsOwn[ch][b], SmoothedSilent(InnerSquareFirst(prevOwn[ch][b], prevOwn[ch][n])))
            << ch << " " << b;
      }
    }
  }
  EXPECT_NE(model->smoothRms[0][6], SmoothedSilent(InnerScaleFirst(pk, pn)));
  EXPECT_NE(model->smoothRms[1][10], SmoothedSilent(InnerScaleFirst(pn, pn)));
}

// ---------------------------------------------------------------------------
// The masking model written out a second time, independently of its code
// and one operation at a time: single precision except the steps the model
// takes in double, each logarithm correctly rounded to single (from long
// double), the tables retyped from their values. Its thresholds and indices
// must agree with the model's to the bit.

constexpr float kRetypedBandScale[24] = {0.1125f, 0.281f, 0.394f, 0.451f, 0.564f, 0.62f, 0.676f, 0.761f,
                                      0.789f,  0.817f, 0.84f,  0.862f, 0.884f, 0.9f,  0.92f,  1.33f,
                                      1.38f,   1.44f,  1.49f,  1.53f,  1.56f,  1.6f,  1.64f,  1.68f};
// Rows 1 to 3 of the attack scale, bands 0 to 4 (1 from band 5 on).
constexpr float kRetypedAttack[4][5] = {{1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
                                     {0.444f, 0.571f, 0.684f, 0.788f, 0.92f},
                                     {0.286f, 0.4f, 0.52f, 0.68f, 0.837f},
                                     {0.444f, 0.571f, 0.684f, 0.788f, 0.92f}};

float LogF(float v) { return RoundF(static_cast<double>(std::log(static_cast<long double>(v)))); }

int32_t SecondBandIndex(float thr, int b) {
  const float a = thr + 5.0f > 5.0f ? thr + 5.0f : 5.0f;
  const float x = LogF(a) / LogF(2.0f);
  const float y = RoundF(D(x) / vosk::kBandStep[b]);
  return static_cast<int32_t>(std::floor(y + 0.5f));
}

struct SecondModel {
  explicit SecondModel(const float quant[2]) : quantLow(quant[0]), quantHigh(quant[1]) {}

  // Carried from frame to frame.
  float quantLow, quantHigh;
  bool firstBlock = true;
  int ringPos = 0;
  float smooth[2][24] = {}, smoothOwn[2][24] = {};
  float hist[2][8][24] = {}, histOwn[2][8][24] = {};
  int count1[24] = {}, count2[24] = {};
  // Values of the frame.
  float x[2][704] = {};
  float energy[2][24] = {}, energyOwn[2][24] = {}, rms[2][24] = {}, rmsOwn[2][24] = {};
  float tone[2][24] = {}, ms[24] = {}, thr[2][24] = {}, thrOwn[2][24] = {};

  static int N(int k) { return k < 0 ? 0 : (k > 23 ? 23 : k); }
  static float Fourth(float v) { return (v * v) * (v * v); }
  static int Width(int b) { return kBandEdges[b + 1] - kBandEdges[b]; }

  static float SpreadOf(const float* e, int k) {
    return (0.38192397f * e[N(k + 2)] + (0.145924f * e[N(k - 2)] + e[N(k - 1)] + e[k] + e[N(k + 1)])) / 3.527848f;
  }
  static float SmoothOf(const float* p, float r, int k) {
    return RoundF(D(0.05f * r) +
                  std::sqrt(D(InnerSquareFirst(p[k], p[N(k + 1)]))) * 0.9499999992549419 / 1.118033988749895);
  }
  // Temporal step, tonality and hysteresis factors of band k.
  float MaskOf(const float (*h)[24], int a, int k, float p, float r) const {
    const double s0 = D(h[ringPos][k]), s1 = D(h[(ringPos + 7) % 8][k]), s2 = D(h[(ringPos + 6) % 8][k]);
    const double tm = std::sqrt((D(0.145924f) * s0 + D(0.38192397f) * s1 + s2) / 1.5278479754924774);
    const double root = D(std::sqrt(h[ringPos][k]));
    const double base = 0.05 * std::max({root, tm, 0.3 * D(p)});
    const double limit = 1.4 * std::min(tm, 2.0 * D(p));
    double R = D(r);
    if (base > R)
      R = 0.2 * base > R ? 4.0 * R : 2.0 * R;
    else if (R > limit)
      R = std::max(0.2 * R, limit);
    float t = RoundF(R);
    t = t * tone[a][k];
    if (count1[k] > 3) t = t / 1.5f;
    if (count2[k] > 3) t = t * 0.5f;
    return t;
  }

  void Spread(int a) {
    if (firstBlock)
      for (int k = 0; k < 24; ++k) {
        smooth[a][k] = rms[a][k];
        smoothOwn[a][k] = rmsOwn[a][k];
      }
    for (int k = 0; k < 24; ++k) {
      const float S = SpreadOf(energy[a], k);
      for (int slot = 0; slot < 8; ++slot)
        if (firstBlock || slot == ringPos) hist[a][slot][k] = S;
      smooth[a][k] = SmoothOf(smooth[a], rms[a][k], k);
    }
    for (int k = 15; k < 24; ++k) {
      const float S = SpreadOf(energyOwn[a], k);
      for (int slot = 0; slot < 8; ++slot)
        if (firstBlock || slot == ringPos) histOwn[a][slot][k] = S;
      smoothOwn[a][k] = SmoothOf(smoothOwn[a], rmsOwn[a][k], k);
    }
    for (int k = 0; k < 24; ++k) thr[a][k] = MaskOf(hist[a], a, k, smooth[a][k], rms[a][k]);
    for (int k = 0; k < 15; ++k) thr[a][k] = thr[a][k] * ms[k];
    for (int k = 15; k < 24; ++k) thrOwn[a][k] = MaskOf(histOwn[a], a, k, smoothOwn[a][k], rmsOwn[a][k]);
  }

  void Frame(const MdctInterfaceData& in, int32_t bias, float outThr[2][24], int32_t outIndex[2][24]) {
    const float d = static_cast<float>(bias) / 320.0f;
    const float low = d > 0.0f ? quantLow - d : quantLow;
    const float high = quantHigh - d;
    const bool ownUpper = (in.flags & 1) != 0;
    const int row = in.flags >> 3;
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b) {
        float sq = 0.0f;
        for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
          x[ch][i] = in.lines[ch][i] * 32767.0f;
          sq = sq + x[ch][i] * x[ch][i];
        }
        energy[ch][b] = energyOwn[ch][b] = sq / static_cast<float>(Width(b));
        rms[ch][b] = rmsOwn[ch][b] = std::sqrt(energy[ch][b]);
      }
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b) {
        float ab = 0.0f, sq = 0.0f;
        for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
          ab = ab + std::fabs(x[ch][i]);
          sq = sq + x[ch][i] * x[ch][i];
        }
        const float w = static_cast<float>(Width(b));
        const float mean = ab / w, r = std::sqrt(sq / w);
        const float m = D(r) < 1e-6 ? 1.0f : mean / r;
        count1[b] = D(m) > 0.4 ? std::max(0, count1[b] - 1) : std::min(6, count1[b] + 1);
        count2[b] = D(m) > 0.5 ? std::max(0, count2[b] - 1) : std::min(6, count2[b] + 1);
        const float o = b < 15 ? 0.62f : 0.7f;
        tone[ch][b] = std::max(0.15f, Fourth(std::min(o, m) / o));
      }
    for (int b = 15; b < 24; ++b) {
      const float s = energy[0][b] + energy[1][b];
      energy[0][b] = energy[1][b] = s;
      rms[0][b] = rms[1][b] = std::sqrt(s);
    }
    for (int b = 0; b < 24; ++b) {
      ms[b] = 1.0f;
      if (b >= 15) continue;
      float sumM = 0.0f, sumS = 0.0f;
      for (int i = kBandEdges[b]; i < kBandEdges[b + 1]; ++i) {
        const float l = rmsOwn[0][b] != 0.0f ? x[0][i] / rmsOwn[0][b] : x[0][i];
        const float m = rmsOwn[1][b] != 0.0f ? x[1][i] / rmsOwn[1][b] : x[1][i];
        sumM = sumM + (l + m) * (l + m);
        sumS = sumS + (l - m) * (l - m);
      }
      const float hi = std::max(sumM, sumS), lo = std::min(sumM, sumS);
      if (hi < 1.0f) continue;
      const float g = Fourth((hi - lo) / (lo + hi));
      const float L = b == 0 ? 0.35f : 0.7f;
      const float H = b == 0 ? 0.9f : (b == 1 ? 0.8f : 0.6f);
      const float product = RoundF(D(std::min(1.0f, std::max(H, g)) - H) * (D(L) / (1.0 - D(H))));
      ms[b] = RoundF(1.0 / (1.0 + D(product)));
    }
    Spread(0);
    Spread(1);
    firstBlock = false;
    ringPos = (ringPos + 1) % 8;
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 15; ++b) {
        const float attack = row != 0 && b < 5 ? kRetypedAttack[row][b] : 1.0f;
        thr[ch][b] = thr[ch][b] * (kRetypedBandScale[b] * low * attack);
      }
    for (int b = 15; b < 24; ++b) {
      const float o = kRetypedBandScale[b] * high;
      if (ownUpper) {
        thr[0][b] = thrOwn[0][b] * o;
        thr[1][b] = thrOwn[1][b] * o;
      } else {
        thr[0][b] = thr[1][b] = o * 0.5f * (thr[0][b] + thr[1][b]);
      }
    }
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b) {
        outThr[ch][b] = thr[ch][b];
        outIndex[ch][b] = SecondBandIndex(thr[ch][b], b);
      }
  }
};

// Frames of many kinds: noise whose level jumps and decays, sparse (tonal)
// bands that drive the hysteresis counters, identical and opposite channels
// for the mid/side factor, a quiet channel, silent stretches, single lines,
// and frames flagged for per-channel upper bands and attack rows.
void MakeVariedFrame(std::mt19937& rng, int f, MdctInterfaceData* block) {
  std::normal_distribution<float> unit(0.0f, 1.0f);
  const int kind = f % 9;
  float level = 0.0005f * static_cast<float>(1 + rng() % 400);
  if (f % 13 == 5) level = 0.6f;             // onset
  if (f % 13 == 6 || f % 13 == 7) level *= 0.01f;  // sudden quiet
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < 1024; ++i) block->lines[ch][i] = level * unit(rng);
  if (kind == 1 || kind == 2)  // sparse
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 1024; ++i)
        if (i % (kind == 1 ? 5 : 11) != 0) block->lines[ch][i] = 0.0f;
  if (kind == 3) std::memcpy(block->lines[1], block->lines[0], sizeof(block->lines[0]));
  if (kind == 4)
    for (int i = 0; i < 1024; ++i) block->lines[1][i] = -block->lines[0][i] + 0.1f * block->lines[1][i];
  if (kind == 5)
    for (int i = 0; i < 1024; ++i) block->lines[1][i] *= 0.02f;
  if (kind == 6) std::memset(block->lines, 0, sizeof(block->lines));
  if (kind == 7)
    for (int ch = 0; ch < 2; ++ch)
      for (int b = 0; b < 24; ++b)
        block->lines[ch][kBandEdges[b] + (b * 7 + ch) % (kBandEdges[b + 1] - kBandEdges[b])] = 0.3f;
  if (kind == 8) std::memset(block->lines[0] + 100, 0, 300 * sizeof(float));
  const int flagKind = static_cast<int>(rng() % 6);
  block->flags = flagKind < 2 ? 0 : ((flagKind & 1) | ((flagKind - 2) << 3));
}

TEST(MaskingModel, FramesMatchTheTranscriptionToTheBit) {
  const struct {
    unsigned seed;
    int32_t bias;
    int frames;
  } kCases[] = {{101, 0, 40}, {102, 75, 40}, {103, -128, 40}, {104, 127, 40}, {105, -20, 40}};
  // Batch workers run in the default mode, the stream encoder with
  // flush-to-zero.
  for (bool flushToZero : {false, true}) {
    vosk::FpModeGuard mode(flushToZero);
    for (const auto& c : kCases) {
      std::mt19937 rng(c.seed);
      auto model = NewModel();
      SecondModel second(kQuant);
      auto block = NewBlock();
      for (int f = 0; f < c.frames; ++f) {
        MakeVariedFrame(rng, f, block.get());
        model->CalcMasking(block.get(), c.bias);
        float thr[2][24];
        int32_t index[2][24];
        second.Frame(*block, c.bias, thr, index);
        for (int ch = 0; ch < 2; ++ch)
          for (int b = 0; b < 24; ++b) {
            SCOPED_TRACE(::testing::Message() << "ftz " << flushToZero << " seed " << c.seed << " frame " << f
                                              << " ch " << ch << " band " << b);
            ASSERT_EQ(block->bandThr[ch][b], thr[ch][b]);
            ASSERT_EQ(block->bandIndex[ch][b], index[ch][b]);
          }
      }
    }
  }
}

// Indices right at a rounding edge, where the single-precision logarithms and
// their single-precision quotient decide: with the logarithms in double the
// index is the neighbouring one. Several land on y = k + 0.5 exactly in
// single precision (x = 3.875 in band 2: y = 12.5), which rounds up.
TEST(BandIndexOf, SinglePrecisionLogarithmsDecideAtRoundingEdges) {
  const struct {
    float thr;
    int band;
    int32_t index;          // logarithms and quotient in single precision
    int32_t indexInDouble;  // the same with the logarithms and quotient in double
  } kCases[] = {
      {0x1.82b8ecp+2f, 1, 11, 10},  {0x1.35818ap+3f, 2, 13, 12},  {0x1.57fb54p+2f, 3, 13, 12},
      {0x1.05adb8p+3f, 4, 15, 16},  {0x1.ba27e4p+0f, 10, 12, 13}, {0x1.20dfc2p+2f, 12, 12, 13},
      {0x1.7b69ap+2f, 14, 11, 12},  {0x1.22fce4p+2f, 16, 16, 15}, {0x1.8260c6p+0f, 18, 11, 12},
      {0x1.35818ap+3f, 22, 13, 12},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(BandIndexOf(c.thr, c.band), c.index) << c.thr << " band " << c.band;
    EXPECT_EQ(SecondBandIndex(c.thr, c.band), c.index) << c.thr << " band " << c.band;
    const double x = std::log(static_cast<double>(c.thr + 5.0f)) / std::log(2.0);
    const float y = RoundF(x / vosk::kBandStep[c.band]);
    EXPECT_EQ(static_cast<int32_t>(std::floor(y + 0.5f)), c.indexInDouble) << c.thr << " band " << c.band;
  }
}

// The spread level's root √S0 in the temporal step is a single-precision
// square root. First frame, channel 0 holds one line in band 5 and one in
// band 7 (all else silent), chosen so that 0.05 √S0 of band 5 exceeds the
// band's amplitude R only with √S0 rounded to single: the amplitude is then
// doubled (0.2 × base stays below R); with the root in double it would be
// kept.
TEST(MaskingModel, SpreadRootInSingleDecidesTheRaise) {
  vosk::FpModeGuard mode(false);
  auto model = NewModel();
  auto block = NewBlock();
  block->lines[0][kBandEdges[5]] = 0x1.89aa38p-9f;
  block->lines[0][kBandEdges[7]] = 0x1.e284a4p-3f;
  model->CalcMasking(block.get(), 0);
  const float S0 = model->spreadHist[0][0][5];
  const float R = model->bandRms[0][5];
  // The fixture: R lies between the two readings of 0.05 √S0 (the temporal
  // mix tm of a first frame is √S0 in double).
  ASSERT_GT(0.05 * D(std::sqrt(S0)), D(R));
  ASSERT_LE(0.05 * std::sqrt(D(S0)), D(R));
  // Threshold: 2R x tonality 0.15 (one line in twelve) x band scale x quality
  // scale; both counters are back at 0 after the silent channel 1.
  const float want = RoundF(2.0 * D(R)) * 0.15f * (0.62f * kQuant[0] * 1.0f);
  EXPECT_EQ(block->bandThr[0][5], want);
  SecondModel second(kQuant);
  float thr[2][24];
  int32_t index[2][24];
  second.Frame(*block, 0, thr, index);
  EXPECT_EQ(block->bandThr[0][5], thr[0][5]);
  EXPECT_EQ(block->bandIndex[0][5], index[0][5]);
}

// The decaying smoothed amplitude enters the temporal step as 0.3 x P in
// double. A loud frame in band 9, three silent ones, then one quiet line
// chosen so that 0.05 x 0.3 x P sits just below the band's amplitude R, and
// 0.05 x (0.3 P rounded to single) just above it: the amplitude is not raised
// but cut to the limit 1.4 tm; with the product in single it would be
// doubled.
TEST(MaskingModel, DecayLevelInDoubleDecidesTheRaise) {
  vosk::FpModeGuard mode(false);
  auto model = NewModel();
  SecondModel second(kQuant);
  auto block = NewBlock();
  float thr[2][24];
  int32_t index[2][24];
  for (int i = kBandEdges[9]; i < kBandEdges[10]; ++i)
    block->lines[0][i] = 0.01f * static_cast<float>((i * 7) % 5 - 2);
  for (int f = 0; f < 5; ++f) {
    if (f == 1) std::memset(block->lines, 0, sizeof(block->lines));
    if (f == 4) block->lines[0][130] = 0x1.026172p-11f;
    model->CalcMasking(block.get(), 0);
    second.Frame(*block, 0, thr, index);
    ASSERT_EQ(block->bandThr[0][9], thr[0][9]) << f;
  }
  const float P = model->smoothRms[0][9];
  const float R = model->bandRms[0][9];
  const float S0 = second.hist[0][(second.ringPos + 7) % 8][9];
  const double tm = std::sqrt(D(0.145924f) * D(S0) / 1.5278479754924774);  // the two frames before are silent
  ASSERT_GT(0.3 * D(P), std::max(tm, D(std::sqrt(S0))));  // 0.3 P is the largest of the three
  ASSERT_LE(0.05 * (0.3 * D(P)), D(R));
  ASSERT_GT(0.05 * D(0.3f * P), D(R));
  EXPECT_EQ(second.thr[0][9], block->bandThr[0][9]);
  // Cut to the limit 1.4 tm (tm < 2P here), then tonality, counters and scales.
  const float limit = RoundF(1.4 * tm);
  float want = limit * second.tone[0][9];
  if (second.count1[9] > 3) want = want / 1.5f;
  if (second.count2[9] > 3) want = want * 0.5f;
  want = want * second.ms[9];
  want = want * (0.817f * kQuant[0] * 1.0f);
  EXPECT_EQ(block->bandThr[0][9], want);
}

TEST(MaskingModel, Constants) {
  const double wl = 0.145924f, wh = 0.38192397f;
  EXPECT_EQ(vosk::kTemporalSum, wl + wh + 1.0);
  EXPECT_EQ(vosk::kSmoothDecay, 0.9499999992549419);
  EXPECT_EQ(vosk::kSqrtOnePointTwoFive, std::sqrt(1.25));
  EXPECT_NEAR(vosk::kSpreadSum, wl + wh + 3.0, 1e-6);
}

}  // namespace
