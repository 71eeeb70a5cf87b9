// SSE2 form of the MDCT of a channel block: the windowing, the fold with the
// pre-twiddle and the post-twiddle four elements per vector. Every element
// gets the reference's operations in its order (a negation is a sign flip,
// exact in both); the stride-2 and reversed accesses of the fold are
// gathered with shuffles.
#include <emmintrin.h>

#include "analysis/fft512.h"
#include "analysis/fft_twiddles.h"
#include "analysis/gain_control.h"

namespace {

using vosk::kHitBlock;

inline __m128 Negate(__m128 v) { return _mm_xor_ps(v, _mm_set1_ps(-0.0f)); }

// z[p], z[p + 2], z[p + 4], z[p + 6]
inline __m128 Evens(const float* z, int p) {
  return _mm_shuffle_ps(_mm_loadu_ps(z + p), _mm_loadu_ps(z + p + 4), _MM_SHUFFLE(2, 0, 2, 0));
}

// z[p], z[p - 2], z[p - 4], z[p - 6]
// (from z[p - 7] .. z[p], nothing past z[p] is read)
inline __m128 EvensDown(const float* z, int p) {
  return _mm_shuffle_ps(_mm_loadu_ps(z + p - 3), _mm_loadu_ps(z + p - 7), _MM_SHUFFLE(1, 3, 1, 3));
}

inline __m128 Reverse(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// Elements k .. k + 3 of fftBuf from their a and b: re = a c + b s,
// im = b c - a s, stored interleaved.
inline void Twiddle(float* buf, int k, __m128 a, __m128 b, __m128 c, __m128 s) {
  const __m128 re = _mm_add_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, s));
  const __m128 im = _mm_sub_ps(_mm_mul_ps(b, c), _mm_mul_ps(a, s));
  _mm_storeu_ps(buf + 2 * k, _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(buf + 2 * k + 4, _mm_unpackhi_ps(re, im));
}

}  // namespace

void MdctChannelBlkSse2(CHitChannel& channel, float* lines) {
  alignas(16) float z[vosk::kMdctInputs];
  const float* b0 = channel.gcRingPtr[0];
  const float* b1 = channel.gcRingPtr[1];
  const float* b2 = channel.gcRingPtr[2];
  const float* w = channel.mdctWindow;
  for (int n = 0; n < 512; n += 4) _mm_store_ps(z + n, _mm_mul_ps(_mm_loadu_ps(w + n), _mm_loadu_ps(b0 + 512 + n)));
  for (int n = 0; n < kHitBlock; n += 4)
    _mm_store_ps(z + 512 + n, _mm_mul_ps(_mm_loadu_ps(w + 512 + n), _mm_loadu_ps(b1 + n)));
  for (int n = 0; n < 512; n += 4)
    _mm_store_ps(z + 1536 + n, _mm_mul_ps(_mm_loadu_ps(w + 1536 + n), _mm_loadu_ps(b2 + n)));

  float* buf = channel.fftBuf;
  const float* cosTab = channel.imdctCos;
  const float* sinTab = channel.imdctSin;
  for (int j = 0; j < 256; j += 4) {
    // element j: a = -z[1536 + 2j] - z[1535 - 2j], b = z[511 - 2j] - z[512 + 2j]
    __m128 a = _mm_sub_ps(Negate(Evens(z, 1536 + 2 * j)), EvensDown(z, 1535 - 2 * j));
    __m128 b = _mm_sub_ps(EvensDown(z, 511 - 2 * j), Evens(z, 512 + 2 * j));
    Twiddle(buf, j, a, b, Negate(_mm_loadu_ps(cosTab + j)), Negate(_mm_loadu_ps(sinTab + j)));
    // element 256 + j: a = z[2j] - z[1023 - 2j], b = -z[1024 + 2j] - z[2047 - 2j]
    const int k = 256 + j;
    a = _mm_sub_ps(Evens(z, 2 * j), EvensDown(z, 1023 - 2 * j));
    b = _mm_sub_ps(Negate(Evens(z, 1024 + 2 * j)), EvensDown(z, 2047 - 2 * j));
    Twiddle(buf, k, a, b, Negate(_mm_loadu_ps(cosTab + k)), Negate(_mm_loadu_ps(sinTab + k)));
  }

  Fft512(buf, 1, forwardTwiddles);

  // lines[2k] = c re + s im and lines[1023 - 2k] = s re - c im: the lines
  // 2k .. 2k + 7 take the even results of elements k .. k + 3 and, between
  // them, the odd results of elements 511 - k down to 508 - k.
  for (int k = 0; k < 256; k += 4) {
    const int m = 508 - k;  // the mirrored group m .. m + 3
    __m128 re[2], im[2], c[2], s[2];
    const int group[2] = {k, m};
    for (int g = 0; g < 2; ++g) {
      const __m128 lo = _mm_loadu_ps(buf + 2 * group[g]);
      const __m128 hi = _mm_loadu_ps(buf + 2 * group[g] + 4);
      re[g] = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
      im[g] = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
      c[g] = Negate(_mm_loadu_ps(cosTab + group[g]));
      s[g] = Negate(_mm_loadu_ps(sinTab + group[g]));
    }
    __m128 even[2], odd[2];
    for (int g = 0; g < 2; ++g) {
      even[g] = _mm_add_ps(_mm_mul_ps(c[g], re[g]), _mm_mul_ps(s[g], im[g]));
      odd[g] = _mm_sub_ps(_mm_mul_ps(s[g], re[g]), _mm_mul_ps(c[g], im[g]));
    }
    // Lines 2k .. 2k + 7: even of k .. k + 3 and odd of m + 3 .. m.
    const __m128 oddM = Reverse(odd[1]);
    _mm_storeu_ps(lines + 2 * k, _mm_unpacklo_ps(even[0], oddM));
    _mm_storeu_ps(lines + 2 * k + 4, _mm_unpackhi_ps(even[0], oddM));
    // Lines 2m .. 2m + 7: even of m .. m + 3 and odd of k + 3 .. k.
    const __m128 oddK = Reverse(odd[0]);
    _mm_storeu_ps(lines + 2 * m, _mm_unpacklo_ps(even[1], oddK));
    _mm_storeu_ps(lines + 2 * m + 4, _mm_unpackhi_ps(even[1], oddK));
  }
}
