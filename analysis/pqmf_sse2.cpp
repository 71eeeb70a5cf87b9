// SSE2 forms of the complex analysis slot: two filterbank states at once.
//
// A complex slot needs two 32-point DCT-IIIs (cosine and sine fold), so two
// states need four. They run side by side in the four lanes of one vector:
// lane 0 the first state's cosine transform, lane 1 its sine transform,
// lanes 2 and 3 the same of the second state. Every lane performs exactly
// the scalar operations of Dct32Core in pqmf.cpp, in the same order (same
// splits, same butterflies, same factors), so each result is bit for bit
// the scalar one. The windowing runs four partial sums per vector, each in
// the scalar order of its ring vectors; the powers are the cosine square
// plus the sine square per lane.
#include <emmintrin.h>

#include "analysis/pqmf.h"

namespace {

using vosk::kPqmfBands;
using vosk::kPqmfRingVectors;
using vosk::kPqmfSlotSamples;


// The DCT-III recursion of Dct32Core, one transform per lane.
template <int N>
inline void QuadSplit(const __m128* src, __m128* dst) {
  for (int i = 0; i < N / 2; ++i) dst[i] = src[2 * i];
  __m128 g = src[N - 1];
  dst[N - 1] = g;
  for (int i = N / 2 - 2; i >= 0; --i) {
    g = _mm_sub_ps(src[2 * i + 1], g);
    dst[N / 2 + i] = g;
  }
}

template <int N>
inline void QuadJoin(const __m128* src, __m128* dst) {
  const float* factor = PqmfDctFactor + FactorOffset(N);
  for (int n = 0; n < N / 2; ++n) {
    const __m128 p = _mm_mul_ps(_mm_set1_ps(factor[n]), src[N / 2 + n]);
    dst[n] = _mm_add_ps(src[n], p);
    dst[N - 1 - n] = _mm_sub_ps(src[n], p);
  }
}

template <int N>
inline void QuadInPlace(__m128* x, __m128* tmp) {
  QuadSplit<N>(x, tmp);
  QuadInPlace<N / 2>(tmp, x);
  QuadInPlace<N / 2>(tmp + N / 2, x + N / 2);
  QuadJoin<N>(tmp, x);
}
template <>
inline void QuadInPlace<1>(__m128*, __m128*) {}

void Dct32QuadCore(const __m128* in, __m128* scratch, __m128* out) {
  QuadSplit<32>(in, scratch);
  QuadInPlace<16>(scratch, out);
  QuadInPlace<16>(scratch + 16, out + 16);
  QuadJoin<32>(scratch, out);
}

// Four arrays of 32 floats to 32 vectors (vector m = element m of each
// array, array 0 in lane 0), and back.
void ToLanes(const float* const in[4], __m128* x) {
  for (int q = 0; q < kPqmfBands / 4; ++q) {
    __m128 r0 = _mm_loadu_ps(in[0] + 4 * q);
    __m128 r1 = _mm_loadu_ps(in[1] + 4 * q);
    __m128 r2 = _mm_loadu_ps(in[2] + 4 * q);
    __m128 r3 = _mm_loadu_ps(in[3] + 4 * q);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    x[4 * q] = r0;
    x[4 * q + 1] = r1;
    x[4 * q + 2] = r2;
    x[4 * q + 3] = r3;
  }
}

void FromLanes(const __m128* x, float* const out[4]) {
  for (int q = 0; q < kPqmfBands / 4; ++q) {
    __m128 r0 = x[4 * q];
    __m128 r1 = x[4 * q + 1];
    __m128 r2 = x[4 * q + 2];
    __m128 r3 = x[4 * q + 3];
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(out[0] + 4 * q, r0);
    _mm_storeu_ps(out[1] + 4 * q, r1);
    _mm_storeu_ps(out[2] + 4 * q, r2);
    _mm_storeu_ps(out[3] + 4 * q, r3);
  }
}

// Rotates the analysis ring and stores the 32 samples newest first.
void StoreSlotSse2(PqmfComplexState& s, const float* samples) {
  float* const oldest = s.anaRing[kPqmfRingVectors - 1];
  for (int k = kPqmfRingVectors - 1; k > 0; --k) s.anaRing[k] = s.anaRing[k - 1];
  s.anaRing[0] = oldest;
  for (int q = 0; q < kPqmfSlotSamples / 4; ++q) {
    const __m128 v = _mm_loadu_ps(samples + kPqmfSlotSamples - 4 - 4 * q);
    _mm_storeu_ps(oldest + 4 * q, _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)));
  }
}

// The 64 partial sums Y, four j at a time, each summed over its ring
// vectors in the scalar order.
void WindowSlotSse2(PqmfComplexState& s) {
  const float* const* r = s.anaRing;
  const float* a = PqmfWindow;
  float* y = s.partial;
  for (int j = 0; j < 32; j += 4) {
    __m128 even = _mm_mul_ps(_mm_loadu_ps(a + j), _mm_loadu_ps(r[0] + j));
    even = _mm_add_ps(even, _mm_mul_ps(_mm_loadu_ps(a + 64 + j), _mm_loadu_ps(r[2] + j)));
    even = _mm_add_ps(even, _mm_mul_ps(_mm_loadu_ps(a + 128 + j), _mm_loadu_ps(r[4] + j)));
    even = _mm_add_ps(even, _mm_mul_ps(_mm_loadu_ps(a + 192 + j), _mm_loadu_ps(r[6] + j)));
    _mm_storeu_ps(y + j, even);
    __m128 odd = _mm_mul_ps(_mm_loadu_ps(a + 32 + j), _mm_loadu_ps(r[1] + j));
    odd = _mm_add_ps(odd, _mm_mul_ps(_mm_loadu_ps(a + 96 + j), _mm_loadu_ps(r[3] + j)));
    odd = _mm_add_ps(odd, _mm_mul_ps(_mm_loadu_ps(a + 160 + j), _mm_loadu_ps(r[5] + j)));
    odd = _mm_add_ps(odd, _mm_mul_ps(_mm_loadu_ps(a + 224 + j), _mm_loadu_ps(r[7] + j)));
    _mm_storeu_ps(y + 32 + j, odd);
  }
}

inline __m128 Reverse(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// The cosine fold of Y into cosIn and the sine fold into sinIn (the scalar
// slot leaves the sine fold in the state's kernel, and so does the caller),
// four entries per vector, each the reference's single addition or
// subtraction (in[0] = 2 Y[16] is Y[16] + Y[16], the same value).
void FoldBoth(const float* y, float* cosIn, float* sinIn) {
  for (int k = 0; k < 4; ++k) {
    // cosIn[m] = Y[16 - m] + Y[16 + m], m = 4k .. 4k + 3
    _mm_storeu_ps(cosIn + 4 * k, _mm_add_ps(Reverse(_mm_loadu_ps(y + 13 - 4 * k)), _mm_loadu_ps(y + 16 + 4 * k)));
    // sinIn[m] = Y[48 - m] + Y[48 + m]
    _mm_storeu_ps(sinIn + 4 * k, _mm_add_ps(Reverse(_mm_loadu_ps(y + 45 - 4 * k)), _mm_loadu_ps(y + 48 + 4 * k)));
    // sinIn[16 + m] = Y[32 - m] - Y[m]
    _mm_storeu_ps(sinIn + 16 + 4 * k, _mm_sub_ps(Reverse(_mm_loadu_ps(y + 29 - 4 * k)), _mm_loadu_ps(y + 4 * k)));
  }
  // cosIn[16 + m] = Y[32 + m] - Y[64 - m] for m = 1 .. 15, cosIn[16] = Y[0] + Y[32].
  const __m128 t = _mm_loadu_ps(y + 60);  // Y[60..63]: lanes 1..3 take Y[63], Y[62], Y[61]
  const __m128 first = _mm_sub_ps(_mm_loadu_ps(y + 32), _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 2, 3, 0)));
  _mm_storeu_ps(cosIn + 16, _mm_move_ss(first, _mm_add_ss(_mm_load_ss(y), _mm_load_ss(y + 32))));
  for (int k = 1; k < 4; ++k) {
    _mm_storeu_ps(cosIn + 16 + 4 * k, _mm_sub_ps(_mm_loadu_ps(y + 32 + 4 * k), Reverse(_mm_loadu_ps(y + 61 - 4 * k))));
  }
}

void ComplexSlotPair(PqmfComplexState& a, const float* samplesA, PqmfComplexState& b, const float* samplesB) {
  StoreSlotSse2(a, samplesA);
  WindowSlotSse2(a);
  StoreSlotSse2(b, samplesB);
  WindowSlotSse2(b);
  alignas(16) float cosA[kPqmfBands];
  alignas(16) float cosB[kPqmfBands];
  FoldBoth(a.partial, cosA, a.kernel);
  FoldBoth(b.partial, cosB, b.kernel);
  const float* const in[4] = {cosA, a.kernel, cosB, b.kernel};
  __m128 x[kPqmfBands], scratch[kPqmfBands], y[kPqmfBands];
  ToLanes(in, x);
  Dct32QuadCore(x, scratch, y);
  float* const out[4] = {a.cosOut, a.sinOut, b.cosOut, b.sinOut};
  FromLanes(y, out);
}

void Powers(const PqmfComplexState& s, float* powers) {
  for (int k = 0; k < kPqmfBands; k += 4) {
    const __m128 c = _mm_loadu_ps(s.cosOut + k);
    const __m128 d = _mm_loadu_ps(s.sinOut + k);
    _mm_storeu_ps(powers + k, _mm_add_ps(_mm_mul_ps(c, c), _mm_mul_ps(d, d)));
  }
}

}  // namespace

void Dct32QuadSse2(const float* const in[4], float* const out[4]) {
  __m128 x[kPqmfBands], scratch[kPqmfBands], y[kPqmfBands];
  ToLanes(in, x);
  Dct32QuadCore(x, scratch, y);
  FromLanes(y, out);
}

void PqmfComplexSlotPairSse2(PqmfComplexState& a, const float* samplesA, PqmfComplexState& b,
                             const float* samplesB) {
  ComplexSlotPair(a, samplesA, b, samplesB);
}

void PqmfPowerSlotPairSse2(PqmfComplexState& a, float* powersA, const float* samplesA, PqmfComplexState& b,
                           float* powersB, const float* samplesB) {
  ComplexSlotPair(a, samplesA, b, samplesB);
  Powers(a, powersA);
  Powers(b, powersB);
}
