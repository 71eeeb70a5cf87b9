// 512-point FFT: both directions against a DFT in long double, the exact
// cases of impulses and constants, the round trip, and the SSE2 kernel against
// the scalar reference bit for bit.
#include "analysis/fft512.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "analysis/fft_twiddles.h"
#include "coding/crc32_testonly.h"
#include "platform/platform.h"

namespace {

constexpr int kN = vosk::kFft512Size;
constexpr int kFloats = vosk::kFft512Floats;

// Error bound of the transform, relative to the largest output magnitude of
// the exact DFT: single-precision butterflies over nine stages with twiddles
// rounded to float. The largest error seen over the cases below is 3.5e-7
// (the inverse of a lone impulse at element 511).
constexpr double kRelTolerance = 4e-7;

struct alignas(16) Buffer {
  float v[kFloats];
};

// Uniform in [-1, 1) from the raw 32-bit output, the same on every library.
float UniformFloat(std::mt19937& rng) {
  return static_cast<float>(static_cast<int32_t>(rng() >> 8) - (1 << 23)) * 0x1p-23f;
}

struct Complex {
  long double re, im;
};

// sign -1: sum_n x[n] e^(-2 pi i nk/512); sign +1 with the scale 1/512.
std::vector<Complex> ExactDft(const Buffer& in, int sign) {
  const long double kPiL = 3.141592653589793238462643383279502884L;
  std::vector<long double> c(kN), s(kN);
  for (int i = 0; i < kN; ++i) {
    c[i] = std::cos(2.0L * kPiL * i / kN);
    s[i] = std::sin(2.0L * kPiL * i / kN);
  }
  std::vector<Complex> out(kN);
  for (int k = 0; k < kN; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (int n = 0; n < kN; ++n) {
      const int a = (n * k) % kN;
      const long double xr = in.v[2 * n], xi = in.v[2 * n + 1];
      re += xr * c[a] - sign * xi * s[a];
      im += xi * c[a] + sign * xr * s[a];
    }
    if (sign > 0) {
      re /= kN;
      im /= kN;
    }
    out[k] = {re, im};
  }
  return out;
}

// Largest error of got against want, relative to want's largest magnitude.
double RelativeError(const Buffer& got, const std::vector<Complex>& want) {
  long double peak = 0.0L, err = 0.0L;
  for (int k = 0; k < kN; ++k) {
    peak = std::max(peak, std::hypot(want[k].re, want[k].im));
    err = std::max(err, std::hypot(got.v[2 * k] - want[k].re, got.v[2 * k + 1] - want[k].im));
  }
  return static_cast<double>(err / peak);
}

enum class Signal { kImpulse0, kImpulse1, kImpulse511, kBinTone, kOffBinCosine, kRandom, kRandomReal, kLoudAndQuiet };

Buffer MakeSignal(Signal kind, uint32_t seed) {
  const double kPi = 3.14159265358979323846;
  std::mt19937 rng(seed);
  Buffer b{};
  for (int n = 0; n < kN; ++n) {
    float re = 0.0f, im = 0.0f;
    switch (kind) {
      case Signal::kImpulse0: re = n == 0 ? 1.0f : 0.0f; break;
      case Signal::kImpulse1: re = n == 1 ? 1.0f : 0.0f; break;
      case Signal::kImpulse511: im = n == 511 ? -3.0f : 0.0f; break;
      case Signal::kBinTone:  // e^(2 pi i 37 n / 512)
        re = static_cast<float>(std::cos(2.0 * kPi * 37 * n / kN));
        im = static_cast<float>(std::sin(2.0 * kPi * 37 * n / kN));
        break;
      case Signal::kOffBinCosine: re = static_cast<float>(20000.0 * std::cos(0.1234 * n + 0.5)); break;
      case Signal::kRandom:
        re = UniformFloat(rng);
        im = UniformFloat(rng);
        break;
      case Signal::kRandomReal: re = 32767.0f * UniformFloat(rng); break;
      case Signal::kLoudAndQuiet:  // a loud tone over quiet noise
        re = static_cast<float>(std::cos(2.0 * kPi * 3 * n / kN)) + 1e-4f * UniformFloat(rng);
        im = 1e-4f * UniformFloat(rng);
        break;
    }
    b.v[2 * n] = re;
    b.v[2 * n + 1] = im;
  }
  return b;
}

const Signal kAllSignals[] = {Signal::kImpulse0,     Signal::kImpulse1, Signal::kImpulse511,
                              Signal::kBinTone,      Signal::kOffBinCosine, Signal::kRandom,
                              Signal::kRandomReal,   Signal::kLoudAndQuiet};

TEST(Fft512, BothDirectionsMatchExactDft) {
  for (Signal kind : kAllSignals) {
    for (uint32_t seed : {1u, 2u}) {
      const Buffer in = MakeSignal(kind, seed);
      Buffer fwd = in;
      Fft512(fwd.v, 1, forwardTwiddles);
      EXPECT_LE(RelativeError(fwd, ExactDft(in, -1)), kRelTolerance) << static_cast<int>(kind);
      Buffer inv = in;
      Fft512(inv.v, 0, inverseTwiddles);
      EXPECT_LE(RelativeError(inv, ExactDft(in, +1)), kRelTolerance) << static_cast<int>(kind);
    }
  }
}

TEST(Fft512, ImpulseAtZeroGivesExactOnes) {
  Buffer b = MakeSignal(Signal::kImpulse0, 0);
  Fft512(b.v, 1, forwardTwiddles);
  for (int k = 0; k < kN; ++k) {
    ASSERT_EQ(b.v[2 * k], 1.0f) << k;
    ASSERT_EQ(b.v[2 * k + 1], 0.0f) << k;
  }
}

// e^(-2 pi i k/512) in element k: the sign of the forward exponent and the
// natural output order.
TEST(Fft512, ImpulseAtOneGivesForwardPhasor) {
  const long double kPiL = 3.141592653589793238462643383279502884L;
  Buffer b = MakeSignal(Signal::kImpulse1, 0);
  Fft512(b.v, 1, forwardTwiddles);
  for (int k = 0; k < kN; ++k) {
    EXPECT_NEAR(b.v[2 * k], static_cast<double>(std::cos(2.0L * kPiL * k / kN)), kRelTolerance) << k;
    EXPECT_NEAR(b.v[2 * k + 1], static_cast<double>(-std::sin(2.0L * kPiL * k / kN)), kRelTolerance) << k;
  }
}

TEST(Fft512, InverseOfOnesIsScaledImpulse) {
  Buffer b;
  for (int n = 0; n < kN; ++n) {
    b.v[2 * n] = 1.0f;
    b.v[2 * n + 1] = 0.0f;
  }
  Fft512(b.v, 0, inverseTwiddles);
  EXPECT_EQ(b.v[0], 1.0f);
  EXPECT_EQ(b.v[1], 0.0f);
  for (int k = 1; k < kN; ++k) {
    ASSERT_EQ(b.v[2 * k], 0.0f) << k;
    ASSERT_EQ(b.v[2 * k + 1], 0.0f) << k;
  }
}

// Element 0 of the forward transform is the plain sum: with small integers
// every addition on its path is exact, so it equals the sum exactly, unscaled.
TEST(Fft512, ForwardElementZeroIsUnscaledSum) {
  std::mt19937 rng(7);
  Buffer b;
  double sumRe = 0.0, sumIm = 0.0;
  for (int n = 0; n < kN; ++n) {
    b.v[2 * n] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000);
    b.v[2 * n + 1] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000);
    sumRe += static_cast<double>(b.v[2 * n]);
    sumIm += static_cast<double>(b.v[2 * n + 1]);
  }
  Fft512(b.v, 1, forwardTwiddles);
  EXPECT_EQ(b.v[0], static_cast<float>(sumRe));
  EXPECT_EQ(b.v[1], static_cast<float>(sumIm));
}

TEST(Fft512, ForwardThenInverseRestoresInput) {
  for (Signal kind : {Signal::kRandom, Signal::kRandomReal, Signal::kOffBinCosine, Signal::kImpulse511}) {
    const Buffer in = MakeSignal(kind, 3);
    Buffer b = in;
    Fft512(b.v, 1, forwardTwiddles);
    Fft512(b.v, 0, inverseTwiddles);
    float peak = 0.0f, err = 0.0f;
    for (int i = 0; i < kFloats; ++i) {
      peak = std::max(peak, std::fabs(in.v[i]));
      err = std::max(err, std::fabs(b.v[i] - in.v[i]));
    }
    EXPECT_LE(static_cast<double>(err), 2.0 * kRelTolerance * static_cast<double>(peak)) << static_cast<int>(kind);
  }
}

// Random input over a wide range of magnitudes, subnormals and zeros of both
// signs included, so that both kernels meet the same roundings and the same
// flush-to-zero effects.
Buffer WideRangeInput(uint32_t seed) {
  std::mt19937 rng(seed);
  Buffer b;
  for (float& x : b.v) {
    const uint32_t pick = rng() % 16;
    if (pick == 0) {
      x = rng() % 2 ? 0.0f : -0.0f;
    } else if (pick == 1) {
      x = std::numeric_limits<float>::denorm_min() * static_cast<float>(rng() % 1000);
    } else {
      x = std::ldexp(UniformFloat(rng), static_cast<int>(rng() % 200) - 140);
    }
  }
  return b;
}

// The SSE2 kernel against the scalar reference, bit for bit: in the default
// mode of the batch encoder's workers and in the flush-to-zero mode of the
// programs' main threads, for both flags with their twiddle sets, mismatched
// sets, and a flag other than 0 or 1 (which acts as 1).
TEST(Fft512, Sse2MatchesReferenceBitForBit) {
  struct Case {
    int flag;
    const float* twiddles;
  };
  const Case kCases[] = {{1, forwardTwiddles}, {0, inverseTwiddles}, {1, inverseTwiddles},
                         {0, forwardTwiddles}, {2, forwardTwiddles}};
  for (bool flushToZero : {false, true}) {
    vosk::FpModeGuard mode(flushToZero);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      const Buffer in = seed % 3 == 0 ? WideRangeInput(seed) : MakeSignal(seed % 2 ? Signal::kRandom : Signal::kLoudAndQuiet, seed);
      for (const Case& c : kCases) {
        Buffer ref = in, sse = in, used = in;
        Fft512Ref(ref.v, c.flag, c.twiddles);
        Fft512Sse2(sse.v, c.flag, c.twiddles);
        Fft512(used.v, c.flag, c.twiddles);
        ASSERT_EQ(std::memcmp(ref.v, sse.v, sizeof ref.v), 0) << "seed " << seed << " flag " << c.flag << " ftz " << flushToZero;
        ASSERT_EQ(std::memcmp(ref.v, used.v, sizeof ref.v), 0) << "seed " << seed << " flag " << c.flag;
      }
    }
  }
  Buffer two = MakeSignal(Signal::kRandom, 5), one = two;
  Fft512(two.v, 2, forwardTwiddles);
  Fft512(one.v, 1, forwardTwiddles);
  EXPECT_EQ(std::memcmp(two.v, one.v, sizeof one.v), 0);
}

// The transform reads exactly the 1016 floats of a set: a copy followed by
// NaNs gives the same result as the set itself.
TEST(Fft512, ReadsExactlyOneTwiddleSet) {
  struct alignas(16) Guarded {
    float v[vosk::kTwiddleFloats + 16];
  };
  for (const float* set : {forwardTwiddles, inverseTwiddles}) {
    Guarded copy;
    std::memcpy(copy.v, set, vosk::kTwiddleFloats * sizeof(float));
    for (int i = vosk::kTwiddleFloats; i < vosk::kTwiddleFloats + 16; ++i) copy.v[i] = std::numeric_limits<float>::quiet_NaN();
    const int flag = set == forwardTwiddles ? 1 : 0;
    Buffer a = MakeSignal(Signal::kRandom, 9), b = a;
    Fft512Ref(a.v, flag, set);
    Fft512Ref(b.v, flag, copy.v);
    EXPECT_EQ(std::memcmp(a.v, b.v, sizeof a.v), 0);
    Buffer c = MakeSignal(Signal::kRandom, 9);
    Fft512Sse2(c.v, flag, copy.v);
    EXPECT_EQ(std::memcmp(a.v, c.v, sizeof a.v), 0);
  }
}

// CRC-32 of the outputs for fixed inputs: any change in the order of the
// operations shows up here. Fixed once the exact-DFT and bit-for-bit tests
// passed.
TEST(Fft512, OutputHashes) {
  struct Hash {
    Signal kind;
    int flag;
    uint32_t crc;
  };
  const Hash kHashes[] = {
      {Signal::kRandom, 1, 0xC18A1874u},
      {Signal::kRandom, 0, 0x493C4C83u},
      {Signal::kRandomReal, 1, 0xFC6263BBu},
      {Signal::kOffBinCosine, 0, 0x769F2416u},
  };
  for (const Hash& h : kHashes) {
    Buffer b = MakeSignal(h.kind, 11);
    Fft512(b.v, h.flag, h.flag ? forwardTwiddles : inverseTwiddles);
    EXPECT_EQ(BitwiseCrc32OfArray(b.v, kFloats), h.crc) << static_cast<int>(h.kind) << " flag " << h.flag;
  }
}

}  // namespace
