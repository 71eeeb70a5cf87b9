/*
 * Checks each reconstruction step against a direct reference evaluation: the noise generator
 * against RefNoise, ScaleByStep against an exact 128-bit floor, the noise context against a
 * brute-force window count, the dither and dequantisation line by line, the noise levels against
 * the float rule, the high band against an envelope summed afresh and the spectrum against a
 * correctly rounded quotient. Each test builds its kernel with MakeKernel, fills the rows it needs
 * and calls the steps in pipeline order: BuildNoiseContext before FillCodedNoise, noiseSeed set
 * before any draw. Rows a step must not touch are preset with marker values and checked
 * afterwards.
 */
#include "coding/reconstruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "coding/quantizer.h"
#include "coding/quantizer_testonly.h"
#include "include/frame_data.h"
#include "include/kernel.h"

namespace {

using quant_testonly::MakeKernel;
using quant_testonly::RefNoise;
using quant_testonly::TestRng;

// floor(v * m / 2^sh) evaluated with exact 128-bit arithmetic, low 32 bits.
int32_t RefScale(int64_t v, int64_t m, int sh) {
  const __int128 p = static_cast<__int128>(v) * m;
  // Integer division truncates toward zero, so for a negative product that is not a multiple of
  // 2^sh this quotient is one too high.
  __int128 q = p / (static_cast<__int128>(1) << sh);
  // Example: v = -3, m = 1, sh = 1 gives p = -3 and q = -1; -1 * 2 = -2 > -3, so q becomes -2 =
  // floor(-1.5).
  if (q * (static_cast<__int128>(1) << sh) > p) q -= 1;  // toward minus infinity
  // Going through uint64_t and uint32_t keeps the low 32 bits, as ScaleByStep does, so 2^60 gives
  // 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(q)));
}

TEST(NoiseGenerator, FirstDrawsAndState) {
  uint32_t seed = vosk::kNoiseSeedReset;
  EXPECT_EQ(DrawTriangularNoise(seed), 34022);
  RefNoise ref(vosk::kNoiseSeedReset);
  EXPECT_EQ(ref.Draw(), 34022);
  // One draw takes two generator steps, and the header's function and the reference must end in
  // the same state.
  EXPECT_EQ(seed, static_cast<uint32_t>(ref.state));
  int32_t lo = 0;
  int32_t hi = 0;
  for (int i = 0; i < 100000; ++i) {
    const int32_t d = DrawTriangularNoise(seed);
    ASSERT_EQ(d, ref.Draw()) << i;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, -65536);
  EXPECT_LE(hi, 65534);
  // Bounds beyond ±60000 show that both tails of the triangular distribution are actually reached
  // in 100000 draws.
  EXPECT_LT(lo, -60000);
  EXPECT_GT(hi, 60000);
}

TEST(ScaleByStep, MatchesExactFloorAndKeepsLow32Bits) {
  struct Case {
    int32_t v, m;
    int sh;
  };
  // The cases cover odd negative products, the extreme products INT32_MIN * (2^31 - 1) at shifts 0
  // and 39, a shift of 32, a negative mantissa and a product whose low 32 bits are zero.
  const Case cases[] = {
      {3, 1, 1},          {-1, 1, 1},           {-3, 1, 1},           {128 * 5 + 17, 52429, 25},
      {-(128 * 5 + 17), 52429, 25},             {1 << 30, 1 << 30, 0},  // 2^60: low bits 0
      {INT32_MIN, 2147483647, 39},              {INT32_MIN, 2147483647, 0},
      {2147483647, 2147483647, 32},             {-7, 65535, 39},  {123456, -5, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleByStep(c.v, c.m, c.sh), RefScale(c.v, c.m, c.sh)) << c.v << " " << c.m << " " << c.sh;
  }
  // The shift is arithmetic, so -1 / 2 rounds toward minus infinity to -1, not toward zero.
  EXPECT_EQ(ScaleByStep(-1, 1, 1), -1);
  EXPECT_EQ(ScaleByStep(1 << 30, 1 << 30, 0), 0);
}

// Brute-force count of the non-zero row-0 lines in each line's window.
int RefContext(const int32_t* q, int l) {
  int a = l - 15;
  int b = l + 16;
  if (l < 272) {
    a = 256;
    b = 287;
  } else if (l > 687) {
    a = 672;
    b = 703;
  }
  int n = 0;
  for (int i = a; i <= b; ++i) n += (q[i] != 0);
  // The count of non-zero lines maps to amplitude 0, 1, 2 or 4 for counts 0..3, and to 8 from 4
  // on.
  const int table[33] = {0, 1, 2, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                         8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  return table[n];
}

TEST(BuildNoiseContext, WindowsAndEnds) {
  auto k = MakeKernel();
  // Single non-zero lines at the ends of the windows that lines 256..272 see.
  struct Case {
    int line;
    int firstLit, lastLit;  // lines whose context is 1
  };
  const Case cases[] = {
      {256, 256, 271},  // line 272's window 257..288 no longer holds line 256
      {287, 256, 302},  // in the shared window of 256..271 and those of 272..302
      {300, 284, 315},  // l - 15 .. l + 16 holds 300 for l = 284..315
      {703, 687, 703},  // lines 688..703 share the window 672..703
      {672, 656, 703},
  };
  for (const Case& c : cases) {
    std::memset(k->quantLines, 0, sizeof(k->quantLines));
    // A non-zero row-1 line next to the row-0 line checks that only row 0 is counted; line + 1 is
    // used unless it would reach 704.
    k->quantLines[1][c.line + 1 < 704 ? c.line + 1 : c.line - 1] = 9;  // row 1 never counts
    k->quantLines[0][c.line] = -3;
    BuildNoiseContext(*k);
    for (int l = 256; l < 704; ++l) {
      // With a single non-zero line every window holds a count of 0 or 1, and the table maps 1 to
      // amplitude 1.
      const int want = (l >= c.firstLit && l <= c.lastLit) ? 1 : 0;
      ASSERT_EQ(k->noiseContext[l - 256], want) << "non-zero line " << c.line << ", line " << l;
    }
  }
  // Random patterns of several densities against the brute-force count; the
  // lines outside 256..703 must not count.
  TestRng rng(7);
  for (int density : {1, 3, 8, 30, 100}) {
    for (int ch = 0; ch < 2; ++ch) {
      for (int l = 0; l < 1024; ++l) {
        // About density percent of the lines, across all 1024 and both rows, are set to 1, so
        // lines outside 256..703 and in row 1 are non-zero too and must be ignored.
        k->quantLines[ch][l] = (static_cast<int>(rng.Next() % 100) < density) ? 1 : 0;
      }
    }
    BuildNoiseContext(*k);
    for (int l = 256; l < 704; ++l) {
      ASSERT_EQ(k->noiseContext[l - 256], RefContext(k->quantLines[0], l)) << density << " " << l;
    }
  }
}

TEST(FillCodedNoise, TwoChannelDrawsRowZeroFirst) {
  auto k = MakeKernel(2);
  TestRng rng(11);
  for (int l = 0; l < 1024; ++l) {
    k->quantLines[0][l] = static_cast<int32_t>(rng.Next() % 41) - 20;
    k->quantLines[1][l] = static_cast<int32_t>(rng.Next() % 11) - 5;
  }
  // The dither amplitude comes from noiseContext, so the context must be built before the noise is
  // filled.
  BuildNoiseContext(*k);
  const uint32_t start = 0xCAFEF00Du;
  k->noiseSeed = start;
  FillCodedNoise(*k);
  RefNoise ref(start);
  for (int l = 256; l < 704; ++l) {
    const int64_t amp = k->noiseContext[l - 256];
    const int64_t m = k->quantLines[0][l];
    const int64_t s = k->quantLines[1][l];
    // Two draws per line, interleaved: t1 for row 0 first, then t2 for row 1.
    const int64_t t1 = ref.Draw();
    const int64_t t2 = ref.Draw();
    // (t * amp + 8192) / 2^14 rounded toward minus infinity.
    const auto dither = [](int64_t t, int64_t a) {
      // Floor of (t * amp + 8192) / 16384; with amp at most 8, t = 65534 gives 32 and t = -65536
      // gives -516096 / 16384 = -31.5, floored to -32.
      return static_cast<int64_t>(std::floor(static_cast<double>(t * a + 8192) / 16384.0));
    };
    // Mid plus and minus side, in 1/128 steps, gives the two rows.
    ASSERT_EQ(k->noiseLines[0][l], 128 * (m + s) + dither(t1, amp)) << l;
    ASSERT_EQ(k->noiseLines[1][l], 128 * (m - s) + dither(t2, amp)) << l;
    ASSERT_LE(std::abs(dither(t1, amp)), 32);
  }
  // 448 lines times two draws.
  EXPECT_EQ(k->noiseSeed, static_cast<uint32_t>(ref.state));  // 896 draws
}

// With an amplitude of 0 the dither is floor(8192 / 16384) = 0, but the generator must still
// advance, 448 draws per channel.
TEST(FillCodedNoise, NoContextNoDitherButDrawsTaken) {
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    std::memset(k->quantLines, 0, sizeof(k->quantLines));
    k->quantLines[0][100] = 5;  // outside 256..703: no context
    k->quantLines[1][300] = 7;  // row 1: no context, but part of the side value
    BuildNoiseContext(*k);
    k->noiseSeed = vosk::kNoiseSeedReset;
    FillCodedNoise(*k);
    for (int l = 256; l < 704; ++l) {
      const int32_t s = (channels == 2 && l == 300) ? 7 : 0;
      ASSERT_EQ(k->noiseLines[0][l], 128 * s) << channels << " " << l;
      if (channels == 2) {
        ASSERT_EQ(k->noiseLines[1][l], -128 * s) << l;
      }
    }
    RefNoise ref(vosk::kNoiseSeedReset);
    for (int i = 0; i < 448 * channels; ++i) ref.Draw();
    EXPECT_EQ(k->noiseSeed, static_cast<uint32_t>(ref.state)) << channels;
  }
}

TEST(FillCodedNoise, OneChannelOneDrawPerLine) {
  auto k = MakeKernel(1);
  // Every third line is non-zero, so each 32-line window holds 10 or 11 of them and every line's
  // amplitude is 8.
  for (int l = 0; l < 1024; ++l) k->quantLines[0][l] = (l % 3 == 0) ? 2 : 0;
  // Row 1 is filled with 0x5A bytes to detect any write by the one-channel form.
  std::memset(k->noiseLines[1], 0x5A, sizeof(k->noiseLines[1]));
  BuildNoiseContext(*k);
  k->noiseSeed = vosk::kNoiseSeedReset;
  FillCodedNoise(*k);
  RefNoise ref(vosk::kNoiseSeedReset);
  for (int l = 256; l < 704; ++l) {
    const int32_t t = ref.Draw();
    // Shifting right by 14 here floors, as in the two-channel check.
    ASSERT_EQ(k->noiseLines[0][l], 128 * k->quantLines[0][l] + ((t * 8 + 8192) >> 14)) << l;
    ASSERT_EQ(k->noiseLines[1][l], 0x5A5A5A5A) << l;
  }
}

// One band rebuilt by hand: the step pair of every line, the mid/side values
// and the 1/128-step noise values are set directly.
TEST(Dequantize, TrialAndFinalByHand) {
  auto k = MakeKernel(2);
  TestRng rng(3);
  for (int l = 0; l < 1024; ++l) {
    // Mantissas 32768..65535 with exponents 0..-32, so the shifts reach 32 for quantised values
    // and 39 for 1/128-step values.
    k->stepMant[0][l] = 32768 + static_cast<int32_t>(rng.Next() % 32768);
    k->stepExp[0][l] = -static_cast<int32_t>(rng.Next() % 33);
    k->stepMant[1][l] = 32768 + static_cast<int32_t>(rng.Next() % 32768);
    k->stepExp[1][l] = -static_cast<int32_t>(rng.Next() % 33);
    k->quantLines[0][l] = static_cast<int32_t>(rng.Next() % 2001) - 1000;
    k->quantLines[1][l] = static_cast<int32_t>(rng.Next() % 201) - 100;
    k->noiseLines[0][l] = static_cast<int32_t>(rng.Next() % 200001) - 100000;
    k->noiseLines[1][l] = static_cast<int32_t>(rng.Next() % 200001) - 100000;
  }
  // DequantizeFinal overwrites quantLines in place, so the original mid/side values are copied
  // first.
  const auto q = std::make_unique<int32_t[]>(2048);
  std::memcpy(q.get(), k->quantLines, sizeof(k->quantLines));
  // DequantizeTrial reads quantLines before DequantizeFinal replaces them; the reverse order would
  // dequantise values that are already dequantised.
  DequantizeTrial(*k);
  DequantizeFinal(*k);
  for (int l = 0; l < 1024; ++l) {
    const bool dithered = l >= 256 && l < 704;
    const int64_t mid = q[l];
    const int64_t side = q[1024 + l];
    const int32_t left = dithered ? RefScale(k->noiseLines[0][l], k->stepMant[0][l], 7 - k->stepExp[0][l])
                                  : RefScale(mid + side, k->stepMant[0][l], -k->stepExp[0][l]);
    const int32_t right = dithered ? RefScale(k->noiseLines[1][l], k->stepMant[1][l], 7 - k->stepExp[1][l])
                                   : RefScale(mid - side, k->stepMant[1][l], -k->stepExp[1][l]);
    ASSERT_EQ(k->quantLines[0][l], left) << l;
    ASSERT_EQ(k->quantLines[1][l], right) << l;
    // With the same inputs, the trial's float output is exactly twice the final integer value.
    ASSERT_EQ(k->reconLines[0][l], 2.0f * static_cast<float>(left)) << l;
    ASSERT_EQ(k->reconLines[1][l], 2.0f * static_cast<float>(right)) << l;
  }
  // A worked line: mid 3, side 1 and the step 262145 * 2^-18, just above 1:
  // left 4 * 1.0000038 rounds down to 4 and right 2 * 1.0000038 to 2, while
  // with side 5 the right value -2 * 1.0000038 rounds down to -3.
  k->quantLines[0][10] = 3;
  k->quantLines[1][10] = 1;
  k->stepMant[0][10] = k->stepMant[1][10] = 52429 * 5;
  k->stepExp[0][10] = k->stepExp[1][10] = -18;
  DequantizeTrial(*k);
  EXPECT_EQ(k->reconLines[0][10], 2.0f * 4.0f);
  EXPECT_EQ(k->reconLines[1][10], 2.0f * 2.0f);
  k->quantLines[1][10] = 5;
  DequantizeTrial(*k);
  EXPECT_EQ(k->reconLines[1][10], 2.0f * -3.0f);
}

TEST(Dequantize, OneChannelRowZeroOnly) {
  auto k = MakeKernel(1);
  TestRng rng(5);
  for (int l = 0; l < 1024; ++l) {
    k->stepMant[0][l] = 40000 + l;
    k->stepExp[0][l] = -(l % 33);
    // Row 1's step pairs, lines and spectrum hold marker values that the one-channel form must
    // leave unchanged.
    k->stepMant[1][l] = 1;  // must not be used
    k->stepExp[1][l] = 0;
    k->quantLines[0][l] = static_cast<int32_t>(rng.Next() % 61) - 30;
    k->quantLines[1][l] = 77;
    k->noiseLines[0][l] = static_cast<int32_t>(rng.Next() % 8001) - 4000;
  }
  for (float& r : k->reconLines[1]) r = -1.0f;
  const auto q0 = std::make_unique<int32_t[]>(1024);
  std::memcpy(q0.get(), k->quantLines[0], sizeof(k->quantLines[0]));
  DequantizeTrial(*k);
  DequantizeFinal(*k);
  for (int l = 0; l < 1024; ++l) {
    const bool dithered = l >= 256 && l < 704;
    // The exponent -(l % 33) makes the shift l % 33 for quantised lines and 7 + l % 33, at most
    // 39, for dithered ones.
    const int32_t want = dithered ? RefScale(k->noiseLines[0][l], 40000 + l, 7 + l % 33)
                                  : RefScale(q0[l], 40000 + l, l % 33);
    ASSERT_EQ(k->quantLines[0][l], want) << l;
    ASSERT_EQ(k->reconLines[0][l], 2.0f * static_cast<float>(want)) << l;
    ASSERT_EQ(k->quantLines[1][l], 77) << l;
    ASSERT_EQ(k->reconLines[1][l], -1.0f) << l;
  }
}

TEST(CalcNoiseLevel, LevelsFromTonality) {
  struct Case {
    int lo, hi, level;
  };
  // The tonality ranges mapped to levels, e.g. 128: (1 - 128/255) * 44 = 21.9, rounded to 22,
  // minus 3 gives 19; tonality 60 gives 34 - 3 = 31 and 61 gives 33 - 3 = 30.
  const Case ranges[] = {{0, 60, 31}, {61, 61, 30}, {128, 128, 19}, {229, 234, 1}, {235, 255, 0}};
  FrameData record{};
  for (const Case& c : ranges) {
    for (int t = c.lo; t <= c.hi; ++t) {
      // The second channel gets the mirrored tonality, so both channels are checked over the full
      // range at once.
      const int32_t tonality[2] = {t, 255 - t};
      CalcNoiseLevel(tonality, 2, record);
      EXPECT_EQ(record.noiseLevel[0], c.level) << t;
      // The second channel from its own tonality: the same rule in double.
      const double w44 = static_cast<double>(static_cast<float>(1.0 - (255 - t) / 255.0) * 44.0f);
      // The rounded value minus 3 is clamped to 0..31; tonality 0 gives 44 - 3 = 41, clamped to
      // 31.
      const int want = std::min(31, std::max(0, static_cast<int>(w44 + 0.5) - 3));
      EXPECT_EQ(record.noiseLevel[1], want) << t;
    }
  }
  // Non-increasing in the tonality over the whole range.
  int previous = 31;
  for (int t = 0; t < 256; ++t) {
    const int32_t tonality[2] = {t, t};
    CalcNoiseLevel(tonality, 2, record);
    EXPECT_LE(record.noiseLevel[0], previous);
    previous = record.noiseLevel[0];
  }
  // One channel writes channel 0 only.
  record.noiseLevel[1] = 99;
  const int32_t tonality[2] = {0, 0};
  CalcNoiseLevel(tonality, 1, record);
  EXPECT_EQ(record.noiseLevel[0], 31);
  EXPECT_EQ(record.noiseLevel[1], 99);
}

TEST(RebuildHighBand, Gains) {
  struct Case {
    int level, copy, noise;
  };
  // Level 16 gives copy ((96 >> 2) + 64) * 32 >> 6 = 44 and noise 32 * 88 >> 6 = 44; level 31
  // gives 110 * 2 >> 6 = 3 and 62 * 65 >> 6 = 62.
  const Case cases[] = {{0, 64, 0}, {16, 44, 44}, {31, 3, 62}};
  for (const Case& c : cases) {
    EXPECT_EQ(HighBandCopyGain(c.level), c.copy) << c.level;
    EXPECT_EQ(HighBandNoiseGain(c.level), c.noise) << c.level;
  }
}

// The high band against a direct evaluation: each envelope entry summed
// afresh over its window, the noise from the reference generator, row 0's
// draws before row 1's.
TEST(RebuildHighBand, MatchesDirectEvaluation) {
  for (int channels : {1, 2}) {
    for (int level : {0, 5, 16, 31}) {
      auto k = MakeKernel(channels);
      TestRng rng(100 + level);
      for (int ch = 0; ch < 2; ++ch) {
        for (int l = 0; l < 1024; ++l) {
          // Lines with l % 97 below 20 are zero, so some envelope windows hold few or no non-zero
          // lines; the magnitudes go up to 300000 with a random sign.
          const int32_t mag = (l % 97 < 20) ? 0 : static_cast<int32_t>(rng.Next() % 300000);
          k->quantLines[ch][l] = (rng.Next() & 1) ? mag : -mag;
        }
      }
      const auto before = std::make_unique<int32_t[]>(2048);
      std::memcpy(before.get(), k->quantLines, sizeof(k->quantLines));
      FrameData record{};
      record.noiseLevel[0] = level;
      // The two channels get different levels, so each must use its own level.
      record.noiseLevel[1] = 31 - level;
      const uint32_t start = 0x9E3779B9u;
      k->noiseSeed = start;
      RebuildHighBand(*k, record);
      RefNoise ref(start);
      for (int ch = 0; ch < channels; ++ch) {
        const int32_t* q = &before[1024 * ch];
        int64_t env[480];
        for (int j = 0; j < 480; ++j) {
          const int jj = std::min(j, 447);
          int64_t sum = 0;
          for (int l = std::max(576, 513 + jj); l <= 576 + jj; ++l) sum += std::abs(static_cast<int64_t>(q[l]));
          env[j] = sum / 64;
        }
        // highEnvelope is checked only after the last channel, whose envelope the kernel is
        // expected to hold.
        if (ch == channels - 1) {
          for (int j = 0; j < 480; ++j) ASSERT_EQ(k->highEnvelope[j], env[j]) << j;
        }
        const int64_t lv = record.noiseLevel[ch];
        // The levels are non-negative, so these divisions equal the header's shifts.
        const int64_t g = ((6 * lv / 4 + 64) * (64 - 2 * lv)) / 64;
        const int64_t a = (2 * lv * ((192 - 6 * lv) / 4 + 64)) / 64;
        for (int l = 704; l < 1024; ++l) {
          // One draw per line, 320 per channel, all of row 0's before row 1's.
          const int64_t n = ref.Draw();
          const int64_t copy = static_cast<int64_t>(std::floor(static_cast<double>(q[l] * g) / 64.0));
          const int64_t shaped = static_cast<int64_t>(std::floor(static_cast<double>(25 * a * n) / 16384.0));
          const int64_t noise = static_cast<int64_t>(std::floor(static_cast<double>(shaped * env[l - 544]) / 2048.0));
          ASSERT_EQ(k->quantLines[ch][l], copy + noise) << channels << " " << level << " " << ch << " " << l;
          // Level 0 gives a copy gain of 64 and a noise gain of 0, so the line comes back
          // unchanged.
          if (lv == 0) {
            ASSERT_EQ(k->quantLines[ch][l], q[l]);
          }
        }
        for (int l = 0; l < 704; ++l) ASSERT_EQ(k->quantLines[ch][l], q[l]);
      }
      if (channels == 1) {
        for (int l = 0; l < 1024; ++l) ASSERT_EQ(k->quantLines[1][l], before[1024 + l]);
      }
      // The seed must have advanced by 320 draws per channel.
      EXPECT_EQ(k->noiseSeed, static_cast<uint32_t>(ref.state)) << channels << " " << level;
    }
  }
}

TEST(StoreSpectrum, ExactDivision) {
  for (int channels : {1, 2}) {
    auto k = MakeKernel(channels);
    TestRng rng(9);
    for (int ch = 0; ch < 2; ++ch) {
      for (int l = 0; l < 1024; ++l) k->quantLines[ch][l] = static_cast<int32_t>(rng.Next());
      // Rows of channels that are not processed keep this marker.
      for (float& r : k->reconLines[ch]) r = 12345.0f;
    }
    // Edge inputs: just under one unit, just under minus two units, and the most negative integer.
    k->quantLines[0][0] = 16383;
    k->quantLines[0][1] = -32767;
    k->quantLines[0][2] = INT32_MIN;
    StoreSpectrum(*k);
    for (int ch = 0; ch < 2; ++ch) {
      for (int l = 0; l < 1024; ++l) {
        // A quotient of two floats evaluated in double and rounded once is
        // the correctly rounded single-precision quotient.
        const float want = ch < channels ? static_cast<float>(
                                               static_cast<double>(static_cast<float>(k->quantLines[ch][l])) /
                                               16383.5)
                                         : 12345.0f;
        ASSERT_EQ(k->reconLines[ch][l], want) << channels << " " << ch << " " << l;
      }
    }
    // The result must also equal the plain single-precision quotient.
    EXPECT_EQ(k->reconLines[0][1], -32767.0f / 16383.5f);
  }
}

}  // namespace
