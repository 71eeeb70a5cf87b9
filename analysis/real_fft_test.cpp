// Real FFT and its cached tables: the transform against a DFT in long
// double, the vector kernels (SSE2, and AVX where the processor has it)
// against the scalar reference (every bin equal, magnitudes bit for bit) on
// seeded random and generated programme input, the telling values and
// hashes of the tables the analysis uses, and the caches' identity under
// repeated and concurrent first requests.
//
// Sizes 4096 and 8192 are left to the concurrency test: no other test here
// requests them, so that test makes the first requests of its process even
// when the whole file runs in one process.
#include "analysis/real_fft.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/tonality_testonly.h"
#include "coding/crc32_testonly.h"
#include "platform/platform.h"

namespace {

const long double kPiL = 3.141592653589793238462643383279502884L;

float UniformFloat(std::mt19937& rng) {
  return static_cast<float>(static_cast<int32_t>(rng() >> 8) - (1 << 23)) * 0x1p-23f;
}

// out[k] = sum_t in[t] e^(+2 pi i t k / n), in long double.
std::vector<long double> ExactDft(const std::vector<float>& in) {
  const int n = static_cast<int>(in.size());
  std::vector<long double> c(n), s(n), out(2 * n);
  for (int i = 0; i < n; ++i) {
    c[i] = std::cos(2.0L * kPiL * i / n);
    s[i] = std::sin(2.0L * kPiL * i / n);
  }
  for (int k = 0; k < n; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (int t = 0; t < n; ++t) {
      const int a = static_cast<int>((static_cast<int64_t>(t) * k) % n);
      re += in[t] * c[a];
      im += in[t] * s[a];
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
  return out;
}

int Log2(int n) {
  int k = 0;
  while ((1 << k) < n) ++k;
  return k;
}

// Double-precision radix-2 rounding over log2 n stages, with twiddles whose
// angles were accumulated: the error stays far below 1e-13 of the peak.
constexpr long double kFftRelTolerance = 1e-13L;

// The reference and the encoder's entry.
using FftFunction = void (*)(const float*, double*, int);
const FftFunction kTransforms[] = {FftRealRef, FftReal};

void ExpectMatchesExactDft(FftFunction fft, const char* name) {
  for (int n = 2; n <= 2048; n *= 2) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::vector<float> in(n);
    for (float& x : in) x = 32767.0f * UniformFloat(rng);
    std::vector<double> out(2 * n);
    fft(in.data(), out.data(), n);
    const std::vector<long double> want = ExactDft(in);
    long double peak = 0.0L, err = 0.0L;
    for (int k = 0; k < n; ++k) {
      peak = std::max(peak, std::hypot(want[2 * k], want[2 * k + 1]));
      err = std::max(err, std::hypot(out[2 * k] - want[2 * k], out[2 * k + 1] - want[2 * k + 1]));
    }
    EXPECT_LE(err, kFftRelTolerance * peak) << name << " n " << n;
  }
}

TEST(FftReal, MatchesExactDft) {
  ExpectMatchesExactDft(FftRealRef, "reference");
  ExpectMatchesExactDft(FftReal, "encoder's");
}

// The sign of the exponent: a single sample at t = 1 gives e^(+2 pi i k/n),
// straight from the last stage's twiddles, whose angles were accumulated over
// up to 31 steps (hence 1e-14 rather than the double's 1e-16).
TEST(FftReal, PositiveExponent) {
  const int n = 64;
  std::vector<float> in(n, 0.0f);
  in[1] = 1.0f;
  std::vector<double> out(2 * n);
  for (FftFunction fft : kTransforms) {
    fft(in.data(), out.data(), n);
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(out[2 * k], static_cast<double>(std::cos(2.0L * kPiL * k / n)), 1e-14) << k;
      EXPECT_NEAR(out[2 * k + 1], static_cast<double>(std::sin(2.0L * kPiL * k / n)), 1e-14) << k;
    }
  }
}

// Impulse and constant: every operation on their paths is exact (sums of
// ones, products with zero or with the twiddle (1, 0)).
void ExpectImpulseAndConstantExact(FftFunction fft) {
  for (int n : {2, 64, 2048}) {
    std::vector<float> impulse(n, 0.0f), ones(n, 1.0f);
    impulse[0] = 1.0f;
    std::vector<double> out(2 * n);
    fft(impulse.data(), out.data(), n);
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(out[2 * k], 1.0) << n << " " << k;
      ASSERT_EQ(out[2 * k + 1], 0.0) << n << " " << k;
    }
    fft(ones.data(), out.data(), n);
    EXPECT_EQ(out[0], static_cast<double>(n));
    EXPECT_EQ(out[1], 0.0);
    for (int k = 1; k < n; ++k) {
      ASSERT_EQ(out[2 * k], 0.0) << n << " " << k;
      ASSERT_EQ(out[2 * k + 1], 0.0) << n << " " << k;
    }
  }
}

TEST(FftReal, ImpulseAndConstantAreExact) {
  for (FftFunction fft : kTransforms) ExpectImpulseAndConstantExact(fft);
}

// |X[k]| for k < bins in double rounded to float, as the classifiers take it.
std::vector<float> MagnitudesOf(const double* spec, int bins) {
  std::vector<float> mag(bins);
  for (int k = 0; k < bins; ++k) mag[k] = static_cast<float>(std::sqrt(spec[2 * k] * spec[2 * k] + spec[2 * k + 1] * spec[2 * k + 1]));
  return mag;
}

// Every bin k < bins equal (==: a zero may differ in sign, nothing else) and
// the magnitudes equal bit for bit.
void ExpectSameBins(const double* got, const double* want, int bins, const std::string& what) {
  int differing = 0;
  for (int k = 0; k < 2 * bins; ++k)
    if (!(got[k] == want[k])) {
      if (differing++ < 4) ADD_FAILURE() << what << ": element " << k << " " << got[k] << " vs " << want[k];
    }
  EXPECT_EQ(differing, 0) << what;
  const std::vector<float> a = MagnitudesOf(got, bins), b = MagnitudesOf(want, bins);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * bins), 0) << what;
}

// The vector kernels, each compared with the reference; the AVX ones only
// where the processor has AVX.
struct FftKernels {
  const char* name;
  FftFunction general;
  void (*centred)(const float*, double*);
  bool avx;
};
const FftKernels kKernels[] = {{"Sse2", FftRealSse2, FftRealCentredBlockSse2, false},
                               {"Avx", FftRealAvx, FftRealCentredBlockAvx, true}};
void PrintTo(const FftKernels& kernels, std::ostream* os) { *os << kernels.name; }

class FftRealKernels : public ::testing::TestWithParam<FftKernels> {
 protected:
  void SetUp() override {
    if (GetParam().avx && !CpuHasAvx()) GTEST_SKIP() << "no AVX on this processor";
  }
};

// The general kernel at every size the tests may request, on random input
// of four kinds (uniform, full scale, magnitudes spread over 40 octaves,
// sparse); the output buffer is not cleared before, so nothing may be left
// unwritten.
TEST_P(FftRealKernels, GeneralMatchesReferenceOnRandomInput) {
  for (int n = 2; n <= 2048; n *= 2) {
    for (int kind = 0; kind < 4; ++kind) {
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        const std::vector<float> in = tonality_testonly::RandomBlock(n, kind, 1000u * seed + n + kind);
        std::vector<double> want(2 * n, 7.0), got(2 * n + 2, -7.0);
        FftRealRef(in.data(), want.data(), n);
        GetParam().general(in.data(), got.data(), n);
        ExpectSameBins(got.data(), want.data(), n,
                       "n " + std::to_string(n) + " kind " + std::to_string(kind) + " seed " + std::to_string(seed));
        EXPECT_EQ(got[2 * n], -7.0) << n;  // nothing written past the spectrum
        EXPECT_EQ(got[2 * n + 1], -7.0) << n;
      }
    }
  }
}

// The centred-block kernel against the reference on the 2048-point input it
// stands for: random blocks of each kind, plain and Hann-windowed (the
// window's first value 0 turns a negative sample into -0).
TEST_P(FftRealKernels, CentredBlockMatchesReferenceOnRandomBlocks) {
  constexpr int n = vosk::kCentredFftSize;
  for (int kind = 0; kind < 4; ++kind) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      for (bool hann : {false, true}) {
        std::vector<float> block = tonality_testonly::RandomBlock(vosk::kCentredBlock, kind, 77u * seed + kind);
        if (hann) block = tonality_testonly::Windowed(block);
        const std::vector<float> in = tonality_testonly::Centred(block);
        std::vector<double> want(2 * n), got(2 * n + 2, -7.0);
        FftRealRef(in.data(), want.data(), n);
        GetParam().centred(block.data(), got.data());
        ExpectSameBins(got.data(), want.data(), vosk::kCentredBins,
                       "kind " + std::to_string(kind) + " seed " + std::to_string(seed) + (hann ? " hann" : ""));
        EXPECT_EQ(got[2 * n], -7.0);  // the work area ends at 4096 doubles
        EXPECT_EQ(got[2 * n + 1], -7.0);
      }
    }
  }
}

// Programme material as the classifiers transform it: the mid signal and
// both channels of every section, plain and windowed.
TEST_P(FftRealKernels, MatchReferenceOnProgramme) {
  constexpr int n = vosk::kCentredFftSize;
  const std::vector<std::vector<float>> blocks = tonality_testonly::ProgrammeBlocks(4);
  std::vector<double> want(2 * n), got(2 * n);
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (bool hann : {false, true}) {
      const std::vector<float> block = hann ? tonality_testonly::Windowed(blocks[b]) : blocks[b];
      FftRealRef(tonality_testonly::Centred(block).data(), want.data(), n);
      GetParam().centred(block.data(), got.data());
      ExpectSameBins(got.data(), want.data(), vosk::kCentredBins,
                     "block " + std::to_string(b) + (hann ? " hann" : ""));
      // The general kernel on the same input, every bin.
      GetParam().general(tonality_testonly::Centred(block).data(), got.data(), n);
      ExpectSameBins(got.data(), want.data(), n, "general, block " + std::to_string(b));
    }
  }
}

// Inputs whose zeros and symmetries sit where a wrong offset or lane would
// show: silence, -0 everywhere, single samples at the ends of both halves of
// the block, a constant, alternating signs, one half only.
TEST_P(FftRealKernels, CentredBlockMatchesReferenceOnEdgeInputs) {
  constexpr int n = vosk::kCentredFftSize;
  std::vector<std::vector<float>> blocks;
  blocks.emplace_back(vosk::kCentredBlock, 0.0f);
  blocks.emplace_back(vosk::kCentredBlock, -0.0f);
  for (int at : {0, 1, 2, 3, 255, 256, 511, 512, 513, 767, 1022, 1023}) {
    std::vector<float> x(vosk::kCentredBlock, 0.0f);
    x[at] = at % 2 ? -0.75f : 1.0f;
    blocks.push_back(x);
  }
  blocks.emplace_back(vosk::kCentredBlock, 1.0f);
  std::vector<float> alt(vosk::kCentredBlock), low(vosk::kCentredBlock, 0.0f), high(vosk::kCentredBlock, 0.0f);
  for (int t = 0; t < vosk::kCentredBlock; ++t) {
    alt[t] = t % 2 ? -0.5f : 0.5f;
    (t < 512 ? low : high)[t] = std::sin(0.1f * static_cast<float>(t));
  }
  blocks.push_back(alt);
  blocks.push_back(low);
  blocks.push_back(high);
  std::vector<double> want(2 * n), got(2 * n);
  for (size_t b = 0; b < blocks.size(); ++b) {
    FftRealRef(tonality_testonly::Centred(blocks[b]).data(), want.data(), n);
    GetParam().centred(blocks[b].data(), got.data());
    ExpectSameBins(got.data(), want.data(), vosk::kCentredBins, "edge input " + std::to_string(b));
  }
}

// The batch encoder's workers run in the default mode, the stream encoder's
// thread with flush-to-zero and denormals-are-zero: the kernels agree with
// the reference in both.
TEST_P(FftRealKernels, MatchReferenceInBothFloatingPointModes) {
  constexpr int n = vosk::kCentredFftSize;
  const std::vector<std::vector<float>> blocks = tonality_testonly::ProgrammeBlocks(1);
  for (bool ftz : {false, true}) {
    vosk::FpModeGuard mode(ftz);
    std::vector<double> want(2 * n), got(2 * n);
    for (size_t b = 0; b < blocks.size(); ++b) {
      const std::vector<float> block = tonality_testonly::Windowed(blocks[b]);
      FftRealRef(tonality_testonly::Centred(block).data(), want.data(), n);
      GetParam().centred(block.data(), got.data());
      ExpectSameBins(got.data(), want.data(), vosk::kCentredBins, "ftz " + std::to_string(ftz));
      const std::vector<float> small = tonality_testonly::RandomBlock(64, 2, static_cast<uint32_t>(b));
      FftRealRef(small.data(), want.data(), 64);
      GetParam().general(small.data(), got.data(), 64);
      ExpectSameBins(got.data(), want.data(), 64, "64, ftz " + std::to_string(ftz));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vector, FftRealKernels, ::testing::ValuesIn(kKernels),
                         [](const ::testing::TestParamInfo<FftKernels>& info) { return std::string(info.param.name); });

// The entries the encoder calls run the AVX kernels where the processor has
// AVX, else the SSE2 kernels.
TEST(FftRealEntries, RunTheKernelOfTheProcessor) {
  constexpr int n = vosk::kCentredFftSize;
  const std::vector<float> block = tonality_testonly::RandomBlock(vosk::kCentredBlock, 1, 5);
  std::vector<double> a(2 * n), b(2 * n);
  FftRealCentredBlock(block.data(), a.data());
  (CpuHasAvx() ? FftRealCentredBlockAvx : FftRealCentredBlockSse2)(block.data(), b.data());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * 2 * n), 0);
  FftReal(block.data(), a.data(), 64);
  (CpuHasAvx() ? FftRealAvx : FftRealSse2)(block.data(), b.data(), 64);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * 128), 0);
}

// Each value against long double: the double result of 0.5 + 0.5 cos(angle)
// rounded to float, so within half a float step of the exact value plus the
// accumulated angle's error (at most n steps of 2^-53 pi, times the slope pi).
TEST(HannWindow, AgainstExactWindow) {
  for (int n = 2; n <= 2048; n *= 2) {
    const float* w = GetHannWindow(n);
    ASSERT_NE(w, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 16, 0u) << n;
    for (int j = 0; j < n; ++j) {
      const long double want = 0.5L - 0.5L * std::cos(2.0L * kPiL * j / n);
      const long double tol = want * 0x1p-24L + n * 0x1p-53L * 10.0L;
      ASSERT_LE(std::fabs(w[j] - want), tol) << n << " " << j;
    }
  }
}

TEST(HannWindow, TellingValuesOf1024) {
  const int n = vosk::kHannSizeUsed;
  const float* w = GetHannWindow(n);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[n / 2], 1.0f);
  EXPECT_EQ(w[n / 4], 0.5f);
  for (int j = 1; j < n / 2; ++j) {
    // Symmetric up to rounding: the accumulated angle is not exactly
    // symmetric, the difference is at most one float step.
    ASSERT_LE(std::fabs(w[j] - w[n - j]), std::nextafter(w[j], 2.0f) - w[j]) << j;
    ASSERT_LT(w[j - 1], w[j]) << j;
  }
  EXPECT_NEAR(static_cast<double>(w[1]), 9.41235870e-6, 1e-12);  // sin^2(pi / 1024)
}

// buf[j] * w[j] in single precision, also on a buffer that is not 16-byte
// aligned.
TEST(HannWindow, ApplyMultipliesInPlace) {
  const int n = vosk::kHannSizeUsed;
  std::mt19937 rng(5);
  alignas(16) float storage[vosk::kHannSizeUsed + 4];
  std::vector<float> in(n);
  for (float& x : in) x = 32767.0f * UniformFloat(rng);
  const float* w = GetHannWindow(n);
  for (int offset : {0, 1, 3}) {
    float* buf = storage + offset;
    std::memcpy(buf, in.data(), n * sizeof(float));
    ApplyHannWindow(buf, n);
    for (int j = 0; j < n; ++j) ASSERT_EQ(buf[j], in[j] * w[j]) << offset << " " << j;
  }
  float four[4] = {2.0f, 2.0f, 2.0f, 2.0f};
  ApplyHannWindow(four, 4);
  EXPECT_EQ(four[0], 0.0f);
  EXPECT_EQ(four[1], 1.0f);
  EXPECT_EQ(four[2], 2.0f);
  EXPECT_EQ(four[3], 1.0f);
}

// A permutation of the even offsets 0 .. 2n - 2 that is its own inverse, with
// the telling entries of the bit reversal.
void CheckBitReversal(const int32_t* table, int n) {
  const int bits = Log2(n);
  std::vector<bool> seen(n, false);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(table[i] % 2, 0) << n << " " << i;
    const int r = table[i] / 2;
    ASSERT_GE(r, 0);
    ASSERT_LT(r, n);
    ASSERT_FALSE(seen[r]) << n << " " << i;
    seen[r] = true;
    ASSERT_EQ(table[r], 2 * i) << n << " " << i;
    // Bit b of i is bit bits - 1 - b of r.
    for (int b = 0; b < bits; ++b) ASSERT_EQ((i >> b) & 1, (r >> (bits - 1 - b)) & 1) << n << " " << i;
  }
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1], n);
  EXPECT_EQ(table[n - 1], 2 * (n - 1));
}

TEST(BitRevTable, IsTheBitReversalInDoubles) {
  for (int n = 2; n <= 2048; n *= 2) {
    const int32_t* table = GetBitRevTable(n);
    ASSERT_NE(table, nullptr) << n;
    CheckBitReversal(table, n);
  }
}

// n - 1 pairs, stage m = 1, 2, ..., n/2 in order, each starting at (1, 0),
// against long double within the error of the accumulated angle.
void CheckTrigTable(const double* table, int n) {
  const double* pair = table;
  for (int m = 1; m < n; m *= 2) {
    EXPECT_EQ(pair[0], 1.0) << n << " m " << m;
    EXPECT_EQ(pair[1], 0.0) << n << " m " << m;
    for (int j = 0; j < m; ++j, pair += 2) {
      const long double angle = kPiL * j / m;
      const long double tol = 1e-16L + j * 0x1p-53L * 4.0L * kPiL;
      ASSERT_LE(std::fabs(pair[0] - std::cos(angle)), tol) << n << " m " << m << " j " << j;
      ASSERT_LE(std::fabs(pair[1] - std::sin(angle)), tol) << n << " m " << m << " j " << j;
    }
  }
  EXPECT_EQ(pair - table, 2 * (n - 1));
}

TEST(TrigTable, StagesOfAngles) {
  for (int n = 2; n <= 2048; n *= 2) {
    const double* table = GetTrigTable(n);
    ASSERT_NE(table, nullptr) << n;
    CheckTrigTable(table, n);
  }
  const double* t4 = GetTrigTable(4);  // m = 1: (1, 0); m = 2: (1, 0), (cos pi/2, sin pi/2)
  EXPECT_EQ(t4[4], std::cos(3.14159265358979323846 / 2.0));
  EXPECT_EQ(t4[5], 1.0);
}

// CRC-32 of the tables that the start-up builds, fixed once the telling
// entries and the long-double comparisons above passed. (A re-computation
// with the C library's sine and cosine agrees except for the 2048-point trig
// table, where the library is off by one unit in the last place in a few
// entries that the machine-independent routine rounds correctly.)
TEST(TransformTables, Hashes) {
  EXPECT_EQ(BitwiseCrc32OfArray(GetHannWindow(1024), 1024), 0xEEBFC36Fu);
  EXPECT_EQ(BitwiseCrc32OfArray(GetBitRevTable(2048), 2048), 0x5CE73980u);
  EXPECT_EQ(BitwiseCrc32OfArray(GetBitRevTable(64), 64), 0x9593E037u);
  EXPECT_EQ(BitwiseCrc32OfArray(GetTrigTable(2048), 2 * 2047), 0xE5737F59u);
  EXPECT_EQ(BitwiseCrc32OfArray(GetTrigTable(64), 2 * 63), 0xEC9C5AE2u);
}

// Every request of a size returns the same table and leaves it as it was,
// start-up's BuildTransformTables included; tables of different sizes do not
// overlap.
TEST(TransformTables, RequestsReturnTheSameUnchangedTable) {
  const float* hann = GetHannWindow(1024);
  const int32_t* rev = GetBitRevTable(2048);
  const double* trig = GetTrigTable(64);
  const uint32_t crcHann = BitwiseCrc32OfArray(hann, 1024);
  const uint32_t crcRev = BitwiseCrc32OfArray(rev, 2048);
  const uint32_t crcTrig = BitwiseCrc32OfArray(trig, 2 * 63);
  BuildTransformTables();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetHannWindow(1024), hann);
    EXPECT_EQ(GetBitRevTable(2048), rev);
    EXPECT_EQ(GetTrigTable(64), trig);
  }
  EXPECT_EQ(BitwiseCrc32OfArray(hann, 1024), crcHann);
  EXPECT_EQ(BitwiseCrc32OfArray(rev, 2048), crcRev);
  EXPECT_EQ(BitwiseCrc32OfArray(trig, 2 * 63), crcTrig);

  for (int n = 2; n < 2048; n *= 2) {
    const float* small = GetHannWindow(n);
    const float* large = GetHannWindow(2 * n);
    EXPECT_LE(small + n, large) << n;
    const double* ts = GetTrigTable(n);
    const double* tl = GetTrigTable(2 * n);
    EXPECT_LE(ts + 2 * (n - 1), tl) << n;
  }
}

TEST(TransformTables, NoTableForOtherSizes) {
  for (int n : {-4, 0, 1, 3, 6, 100, 1000, 16384, 1 << 30}) {
    EXPECT_EQ(GetHannWindow(n), nullptr) << n;
    EXPECT_EQ(GetBitRevTable(n), nullptr) << n;
    EXPECT_EQ(GetTrigTable(n), nullptr) << n;
  }
  // The transforms leave their buffers alone.
  float in[3] = {1.0f, 2.0f, 3.0f};
  double out[6] = {7.0, 7.0, 7.0, 7.0, 7.0, 7.0};
  FftReal(in, out, 3);
  for (double v : out) EXPECT_EQ(v, 7.0);
  ApplyHannWindow(in, 3);
  EXPECT_EQ(in[0], 1.0f);
}

// Several threads make the first requests of sizes 4096 and 8192 at once and
// transform the same input: each sees the one complete table per slot.
TEST(TransformTables, ConcurrentFirstRequests) {
  constexpr int kThreads = 8;
  const int sizes[2] = {4096, 8192};
  struct Seen {
    const float* hann[2];
    const int32_t* rev[2];
    const double* trig[2];
    std::vector<double> spectrum;
  };
  std::vector<Seen> seen(kThreads);
  std::vector<float> in(4096);
  std::mt19937 rng(3);
  for (float& x : in) x = UniformFloat(rng);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      Seen& s = seen[t];
      // Threads start on different caches and sizes so the builders overlap.
      for (int step = 0; step < 6; ++step) {
        const int which = (step + t) % 6;
        const int i = which % 2;
        if (which / 2 == 0) s.hann[i] = GetHannWindow(sizes[i]);
        if (which / 2 == 1) s.rev[i] = GetBitRevTable(sizes[i]);
        if (which / 2 == 2) s.trig[i] = GetTrigTable(sizes[i]);
      }
      s.spectrum.resize(2 * 4096);
      FftReal(in.data(), s.spectrum.data(), 4096);
    });
  }
  for (auto& th : threads) th.join();

  for (int i = 0; i < 2; ++i) {
    const int n = sizes[i];
    for (const Seen& s : seen) {
      EXPECT_EQ(s.hann[i], GetHannWindow(n));
      EXPECT_EQ(s.rev[i], GetBitRevTable(n));
      EXPECT_EQ(s.trig[i], GetTrigTable(n));
    }
    CheckBitReversal(GetBitRevTable(n), n);
    CheckTrigTable(GetTrigTable(n), n);
    const float* w = GetHannWindow(n);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[n / 2], 1.0f);
    for (int j = 0; j < n; ++j) {
      const long double want = 0.5L - 0.5L * std::cos(2.0L * kPiL * j / n);
      ASSERT_LE(std::fabs(w[j] - want), want * 0x1p-24L + n * 0x1p-53L * 10.0L) << n << " " << j;
    }
  }
  for (const Seen& s : seen) {
    EXPECT_EQ(std::memcmp(s.spectrum.data(), seen[0].spectrum.data(), s.spectrum.size() * sizeof(double)), 0);
  }
  // Bin 0 is the plain sum; the inputs are multiples of 2^-23 below 1 in
  // magnitude, so every partial sum is exact in double.
  long double sum = 0.0L;
  for (float x : in) sum += x;
  EXPECT_EQ(seen[0].spectrum[0], static_cast<double>(sum));
  EXPECT_EQ(seen[0].spectrum[1], 0.0);
}

}  // namespace
