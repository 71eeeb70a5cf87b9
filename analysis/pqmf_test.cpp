#include "analysis/pqmf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "coding/crc32_testonly.h"
#include "include/hit_channel.h"
#include "platform/platform.h"
#include "tools/signals.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Quarter sign of the analysis window: a[n] = Sign(n) * h[n].
double QuarterSign(int n) { return (n / 64) % 2 == 0 ? -1.0 : 1.0; }
double Prototype(int n) { return QuarterSign(n) * static_cast<double>(PqmfWindow[n]); }

std::unique_ptr<CHitChannel> NewChannel() {
  auto channel = std::make_unique<CHitChannel>();  // value-initialised: all zero
  InitHitChannel(*channel);
  return channel;
}

template <typename State>
std::unique_ptr<State> NewState() {
  auto state = std::make_unique<State>();
  InitPqmfRings(*state);
  return state;
}

std::vector<float> Noise(size_t n, uint32_t seed, float amplitude = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// ---------------------------------------------------------------------------
// Tables

TEST(PqmfTables, PrototypeIsSymmetricWithTheQuarterSigns) {
  EXPECT_EQ(PqmfWindow[0], 0.0f);
  for (int n = 1; n < 128; ++n) EXPECT_EQ(Prototype(n), Prototype(256 - n)) << n;
  // The centre tap is the largest.
  for (int n = 0; n < 256; ++n) EXPECT_LE(std::fabs(Prototype(n)), Prototype(128)) << n;
  EXPECT_EQ(PqmfWindow[128], -0.8725999f);
  EXPECT_EQ(PqmfWindow[1], -0.00066431356f);
  EXPECT_EQ(PqmfWindow[64], -0.06315004f);  // h[64] < 0 in a positive quarter
  EXPECT_EQ(PqmfWindow[127], 0.8718894f);
  EXPECT_EQ(PqmfWindow[129], -0.8718894f);
  EXPECT_EQ(PqmfWindow[255], 0.00066431356f);
}

TEST(PqmfTables, PrototypeSumsAndSignChanges) {
  double squares = 0.0, sum = 0.0;
  std::vector<int> changes;
  for (int n = 0; n < 256; ++n) {
    const double h = Prototype(n);
    squares += h * h;
    sum += h;
    if (n > 0 && n < 255 && (Prototype(n) > 0.0) != (Prototype(n + 1) > 0.0)) changes.push_back(n);
  }
  EXPECT_NEAR(squares, 32.008, 0.001);
  EXPECT_NEAR(sum, 45.20, 0.005);
  // h changes sign between n and n + 1 near 24.4, 76.2, 179.8 and 231.6.
  EXPECT_EQ(changes, (std::vector<int>{24, 76, 179, 231}));
}

TEST(PqmfTables, SynthesisWindowIsTheScaledAnalysisWindow) {
  for (int n = 0; n < 256; ++n) {
    const float want = static_cast<float>(-vosk::kPqmfSynthWindowScale * static_cast<double>(PqmfWindow[n]));
    EXPECT_EQ(PqmfSynthWindow[n], want) << n;
  }
}

TEST(PqmfTables, KernelFactorsAreTheRoundedCosines) {
  int i = 0;
  for (int n = 32; n >= 2; n /= 2) {
    for (int j = 0; j < n / 2; ++j, ++i) {
      const double c = std::cos((2.0 * j + 1.0) * kPi / (2.0 * n));
      EXPECT_EQ(PqmfDctFactor[i], static_cast<float>(2.0 * c)) << n << " " << j;
      EXPECT_EQ(PqmfIdctFactor[i], static_cast<float>(1.0 / (2.0 * c))) << n << " " << j;
    }
  }
  EXPECT_EQ(i, vosk::kPqmfKernelFactors);
  EXPECT_EQ(PqmfDctFactor[30], 1.4142135f);  // sqrt 2
}

// Pins the literal data; the tests above check every entry against its rule.
TEST(PqmfTables, Hashes) {
  EXPECT_EQ(BitwiseCrc32OfArray(PqmfWindow, 256), 0x17A0098Fu);
  EXPECT_EQ(BitwiseCrc32OfArray(PqmfSynthWindow, 256), 0x76A2ECD9u);
  EXPECT_EQ(BitwiseCrc32OfArray(PqmfDctFactor, vosk::kPqmfKernelFactors), 0x397990AEu);
  EXPECT_EQ(BitwiseCrc32OfArray(PqmfIdctFactor, vosk::kPqmfKernelFactors), 0x4F9CE229u);
}

// ---------------------------------------------------------------------------
// 32-point kernels against their sums in double

double Dct32Formula(const float* in, int k) {
  double s = in[0];
  for (int m = 1; m < 32; ++m) s += 2.0 * static_cast<double>(in[m]) * std::cos((2.0 * k + 1.0) * m * kPi / 64.0);
  return s;
}

double Idct32Formula(const float* in, int i) {
  double s = 0.0;
  for (int k = 0; k < 32; ++k) s += static_cast<double>(in[k]) * std::cos((2.0 * k + 1.0) * i * kPi / 64.0);
  return s;
}

TEST(PqmfKernels, ImpulsesGiveTheirCosines) {
  auto state = NewState<PqmfState>();
  float out[32];
  for (int m = 0; m < 32; ++m) {
    std::memset(state->kernel, 0, sizeof(state->kernel));
    state->kernel[m] = 1.0f;
    Dct32(*state, out);
    for (int k = 0; k < 32; ++k) {
      if (m == 0) {
        EXPECT_EQ(out[k], 1.0f) << k;  // exactly 1 in every band
      } else {
        EXPECT_NEAR(out[k], 2.0 * std::cos((2.0 * k + 1.0) * m * kPi / 64.0), 2e-6) << m << " " << k;
      }
    }
    EXPECT_EQ(state->kernel[m], 1.0f);  // the input is kept
  }
  for (int k = 0; k < 32; ++k) {
    float in[32] = {};
    in[k] = 1.0f;
    Idct32(*state, in);
    for (int i = 0; i < 32; ++i)
      EXPECT_NEAR(state->kernel[i], std::cos((2.0 * k + 1.0) * i * kPi / 64.0), 2e-6) << k << " " << i;
  }
}

TEST(PqmfKernels, RandomInputMatchesTheSums) {
  auto real = NewState<PqmfState>();
  auto complex = NewState<PqmfComplexState>();
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    const std::vector<float> in = Noise(32, seed, seed % 2 ? 1.0f : 300.0f);
    double scale = 0.0;
    for (float v : in) scale += 2.0 * std::fabs(static_cast<double>(v));
    std::memcpy(real->kernel, in.data(), sizeof(real->kernel));
    std::memcpy(complex->kernel, in.data(), sizeof(complex->kernel));
    float a[32], b[32];
    Dct32(*real, a);
    Dct32(*complex, b);
    for (int k = 0; k < 32; ++k) {
      ASSERT_NEAR(a[k], Dct32Formula(in.data(), k), 1e-6 * scale) << seed << " " << k;
      ASSERT_EQ(a[k], b[k]);
    }
    Idct32(*real, in.data());
    Idct32(*complex, in.data());
    for (int i = 0; i < 32; ++i) {
      ASSERT_NEAR(real->kernel[i], Idct32Formula(in.data(), i), 1e-6 * scale) << seed << " " << i;
      ASSERT_EQ(real->kernel[i], complex->kernel[i]);
    }
  }
}

// Dct32 is 32 times the inverse of Idct32.
TEST(PqmfKernels, DctUndoesIdct) {
  auto state = NewState<PqmfState>();
  const std::vector<float> in = Noise(32, 77);
  Idct32(*state, in.data());
  float out[32];
  Dct32(*state, out);
  for (int k = 0; k < 32; ++k) EXPECT_NEAR(out[k] / 32.0f, in[k], 2e-6f) << k;
}

// ---------------------------------------------------------------------------
// Slots against the filterbank formulas in double

// Band values of the analysis slot whose newest sample is x[t] (zeros before
// the start): C[k] = 2 sum a[n] x[t - n] cos((2k + 1)((n mod 64) - 16) pi / 64)
// and D[k] the same with sin and the factor (-1)^k.
void AnalysisFormula(const std::vector<float>& x, int t, double* c, double* d, double* scale) {
  *scale = 0.0;
  for (int k = 0; k < 32; ++k) c[k] = d[k] = 0.0;
  for (int n = 0; n < 256; ++n) {
    if (t - n < 0) break;
    const double v = static_cast<double>(PqmfWindow[n]) * static_cast<double>(x[t - n]);
    *scale += 2.0 * std::fabs(static_cast<double>(v));
    for (int k = 0; k < 32; ++k) {
      const double phase = (2.0 * k + 1.0) * ((n % 64) - 16) * kPi / 64.0;
      c[k] += 2.0 * v * std::cos(phase);
      d[k] += (k % 2 ? -2.0 : 2.0) * v * std::sin(phase);
    }
  }
}

TEST(PqmfSlots, AnalysisMatchesTheFormula) {
  const std::vector<float> x = Noise(32 * 40, 5);
  auto real = NewState<PqmfState>();
  auto complex = NewState<PqmfComplexState>();
  auto power = NewState<PqmfComplexState>();
  for (int s = 0; s < 40; ++s) {
    float bands[32], powers[32];
    PqmfAnalyzeSlot(*real, &x[32 * s], bands);
    PqmfComplexSlot(*complex, &x[32 * s]);
    PqmfPowerSlot(*power, powers, &x[32 * s]);
    double c[32], d[32], scale;
    AnalysisFormula(x, 32 * s + 31, c, d, &scale);
    for (int k = 0; k < 32; ++k) {
      ASSERT_NEAR(bands[k], c[k], 1e-6 * scale) << s << " " << k;
      ASSERT_EQ(complex->cosOut[k], bands[k]);
      ASSERT_NEAR(complex->sinOut[k], d[k], 1e-6 * scale) << s << " " << k;
      ASSERT_NEAR(powers[k], c[k] * c[k] + d[k] * d[k], 2e-6 * scale * scale) << s << " " << k;
      ASSERT_EQ(powers[k], complex->cosOut[k] * complex->cosOut[k] + complex->sinOut[k] * complex->sinOut[k]);
    }
  }
}

// out[j] = 1/32 sum(q = 0..7) w[32q + j] v_q[32 (q mod 2) + j], v_q the
// matrixed vector of the slot q slots back: v[i] = -sum cos((16 + i)(2k + 1) pi / 64) S[k].
TEST(PqmfSlots, SynthesisMatchesTheFormula) {
  const int slots = 40;
  const std::vector<float> bands = Noise(32 * slots, 9, 4.0f);
  auto state = NewState<PqmfState>();
  auto complex = NewState<PqmfComplexState>();
  std::vector<double> vectors(64 * slots);
  for (int s = 0; s < slots; ++s) {
    for (int i = 0; i < 64; ++i) {
      double v = 0.0;
      for (int k = 0; k < 32; ++k) v -= std::cos((16.0 + i) * (2.0 * k + 1.0) * kPi / 64.0) * static_cast<double>(bands[32 * s + k]);
      vectors[64 * s + i] = v;
    }
    float out[32], outGc[32];
    PqmfSynthSlot(*state, &bands[32 * s], out);
    PqmfSynthSlotGc(*complex, &bands[32 * s], outGc);
    EXPECT_EQ(state->synRing[0][16], 0.0f);
    for (int j = 0; j < 32; ++j) {
      double want = 0.0, scale = 0.0;
      for (int q = 0; q < 8 && q <= s; ++q) {
        const double term = static_cast<double>(PqmfSynthWindow[32 * q + j]) * vectors[64 * (s - q) + 32 * (q % 2) + j];
        want += term;
        scale += std::fabs(term) + 1.0;
      }
      want /= 32.0;
      ASSERT_NEAR(out[j], want, 2e-6 * scale) << s << " " << j;
      ASSERT_EQ(out[j], outGc[j]);
    }
  }
}

TEST(PqmfSlots, RingsRotateByPointersOnly) {
  auto state = NewState<PqmfState>();
  const std::vector<float> x = Noise(32, 3);
  float bands[32], out[32];
  for (int s = 1; s <= 9; ++s) {
    PqmfAnalyzeSlot(*state, x.data(), bands);
    PqmfSynthSlot(*state, bands, out);
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(state->anaRing[k], state->anaVec[(k - s + 8 * 8) % 8]) << s << " " << k;
      EXPECT_EQ(state->synRing[k], state->synVec[(k - s + 8 * 8) % 8]) << s << " " << k;
    }
    // Newest sample first.
    for (int j = 0; j < 32; ++j) EXPECT_EQ(state->anaRing[0][j], x[31 - j]);
  }
}

TEST(PqmfSlots, PrimingStoresSamplesWithoutBands) {
  auto primed = NewState<PqmfComplexState>();
  auto analysed = NewState<PqmfComplexState>();
  const std::vector<float> x = Noise(32 * 8, 4);
  for (int s = 0; s < 7; ++s) {
    PqmfPrimeSlot(*primed, &x[32 * s]);
    PqmfComplexSlot(*analysed, &x[32 * s]);
  }
  for (int k = 0; k < 32; ++k) EXPECT_EQ(primed->cosOut[k], 0.0f);
  PqmfComplexSlot(*primed, &x[32 * 7]);
  PqmfComplexSlot(*analysed, &x[32 * 7]);
  EXPECT_EQ(std::memcmp(primed->cosOut, analysed->cosOut, sizeof(primed->cosOut)), 0);
  EXPECT_EQ(std::memcmp(primed->sinOut, analysed->sinOut, sizeof(primed->sinOut)), 0);
}

TEST(PqmfSlots, SilenceAfterSilenceIsZeroButNotAfterSound) {
  auto state = NewState<PqmfComplexState>();
  const std::vector<float> zeros(32, 0.0f);
  float powers[32];
  for (int s = 0; s < 10; ++s) {
    PqmfPowerSlot(*state, powers, zeros.data());
    for (int k = 0; k < 32; ++k) ASSERT_EQ(powers[k], 0.0f);
  }
  const std::vector<float> loud = Noise(32, 8);
  PqmfPowerSlot(*state, powers, loud.data());
  for (int s = 0; s < 7; ++s) {
    PqmfPowerSlot(*state, powers, zeros.data());
    EXPECT_GT(*std::max_element(powers, powers + 32), 0.0f) << s;  // the ring still holds the loud slot
  }
  PqmfPowerSlot(*state, powers, zeros.data());
  for (int k = 0; k < 32; ++k) EXPECT_EQ(powers[k], 0.0f);  // it has left the ring
}

// ---------------------------------------------------------------------------
// Complex band powers of a steady tone

struct ToneStats {
  float powerLo = 1e30f, powerHi = 0.0f;  // band power over the slots
  float cosLo = 1e30f, cosHi = 0.0f;      // size of the cosine value alone
  float neighbourHi = 0.0f;               // largest power of the two neighbouring bands
  float farHi = 0.0f;                     // largest power of the bands further away
};

// A tone of amplitude 0.5 at the centre frequency (2k + 1) pi / 64 of band k,
// measured once the ring is full.
ToneStats MeasureTone(int band, double phase) {
  auto state = NewState<PqmfComplexState>();
  const double omega = (2.0 * band + 1.0) * kPi / 64.0;
  ToneStats t;
  for (int s = 0; s < 64; ++s) {
    float x[32], powers[32];
    for (int j = 0; j < 32; ++j) x[j] = static_cast<float>(0.5 * std::cos(omega * (32 * s + j) + phase));
    PqmfPowerSlot(*state, powers, x);
    if (s < 7) continue;  // the ring is full from slot 7 on
    t.powerLo = std::min(t.powerLo, powers[band]);
    t.powerHi = std::max(t.powerHi, powers[band]);
    t.cosLo = std::min(t.cosLo, std::fabs(state->cosOut[band]));
    t.cosHi = std::max(t.cosHi, std::fabs(state->cosOut[band]));
    for (int k = 0; k < 32; ++k) {
      if (std::abs(k - band) == 1) t.neighbourHi = std::max(t.neighbourHi, powers[k]);
      if (std::abs(k - band) > 1) t.farHi = std::max(t.farHi, powers[k]);
    }
  }
  return t;
}

TEST(PqmfPower, ToneAtABandCentreHasSteadyPower) {
  for (int band = 1; band < 31; ++band) {
    for (double phase : {0.0, 0.3, 2.0}) {
      SCOPED_TRACE(testing::Message() << "band " << band << " phase " << phase);
      const ToneStats t = MeasureTone(band, phase);
      EXPECT_NEAR(t.powerLo, 510.8, 1.0);  // (45.2 * 0.5)^2
      EXPECT_LT(t.powerHi - t.powerLo, 1e-3f * t.powerLo);
      // The cosine value alone swings between two sizes in quadrature (the
      // tone advances by an odd multiple of pi/2 per slot).
      EXPECT_NEAR(t.cosLo * t.cosLo + t.cosHi * t.cosHi, t.powerLo, 0.01f * t.powerLo);
      EXPECT_NEAR(t.neighbourHi, 0.43, 0.03);
      EXPECT_LT(t.farHi, 0.01f);
    }
  }
}

// The lowest and the highest band lie next to their mirror images (negative
// frequencies, frequencies above pi), so a tone there beats with its image;
// the power stays within a few per cent of the steady value.
TEST(PqmfPower, EdgeBandsBeatWithTheirImage) {
  for (int band : {0, 31}) {
    SCOPED_TRACE(band);
    const ToneStats t = MeasureTone(band, 0.3);
    EXPECT_GT(t.powerLo, 0.9f * 510.8f);
    EXPECT_LT(t.powerHi, 1.1f * 510.8f);
    EXPECT_LT(t.farHi, 0.01f);
  }
}

// ---------------------------------------------------------------------------
// Frame and block operations: synthesis after analysis gives the input back
// at the same positions.

// Peak error of the reconstruction over positions of the source.
struct Reconstruction {
  double peakError = 0.0;
  double peak = 0.0;
};

TEST(PqmfFrames, RefinementPathReconstructsInPlace) {
  const int frames = 12;
  std::vector<float> x(1024 * (frames + 1));
  {
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    // Silence before the first analysed sample, as before a stream.
    for (size_t i = 481; i < x.size(); ++i)
      x[i] = noise(gen) + static_cast<float>(0.5 * std::sin(0.0371 * i) + 0.2 * std::sin(1.9 * i));
  }
  auto ch = NewChannel();
  Reconstruction r;
  for (int f = 0; f < frames; ++f) {
    // Ring order as the hit stage keeps it: pointer 0 the oldest block.
    RotateBlockRing(ch->decodeRingPtr, vosk::kDecodeRingBlocks);
    RotateBlockRing(ch->refRingPtr, vosk::kRefRingBlocks);
    std::memcpy(ch->decodeRingPtr[0], &x[1024 * f], 1024 * sizeof(float));
    std::memcpy(ch->decodeRingPtr[1], &x[1024 * (f + 1)], 1024 * sizeof(float));
    std::vector<float> before1(ch->refRingPtr[1], ch->refRingPtr[1] + 1024);
    std::vector<float> before2(ch->refRingPtr[2], ch->refRingPtr[2] + 1024);
    PqmfAnalyzeRef(*ch);
    PqmfSynthRef(*ch);
    // Only refRing block 1 samples 256..1023 and block 2 samples 0..255 are written.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(ch->refRingPtr[1][i], before1[i]);
    for (int i = 256; i < 1024; ++i) ASSERT_EQ(ch->refRingPtr[2][i], before2[i]);
    for (int p = 256; p < 1280; ++p) {
      const float got = p < 1024 ? ch->refRingPtr[1][p] : ch->refRingPtr[2][p - 1024];
      const float want = x[1024 * f + p];
      r.peakError = std::max(r.peakError, std::fabs(static_cast<double>(got) - static_cast<double>(want)));
      r.peak = std::max(r.peak, std::fabs(static_cast<double>(want)));
    }
  }
  EXPECT_LT(r.peakError, 0.002 * r.peak) << r.peakError << " of " << r.peak;
}

// The signal at positions 0.. of the concatenated gcRing blocks 2 + b and 3 + b.
TEST(PqmfFrames, GainControlBlockReconstructsInPlace) {
  const int frames = 12;
  std::vector<float> own(1024 * (frames + 8)), sum(own.size());
  {
    std::mt19937 gen(33);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    for (size_t i = 0; i < own.size(); ++i) {
      // Silence before the first analysed sample of the own signal.
      if (i >= 2048 + 609) own[i] = noise(gen) + static_cast<float>(0.4 * std::sin(0.011 * i));
      sum[i] = noise(gen);
    }
  }
  auto ch = NewChannel();
  auto sumRef = NewState<PqmfComplexState>();
  Reconstruction r;
  for (int f = 0; f < frames; ++f) {
    // Block k of each ring holds source frame f + k.
    RotateBlockRing(ch->gcRingPtr, vosk::kGcRingBlocks);
    RotateBlockRing(ch->gcSumRingPtr, vosk::kGcRingBlocks);
    for (int k = 0; k < vosk::kGcRingBlocks; ++k) {
      std::memcpy(ch->gcRingPtr[k], &own[1024 * (f + k)], 1024 * sizeof(float));
      std::memcpy(ch->gcSumRingPtr[k], &sum[1024 * (f + k)], 1024 * sizeof(float));
    }
    for (int i = 0; i < vosk::kGcSubRingBlocks; ++i)
      RotateBlockRing(ch->gcSubPtr + vosk::kGcSubRingBlocks * i, vosk::kGcSubRingBlocks);
    PqmfAnalyzeBlkGc(*ch, 0);
    // The channel sum's bands are those of a plain run of slots over the flat signal.
    for (int s = 0; s < 32; ++s) {
      PqmfComplexSlot(*sumRef, &sum[1024 * (f + 2) + 609 + 32 * s]);
      ASSERT_EQ(std::memcmp(ch->gcSubPtr[4][s], sumRef->cosOut, 128), 0) << f << " " << s;
      ASSERT_EQ(std::memcmp(ch->gcSubPtr[12][s], sumRef->sinOut, 128), 0) << f << " " << s;
    }
    PqmfSynthBlkGc(*ch);
    for (int p = 384; p < 1408; ++p) {
      const float got = p < 1024 ? ch->gcRingPtr[2][p] : ch->gcRingPtr[3][p - 1024];
      const float want = own[1024 * (f + 2) + p];
      r.peakError = std::max(r.peakError, std::fabs(static_cast<double>(got) - static_cast<double>(want)));
      r.peak = std::max(r.peak, std::fabs(static_cast<double>(want)));
    }
    // Samples outside the synthesised span keep the input.
    for (int p = 0; p < 384; ++p) ASSERT_EQ(ch->gcRingPtr[2][p], own[1024 * (f + 2) + p]);
    for (int p = 384; p < 1024; ++p) ASSERT_EQ(ch->gcRingPtr[3][p], own[1024 * (f + 3) + p]);
  }
  EXPECT_LT(r.peakError, 0.002 * r.peak) << r.peakError << " of " << r.peak;
}

// Blocks b = 0, 1, 2 read ring blocks 2 + b and 3 + b and fill gcSub blocks
// b, 4 + b, 8 + b and 12 + b; each call carries the rings on.
TEST(PqmfFrames, BlockAnalysisRoutesEachOffset) {
  std::vector<float> own(1024 * 7), sum(own.size());
  {
    std::mt19937 gen(44);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (size_t i = 0; i < own.size(); ++i) {
      own[i] = noise(gen);
      sum[i] = noise(gen);
    }
  }
  auto ch = NewChannel();
  for (int k = 0; k < vosk::kGcRingBlocks; ++k) {
    std::memcpy(ch->gcRingPtr[k], &own[1024 * k], 1024 * sizeof(float));
    std::memcpy(ch->gcSumRingPtr[k], &sum[1024 * k], 1024 * sizeof(float));
  }
  auto ownRef = NewState<PqmfComplexState>();
  auto sumRef = NewState<PqmfComplexState>();
  for (int b = 0; b < 3; ++b) {
    PqmfAnalyzeBlkGc(*ch, b);
    for (int s = 0; s < 32; ++s) {
      const int start = 1024 * (2 + b) + 609 + 32 * s;
      PqmfComplexSlot(*ownRef, &own[start]);
      PqmfComplexSlot(*sumRef, &sum[start]);
      ASSERT_EQ(std::memcmp(ch->gcSubPtr[b][s], ownRef->cosOut, 128), 0) << b << " " << s;
      ASSERT_EQ(std::memcmp(ch->gcSubPtr[8 + b][s], ownRef->sinOut, 128), 0) << b << " " << s;
      ASSERT_EQ(std::memcmp(ch->gcSubPtr[4 + b][s], sumRef->cosOut, 128), 0) << b << " " << s;
      ASSERT_EQ(std::memcmp(ch->gcSubPtr[12 + b][s], sumRef->sinOut, 128), 0) << b << " " << s;
    }
  }
  // The straddling slot of the last call was gathered last for the channel sum.
  EXPECT_EQ(std::memcmp(ch->straddle, &sum[1024 * 4 + 993], 31 * sizeof(float)), 0);
  EXPECT_EQ(ch->straddle[31], sum[1024 * 5]);
}

TEST(PqmfFrames, SilentFrameAfterALoudOneIsNotSilent) {
  auto ch = NewChannel();
  const std::vector<float> loud = Noise(1024, 12);
  std::memcpy(ch->decodeRingPtr[0], loud.data(), 4096);
  std::memcpy(ch->decodeRingPtr[1], loud.data(), 4096);
  PqmfAnalyzeRef(*ch);
  std::memset(ch->decodeRingPtr[0], 0, 4096);
  std::memset(ch->decodeRingPtr[1], 0, 4096);
  PqmfAnalyzeRef(*ch);
  // Slot 0 still sees the last 224 samples of the loud history; slot 7 does not.
  EXPECT_GT(*std::max_element(ch->subRef[0], ch->subRef[0] + 32), 0.0f);
  for (int s = 7; s < 32; ++s)
    for (int k = 0; k < 32; ++k) ASSERT_EQ(ch->subRef[s][k], 0.0f) << s;
}

TEST(PqmfFrames, AllZeroFramesGiveZeroBands) {
  auto ch = NewChannel();
  for (int f = 0; f < 3; ++f) {
    PqmfAnalyzeRef(*ch);
    for (int s = 0; s < 32; ++s)
      for (int k = 0; k < 32; ++k) ASSERT_EQ(ch->subRef[s][k], 0.0f);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// SSE2 forms against their scalar references

namespace sse2 {

using vosk_signals::Signal;

// Programme material of one channel (left or right) as floats of the
// encoder's scale, `n` samples from pair `from`.
std::vector<float> Programme(Signal kind, size_t from, size_t n, int channel, uint32_t seed) {
  const std::vector<int16_t> pcm = vosk_signals::MakeSignal(kind, from + n, seed);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(pcm[2 * (from + i) + static_cast<size_t>(channel)]) * 0x1p-15f;
  return v;
}

// Values over many binades, with exact zeros, signed zeros, denormals and
// ties of magnitude, so that every rounding of the kernels is exercised.
std::vector<float> WideRange(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  for (float& x : v) {
    const uint32_t r = gen();
    switch (r % 8) {
      case 0: x = 0.0f; break;
      case 1: x = -0.0f; break;
      case 2: x = std::ldexp(static_cast<float>(r >> 12), -150); break;  // denormal range
      default: x = std::ldexp(static_cast<float>(static_cast<int32_t>(r >> 8) - (1 << 23)), static_cast<int>(r % 40) - 50);
    }
  }
  return v;
}

void ExpectSameBits(const float* a, const float* b, int n, const char* what, int step) {
  ASSERT_EQ(std::memcmp(a, b, sizeof(float) * static_cast<size_t>(n)), 0) << what << " at step " << step;
}

// The state members a complex slot defines (everything but scratch): the
// ring contents in ring order, the partial sums, the kernel input and both
// outputs.
void ExpectSameSlotState(const PqmfComplexState& a, const PqmfComplexState& b, int step) {
  for (int k = 0; k < vosk::kPqmfRingVectors; ++k) ExpectSameBits(a.anaRing[k], b.anaRing[k], 32, "ring", step);
  ExpectSameBits(a.partial, b.partial, 64, "partial", step);
  ExpectSameBits(a.kernel, b.kernel, 32, "kernel", step);
  ExpectSameBits(a.cosOut, b.cosOut, 32, "cosOut", step);
  ExpectSameBits(a.sinOut, b.sinOut, 32, "sinOut", step);
}

TEST(PqmfSse2, Dct32QuadMatchesDct32BitForBit) {
  for (bool flushToZero : {false, true}) {
    vosk::FpModeGuard mode(flushToZero);
    for (uint32_t seed = 1; seed <= 300; ++seed) {
      std::vector<float> in[4];
      for (int t = 0; t < 4; ++t) {
        const uint32_t s = 4 * seed + static_cast<uint32_t>(t);
        in[t] = seed % 3 == 0 ? WideRange(32, s) : Noise(32, s, seed % 2 ? 1.0f : 3.0e4f);
      }
      const float* const inPtr[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
      float ref[4][32], sse[4][32];
      float* const refPtr[4] = {ref[0], ref[1], ref[2], ref[3]};
      float* const ssePtr[4] = {sse[0], sse[1], sse[2], sse[3]};
      Dct32QuadRef(inPtr, refPtr);
      Dct32QuadSse2(inPtr, ssePtr);
      ASSERT_EQ(std::memcmp(ref, sse, sizeof ref), 0) << "seed " << seed << " ftz " << flushToZero;
      // The reference is Dct32 itself.
      auto state = NewState<PqmfComplexState>();
      std::memcpy(state->kernel, in[2].data(), sizeof(state->kernel));
      float one[32];
      Dct32(*state, one);
      ASSERT_EQ(std::memcmp(one, ref[2], sizeof one), 0) << "seed " << seed;
    }
  }
}

// Two states run on for many slots through the pair forms and through the
// single slots: the same bits in every output and in the state, on noise,
// on wide-range values and on programme material (attacks, tonal chord,
// full scale), in both floating-point modes.
TEST(PqmfSse2, SlotPairsMatchSingleSlotsBitForBit) {
  const Signal kinds[] = {Signal::kProgramme, Signal::kStereoMix, Signal::kClicksAfterSilence};
  for (bool flushToZero : {false, true}) {
    vosk::FpModeGuard mode(flushToZero);
    for (int variant = 0; variant < 5; ++variant) {
      constexpr int kSlots = 600;
      std::vector<float> x[2];
      for (int c = 0; c < 2; ++c) {
        const uint32_t seed = static_cast<uint32_t>(7 + variant * 2 + c);
        if (variant < 3) {
          // 600 slots from several places of the material (sections 0, 1, 4).
          x[c] = Programme(kinds[variant], 66150 * static_cast<size_t>(variant == 0 ? 4 : 0), 32 * kSlots, c, 1);
        } else if (variant == 3) {
          x[c] = WideRange(32 * kSlots, seed);
        } else {
          x[c] = Noise(32 * kSlots, seed, 1.0f);
        }
      }
      auto refA = NewState<PqmfComplexState>(), refB = NewState<PqmfComplexState>();
      auto sseA = NewState<PqmfComplexState>(), sseB = NewState<PqmfComplexState>();
      for (int s = 0; s < kSlots; ++s) {
        const float* a = x[0].data() + 32 * s;
        const float* b = x[1].data() + 32 * s;
        if (s % 2 == 0) {
          float refPow[2][32], ssePow[2][32];
          PqmfPowerSlotPairRef(*refA, refPow[0], a, *refB, refPow[1], b);
          PqmfPowerSlotPairSse2(*sseA, ssePow[0], a, *sseB, ssePow[1], b);
          ExpectSameBits(refPow[0], ssePow[0], 64, "powers", s);
        } else {
          PqmfComplexSlotPairRef(*refA, a, *refB, b);
          PqmfComplexSlotPairSse2(*sseA, a, *sseB, b);
        }
        ExpectSameSlotState(*refA, *sseA, s);
        ExpectSameSlotState(*refB, *sseB, s);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// The forms the encoder calls are the SSE2 ones.
TEST(PqmfSse2, EncoderFormsAreTheSse2Ones) {
  const std::vector<float> a = Noise(32 * 40, 3), b = Noise(32 * 40, 4);
  auto sseA = NewState<PqmfComplexState>(), sseB = NewState<PqmfComplexState>();
  auto useA = NewState<PqmfComplexState>(), useB = NewState<PqmfComplexState>();
  for (int s = 0; s < 40; ++s) {
    float p[2][32], q[2][32];
    PqmfPowerSlotPairSse2(*sseA, p[0], a.data() + 32 * s, *sseB, p[1], b.data() + 32 * s);
    PqmfPowerSlotPair(*useA, q[0], a.data() + 32 * s, *useB, q[1], b.data() + 32 * s);
    ExpectSameBits(p[0], q[0], 64, "powers", s);
    PqmfComplexSlotPair(*useA, a.data() + 32 * s, *useB, b.data() + 32 * s);
    PqmfComplexSlotPairSse2(*sseA, a.data() + 32 * s, *sseB, b.data() + 32 * s);
    ExpectSameSlotState(*sseA, *useA, s);
  }
}

}  // namespace sse2
