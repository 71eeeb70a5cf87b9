// SSE2 form of the inverse MDCT into the ring of decoded blocks: the
// pre-twiddle, the post-twiddle and the windowed overlap-add four elements
// per vector, each element with the reference's operations in its order;
// the stride-2 and reversed accesses are gathered with shuffles.
#include <emmintrin.h>

#include "analysis/fft512.h"
#include "analysis/fft_twiddles.h"
#include "hit/hit_detector.h"
#include "include/hit_channel.h"

namespace {

inline __m128 Reverse(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// x[p], x[p + 2], x[p + 4], x[p + 6]
inline __m128 Evens(const float* x, int p) {
  return _mm_shuffle_ps(_mm_loadu_ps(x + p), _mm_loadu_ps(x + p + 4), _MM_SHUFFLE(2, 0, 2, 0));
}

// x[p], x[p - 2], x[p - 4], x[p - 6]
// (from x[p - 7] .. x[p], nothing past x[p] is read)
inline __m128 EvensDown(const float* x, int p) {
  return _mm_shuffle_ps(_mm_loadu_ps(x + p - 3), _mm_loadu_ps(x + p - 7), _MM_SHUFFLE(1, 3, 1, 3));
}

}  // namespace

void InverseMdctToRingSse2(CHitChannel& ch, const float* x) {
  const float* c = ch.imdctCos;
  const float* s = ch.imdctSin;
  float* buf = ch.fftBuf;
  // buf[2i] = xr c - xi s, buf[2i + 1] = xr s + xi c with xr = x[1023 - 2i], xi = x[2i].
  for (int i = 0; i < 512; i += 4) {
    const __m128 xr = EvensDown(x, 1023 - 2 * i);
    const __m128 xi = Evens(x, 2 * i);
    const __m128 ci = _mm_loadu_ps(c + i);
    const __m128 si = _mm_loadu_ps(s + i);
    const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, ci), _mm_mul_ps(xi, si));
    const __m128 im = _mm_add_ps(_mm_mul_ps(xr, si), _mm_mul_ps(xi, ci));
    _mm_storeu_ps(buf + 2 * i, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(buf + 2 * i + 4, _mm_unpackhi_ps(re, im));
  }
  Fft512(buf, 0, inverseTwiddles);
  // out[1023 - 2n] = b s - a c, out[2n] = a s + b c: samples 2n .. 2n + 7
  // take the even results of elements n .. n + 3 and, between them, the odd
  // results of elements 511 - n down to 508 - n.
  float* out = ch.imdctOut;
  for (int n = 0; n < 256; n += 4) {
    const int group[2] = {n, 508 - n};
    __m128 even[2], odd[2];
    for (int g = 0; g < 2; ++g) {
      const __m128 lo = _mm_loadu_ps(buf + 2 * group[g]);
      const __m128 hi = _mm_loadu_ps(buf + 2 * group[g] + 4);
      const __m128 a = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 b = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 cn = _mm_loadu_ps(c + group[g]);
      const __m128 sn = _mm_loadu_ps(s + group[g]);
      odd[g] = _mm_sub_ps(_mm_mul_ps(b, sn), _mm_mul_ps(a, cn));
      even[g] = _mm_add_ps(_mm_mul_ps(a, sn), _mm_mul_ps(b, cn));
    }
    const __m128 oddM = Reverse(odd[1]);
    _mm_storeu_ps(out + 2 * n, _mm_unpacklo_ps(even[0], oddM));
    _mm_storeu_ps(out + 2 * n + 4, _mm_unpackhi_ps(even[0], oddM));
    const __m128 oddN = Reverse(odd[0]);
    _mm_storeu_ps(out + 2 * group[1], _mm_unpacklo_ps(even[1], oddN));
    _mm_storeu_ps(out + 2 * group[1] + 4, _mm_unpackhi_ps(even[1], oddN));
  }
  const float* v = ch.imdctWindow;
  float* b0 = ch.decodeRingPtr[0];
  float* b1 = ch.decodeRingPtr[1];
  float* b2 = ch.decodeRingPtr[2];
  for (int n = 0; n < 512; n += 4) {
    // b0[512 + n] -= out[512 + n] v[n]
    _mm_storeu_ps(b0 + 512 + n, _mm_sub_ps(_mm_loadu_ps(b0 + 512 + n),
                                           _mm_mul_ps(_mm_loadu_ps(out + 512 + n), _mm_loadu_ps(v + n))));
    // b1[n] += out[1023 - n] v[512 + n]
    _mm_storeu_ps(b1 + n, _mm_add_ps(_mm_loadu_ps(b1 + n),
                                     _mm_mul_ps(Reverse(_mm_loadu_ps(out + 1020 - n)), _mm_loadu_ps(v + 512 + n))));
    // b1[512 + n] = out[511 - n] v[1024 + n]
    _mm_storeu_ps(b1 + 512 + n, _mm_mul_ps(Reverse(_mm_loadu_ps(out + 508 - n)), _mm_loadu_ps(v + 1024 + n)));
    // b2[n] = out[n] v[1536 + n]
    _mm_storeu_ps(b2 + n, _mm_mul_ps(_mm_loadu_ps(out + n), _mm_loadu_ps(v + 1536 + n)));
  }
}
