// AVX kernel of the lag correlation: four lags per register, sixteen per
// pass over the bins, each lane accumulating its own lag's sums in the
// reference's order. Only multiplications and additions, no fused
// multiply-add: this file is built with AVX and without FMA, and the caller
// runs it only where CpuHasAvx().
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

// curve[0 .. 3] from the sums of four lags: sxy / sqrt(sxx syy), or sxy
// where sxx syy is exactly 0.
inline void StoreFourLags(float* curve, __m256d sxx, __m256d syy, __m256d sxy) {
  const __m256d p = _mm256_mul_pd(sxx, syy);
  const __m256d zero = _mm256_cmp_pd(p, _mm256_setzero_pd(), _CMP_EQ_OQ);
  const __m256d normalised = _mm256_div_pd(sxy, _mm256_sqrt_pd(p));
  _mm_storeu_ps(curve, _mm256_cvtpd_ps(_mm256_blendv_pd(normalised, sxy, zero)));
}

}  // namespace

void LagCorrelationAvx(const float* a, int lo, int hi, float* curve) {
  const int n = hi - lo - vosk::kToneLags;
  const float* x = a + lo;
  double sxx = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i]);
    sxx += v * v;
  }
  const __m256d vxx = _mm256_set1_pd(sxx);
  for (int d = 0; d < vosk::kToneLags; d += kLagsPerPass) {
    // Lane k of register r: lag d + 4r + k.
    __m256d syy0 = _mm256_setzero_pd(), syy1 = _mm256_setzero_pd();
    __m256d syy2 = _mm256_setzero_pd(), syy3 = _mm256_setzero_pd();
    __m256d sxy0 = _mm256_setzero_pd(), sxy1 = _mm256_setzero_pd();
    __m256d sxy2 = _mm256_setzero_pd(), sxy3 = _mm256_setzero_pd();
    const float* y = x + d;
    for (int i = 0; i < n; ++i) {
      const __m256d xi = _mm256_set1_pd(static_cast<double>(x[i]));
      const __m256d y0 = _mm256_cvtps_pd(_mm_loadu_ps(y + i));
      const __m256d y1 = _mm256_cvtps_pd(_mm_loadu_ps(y + i + 4));
      const __m256d y2 = _mm256_cvtps_pd(_mm_loadu_ps(y + i + 8));
      const __m256d y3 = _mm256_cvtps_pd(_mm_loadu_ps(y + i + 12));
      syy0 = _mm256_add_pd(syy0, _mm256_mul_pd(y0, y0));
      syy1 = _mm256_add_pd(syy1, _mm256_mul_pd(y1, y1));
      syy2 = _mm256_add_pd(syy2, _mm256_mul_pd(y2, y2));
      syy3 = _mm256_add_pd(syy3, _mm256_mul_pd(y3, y3));
      sxy0 = _mm256_add_pd(sxy0, _mm256_mul_pd(xi, y0));
      sxy1 = _mm256_add_pd(sxy1, _mm256_mul_pd(xi, y1));
      sxy2 = _mm256_add_pd(sxy2, _mm256_mul_pd(xi, y2));
      sxy3 = _mm256_add_pd(sxy3, _mm256_mul_pd(xi, y3));
    }
    StoreFourLags(curve + d, vxx, syy0, sxy0);
    StoreFourLags(curve + d + 4, vxx, syy1, sxy1);
    StoreFourLags(curve + d + 8, vxx, syy2, sxy2);
    StoreFourLags(curve + d + 12, vxx, syy3, sxy3);
  }
}
