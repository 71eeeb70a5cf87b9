// SSE2 kernels of the classifiers: the lag correlation with two lags per
// register, the magnitudes and the power accumulator with two bins per
// register. Each lane does the reference's operations for its own result in
// the reference's order.
#include <emmintrin.h>

#include "analysis/tonality.h"

namespace {

constexpr int kLagsPerPass = 8;  // four registers of two lags
constexpr int kMaxBins = 512;    // longest range converted on the stack (4 KB; the classifiers use up to 323)

}  // namespace

void LagSumsSse2(const float* a, int lo, int hi, LagSumsData* sums) {
  const int n = hi - lo - vosk::kToneLags;
  if (n + vosk::kToneLags > kMaxBins) {
    LagSumsRef(a, lo, hi, sums);
    return;
  }
  // The bins [lo, hi) in double, converted once instead of once per lag.
  alignas(16) double x[kMaxBins];
  const int bins = n + vosk::kToneLags - 1;  // lo .. hi - 2 are read
  for (int j = 0; j < bins; ++j) x[j] = static_cast<double>(a[lo + j]);
  double sxx = 0.0;
  for (int i = 0; i < n; ++i) sxx += x[i] * x[i];
  sums->sxx = sxx;
  for (int d = 0; d < vosk::kToneLags; d += kLagsPerPass) {
    // Lane k of register r: lag d + 2r + k.
    __m128d syy0 = _mm_setzero_pd(), syy1 = _mm_setzero_pd(), syy2 = _mm_setzero_pd(), syy3 = _mm_setzero_pd();
    __m128d sxy0 = _mm_setzero_pd(), sxy1 = _mm_setzero_pd(), sxy2 = _mm_setzero_pd(), sxy3 = _mm_setzero_pd();
    const double* y = x + d;
    for (int i = 0; i < n; ++i) {
      const __m128d xi = _mm_load1_pd(x + i);
      const __m128d y0 = _mm_loadu_pd(y + i);
      const __m128d y1 = _mm_loadu_pd(y + i + 2);
      const __m128d y2 = _mm_loadu_pd(y + i + 4);
      const __m128d y3 = _mm_loadu_pd(y + i + 6);
      syy0 = _mm_add_pd(syy0, _mm_mul_pd(y0, y0));
      syy1 = _mm_add_pd(syy1, _mm_mul_pd(y1, y1));
      syy2 = _mm_add_pd(syy2, _mm_mul_pd(y2, y2));
      syy3 = _mm_add_pd(syy3, _mm_mul_pd(y3, y3));
      sxy0 = _mm_add_pd(sxy0, _mm_mul_pd(xi, y0));
      sxy1 = _mm_add_pd(sxy1, _mm_mul_pd(xi, y1));
      sxy2 = _mm_add_pd(sxy2, _mm_mul_pd(xi, y2));
      sxy3 = _mm_add_pd(sxy3, _mm_mul_pd(xi, y3));
    }
    _mm_storeu_pd(sums->syy + d, syy0);
    _mm_storeu_pd(sums->syy + d + 2, syy1);
    _mm_storeu_pd(sums->syy + d + 4, syy2);
    _mm_storeu_pd(sums->syy + d + 6, syy3);
    _mm_storeu_pd(sums->sxy + d, sxy0);
    _mm_storeu_pd(sums->sxy + d + 2, sxy1);
    _mm_storeu_pd(sums->sxy + d + 4, sxy2);
    _mm_storeu_pd(sums->sxy + d + 6, sxy3);
  }
}

// curve[d] = sxy / sqrt(sxx syy), or sxy where sxx syy is exactly 0, two
// lags per register.
void LagCorrelationSse2(const float* a, int lo, int hi, float* curve) {
  LagSumsData sums;
  LagSumsSse2(a, lo, hi, &sums);
  const __m128d sxx = _mm_set1_pd(sums.sxx);
  for (int d = 0; d < vosk::kToneLags; d += 2) {
    const __m128d sxy = _mm_loadu_pd(sums.sxy + d);
    const __m128d p = _mm_mul_pd(sxx, _mm_loadu_pd(sums.syy + d));
    const __m128d zero = _mm_cmpeq_pd(p, _mm_setzero_pd());
    const __m128d normalised = _mm_div_pd(sxy, _mm_sqrt_pd(p));
    const __m128d v = _mm_or_pd(_mm_and_pd(zero, sxy), _mm_andnot_pd(zero, normalised));
    _mm_storel_pi(reinterpret_cast<__m64*>(curve + d), _mm_cvtpd_ps(v));
  }
}

void MagnitudesSse2(const double* spec, int count, float* mag) {
  int j = 0;
  for (; j + 2 <= count; j += 2) {
    const __m128d b0 = _mm_loadu_pd(spec + 2 * j);      // re j, im j
    const __m128d b1 = _mm_loadu_pd(spec + 2 * j + 2);  // re j+1, im j+1
    const __m128d re = _mm_unpacklo_pd(b0, b1);
    const __m128d im = _mm_unpackhi_pd(b0, b1);
    const __m128d sq = _mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im));
    _mm_storel_pi(reinterpret_cast<__m64*>(mag + j), _mm_cvtpd_ps(_mm_sqrt_pd(sq)));
  }
  if (j < count) MagnitudesRef(spec + 2 * j, count - j, mag + j);
}

void AccumulatePowerSse2(const float* mag, int count, double* acc) {
  int j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m128 f = _mm_loadu_ps(mag + j);
    const __m128d m0 = _mm_cvtps_pd(f);
    const __m128d m1 = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    _mm_storeu_pd(acc + j, _mm_add_pd(_mm_loadu_pd(acc + j), _mm_mul_pd(m0, m0)));
    _mm_storeu_pd(acc + j + 2, _mm_add_pd(_mm_loadu_pd(acc + j + 2), _mm_mul_pd(m1, m1)));
  }
  if (j < count) AccumulatePowerRef(mag + j, count - j, acc + j);
}
