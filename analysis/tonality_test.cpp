// Tonality and similarity classifiers: silence, the lag correlation of a
// constant and of a random spectrum, the curve correlation of scaled curves,
// the region classes of crafted tones, both measures against the same rules
// evaluated on a direct DFT in long double, the vector kernels against their
// scalar references bit for bit, and both measures against the same steps
// done with the reference kernels, bit for bit, on programme material.
#include "analysis/tonality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/real_fft.h"
#include "analysis/tonality_testonly.h"
#include "platform/platform.h"

namespace {

const long double kPiL = 3.141592653589793238462643383279502884L;

using tonality_testonly::Records;

// Magnitudes of bins 0..count-1 of an n-point DFT of x (zero beyond its end).
std::vector<long double> DftMag(const std::vector<long double>& x, int n, int count) {
  std::vector<long double> c(n), s(n);
  for (int i = 0; i < n; ++i) {
    c[i] = std::cos(2.0L * kPiL * i / n);
    s[i] = std::sin(2.0L * kPiL * i / n);
  }
  std::vector<long double> mag(count);
  for (int k = 0; k < count; ++k) {
    long double re = 0.0L, im = 0.0L;
    for (size_t t = 0; t < x.size(); ++t) {
      const int idx = static_cast<int>((static_cast<long long>(k) * static_cast<long long>(t)) % n);
      re += x[t] * c[idx];
      im += x[t] * s[idx];
    }
    mag[k] = std::sqrt(re * re + im * im);
  }
  return mag;
}

std::vector<long double> Block(const std::vector<float>& samples, bool hann) {
  std::vector<long double> x(samples.size());
  for (size_t j = 0; j < samples.size(); ++j) {
    const long double w = hann ? 0.5L - 0.5L * std::cos(2.0L * kPiL * j / 1024.0L) : 1.0L;
    x[j] = samples[j] * w;
  }
  return x;
}

std::vector<long double> RefLag(const std::vector<long double>& a, int lo, int hi) {
  const int n = hi - lo - 64;
  std::vector<long double> out(64);
  for (int d = 0; d < 64; ++d) {
    long double sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
      sxx += a[lo + i] * a[lo + i];
      syy += a[lo + i + d] * a[lo + i + d];
      sxy += a[lo + i] * a[lo + i + d];
    }
    out[d] = sxx * syy == 0 ? sxy : sxy / std::sqrt(sxx * syy);
  }
  return out;
}

long double RefCrest(const std::vector<long double>& v, int from, int count) {
  long double sum = 0, sq = 0;
  for (int i = from; i < from + count; ++i) {
    sum += v[i];
    sq += v[i] * v[i];
  }
  return std::sqrt(sq / count) / (std::max(sum, 0.00001L) / count);
}

long double RefSum(const std::vector<long double>& v, int from, int to) {
  long double s = 0;
  for (int i = from; i <= to; ++i) s += v[i];
  return s;
}

void RefClassify(const std::vector<float>& samples, int out[3]) {
  const std::vector<long double> plain = DftMag(Block(samples, false), 2048, 1024);
  const std::vector<long double> hann = DftMag(Block(samples, true), 2048, 1024);
  const int edge[4] = {255, 362, 534, 701};
  int cls[3] = {0, 0, 0};
  for (int r = 1; r <= 3; ++r) {
    const int lo = edge[r - 1], hi = edge[r];
    const std::vector<long double> p = DftMag(RefLag(plain, lo, hi), 64, 64);
    const long double d1 = RefSum(p, 1, 32), d2 = RefSum(p, 2, 22);
    if (RefCrest(p, 1, 25) > 1.3L || (d1 != 0 && std::trunc(100 * RefSum(p, 1, 15) / d1) > 40)) cls[0] = r;
    if (RefCrest(p, 2, 24) > 1.25L || (d2 != 0 && std::trunc(100 * RefSum(p, 2, 11) / d2) > 65)) cls[1] = r;
    if (RefCrest(hann, lo + 2, (hi - lo) / 3 + 3) > 1.25L) cls[2] = r;
  }
  for (int d = 0; d < 3; ++d) out[d] = 64 * cls[d];
}

long double RefSensCorrelation(const std::vector<float>& samples) {
  const std::vector<long double> mag = DftMag(Block(samples, true), 2048, 1024);
  const std::vector<long double> a = RefLag(mag, 46, 255), b = RefLag(mag, 701, 1024);
  long double ma = 0, mb = 0;
  for (int d = 1; d < 64; ++d) {
    ma += a[d];
    mb += b[d];
  }
  ma /= 63;
  mb /= 63;
  long double sxx = 0, syy = 0, sxy = 0;
  for (int d = 1; d < 64; ++d) {
    sxx += (a[d] - ma) * (a[d] - ma);
    syy += (b[d] - mb) * (b[d] - mb);
    sxy += (a[d] - ma) * (b[d] - mb);
  }
  return sxx * syy == 0 ? sxy : sxy / std::sqrt(sxx * syy);
}

// Test signals of 1024 samples.
std::vector<float> Tones(const std::vector<std::pair<double, float>>& tones, float noise, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(1024);
  for (int t = 0; t < 1024; ++t) {
    double v = 0.0;
    for (const auto& tone : tones)
      v += static_cast<double>(tone.second) * std::sin(2.0 * 3.141592653589793 * tone.first * t / 2048.0);
    x[t] = static_cast<float>(v) + noise * dist(rng);
  }
  return x;
}

std::vector<float> Comb(double spacing, int from, int to, float noise, unsigned seed) {
  std::vector<std::pair<double, float>> tones;
  for (double bin = from; bin < to; bin += spacing) tones.push_back({bin + 0.3, 0.02f});
  return Tones(tones, noise, seed);
}

TEST(Tonality, SilenceIsQuiet) {
  Records rec;
  std::vector<float> silence(1024, 0.0f);
  uint8_t out[3] = {1, 2, 3};
  ClassifyTonality(&rec.tone, silence.data(), out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  for (int d = 0; d < 64; ++d) EXPECT_EQ(rec.tone.lagCurve[d], 0.0f);
  for (int j = 0; j < 1024; ++j) ASSERT_EQ(rec.tone.powerAcc[j], 0.0);
  EXPECT_EQ(CalcSens(&rec.sens, silence.data()), 0);
}

TEST(Tonality, NullInputsHaveNoEffect) {
  Records rec;
  std::vector<float> x = Tones({{300.0, 0.5f}}, 0.0f, 1);
  uint8_t out[3] = {7, 7, 7};
  ClassifyTonality(&rec.tone, nullptr, out);
  EXPECT_EQ(out[0], 7);
  ClassifyTonality(&rec.tone, x.data(), nullptr);
  for (int j = 0; j < 1024; ++j) ASSERT_EQ(rec.tone.powerAcc[j], 0.0);
  EXPECT_EQ(CalcSens(&rec.sens, nullptr), -1);
}

TEST(Tonality, LagCorrelationOfConstantIsOneAndMatchesLongDouble) {
  std::vector<float> a(1024, 3.75f);
  float curve[64];
  LagCorrelation(a.data(), 255, 362, curve);
  for (int d = 0; d < 64; ++d) EXPECT_EQ(curve[d], 1.0f) << d;
  std::mt19937 rng(4);
  for (size_t j = 0; j < a.size(); ++j) a[j] = static_cast<float>(rng() % 10000) / 100.0f;
  std::vector<long double> al(a.begin(), a.end());
  const int ranges[][2] = {{255, 362}, {362, 534}, {534, 701}, {46, 255}, {701, 1024}};
  for (const auto& r : ranges) {
    LagCorrelation(a.data(), r[0], r[1], curve);
    const std::vector<long double> ref = RefLag(al, r[0], r[1]);
    for (int d = 0; d < 64; ++d) EXPECT_NEAR(curve[d], static_cast<double>(ref[d]), 1e-6) << r[0] << " " << d;
  }
}

TEST(Tonality, CurveCorrelationOfScaledCurves) {
  std::mt19937 rng(9);
  float x[64], twice[64], negated[64], other[64];
  for (int d = 0; d < 64; ++d) {
    x[d] = static_cast<float>(rng() % 1000) / 1000.0f;
    twice[d] = 2.0f * x[d];
    negated[d] = -0.5f * x[d];
    other[d] = static_cast<float>(rng() % 1000) / 1000.0f;
  }
  EXPECT_EQ(CurveCorrelation(x, x, 64), 1.0);
  EXPECT_EQ(CurveCorrelation(x, twice, 64), 1.0);
  EXPECT_EQ(CurveCorrelation(x, negated, 64), -1.0);
  EXPECT_LT(std::fabs(CurveCorrelation(x, other, 64)), 0.5);
  // Lag 0 takes no part: changing it changes nothing.
  const double before = CurveCorrelation(x, other, 64);
  x[0] = 100.0f;
  EXPECT_EQ(CurveCorrelation(x, other, 64), before);
  // A constant curve: sxx syy = 0, the result is sxy = 0.
  float flat[64];
  std::fill(flat, flat + 64, 0.25f);
  EXPECT_EQ(CurveCorrelation(flat, other, 64), 0.0);
}

TEST(Tonality, CrestOfPeakAndFlat) {
  float v[25];
  std::fill(v, v + 25, 2.0f);
  EXPECT_DOUBLE_EQ(Crest(v, 25), 1.0);
  std::fill(v, v + 25, 0.0f);
  v[7] = 1.0f;
  EXPECT_DOUBLE_EQ(Crest(v, 25), 5.0);  // one peak among v values: sqrt(v)
  std::fill(v, v + 25, 0.0f);
  EXPECT_EQ(Crest(v, 25), 0.0);
}

TEST(Tonality, RegionMeasuresMatchLongDouble) {
  std::mt19937 rng(31);
  std::vector<float> spec(64), mag(1024);
  std::vector<long double> specL(64), magL(1024);
  const int edge[4] = {255, 362, 534, 701};
  for (int trial = 0; trial < 20; ++trial) {
    for (int e = 0; e < 64; ++e) specL[e] = spec[e] = static_cast<float>(rng() % 100000) / 1000.0f;
    for (int j = 0; j < 1024; ++j) magL[j] = mag[j] = static_cast<float>(1 + rng() % 100000) / 1000.0f;
    for (int r = 1; r <= 3; ++r) {
      const int lo = edge[r - 1], hi = edge[r];
      const ToneRegionMeasures m = MeasureRegion(spec.data(), mag.data(), lo, hi);
      EXPECT_NEAR(m.crest1, static_cast<double>(RefCrest(specL, 1, 25)), 1e-12);
      EXPECT_NEAR(m.crest2, static_cast<double>(RefCrest(specL, 2, 24)), 1e-12);
      EXPECT_NEAR(m.crest3, static_cast<double>(RefCrest(magL, lo + 2, (hi - lo) / 3 + 3)), 1e-12);
      const long double s1 = 100 * RefSum(specL, 1, 15) / RefSum(specL, 1, 32);
      const long double s2 = 100 * RefSum(specL, 2, 11) / RefSum(specL, 2, 22);
      if (std::fabs(s1 - std::round(s1)) > 1e-9) {
        EXPECT_EQ(m.share1, static_cast<int>(std::trunc(s1)));
      }
      if (std::fabs(s2 - std::round(s2)) > 1e-9) {
        EXPECT_EQ(m.share2, static_cast<int>(std::trunc(s2)));
      }
    }
  }
  // Zero denominators: the shares stay below every limit.
  std::fill(spec.begin(), spec.end(), 0.0f);
  const ToneRegionMeasures zero = MeasureRegion(spec.data(), mag.data(), 255, 362);
  EXPECT_LT(zero.share1, 0);
  EXPECT_LT(zero.share2, 0);
  EXPECT_EQ(zero.crest1, 0.0);
}

TEST(Tonality, PeakDetectorReportsTheHighestRegion) {
  struct Case {
    std::vector<std::pair<double, float>> tones;
    int byte;
  };
  // The peak detector looks at the bins from lo + 2 on, a third of each
  // region and 3 more: 257..294, 364..423, 536..593.
  const Case kCases[] = {
      {{{280.0, 0.3f}, {560.0, 0.3f}}, 192},
      {{{390.0, 0.3f}}, 128},
      {{{280.0, 0.3f}}, 64},
      {{{100.0, 0.3f}}, 0},
      {{{450.0, 0.3f}}, 0},  // in region 2 but beyond the bins it looks at
  };
  Records rec;
  for (const Case& c : kCases) {
    const std::vector<float> x = Tones(c.tones, 0.001f, 17);
    uint8_t out[3];
    ClassifyTonality(&rec.tone, x.data(), out);
    EXPECT_EQ(out[2], c.byte) << c.tones[0].first;
    int ref[3];
    RefClassify(x, ref);
    EXPECT_EQ(out[0], ref[0]);
    EXPECT_EQ(out[1], ref[1]);
    EXPECT_EQ(out[2], ref[2]);
  }
}

TEST(Tonality, ClassesAndPowerMatchLongDouble) {
  std::vector<std::vector<float>> signals = {
      Tones({}, 0.1f, 1),
      Comb(8.0, 200, 1000, 0.002f, 2),
      Comb(5.0, 250, 540, 0.01f, 3),
      Comb(12.0, 530, 720, 0.0005f, 4),
      Tones({{410.0, 0.2f}, {411.5, 0.2f}}, 0.0f, 5),
  };
  Records rec;
  std::vector<double> acc(1024, 0.0);
  for (const auto& x : signals) {
    uint8_t out[3];
    ClassifyTonality(&rec.tone, x.data(), out);
    int ref[3];
    RefClassify(x, ref);
    for (int d = 0; d < 3; ++d) EXPECT_EQ(out[d], ref[d]) << d;
    // The record keeps the spectra of the last region (3).
    const std::vector<long double> plain = DftMag(Block(x, false), 2048, 1024);
    const std::vector<long double> lagSpec = DftMag(RefLag(plain, 534, 701), 64, 64);
    for (int e = 0; e < 64; ++e) EXPECT_NEAR(rec.tone.lagSpec[e], static_cast<double>(lagSpec[e]), 1e-4) << e;
    const std::vector<long double> hann = DftMag(Block(x, true), 2048, 1024);
    // Within the rounding of the window and the samples to single precision.
    const double peak = static_cast<double>(*std::max_element(hann.begin(), hann.end()));
    for (int j = 0; j < 1024; ++j) ASSERT_NEAR(rec.tone.magHann[j], static_cast<double>(hann[j]), 1e-6 * peak);
    for (int j = 0; j < 1024; ++j) acc[j] += static_cast<double>(hann[j] * hann[j]);
  }
  for (int j = 0; j < 1024; ++j) ASSERT_NEAR(rec.tone.powerAcc[j], acc[j], 1e-6 * acc[j] + 1e-12) << j;
}

TEST(Tonality, SimilarityMatchesLongDouble) {
  std::vector<std::vector<float>> signals = {
      Tones({}, 0.1f, 11),
      Comb(9.0, 30, 1024, 0.001f, 12),       // the same comb in both ranges
      Comb(7.0, 30, 260, 0.001f, 13),        // a comb in the low range only
      Tones({{100.0, 0.3f}, {800.0, 0.3f}}, 0.01f, 14),
  };
  Records rec;
  int highest = 0;
  for (const auto& x : signals) {
    const int32_t got = CalcSens(&rec.sens, x.data());
    const long double c = RefSensCorrelation(x);
    const int want = static_cast<int>(std::trunc(255.0L * std::max(0.0L, std::min(1.0L, c))));
    EXPECT_NEAR(got, want, 1) << static_cast<double>(c);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, 255);
    highest = std::max(highest, got);
  }
  EXPECT_GT(highest, 128);  // the common comb is recognised as similar
}

// ---- Vector kernels against their scalar references ----

bool SameFloats(const float* a, const float* b, int count) {
  return std::memcmp(a, b, sizeof(float) * static_cast<size_t>(count)) == 0;
}

// The ranges the classifiers use, a few others down to one bin per sum, and
// two longer than the 512 bins that the vector kernels convert on their stack.
const int kLagRanges[][2] = {{255, 362}, {362, 534}, {534, 701}, {46, 255}, {701, 1024},
                             {0, 65},    {3, 71},    {100, 200}, {17, 1024}, {0, 1024}};

// Magnitude spectra of 1024 bins: the plain and windowed spectra of
// programme blocks, random spectra of several kinds, a constant, silence, and
// spectra with zeros where a lag's own sum or the common sum vanishes.
std::vector<std::vector<float>> TestSpectra() {
  std::vector<std::vector<float>> spectra;
  std::vector<double> spec(2 * vosk::kCentredFftSize);
  const std::vector<std::vector<float>> blocks = tonality_testonly::ProgrammeBlocks(2);
  for (const auto& block : blocks) {
    for (bool hann : {false, true}) {
      const std::vector<float> x = hann ? tonality_testonly::Windowed(block) : block;
      FftRealRef(tonality_testonly::Centred(x).data(), spec.data(), vosk::kCentredFftSize);
      std::vector<float> mag(1024);
      MagnitudesRef(spec.data(), 1024, mag.data());
      spectra.push_back(mag);
    }
  }
  for (int kind = 0; kind < 4; ++kind) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      std::vector<float> mag = tonality_testonly::RandomBlock(1024, kind, 500u + 10u * seed + kind);
      for (float& v : mag) v = std::fabs(v);
      spectra.push_back(mag);
    }
  }
  spectra.emplace_back(1024, 3.75f);
  spectra.emplace_back(1024, 0.0f);
  std::vector<float> tail = spectra[0], head = spectra[0];
  for (int j = 300; j < 1024; ++j) tail[j] = 0.0f;  // syy = 0 for the late lags of [255, 362)
  for (int j = 0; j < 300; ++j) head[j] = 0.0f;     // sxx = 0 for [255, 362)
  spectra.push_back(tail);
  spectra.push_back(head);
  return spectra;
}

using LagKernel = void (*)(const float*, int, int, float*);

void ExpectLagKernelMatchesReference(LagKernel kernel, const char* name) {
  const std::vector<std::vector<float>> spectra = TestSpectra();
  for (size_t s = 0; s < spectra.size(); ++s) {
    for (const auto& r : kLagRanges) {
      float want[64], got[64];
      std::fill(got, got + 64, -1.0f);
      LagCorrelationRef(spectra[s].data(), r[0], r[1], want);
      kernel(spectra[s].data(), r[0], r[1], got);
      EXPECT_TRUE(SameFloats(got, want, 64)) << name << " spectrum " << s << " range " << r[0] << ".." << r[1];
    }
  }
}

// The sums come out of the kernels bit for bit: a change of their order
// would hardly ever reach the curve (rounded to single precision), so it
// is looked for here. The reference's sums give the reference's curve.
void ExpectLagSumsMatchReference(void (*kernel)(const float*, int, int, LagSumsData*), const char* name) {
  const std::vector<std::vector<float>> spectra = TestSpectra();
  for (size_t s = 0; s < spectra.size(); ++s) {
    for (const auto& r : kLagRanges) {
      LagSumsData want, got;
      std::memset(&got, 0xA5, sizeof got);
      LagSumsRef(spectra[s].data(), r[0], r[1], &want);
      kernel(spectra[s].data(), r[0], r[1], &got);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0) << name << " spectrum " << s << " range " << r[0];
    }
  }
}

TEST(TonalityKernels, LagSumsOfTheReferenceGiveItsCurve) {
  const std::vector<std::vector<float>> spectra = TestSpectra();
  for (size_t s = 0; s < spectra.size(); ++s) {
    for (const auto& r : kLagRanges) {
      LagSumsData sums;
      LagSumsRef(spectra[s].data(), r[0], r[1], &sums);
      float want[64], got[64];
      LagCorrelationRef(spectra[s].data(), r[0], r[1], want);
      LagCurveRef(sums, got);
      EXPECT_TRUE(SameFloats(got, want, 64)) << s << " " << r[0];
    }
  }
}

TEST(TonalityKernels, LagSumsSse2MatchReference) { ExpectLagSumsMatchReference(LagSumsSse2, "SSE2"); }

TEST(TonalityKernels, LagSumsAvxMatchReference) {
  if (!CpuHasAvx()) GTEST_SKIP() << "no AVX on this processor";
  ExpectLagSumsMatchReference(LagSumsAvx, "AVX");
}

TEST(TonalityKernels, LagCorrelationSse2MatchesReference) {
  ExpectLagKernelMatchesReference(LagCorrelationSse2, "SSE2");
}

TEST(TonalityKernels, LagCorrelationAvxMatchesReference) {
  if (!CpuHasAvx()) GTEST_SKIP() << "no AVX on this processor";
  ExpectLagKernelMatchesReference(LagCorrelationAvx, "AVX");
}

TEST(TonalityKernels, LagCorrelationOfTheClassifiersMatchesReference) {
  ExpectLagKernelMatchesReference(LagCorrelation, "dispatched");
}

// Ranges longer than the kernels convert on their stack (512 bins) take
// the other path of each kernel: still the reference's bits. (kLagRanges
// has such ranges too.)
TEST(TonalityKernels, LagCorrelationOfLongRangesMatchesReference) {
  std::vector<float> a = tonality_testonly::RandomBlock(2048, 0, 61);
  for (float& v : a) v = std::fabs(v);
  for (const auto& r : {std::make_pair(0, 512), std::make_pair(0, 513), std::make_pair(0, 1100),
                        std::make_pair(900, 2048), std::make_pair(0, 2048)}) {
    float want[64], got[64];
    LagCorrelationRef(a.data(), r.first, r.second, want);
    LagCorrelationSse2(a.data(), r.first, r.second, got);
    EXPECT_TRUE(SameFloats(got, want, 64)) << "SSE2 " << r.first << ".." << r.second;
    LagSumsData sumsWant, sumsGot;
    LagSumsRef(a.data(), r.first, r.second, &sumsWant);
    LagSumsSse2(a.data(), r.first, r.second, &sumsGot);
    EXPECT_EQ(std::memcmp(&sumsGot, &sumsWant, sizeof sumsWant), 0) << "SSE2 " << r.first << ".." << r.second;
    if (CpuHasAvx()) {
      LagCorrelationAvx(a.data(), r.first, r.second, got);
      EXPECT_TRUE(SameFloats(got, want, 64)) << "AVX " << r.first << ".." << r.second;
      LagSumsAvx(a.data(), r.first, r.second, &sumsGot);
      EXPECT_EQ(std::memcmp(&sumsGot, &sumsWant, sizeof sumsWant), 0) << "AVX " << r.first << ".." << r.second;
    }
  }
}

// Spectra of 2048 complex values with real and imaginary parts of random
// sign and size (zeros and signed zeros among them); counts from 1 up, so
// that the kernels' tails run. The AVX kernel only where the processor has
// AVX.
TEST(TonalityKernels, MagnitudesMatchReference) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::vector<float> parts = tonality_testonly::RandomBlock(4096, static_cast<int>(seed % 4), seed);
    std::vector<double> spec(parts.begin(), parts.end());
    spec[5] = -0.0;
    for (size_t k = 0; k < spec.size(); k += 7) spec[k] *= 1e5;
    for (int count : {1, 2, 3, 7, 64, 1023, 1024, 2048}) {
      std::vector<float> want(count), got(count + 1, -1.0f);
      MagnitudesRef(spec.data(), count, want.data());
      MagnitudesSse2(spec.data(), count, got.data());
      EXPECT_TRUE(SameFloats(got.data(), want.data(), count)) << seed << " " << count;
      EXPECT_EQ(got[count], -1.0f);
      if (CpuHasAvx()) {
        std::fill(got.begin(), got.end(), -1.0f);
        MagnitudesAvx(spec.data(), count, got.data());
        EXPECT_TRUE(SameFloats(got.data(), want.data(), count)) << "AVX " << seed << " " << count;
        EXPECT_EQ(got[count], -1.0f);
      }
      Magnitudes(spec.data(), count, got.data());
      EXPECT_TRUE(SameFloats(got.data(), want.data(), count)) << seed << " " << count;
    }
  }
}

TEST(TonalityKernels, AccumulatePowerMatchesReference) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const std::vector<float> mag = tonality_testonly::RandomBlock(1024, static_cast<int>(seed % 4), seed + 40);
    const std::vector<float> start = tonality_testonly::RandomBlock(1025, 1, seed + 80);
    for (int count : {1, 2, 3, 5, 6, 7, 64, 1023, 1024}) {
      std::vector<double> want(start.begin(), start.end()), got(start.begin(), start.end());
      for (int round = 0; round < 3; ++round) {
        AccumulatePowerRef(mag.data(), count, want.data());
        AccumulatePowerSse2(mag.data(), count, got.data());
      }
      EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * got.size()), 0) << seed << " " << count;
      AccumulatePower(mag.data(), count, got.data());
      AccumulatePowerRef(mag.data(), count, want.data());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * got.size()), 0) << seed << " " << count;
    }
  }
}

// The 64-point transforms of the classifier: lag curves of programme
// spectra in every region, every bin equal, the magnitudes bit for bit.
TEST(TonalityKernels, LagCurveTransformMatchesReference) {
  const std::vector<std::vector<float>> spectra = TestSpectra();
  for (size_t s = 0; s < spectra.size(); ++s) {
    for (const auto& r : kLagRanges) {
      float curve[64];
      LagCorrelationRef(spectra[s].data(), r[0], r[1], curve);
      double want[128], got[128];
      FftRealRef(curve, want, 64);
      FftReal(curve, got, 64);
      for (int k = 0; k < 128; ++k) ASSERT_TRUE(got[k] == want[k]) << s << " " << r[0] << " " << k;
      float magWant[64], magGot[64];
      MagnitudesRef(want, 64, magWant);
      Magnitudes(got, 64, magGot);
      EXPECT_TRUE(SameFloats(magGot, magWant, 64)) << s << " " << r[0];
    }
  }
}

// ---- Both measures against their steps done with the reference kernels ----

// Every block of the programme (mid signal and both channels of each
// section) through both measures and through their reference steps: the
// class bytes, the similarity, every spectrum and curve the records keep and
// the accumulated power, bit for bit, in both floating-point modes.
TEST(TonalityKernels, MeasuresMatchTheirReferenceSteps) {
  const std::vector<std::vector<float>> blocks = tonality_testonly::ProgrammeBlocks(6);
  for (bool ftz : {false, true}) {
    vosk::FpModeGuard mode(ftz);
    Records fast, ref;
    int fired = 0, similar = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const std::string what = "block " + std::to_string(b) + (ftz ? " ftz" : "");
      uint8_t got[3], want[3];
      ClassifyTonality(&fast.tone, blocks[b].data(), got);
      tonality_testonly::ClassifyWithReferenceKernels(&ref.tone, blocks[b].data(), want);
      for (int d = 0; d < 3; ++d) EXPECT_EQ(got[d], want[d]) << what;
      for (int d = 0; d < 3; ++d) fired += got[d] != 0;
      EXPECT_TRUE(SameFloats(fast.tone.magPlain, ref.tone.magPlain, 1024)) << what;
      EXPECT_TRUE(SameFloats(fast.tone.magHann, ref.tone.magHann, 1024)) << what;
      EXPECT_TRUE(SameFloats(fast.tone.lagCurve, ref.tone.lagCurve, 64)) << what;
      EXPECT_TRUE(SameFloats(fast.tone.lagSpec, ref.tone.lagSpec, 64)) << what;
      EXPECT_EQ(std::memcmp(fast.tone.powerAcc, ref.tone.powerAcc, sizeof(double) * 1024), 0) << what;
      const int32_t sens = CalcSens(&fast.sens, blocks[b].data());
      EXPECT_EQ(sens, tonality_testonly::SensWithReferenceKernels(&ref.sens, blocks[b].data())) << what;
      similar += sens > 0;
      EXPECT_TRUE(SameFloats(fast.sens.mag, ref.sens.mag, 1024)) << what;
      EXPECT_TRUE(SameFloats(fast.sens.curveLow, ref.sens.curveLow, 64)) << what;
      EXPECT_TRUE(SameFloats(fast.sens.curveHigh, ref.sens.curveHigh, 64)) << what;
    }
    // The material exercises the detectors and the similarity measure.
    EXPECT_GT(fired, 0);
    EXPECT_GT(similar, 0);
  }
}

}  // namespace
