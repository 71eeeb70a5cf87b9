#include "analysis/gain_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/platform.h"
#include "tools/signals.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<CHitChannel> NewChannel() {
  auto channel = std::make_unique<CHitChannel>();
  InitHitChannel(*channel);
  return channel;
}

// lines[m] = sum z[n] cos(pi / 1024 (n + 512.5)(m + 0.5)), z[n] = 2 w(n) x[n],
// in double.
std::vector<double> MdctDouble(const float* x) {
  std::vector<double> out(1024);
  for (int m = 0; m < 1024; ++m) {
    double s = 0.0;
    for (int n = 0; n < 2048; ++n) {
      const double z = 2.0 * std::sin((n + 0.5) * kPi / 2048.0) * static_cast<double>(x[n]);
      s += z * std::cos(kPi / 1024.0 * (n + 512.5) * (m + 0.5));
    }
    out[m] = s;
  }
  return out;
}

// y[t] = (1/1024) w(t) sum X[k] cos(pi / 1024 (t + 512.5)(k + 0.5)), the
// decoder's inverse, in double.
std::vector<double> ImdctDouble(const float* lines) {
  std::vector<double> y(2048);
  for (int t = 0; t < 2048; ++t) {
    double s = 0.0;
    for (int k = 0; k < 1024; ++k) s += static_cast<double>(lines[k]) * std::cos(kPi / 1024.0 * (t + 512.5) * (k + 0.5));
    y[t] = s * std::sin((t + 0.5) * kPi / 2048.0) / 1024.0;
  }
  return y;
}

enum class Signal { kNoise, kImpulse, kSine, kFullScale };

// Input of `frames` frames; frame f is samples 1024f..1024f + 1023.
std::vector<float> MakeSignal(Signal kind, int frames, int param) {
  std::vector<float> x(1024 * frames, 0.0f);
  std::mt19937 gen(param + 1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (size_t i = 0; i < x.size(); ++i) {
    switch (kind) {
      case Signal::kNoise: x[i] = noise(gen); break;
      case Signal::kImpulse: x[i] = static_cast<int>(i) == param ? 0.75f : 0.0f; break;
      case Signal::kSine: x[i] = static_cast<float>(0.6 * std::sin(0.001 * param * i + 0.3)); break;
      case Signal::kFullScale: x[i] = (i / 7) % 2 ? 1.0f : -1.0f; break;
    }
  }
  return x;
}

struct FeedResult {
  std::vector<std::vector<float>> lines;  // per frame
};

// Feeds the frames with no hits; the sum channel gets a scaled copy.
FeedResult FeedIdle(CHitChannel& ch, const std::vector<float>& x) {
  FeedResult r;
  const int frames = static_cast<int>(x.size() / 1024);
  std::vector<float> sum(1024);
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < 1024; ++i) sum[i] = 2.0f * x[1024 * f + i];
    HitSideData side;
    std::memset(&side, 0x5a, sizeof(side));
    std::vector<float> lines(1024);
    AnalyzeChannelBlk(ch, &x[1024 * f], sum.data(), lines.data(), -1, -1, side, 0);
    EXPECT_EQ(side.present, 0);
    EXPECT_EQ(side.secondPresent, 0);
    r.lines.push_back(lines);
  }
  return r;
}

// Frame f's lines are the MDCT of input samples 1024f - 5632 .. 1024f - 3585,
// zeros before the stream, against the double formula.
TEST(MdctChannelBlk, MatchesTheDoubleFormula) {
  struct Case {
    Signal kind;
    int param;
  };
  // Impulses at the span's start, window peak, end (span of frame 7 starts at 1536).
  const Case cases[] = {{Signal::kNoise, 0},        {Signal::kImpulse, 1536}, {Signal::kImpulse, 1536 + 1023},
                        {Signal::kImpulse, 1536 + 2047}, {Signal::kImpulse, 1536 + 700}, {Signal::kSine, 37},
                        {Signal::kSine, 2900},      {Signal::kFullScale, 0}};
  for (const Case& c : cases) {
    auto ch = NewChannel();
    const std::vector<float> x = MakeSignal(c.kind, 8, c.param);
    const FeedResult r = FeedIdle(*ch, x);
    EXPECT_EQ(ch->gcCount, 0);
    for (int f = 5; f < 8; ++f) {
      // Padding: the span starts at 1024 f - 5632 (zeros before sample 0).
      std::vector<float> span(2048, 0.0f);
      double energy = 0.0;
      for (int n = 0; n < 2048; ++n) {
        const int i = 1024 * f - 5632 + n;
        if (i >= 0) span[n] = x[i];
        energy += static_cast<double>(span[n]) * static_cast<double>(span[n]);
      }
      const std::vector<double> want = MdctDouble(span.data());
      double peakError = 0.0;
      for (int m = 0; m < 1024; ++m) peakError = std::max(peakError, std::fabs(static_cast<double>(r.lines[f][m]) - want[m]));
      // Single-precision rounding through the 512-point FFT: well below 1e-5
      // of the span's root energy (a line's largest possible value is about
      // 45 times that).
      EXPECT_LE(peakError, 1e-5 * std::sqrt(energy) + 1e-12)
          << "case " << static_cast<int>(c.kind) << "/" << c.param << " frame " << f;
    }
  }
}

TEST(MdctChannelBlk, ImpulseGivesOneWindowedCosine) {
  // Frame 7's span is input 1536..3583; an impulse A at span position p.
  const int p = 333;
  const double A = 0.75;  // the impulse of MakeSignal
  auto ch = NewChannel();
  const std::vector<float> x = MakeSignal(Signal::kImpulse, 8, 1536 + p);
  const FeedResult r = FeedIdle(*ch, x);
  for (int m = 0; m < 1024; ++m) {
    const double want = A * 2.0 * std::sin((p + 0.5) * kPi / 2048.0) *
                        std::cos(kPi / 1024.0 * (p + 512.5) * (m + 0.5));
    ASSERT_NEAR(static_cast<double>(r.lines[7][m]), want, 2e-6) << m;
  }
}

// The MDCT followed by the decoder's inverse in double and overlap-add of
// consecutive frames gives the input back.
TEST(MdctChannelBlk, InverseWithOverlapAddReconstructs) {
  for (Signal kind : {Signal::kNoise, Signal::kSine, Signal::kFullScale}) {
    auto ch = NewChannel();
    const std::vector<float> x = MakeSignal(kind, 10, 123);
    const FeedResult r = FeedIdle(*ch, x);
    for (int f = 6; f < 9; ++f) {
      const std::vector<double> a = ImdctDouble(r.lines[f].data());
      const std::vector<double> b = ImdctDouble(r.lines[f + 1].data());
      // Frame f + 1's span starts 1024 later: the overlap is input
      // 1024 (f + 1) - 5632 + t, t = 0..1023.
      double peakError = 0.0;
      for (int t = 0; t < 1024; ++t) {
        const double got = a[1024 + t] + b[t];
        const int i = 1024 * (f + 1) - 5632 + t;
        peakError = std::max(peakError, std::fabs(got - static_cast<double>(x[i])));
      }
      EXPECT_LT(peakError, 2e-6) << static_cast<int>(kind) << " frame " << f;
    }
  }
}

// ---------------------------------------------------------------------------
// Gain control

// An impulse train of period 32 gives every slot the same band values, so
// every band's magnitude is the same in all span slots, the reference equals
// the smoothed magnitude and every cell is 0: gain control then only analyses
// and resynthesises, which gives the input back up to the filterbank's error.
TEST(AnalyzeChannelBlk, StationarySignalGetsZeroGridAndComesBack) {
  const int frames = 16;
  std::vector<float> x(1024 * frames);
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 32 == 5) ? 0.8f : ((i % 32 == 6) ? -0.3f : 0.0f);
  auto ch = NewChannel();
  std::vector<float> sum(1024), lines(1024);
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < 1024; ++i) sum[i] = 1.5f * x[1024 * f + i];
    HitSideData side{};
    // A hit in frame 9 (start) and frame 10 (running, pair), then release.
    const int32_t lo = f == 9 ? 12 : (f == 10 ? 2 : -1);
    const int32_t hi = f == 10 ? 20 : -1;
    AnalyzeChannelBlk(*ch, &x[1024 * f], sum.data(), lines.data(), lo, hi, side, f == 10 ? 1 : 0);
    if (f == 9) {
      EXPECT_EQ(side.present, 1);
      EXPECT_EQ(side.secondPresent, 0);
      EXPECT_EQ(side.position[0], 12);
    } else if (f == 10) {
      EXPECT_EQ(side.present, 1);
      EXPECT_EQ(side.secondPresent, 1);
      EXPECT_EQ(side.position[0], 2);
      EXPECT_EQ(side.position[1], 20);
      EXPECT_EQ(ch->hitRing.slot[1]->crossFade, 1);  // running case: lo cross-fades
      EXPECT_EQ(ch->hitRing.slot[1]->pairFirst, 1);
      EXPECT_EQ(ch->hitRing.slot[0]->crossFade, 1);
    } else {
      EXPECT_EQ(side.present, 0);
    }
    EXPECT_EQ(ch->hitRing.readGc, 0);
    if (f >= 9 && f <= 10) {
      for (int k = 0; k < (f == 10 ? 2 : 1); ++k)
        for (int row = 0; row < 8; ++row)
          for (int c = 0; c < 32; ++c) ASSERT_EQ(ch->hitRing.slot[k]->grid[row][c], 0) << f << " " << k;
    }
    const int32_t wantCount = f < 9 ? 0 : (f <= 10 ? 3 : std::max(0, 3 - (f - 10)));
    EXPECT_EQ(ch->gcCount, wantCount) << f;
  }
  // gcRing block k holds input frame frames - 7 + k; every block has been
  // through the resynthesis (or kept its input).
  double peakError = 0.0;
  for (int k = 0; k < 7; ++k)
    for (int i = 0; i < 1024; ++i)
      peakError = std::max(peakError, std::fabs(static_cast<double>(ch->gcRingPtr[k][i]) -
                                                static_cast<double>(x[1024 * (frames - 7 + k) + i])));
  EXPECT_LT(peakError, 0.002 * 0.8) << peakError;
}

// The start frame synthesises from sample 384 of block 2; the release frame
// writes only samples 384..607 of block 2 and leaves 608..1023.
TEST(AnalyzeChannelBlk, StartAndReleaseWriteTheirStatedSamples) {
  const std::vector<float> x = MakeSignal(Signal::kNoise, 14, 9);
  auto ch = NewChannel();
  std::vector<float> sum(1024), lines(1024);
  for (int f = 0; f < 14; ++f) {
    for (int i = 0; i < 1024; ++i) sum[i] = x[1024 * f + i] * 0.5f;
    HitSideData side{};
    const int32_t lo = f == 8 ? 0 : -1;
    std::vector<float> before2(ch->gcRingPtr[3], ch->gcRingPtr[3] + 1024);  // block 2 after rotation
    std::vector<float> before1(ch->gcRingPtr[2], ch->gcRingPtr[2] + 1024);
    AnalyzeChannelBlk(*ch, &x[1024 * f], sum.data(), lines.data(), lo, -1, side, 1);
    if (f == 8) {
      for (int i = 0; i < 384; ++i) ASSERT_EQ(ch->gcRingPtr[2][i], before2[i]) << i;
      // Block 1 is not touched.
      for (int i = 0; i < 1024; ++i) ASSERT_EQ(ch->gcRingPtr[1][i], before1[i]) << i;
    }
    if (f == 11) {
      EXPECT_EQ(ch->gcCount, 0);
      for (int i = 0; i < 384; ++i) ASSERT_EQ(ch->gcRingPtr[2][i], before2[i]) << i;
      for (int i = 608; i < 1024; ++i) ASSERT_EQ(ch->gcRingPtr[2][i], before2[i]) << i;
      int changed = 0;
      for (int i = 384; i < 608; ++i) changed += ch->gcRingPtr[2][i] != before2[i];
      EXPECT_GT(changed, 100);
      // Block 3 keeps the plain input.
      for (int i = 0; i < 1024; ++i) ASSERT_EQ(ch->gcRingPtr[3][i], x[1024 * (f - 3) + i]) << i;
    }
  }
}

// A hit at slot 0 after idle frames: the first record starts without
// cross-fade, so its gains ramp up from unity: the first samples that the
// synthesis writes still match the input (filterbank error only).
TEST(AnalyzeChannelBlk, StartRampsUpFromUnity) {
  std::vector<float> x = MakeSignal(Signal::kNoise, 12, 3);
  // A loud transient in frame 8 so that the grid is far from zero.
  for (int i = 1024 * 8 + 400; i < 1024 * 8 + 480; ++i) x[i] *= 8.0f;
  auto ch = NewChannel();
  std::vector<float> sum(1024), lines(1024);
  for (int f = 0; f < 9; ++f) {
    for (int i = 0; i < 1024; ++i) sum[i] = x[1024 * f + i];
    HitSideData side{};
    AnalyzeChannelBlk(*ch, &x[1024 * f], sum.data(), lines.data(), f == 8 ? 0 : -1, -1, side, 0);
  }
  EXPECT_EQ(ch->hitRing.slot[0]->crossFade, 0);
  // Block 2 now holds input frame 4 (f - 6 + 2 with f = 8).
  double peakError = 0.0;
  for (int i = 384; i < 416; ++i)
    peakError = std::max(peakError, std::fabs(static_cast<double>(ch->gcRingPtr[2][i]) - static_cast<double>(x[1024 * 4 + i])));
  EXPECT_LT(peakError, 0.002 * 0.5) << peakError;
}

// The SSE2 MDCT against the reference, bit for bit in the lines and in the
// FFT buffer it leaves: on noise, wide-range values, impulses, full scale and
// programme material (attacks, tonal chord, noise, speech-like, full scale,
// dense mix), in the workers' default mode and in flush-to-zero mode.
TEST(MdctChannelBlk, Sse2MatchesReferenceBitForBit) {
  const std::vector<int16_t> programme = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 6 * 66150, 5);
  auto ref = NewChannel();
  auto sse = NewChannel();
  float refLines[1024], sseLines[1024];
  for (bool flushToZero : {false, true}) {
    vosk::FpModeGuard mode(flushToZero);
    for (int round = 0; round < 60; ++round) {
      std::mt19937 gen(static_cast<uint32_t>(round + 1));
      for (int b = 0; b < 3; ++b) {
        float* block = ref->gcRingPtr[b];
        for (int n = 0; n < 1024; ++n) {
          float v;
          if (round < 10) {
            v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
          } else if (round < 20) {
            const uint32_t r = gen();
            v = std::ldexp(static_cast<float>(static_cast<int32_t>(r >> 8) - (1 << 23)), static_cast<int>(r % 60) - 90);
          } else if (round < 24) {
            v = (b == round % 3 && n == static_cast<int>(gen() % 1024)) ? 1.0f : 0.0f;
          } else if (round < 26) {
            v = (n & 1) ? 1.0f : -1.0f;
          } else {
            // Successive stretches of the programme, left and right channel.
            const size_t pair = static_cast<size_t>(round - 26) * 11025 + static_cast<size_t>(1024 * b + n);
            v = static_cast<float>(programme[2 * pair + static_cast<size_t>(round & 1)]) * 0x1p-15f;
          }
          block[n] = v;
        }
        std::memcpy(sse->gcRingPtr[b], block, 1024 * sizeof(float));
      }
      MdctChannelBlkRef(*ref, refLines);
      MdctChannelBlkSse2(*sse, sseLines);
      ASSERT_EQ(std::memcmp(refLines, sseLines, sizeof refLines), 0) << "round " << round << " ftz " << flushToZero;
      ASSERT_EQ(std::memcmp(ref->fftBuf, sse->fftBuf, sizeof ref->fftBuf), 0) << "round " << round;
    }
  }
  // The form the encoder calls is the SSE2 one.
  float used[1024];
  MdctChannelBlk(*ref, used);
  EXPECT_EQ(std::memcmp(used, sseLines, sizeof used), 0);
}

}  // namespace
