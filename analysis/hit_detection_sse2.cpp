// SSE2 form of the onset scores of a slot: four bands per vector.
//
// Each lane sums its band's powHist entries in the order of BandScore (from
// 0, oldest entry first, in single precision), forms R and O the same way
// and makes the three tests in double precision; the scores are small
// integers, so the sums over the bands do not depend on their grouping.
#include <emmintrin.h>

#include "analysis/hit_detection.h"

namespace {

using vosk::kPqmfBands;

// Lane b of group g (bands 4g..4g+3) holds W & 1 and W & 2 as masks.
struct WeightMasks {
  __m128i odd;  // all ones where W is 1 or 3
  __m128i two;  // all ones where W is 2 or 3
};

inline WeightMasks GroupWeights(int g) {
  const __m128i ones = _mm_set1_epi32(-1);
  if (g == 0) return {_mm_set_epi32(0, 0, 0, -1), _mm_set_epi32(-1, -1, -1, 0)};  // 1, 2, 2, 2
  if (g == 1) return {_mm_setzero_si128(), ones};                                  // 2, 2, 2, 2
  return {ones, ones};                                                              // 3
}

// The number of tests R > 5 O, R > 10 O, R > 20 O (0..3) per lane.
inline __m128i CountTests(__m128 R, __m128 O) {
  const __m128d rLo = _mm_cvtps_pd(R);
  const __m128d rHi = _mm_cvtps_pd(_mm_movehl_ps(R, R));
  const __m128d oLo = _mm_cvtps_pd(O);
  const __m128d oHi = _mm_cvtps_pd(_mm_movehl_ps(O, O));
  __m128i count = _mm_setzero_si128();
  const double ratios[3] = {vosk::kOnsetRatio1, vosk::kOnsetRatio2, vosk::kOnsetRatio3};
#pragma GCC unroll 3
  for (double ratio : ratios) {
    const __m128d k = _mm_set1_pd(ratio);
    const __m128d lo = _mm_cmpgt_pd(rLo, _mm_mul_pd(k, oLo));
    const __m128d hi = _mm_cmpgt_pd(rHi, _mm_mul_pd(k, oHi));
    // The low halves of the four 64-bit masks, in band order.
    const __m128 mask = _mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
    count = _mm_sub_epi32(count, _mm_castps_si128(mask));
  }
  return count;
}

// Band scores of bands 4g..4g+3 of one channel's history.
inline __m128i GroupScores(const float (*hist)[kPqmfBands], int e, int g) {
  const int col = 4 * g;
  __m128 recent = _mm_setzero_ps();
#pragma GCC unroll 4
  for (int j = e - 47; j <= e - 44; ++j) recent = _mm_add_ps(recent, _mm_loadu_ps(hist[j] + col));
  const __m128 R = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(4.0f), recent), _mm_set1_ps(vosk::kPowFloor));
  __m128 older = _mm_setzero_ps();
#pragma GCC unroll 16
  for (int j = e - 62; j <= e - 47; ++j) older = _mm_add_ps(older, _mm_loadu_ps(hist[j] + col));
  const __m128 O = _mm_add_ps(older, _mm_set1_ps(vosk::kPowFloor));
  const __m128i tests = CountTests(R, O);
  const WeightMasks w = GroupWeights(g);
  return _mm_add_epi32(_mm_and_si128(tests, w.odd), _mm_and_si128(_mm_add_epi32(tests, tests), w.two));
}

inline int32_t SumLanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

SlotScoreData SlotScoresSse2(const CHitAnalyzer& analyzer, int e) {
  __m128i s0 = _mm_setzero_si128();
  __m128i s1 = _mm_setzero_si128();
  __m128i sd = _mm_setzero_si128();
#pragma GCC unroll 8
  for (int g = 0; g < kPqmfBands / 4; ++g) {
    const __m128i a0 = GroupScores(analyzer.powHist[0], e, g);
    const __m128i a1 = GroupScores(analyzer.powHist[1], e, g);
    s0 = _mm_add_epi32(s0, a0);
    s1 = _mm_add_epi32(s1, a1);
    const __m128i d = _mm_sub_epi32(a0, a1);
    const __m128i sign = _mm_srai_epi32(d, 31);
    sd = _mm_add_epi32(sd, _mm_sub_epi32(_mm_xor_si128(d, sign), sign));
  }
  return {SumLanes(s0), SumLanes(s1), SumLanes(sd)};
}
