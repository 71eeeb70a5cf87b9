// SSE2 kernels of the real FFT: the butterflies of FftRealRef, two columns
// at a time.
//
// Layout during the stages: elements 2q and 2q + 1 sit at out + 4q as
// re(2q), re(2q + 1), im(2q), im(2q + 1), so that one register holds the
// real parts and another the imaginary parts of two elements of adjacent
// columns j, j + 1 (j even; every stage from m = 2 on has both columns in
// the same butterfly group). A pass brings the pairs back to (re, im) order
// in place at the end.
//
// Each butterfly is the reference's: b.re wc - b.im ws and b.re ws + b.im wc
// from the same operands, then a - that and a + that. The order of the
// butterflies within a stage is free (they touch disjoint elements), so two
// stages share one pass over the data.
#include <emmintrin.h>

#include "analysis/real_fft.h"

namespace {

// Twiddles of two adjacent columns: cosines and sines.
struct ColumnTwiddles {
  __m128d c;
  __m128d s;
};

// Real and imaginary parts of two elements in split form.
struct Split {
  __m128d re;
  __m128d im;
};

// The twiddles of stage m start after those of stages 1 .. m/2: m - 1 pairs.
inline const double* StageTwiddles(const double* table, int m) { return table + 2 * (m - 1); }

inline ColumnTwiddles LoadTwiddles(const double* stage, int j) {
  const __m128d p0 = _mm_loadu_pd(stage + 2 * j);      // c_j, s_j
  const __m128d p1 = _mm_loadu_pd(stage + 2 * j + 2);  // c_j+1, s_j+1
  return {_mm_unpacklo_pd(p0, p1), _mm_unpackhi_pd(p0, p1)};
}

inline Split Load(const double* p) { return {_mm_loadu_pd(p), _mm_loadu_pd(p + 2)}; }

inline void Store(double* p, const Split& v) {
  _mm_storeu_pd(p, v.re);
  _mm_storeu_pd(p + 2, v.im);
}

// b w = (b.re wc - b.im ws, b.re ws + b.im wc).
inline Split Rotate(const Split& b, const ColumnTwiddles& w) {
  return {_mm_sub_pd(_mm_mul_pd(b.re, w.c), _mm_mul_pd(b.im, w.s)),
          _mm_add_pd(_mm_mul_pd(b.re, w.s), _mm_mul_pd(b.im, w.c))};
}

// a, b := a + b w, a - b w.
inline void Butterfly(Split& a, Split& b, const ColumnTwiddles& w) {
  const Split t = Rotate(b, w);
  b.re = _mm_sub_pd(a.re, t.re);
  b.im = _mm_sub_pd(a.im, t.im);
  a.re = _mm_add_pd(a.re, t.re);
  a.im = _mm_add_pd(a.im, t.im);
}

// Stages m and 2m (m >= 2, 4m <= n). In a group of 4m elements from base,
// column j of stage m pairs elements j, j + m and j + 2m, j + 3m; stage 2m
// then pairs j, j + 2m (column j) and j + m, j + 3m (column j + m).
void Radix4Pass(double* out, int n, int m, const double* table) {
  const double* first = StageTwiddles(table, m);
  const double* second = StageTwiddles(table, 2 * m);
  for (int j = 0; j < m; j += 2) {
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

// Stage m alone (m >= 2, 2m <= n).
void Radix2Pass(double* out, int n, int m, const double* table) {
  const double* stage = StageTwiddles(table, m);
  for (int j = 0; j < m; j += 2) {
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

// Split pairs back to (re, im) order, in place.
void Interleave(double* out, int n) {
  for (int e = 0; e < n; e += 2) {
    const Split v = Load(out + 2 * e);
    _mm_storeu_pd(out + 2 * e, _mm_unpacklo_pd(v.re, v.im));
    _mm_storeu_pd(out + 2 * e + 2, _mm_unpackhi_pd(v.re, v.im));
  }
}

// Elements 4k .. 4k + 3 after stages 1 and 2, from the four real inputs
// x0 .. x3 that the bit reversal puts there, as the two split pairs at
// out + 8k. Stage 1 has only the twiddle (1, 0) and real operands: x0 + x1,
// x0 - x1, x2 + x3, x2 - x3, imaginary parts zero. Stage 2 column 0 has the
// twiddle (1, 0) again; column 1 turns the real d = x2 - x3 into
// (d c - 0 s, d s + 0 c), that is (d c, d s), with (c, s) its twiddle.
inline void FirstTwoStages(double* p, double x0, double x1, double x2, double x3, double c, double s) {
  const double s0 = x0 + x1;
  const double d0 = x0 - x1;
  const double s1 = x2 + x3;
  const double d1 = x2 - x3;
  const double dc = d1 * c;
  const double ds = d1 * s;
  const __m128d a = _mm_set_pd(d0, s0);
  const __m128d b = _mm_set_pd(dc, s1);
  _mm_storeu_pd(p, _mm_add_pd(a, b));            // s0 + s1, d0 + dc
  _mm_storeu_pd(p + 2, _mm_set_pd(ds, 0.0));     // 0, ds
  _mm_storeu_pd(p + 4, _mm_sub_pd(a, b));        // s0 - s1, d0 - dc
  _mm_storeu_pd(p + 6, _mm_set_pd(0.0 - ds, 0.0));  // 0, 0 - ds
}

// The blocks of two groups at once: lane i of the arguments holds E0, E1,
// E2, E3 (real parts) and ds of the group whose inputs are read at t + i,
// group k = r(4(t + i)) / 2 (the bit reversal is its own inverse).
inline void StoreTwoGroups(double* out, const int32_t* rev4t, __m128d e0, __m128d e1, __m128d e2, __m128d e3,
                           __m128d ds) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d nds = _mm_sub_pd(zero, ds);
  double* p0 = out + 4 * rev4t[0];  // 8k = 4 r(4t)
  double* p1 = out + 4 * rev4t[4];
  _mm_storeu_pd(p0, _mm_unpacklo_pd(e0, e1));
  _mm_storeu_pd(p0 + 2, _mm_unpacklo_pd(zero, ds));
  _mm_storeu_pd(p0 + 4, _mm_unpacklo_pd(e2, e3));
  _mm_storeu_pd(p0 + 6, _mm_unpacklo_pd(zero, nds));
  _mm_storeu_pd(p1, _mm_unpackhi_pd(e0, e1));
  _mm_storeu_pd(p1 + 2, _mm_unpackhi_pd(zero, ds));
  _mm_storeu_pd(p1 + 4, _mm_unpackhi_pd(e2, e3));
  _mm_storeu_pd(p1 + 6, _mm_unpackhi_pd(zero, nds));
}

// Stages 1 and 2 of two groups from the inputs x0 .. x3 of each (lanes).
inline void TwoGroupsFromInputs(double* out, const int32_t* rev4t, __m128d x0, __m128d x1, __m128d x2, __m128d x3,
                                __m128d c, __m128d s) {
  const __m128d s0 = _mm_add_pd(x0, x1);
  const __m128d d0 = _mm_sub_pd(x0, x1);
  const __m128d s1 = _mm_add_pd(x2, x3);
  const __m128d d1 = _mm_sub_pd(x2, x3);
  const __m128d dc = _mm_mul_pd(d1, c);
  StoreTwoGroups(out, rev4t, _mm_add_pd(s0, s1), _mm_add_pd(d0, dc), _mm_sub_pd(s0, s1), _mm_sub_pd(d0, dc),
                 _mm_mul_pd(d1, s));
}

// Stages 1 and 2 of two groups of the centred block: s0 = x, d0 = 0 - x,
// s1 = y, d1 = y.
inline void TwoCentredGroups(double* out, const int32_t* rev4t, __m128d x, __m128d y, __m128d c, __m128d s) {
  const __m128d nx = _mm_sub_pd(_mm_setzero_pd(), x);
  const __m128d yc = _mm_mul_pd(y, c);
  StoreTwoGroups(out, rev4t, _mm_add_pd(x, y), _mm_add_pd(nx, yc), _mm_sub_pd(x, y), _mm_sub_pd(nx, yc),
                 _mm_mul_pd(y, s));
}

// Four floats as two pairs of doubles.
inline void LoadFour(const float* p, __m128d& lo, __m128d& hi) {
  const __m128 f = _mm_loadu_ps(p);
  lo = _mm_cvtps_pd(f);
  hi = _mm_cvtps_pd(_mm_movehl_ps(f, f));
}

}  // namespace

void FftRealSse2(const float* in, double* out, int n) {
  if (n < 4) {
    FftRealRef(in, out, n);
    return;
  }
  const int32_t* rev = GetBitRevTable(n);
  const double* table = GetTrigTable(n);
  if (rev == nullptr || table == nullptr) return;
  const double c = StageTwiddles(table, 2)[2];  // stage 2, column 1
  const double s = StageTwiddles(table, 2)[3];
  // Element 4k + q holds input r(4k + q) = r(4k) + r(q), with r(1) = n/2,
  // r(2) = n/4 and r(3) = 3n/4.
  const int quarter = n / 4;
  if (quarter < 4) {
    for (int k = 0; k < quarter; ++k) {
      const int t = rev[4 * k] >> 1;
      FirstTwoStages(out + 8 * k, static_cast<double>(in[t]), static_cast<double>(in[t + 2 * quarter]),
                     static_cast<double>(in[t + quarter]), static_cast<double>(in[t + 3 * quarter]), c, s);
    }
  } else {
    // Walking t in order, the inputs of groups t, t + 1, ... lie side by side.
    const __m128d vc = _mm_set1_pd(c);
    const __m128d vs = _mm_set1_pd(s);
    for (int t = 0; t < quarter; t += 4) {
      __m128d x0a, x0b, x1a, x1b, x2a, x2b, x3a, x3b;
      LoadFour(in + t, x0a, x0b);
      LoadFour(in + t + 2 * quarter, x1a, x1b);
      LoadFour(in + t + quarter, x2a, x2b);
      LoadFour(in + t + 3 * quarter, x3a, x3b);
      TwoGroupsFromInputs(out, rev + 4 * t, x0a, x1a, x2a, x3a, vc, vs);
      TwoGroupsFromInputs(out, rev + 4 * t + 8, x0b, x1b, x2b, x3b, vc, vs);
    }
  }
  int m = 4;
  for (; 4 * m <= n; m *= 4) Radix4Pass(out, n, m, table);
  if (m < n) Radix2Pass(out, n, m, table);
  Interleave(out, n);
}

// The block sits at input positions 512 .. 1535, so input t is non-zero
// only where bits 10 and 9 of t differ. Element p holds input r(p), whose
// bits 10 and 9 are bits 0 and 1 of p: in each group of four elements
// 4k .. 4k + 3 only 4k + 1 (input r(4k) + 1024, block sample r(4k) + 512)
// and 4k + 2 (input r(4k) + 512, block sample r(4k)) can be non-zero, with
// r(4k) < 512.
void FftRealCentredBlockSse2(const float* block, double* out) {
  constexpr int n = vosk::kCentredFftSize;
  constexpr int half = vosk::kCentredBlock / 2;
  const int32_t* rev = GetBitRevTable(n);
  const double* table = GetTrigTable(n);
  const double c = StageTwiddles(table, 2)[2];
  const double s = StageTwiddles(table, 2)[3];
  // Group k = r(4t) / 2 reads x = block[t + 512] (element 4k + 1) and
  // y = block[t] (element 4k + 2): FirstTwoStages with x0 = x3 = 0, x1 = x,
  // x2 = y. Stage 1 gives x, 0 - x, y, y; stage 2 gives x + y, (0 - x) + y c,
  // x - y, (0 - x) - y c and the imaginary parts 0, y s, 0, 0 - y s.
  const __m128d vc = _mm_set1_pd(c);
  const __m128d vs = _mm_set1_pd(s);
  for (int t = 0; t < half; t += 4) {
    __m128d xa, xb, ya, yb;
    LoadFour(block + half + t, xa, xb);
    LoadFour(block + t, ya, yb);
    TwoCentredGroups(out, rev + 4 * t, xa, ya, vc, vs);
    TwoCentredGroups(out, rev + 4 * t + 8, xb, yb, vc, vs);
  }
  for (int m = 4; m < n / 2; m *= 4) Radix4Pass(out, n, m, table);  // stages 4 .. 512
  // Stage 1024: only out[g] + b w, the bins g < 1024; each result goes back
  // in (re, im) order over the split pair it was computed from.
  const double* last = StageTwiddles(table, n / 2);
  for (int g = 0; g < n / 2; g += 2) {
    const Split a = Load(out + 2 * g);
    const Split t = Rotate(Load(out + 2 * g + n), LoadTwiddles(last, g));
    const __m128d re = _mm_add_pd(a.re, t.re);
    const __m128d im = _mm_add_pd(a.im, t.im);
    _mm_storeu_pd(out + 2 * g, _mm_unpacklo_pd(re, im));
    _mm_storeu_pd(out + 2 * g + 2, _mm_unpackhi_pd(re, im));
  }
}
