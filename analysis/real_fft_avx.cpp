// AVX kernels of the real FFT: the butterflies of FftRealRef, four columns
// at a time, in the order of operations of the SSE2 kernels
// (real_fft_sse2.cpp). Only multiplications, additions and subtractions, no
// fused multiply-add: this file is built with AVX and without FMA, and the
// callers run it only where CpuHasAvx().
//
// Layout during the stages: elements 4q .. 4q + 3 sit at out + 8q, four real
// parts then four imaginary parts, in the lane order 4q, 4q + 2, 4q + 1,
// 4q + 3. That is the order in which one unpack of two twiddle-table loads
// (pairs j, j + 1 and j + 2, j + 3) delivers the cosines and the sines of
// four columns, and the order from which one unpack per half gives the
// (re, im) pairs of elements 4q, 4q + 1 and 4q + 2, 4q + 3 at the end.
//
// Nothing here may come from a header's inline function other than the
// intrinsics: a copy of such a function built for AVX could be the one the
// linker keeps for the whole program.
#include <immintrin.h>

#include "analysis/real_fft.h"

#if !defined(__AVX__) || defined(__FMA__)
#error "real_fft_avx.cpp is built with -mavx and without FMA."
#endif

namespace {

// Twiddles of four columns j .. j + 3 in the lane order j, j + 2, j + 1, j + 3.
struct ColumnTwiddles {
  __m256d c;
  __m256d s;
};

// Real and imaginary parts of four elements in the lane order above.
struct Split {
  __m256d re;
  __m256d im;
};

inline const double* StageTwiddles(const double* table, int m) { return table + 2 * (m - 1); }

inline ColumnTwiddles LoadTwiddles(const double* stage, int j) {
  const __m256d p0 = _mm256_loadu_pd(stage + 2 * j);      // c_j s_j c_j+1 s_j+1
  const __m256d p1 = _mm256_loadu_pd(stage + 2 * j + 4);  // c_j+2 s_j+2 c_j+3 s_j+3
  return {_mm256_unpacklo_pd(p0, p1), _mm256_unpackhi_pd(p0, p1)};
}

inline Split Load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }

inline void Store(double* p, const Split& v) {
  _mm256_storeu_pd(p, v.re);
  _mm256_storeu_pd(p + 4, v.im);
}

// b w = (b.re wc - b.im ws, b.re ws + b.im wc).
inline Split Rotate(const Split& b, const ColumnTwiddles& w) {
  return {_mm256_sub_pd(_mm256_mul_pd(b.re, w.c), _mm256_mul_pd(b.im, w.s)),
          _mm256_add_pd(_mm256_mul_pd(b.re, w.s), _mm256_mul_pd(b.im, w.c))};
}

// a, b := a + b w, a - b w.
inline void Butterfly(Split& a, Split& b, const ColumnTwiddles& w) {
  const Split t = Rotate(b, w);
  b.re = _mm256_sub_pd(a.re, t.re);
  b.im = _mm256_sub_pd(a.im, t.im);
  a.re = _mm256_add_pd(a.re, t.re);
  a.im = _mm256_add_pd(a.im, t.im);
}

// Stages m and 2m (m >= 4, 4m <= n), as Radix4Pass of the SSE2 kernel.
void Radix4Pass(double* out, int n, int m, const double* table) {
  const double* first = StageTwiddles(table, m);
  const double* second = StageTwiddles(table, 2 * m);
  for (int j = 0; j < m; j += 4) {
    const ColumnTwiddles w1 = LoadTwiddles(first, j);
    const ColumnTwiddles w2 = LoadTwiddles(second, j);
    const ColumnTwiddles w3 = LoadTwiddles(second, j + m);
    for (int base = 0; base < n; base += 4 * m) {
      double* p = out + 2 * (base + j);
      Split e0 = Load(p);
      Split e1 = Load(p + 2 * m);
      Split e2 = Load(p + 4 * m);
      Split e3 = Load(p + 6 * m);
      Butterfly(e0, e1, w1);
      Butterfly(e2, e3, w1);
      Butterfly(e0, e2, w2);
      Butterfly(e1, e3, w3);
      Store(p, e0);
      Store(p + 2 * m, e1);
      Store(p + 4 * m, e2);
      Store(p + 6 * m, e3);
    }
  }
}

// Stage m alone (m >= 4, 2m <= n).
void Radix2Pass(double* out, int n, int m, const double* table) {
  const double* stage = StageTwiddles(table, m);
  for (int j = 0; j < m; j += 4) {
    const ColumnTwiddles w = LoadTwiddles(stage, j);
    for (int base = 0; base < n; base += 2 * m) {
      double* p = out + 2 * (base + j);
      Split e0 = Load(p);
      Split e1 = Load(p + 2 * m);
      Butterfly(e0, e1, w);
      Store(p, e0);
      Store(p + 2 * m, e1);
    }
  }
}

// Four elements back to (re, im) order over the block they came from.
inline void StoreInterleaved(double* p, __m256d re, __m256d im) {
  _mm256_storeu_pd(p, _mm256_unpacklo_pd(re, im));      // elements 4q, 4q + 1
  _mm256_storeu_pd(p + 4, _mm256_unpackhi_pd(re, im));  // elements 4q + 2, 4q + 3
}

// The block of elements 4k .. 4k + 3 after stages 1 and 2 (see the SSE2
// kernel): real parts E0 = s0 + s1, E1 = d0 + dc, E2 = s0 - s1,
// E3 = d0 - dc, imaginary parts 0, ds, 0, 0 - ds; stored in the lane order
// E0, E2, E1, E3.
inline void StoreFirstTwoStages(double* p, double s0, double d0, double s1, double dc, double ds) {
  const __m256d a = _mm256_set_pd(d0, d0, s0, s0);
  const __m256d b = _mm256_set_pd(dc, dc, s1, s1);
  _mm256_storeu_pd(p, _mm256_blend_pd(_mm256_add_pd(a, b), _mm256_sub_pd(a, b), 0xA));
  _mm256_storeu_pd(p + 4, _mm256_set_pd(0.0 - ds, ds, 0.0, 0.0));
}

// The blocks of four groups at once. The input of group k is read at
// t = r(4k) / 2 (and at fixed distances from it), so four consecutive t
// have their inputs side by side: lane i of the arguments holds E0, E2, E1,
// E3 (real parts) and ds of the group with t + i, k = r(4(t + i)) / 2 (the
// bit reversal is its own inverse). A transpose turns the lanes into the
// groups' blocks.
inline void StoreFourGroups(double* out, const int32_t* rev4t, __m256d e0, __m256d e2, __m256d e1, __m256d e3,
                            __m256d ds) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d nds = _mm256_sub_pd(zero, ds);
  const __m256d lo02 = _mm256_unpacklo_pd(e0, e2);  // lanes 0 and 2: E0 E2
  const __m256d hi02 = _mm256_unpackhi_pd(e0, e2);  // lanes 1 and 3
  const __m256d lo13 = _mm256_unpacklo_pd(e1, e3);  // lanes 0 and 2: E1 E3
  const __m256d hi13 = _mm256_unpackhi_pd(e1, e3);  // lanes 1 and 3
  const __m256d dlo = _mm256_unpacklo_pd(ds, nds);  // lanes 0 and 2: ds, 0 - ds
  const __m256d dhi = _mm256_unpackhi_pd(ds, nds);  // lanes 1 and 3
  double* p0 = out + 4 * rev4t[0];  // 8k = 4 (2k) = 4 r(4t)
  double* p1 = out + 4 * rev4t[4];
  double* p2 = out + 4 * rev4t[8];
  double* p3 = out + 4 * rev4t[12];
  _mm256_storeu_pd(p0, _mm256_permute2f128_pd(lo02, lo13, 0x20));
  _mm256_storeu_pd(p0 + 4, _mm256_permute2f128_pd(zero, dlo, 0x20));
  _mm256_storeu_pd(p1, _mm256_permute2f128_pd(hi02, hi13, 0x20));
  _mm256_storeu_pd(p1 + 4, _mm256_permute2f128_pd(zero, dhi, 0x20));
  _mm256_storeu_pd(p2, _mm256_permute2f128_pd(lo02, lo13, 0x31));
  _mm256_storeu_pd(p2 + 4, _mm256_permute2f128_pd(zero, dlo, 0x30));
  _mm256_storeu_pd(p3, _mm256_permute2f128_pd(hi02, hi13, 0x31));
  _mm256_storeu_pd(p3 + 4, _mm256_permute2f128_pd(zero, dhi, 0x30));
}

}  // namespace

void FftRealAvx(const float* in, double* out, int n) {
  if (n < 4) {
    FftRealRef(in, out, n);
    return;
  }
  const int32_t* rev = GetBitRevTable(n);
  const double* table = GetTrigTable(n);
  if (rev == nullptr || table == nullptr) return;
  const double c = StageTwiddles(table, 2)[2];  // stage 2, column 1
  const double s = StageTwiddles(table, 2)[3];
  const int quarter = n / 4;
  if (quarter < 4) {
    for (int k = 0; k < quarter; ++k) {
      const int t = rev[4 * k] >> 1;
      const double x0 = static_cast<double>(in[t]);
      const double x1 = static_cast<double>(in[t + 2 * quarter]);
      const double x2 = static_cast<double>(in[t + quarter]);
      const double x3 = static_cast<double>(in[t + 3 * quarter]);
      const double d1 = x2 - x3;
      StoreFirstTwoStages(out + 8 * k, x0 + x1, x0 - x1, x2 + x3, d1 * c, d1 * s);
    }
  } else {
    const __m256d vc = _mm256_set1_pd(c);
    const __m256d vs = _mm256_set1_pd(s);
    for (int t = 0; t < quarter; t += 4) {
      const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(in + t));
      const __m256d x1 = _mm256_cvtps_pd(_mm_loadu_ps(in + t + 2 * quarter));
      const __m256d x2 = _mm256_cvtps_pd(_mm_loadu_ps(in + t + quarter));
      const __m256d x3 = _mm256_cvtps_pd(_mm_loadu_ps(in + t + 3 * quarter));
      const __m256d s0 = _mm256_add_pd(x0, x1);
      const __m256d d0 = _mm256_sub_pd(x0, x1);
      const __m256d s1 = _mm256_add_pd(x2, x3);
      const __m256d d1 = _mm256_sub_pd(x2, x3);
      const __m256d dc = _mm256_mul_pd(d1, vc);
      const __m256d ds = _mm256_mul_pd(d1, vs);
      StoreFourGroups(out, rev + 4 * t, _mm256_add_pd(s0, s1), _mm256_sub_pd(s0, s1), _mm256_add_pd(d0, dc),
                      _mm256_sub_pd(d0, dc), ds);
    }
  }
  int m = 4;
  for (; 4 * m <= n; m *= 4) Radix4Pass(out, n, m, table);
  if (m < n) Radix2Pass(out, n, m, table);
  for (int e = 0; e < n; e += 4) {
    const Split v = Load(out + 2 * e);
    StoreInterleaved(out + 2 * e, v.re, v.im);
  }
}

// The zeros of the centred block as in FftRealCentredBlockSse2: in group k
// only element 4k + 1 (block sample r(4k) + 512) and 4k + 2 (block sample
// r(4k)) can be non-zero.
void FftRealCentredBlockAvx(const float* block, double* out) {
  constexpr int n = vosk::kCentredFftSize;
  constexpr int half = vosk::kCentredBlock / 2;
  const int32_t* rev = GetBitRevTable(n);
  const double* table = GetTrigTable(n);
  const double c = StageTwiddles(table, 2)[2];
  const double s = StageTwiddles(table, 2)[3];
  const __m256d vc = _mm256_set1_pd(c);
  const __m256d vs = _mm256_set1_pd(s);
  for (int t = 0; t < half; t += 4) {
    // s0 = x, d0 = 0 - x, s1 = y, d1 = y.
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(block + half + t));
    const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(block + t));
    const __m256d nx = _mm256_sub_pd(_mm256_setzero_pd(), x);
    const __m256d yc = _mm256_mul_pd(y, vc);
    StoreFourGroups(out, rev + 4 * t, _mm256_add_pd(x, y), _mm256_sub_pd(x, y), _mm256_add_pd(nx, yc),
                    _mm256_sub_pd(nx, yc), _mm256_mul_pd(y, vs));
  }
  for (int m = 4; m < n / 2; m *= 4) Radix4Pass(out, n, m, table);  // stages 4 .. 512
  // Stage 1024: only out[g] + b w, the bins g < 1024.
  const double* last = StageTwiddles(table, n / 2);
  for (int g = 0; g < n / 2; g += 4) {
    const Split a = Load(out + 2 * g);
    const Split t = Rotate(Load(out + 2 * g + n), LoadTwiddles(last, g));
    StoreInterleaved(out + 2 * g, _mm256_add_pd(a.re, t.re), _mm256_add_pd(a.im, t.im));
  }
}
