// SSE2 kernel of the 512-point FFT: the operations of Fft512Ref, four
// butterflies at a time on one group of four real and four imaginary parts.
#include <emmintrin.h>

#include <cstdint>

#include "analysis/fft512.h"

namespace {

constexpr int kGroups = vosk::kFft512Size / 4;
constexpr int kHalf = vosk::kFft512Size / 2;   // complex values in each half
constexpr int kPairs = kHalf / 2;              // 16-byte pairs of complex values in each half

// Bits 0..6 of q in reverse order, for q = 0..127.
constexpr int Reverse7(int q) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((q >> b) & 1) << (6 - b);
  return r;
}

struct Reverse7Table {
  uint8_t r[kPairs];
  constexpr Reverse7Table() : r() {
    for (int q = 0; q < kPairs; ++q) r[q] = static_cast<uint8_t>(Reverse7(q));
  }
};
constexpr Reverse7Table kReverse7;

void Regroup(float* data) {
  for (int g = 0; g < kGroups; ++g) {
    float* p = data + 8 * g;
    const __m128 v0 = _mm_load_ps(p);      // r0 i0 r1 i1
    const __m128 v1 = _mm_load_ps(p + 4);  // r2 i2 r3 i3
    _mm_store_ps(p, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_store_ps(p + 4, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

// One butterfly on four lanes: a' = a + b, b' = (a - b) W with the three
// products of the reference (t2 = t1 + 2 t0 formed once per twiddle group).
struct Twiddle4 {
  __m128 t0, t1, t2;
};

inline Twiddle4 LoadTwiddle(const float* tw) {
  const __m128 t0 = _mm_load_ps(tw);
  const __m128 t1 = _mm_load_ps(tw + 4);
  return {t0, t1, _mm_add_ps(t1, _mm_add_ps(t0, t0))};
}

inline void Butterfly(__m128& ar, __m128& ai, __m128& br, __m128& bi, const Twiddle4& w) {
  const __m128 dr = _mm_sub_ps(ar, br);
  const __m128 di = _mm_sub_ps(ai, bi);
  const __m128 s = _mm_mul_ps(_mm_sub_ps(dr, di), w.t0);
  ar = _mm_add_ps(ar, br);
  ai = _mm_add_ps(ai, bi);
  br = _mm_add_ps(_mm_mul_ps(dr, w.t1), s);
  bi = _mm_add_ps(_mm_mul_ps(di, w.t2), s);
}

// The stage of half-span m alone.
const float* Stage(float* data, int m, const float* tw) {
  for (int j = 0; j < m; j += 4, tw += 8) {
    const Twiddle4 w = LoadTwiddle(tw);
    for (int base = 0; base < vosk::kFft512Size; base += 2 * m) {
      float* pa = data + 2 * (base + j);
      float* pb = pa + 2 * m;
      __m128 ar = _mm_load_ps(pa), ai = _mm_load_ps(pa + 4);
      __m128 br = _mm_load_ps(pb), bi = _mm_load_ps(pb + 4);
      Butterfly(ar, ai, br, bi, w);
      _mm_store_ps(pa, ar);
      _mm_store_ps(pa + 4, ai);
      _mm_store_ps(pb, br);
      _mm_store_ps(pb + 4, bi);
    }
  }
  return tw;
}

// The stages of half-span m and m / 2 in one pass over the data: in each
// block of 2m elements, elements j, j + m/2, j + m, j + 3m/2 first take the
// two butterflies of stage m (j with j + m, j + m/2 with j + 3m/2), then the
// two of stage m/2 (j with j + m/2, j + m with j + 3m/2). Every butterfly
// has the inputs and twiddle it has when the stages run one after the other,
// so the results are the same. Returns the twiddles after both portions.
const float* StagePair(float* data, int m, const float* tw) {
  const int h = m / 2;
  const float* twNext = tw + 2 * m;  // the portion of stage m/2
  for (int j = 0; j < h; j += 4) {
    const Twiddle4 w0 = LoadTwiddle(tw + 2 * j);        // stage m, element j
    const Twiddle4 w1 = LoadTwiddle(tw + 2 * (j + h));  // stage m, element j + m/2
    const Twiddle4 w2 = LoadTwiddle(twNext + 2 * j);    // stage m/2, element j
    for (int base = 0; base < vosk::kFft512Size; base += 2 * m) {
      float* p0 = data + 2 * (base + j);
      float* p1 = p0 + 2 * h;
      float* p2 = p0 + 2 * m;
      float* p3 = p2 + 2 * h;
      __m128 r0 = _mm_load_ps(p0), i0 = _mm_load_ps(p0 + 4);
      __m128 r1 = _mm_load_ps(p1), i1 = _mm_load_ps(p1 + 4);
      __m128 r2 = _mm_load_ps(p2), i2 = _mm_load_ps(p2 + 4);
      __m128 r3 = _mm_load_ps(p3), i3 = _mm_load_ps(p3 + 4);
      Butterfly(r0, i0, r2, i2, w0);
      Butterfly(r1, i1, r3, i3, w1);
      Butterfly(r0, i0, r1, i1, w2);
      Butterfly(r2, i2, r3, i3, w2);
      _mm_store_ps(p0, r0);
      _mm_store_ps(p0 + 4, i0);
      _mm_store_ps(p1, r1);
      _mm_store_ps(p1 + 4, i1);
      _mm_store_ps(p2, r2);
      _mm_store_ps(p2 + 4, i2);
      _mm_store_ps(p3, r3);
      _mm_store_ps(p3 + 4, i3);
    }
  }
  return twNext + m;
}

// Butterfly of the half-span-1 stage: u and w each hold one complex value
// twice (re, im, re, im); returns the interleaved pair u + w, u - w.
inline __m128 PairButterfly(__m128 u, __m128 w) {
  const __m128 sum = _mm_add_ps(u, w);
  const __m128 diff = _mm_sub_ps(u, w);
  return _mm_shuffle_ps(sum, diff, _MM_SHUFFLE(3, 2, 1, 0));
}

void FinalPass(float* data, int flag) {
  const __m128 scale = _mm_set1_ps(vosk::kFft512InverseScale);
  // Sign of d1 = (x1 - x3) * (-i) = (ei, -er), or * (+i) = (-ei, er), on the
  // lanes (ei, er, ei, er).
  const __m128 sign = flag == 0 ? _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f)
                                : _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
  for (int g = 0; g < kGroups; ++g) {
    float* p = data + 8 * g;
    __m128 xr = _mm_load_ps(p);
    __m128 xi = _mm_load_ps(p + 4);
    if (flag == 0) {
      xr = _mm_mul_ps(xr, scale);
      xi = _mm_mul_ps(xi, scale);
    }
    const __m128 lo = _mm_movelh_ps(xr, xi);  // x0r x1r x0i x1i
    const __m128 hi = _mm_movehl_ps(xi, xr);  // x2r x3r x2i x3i
    const __m128 a = _mm_add_ps(lo, hi);      // a0r a1r a0i a1i
    const __m128 d = _mm_sub_ps(lo, hi);      // d0r er d0i ei
    const __m128 a0 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 0, 2, 0));  // a0r a0i a0r a0i
    const __m128 a1 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 3, 1));  // a1r a1i a1r a1i
    const __m128 d0 = _mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 0, 2, 0));  // d0r d0i d0r d0i
    const __m128 d1 = _mm_xor_ps(_mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 3, 1, 3)), sign);
    _mm_store_ps(p, PairButterfly(a0, a1));
    _mm_store_ps(p + 4, PairButterfly(d0, d1));
  }
}

// Elements 2q and 2q + 256 (q < 128) go to 2r and 2r + 1, elements 2q + 1
// and 2q + 257 to 2r + 256 and 2r + 257, with r the 7 bits of q reversed. So
// the pairs of blocks q and r trade places, each 16-byte pair of complex
// values split and rejoined with its partner in the other half.
void BitReverse(float* data) {
  for (int q = 0; q < kPairs; ++q) {
    const int r = kReverse7.r[q];
    if (r < q) continue;
    float* lowQ = data + 4 * q;
    float* highQ = lowQ + 2 * kHalf;
    float* lowR = data + 4 * r;
    float* highR = lowR + 2 * kHalf;
    const __m128 vq = _mm_load_ps(lowQ);
    const __m128 wq = _mm_load_ps(highQ);
    const __m128 vr = _mm_load_ps(lowR);
    const __m128 wr = _mm_load_ps(highR);
    _mm_store_ps(lowR, _mm_movelh_ps(vq, wq));
    _mm_store_ps(highR, _mm_movehl_ps(wq, vq));
    _mm_store_ps(lowQ, _mm_movelh_ps(vr, wr));
    _mm_store_ps(highQ, _mm_movehl_ps(wr, vr));
  }
}

}  // namespace

void Fft512Sse2(float* data, int flag, const float* twiddles) {
  const int f = flag == 0 ? 0 : 1;
  Regroup(data);
  // Half-spans 256 and 128, 64 and 32, 16 and 8 in pairs, then 4.
  const float* tw = twiddles;
  for (int m = vosk::kFft512Size / 2; m >= 8; m >>= 2) tw = StagePair(data, m, tw);
  tw = Stage(data, 4, tw);
  FinalPass(data, f);
  BitReverse(data);
}
