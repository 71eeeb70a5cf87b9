// AVX kernels of the classifiers: the lag correlation with four lags per
// register, sixteen per pass over the bins, each lane accumulating its own
// lag's sums in the reference's order; the magnitudes with four bins per
// register. Only multiplications, additions, divisions and square roots, no
// fused multiply-add: this file is built with AVX and without FMA, and the
// callers run it only where CpuHasAvx().
//
// Nothing here may come from a header's inline function other than the
// intrinsics: a copy of such a function built for AVX could be the one the
// linker keeps for the whole program.
#include <immintrin.h>

#include "analysis/tonality.h"

#if !defined(__AVX__) || defined(__FMA__)
#error "tonality_avx.cpp is built with -mavx and without FMA."
#endif

namespace {

constexpr int kLagsPerPass = 16;  // four registers of four lags
constexpr int kMaxBins = 512;     // longest range converted on the stack (4 KB; the classifiers use up to 323)

}  // namespace

void LagSumsAvx(const float* a, int lo, int hi, LagSumsData* sums) {
  const int n = hi - lo - vosk::kToneLags;
  if (n + vosk::kToneLags > kMaxBins) {
    LagSumsSse2(a, lo, hi, sums);
    return;
  }
  // The bins [lo, hi) in double, converted once instead of once per lag.
  alignas(32) double x[kMaxBins];
  const int bins = n + vosk::kToneLags - 1;  // lo .. hi - 2 are read
  int j = 0;
  for (; j + 4 <= bins; j += 4) _mm256_store_pd(x + j, _mm256_cvtps_pd(_mm_loadu_ps(a + lo + j)));
  for (; j < bins; ++j) x[j] = static_cast<double>(a[lo + j]);
  double sxx = 0.0;
  for (int i = 0; i < n; ++i) sxx += x[i] * x[i];
  sums->sxx = sxx;
  for (int d = 0; d < vosk::kToneLags; d += kLagsPerPass) {
    // Lane k of register r: lag d + 4r + k.
    __m256d syy0 = _mm256_setzero_pd(), syy1 = _mm256_setzero_pd();
    __m256d syy2 = _mm256_setzero_pd(), syy3 = _mm256_setzero_pd();
    __m256d sxy0 = _mm256_setzero_pd(), sxy1 = _mm256_setzero_pd();
    __m256d sxy2 = _mm256_setzero_pd(), sxy3 = _mm256_setzero_pd();
    const double* y = x + d;
    for (int i = 0; i < n; ++i) {
      const __m256d xi = _mm256_broadcast_sd(x + i);
      const __m256d y0 = _mm256_loadu_pd(y + i);
      const __m256d y1 = _mm256_loadu_pd(y + i + 4);
      const __m256d y2 = _mm256_loadu_pd(y + i + 8);
      const __m256d y3 = _mm256_loadu_pd(y + i + 12);
      syy0 = _mm256_add_pd(syy0, _mm256_mul_pd(y0, y0));
      syy1 = _mm256_add_pd(syy1, _mm256_mul_pd(y1, y1));
      syy2 = _mm256_add_pd(syy2, _mm256_mul_pd(y2, y2));
      syy3 = _mm256_add_pd(syy3, _mm256_mul_pd(y3, y3));
      sxy0 = _mm256_add_pd(sxy0, _mm256_mul_pd(xi, y0));
      sxy1 = _mm256_add_pd(sxy1, _mm256_mul_pd(xi, y1));
      sxy2 = _mm256_add_pd(sxy2, _mm256_mul_pd(xi, y2));
      sxy3 = _mm256_add_pd(sxy3, _mm256_mul_pd(xi, y3));
    }
    _mm256_storeu_pd(sums->syy + d, syy0);
    _mm256_storeu_pd(sums->syy + d + 4, syy1);
    _mm256_storeu_pd(sums->syy + d + 8, syy2);
    _mm256_storeu_pd(sums->syy + d + 12, syy3);
    _mm256_storeu_pd(sums->sxy + d, sxy0);
    _mm256_storeu_pd(sums->sxy + d + 4, sxy1);
    _mm256_storeu_pd(sums->sxy + d + 8, sxy2);
    _mm256_storeu_pd(sums->sxy + d + 12, sxy3);
  }
}

// curve[d] = sxy / sqrt(sxx syy), or sxy where sxx syy is exactly 0, four
// lags per register.
void LagCorrelationAvx(const float* a, int lo, int hi, float* curve) {
  LagSumsData sums;
  LagSumsAvx(a, lo, hi, &sums);
  const __m256d sxx = _mm256_set1_pd(sums.sxx);
  for (int d = 0; d < vosk::kToneLags; d += 4) {
    const __m256d sxy = _mm256_loadu_pd(sums.sxy + d);
    const __m256d p = _mm256_mul_pd(sxx, _mm256_loadu_pd(sums.syy + d));
    const __m256d zero = _mm256_cmp_pd(p, _mm256_setzero_pd(), _CMP_EQ_OQ);
    const __m256d normalised = _mm256_div_pd(sxy, _mm256_sqrt_pd(p));
    _mm_storeu_ps(curve + d, _mm256_cvtpd_ps(_mm256_blendv_pd(normalised, sxy, zero)));
  }
}

void MagnitudesAvx(const double* spec, int count, float* mag) {
  int j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256d b0 = _mm256_loadu_pd(spec + 2 * j);      // re j, im j, re j+1, im j+1
    const __m256d b1 = _mm256_loadu_pd(spec + 2 * j + 4);  // re j+2, im j+2, re j+3, im j+3
    const __m256d re = _mm256_unpacklo_pd(b0, b1);         // j, j+2, j+1, j+3
    const __m256d im = _mm256_unpackhi_pd(b0, b1);
    const __m256d sq = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
    const __m128 m = _mm256_cvtpd_ps(_mm256_sqrt_pd(sq));  // j, j+2, j+1, j+3
    _mm_storeu_ps(mag + j, _mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  if (j < count) MagnitudesRef(spec + 2 * j, count - j, mag + j);
}
