// SSE2 form of PrepareLineContexts: eight lines per vector of 16-bit lanes.
//
// A history entry (value, magnitude) is one 16-bit word, value in the low
// byte; the magnitudes are its high byte, the values its low byte with the
// sign extended. Each test of the reference, (a > k), becomes a lane mask
// (all ones or zero) ANDed with the test's weight; the weights add up to the
// same entries, all below 2^16, as the reference's sums.
#include <emmintrin.h>

#include "coding/band_line_coder.h"

namespace {

struct Lanes {
  __m128i value;
  __m128i magnitude;
};

// Entries i .. i + 7 of a history region (16 bytes from entry i).
inline Lanes LoadHistory(const HistoryPair* h) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  return {_mm_srai_epi16(_mm_slli_epi16(w, 8), 8), _mm_srli_epi16(w, 8)};
}

// weight where a > k, else 0.
inline __m128i Over(__m128i a, int k, int weight) {
  return _mm_and_si128(_mm_cmpgt_epi16(a, _mm_set1_epi16(static_cast<int16_t>(k))),
                       _mm_set1_epi16(static_cast<int16_t>(weight)));
}

inline __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }

inline __m128i Splat(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }

inline __m128i Mul(__m128i a, int k) { return _mm_mullo_epi16(a, Splat(k)); }

// Eight entries of a class table of bytes, widened.
inline __m128i LoadBytes(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline __m128i LoadWords(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void Store(uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

void PrepareLineContextsSse2(BandLineCoderState& s, int ch, int n) {
  const HistoryPair* own = s.historyNew[ch];
  const HistoryPair* older = s.historyOld[ch];
  const HistoryPair* other = s.historyNew[1 - ch];
  const int c1 = ch > 0;
  LineContextData& x = s.lineContext;
  for (int i = 0; i < n; i += 8) {
    const Lanes cur = LoadHistory(own + i);
    const Lanes old = LoadHistory(older + i);
    const Lanes oth = LoadHistory(other + i);
    const Lanes right = LoadHistory(own + i + 1);
    Lanes left;
    if (i > 0) {
      left = LoadHistory(own + i - 1);
    } else {
      // Entries -1 .. 6, entry -1 (line 0's left neighbour) being 0.
      const __m128i w = _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(own)), 2);
      left = {_mm_srai_epi16(_mm_slli_epi16(w, 8), 8), _mm_srli_epi16(w, 8)};
    }
    const __m128i pa = cur.magnitude, pv = cur.value;
    const __m128i ppa = old.magnitude, ppv = old.value;
    const __m128i oa = oth.magnitude;
    const __m128i paL = left.magnitude, pvL = left.value;
    const __m128i paR = right.magnitude, pvR = right.value;
    const __m128i line = _mm_add_epi16(Splat(i), _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0));
    const __m128i upper = Over(line, 255, 1);

    // zeroA = 8 (paR > 1) + 32 min(oa, 2) + 768 c1 + 384 upper + 192 (pa > 1)
    //       + 16 (paL > 1) + 4 (ppa > 1)
    __m128i v = Add(Over(paR, 1, 8), _mm_slli_epi16(_mm_min_epi16(oa, Splat(2)), 5));
    v = Add(v, Add(Splat(768 * c1), Mul(upper, 384)));
    v = Add(v, Add(Over(pa, 1, 192), Add(Over(paL, 1, 16), Over(ppa, 1, 4))));
    Store(x.zeroA + i, v);

    // zeroB[0] = 32 classA + 19424 c1 + 16 (pa > 3) + 8 (oa > 6) + 4 (paL > 3) + 2 (paR > 3)
    v = Add(_mm_slli_epi16(LoadWords(kLineClassA.data() + i), 5), Splat(32 * 607 * c1));
    v = Add(v, Add(Add(Over(pa, 3, 16), Over(oa, 6, 8)), Add(Over(paL, 3, 4), Over(paR, 3, 2))));
    Store(x.zeroB[0] + i, v);

    // zeroB[1] = split + 7 (paR > 2) + 14 (oa > 4) + 28 ((pa > 3) + (pa > 5)) + 84 classB
    v = Add(Splat(vosk::kLineZeroProbBSplit), Mul(LoadBytes(kLineClassB.data() + i), 84));
    v = Add(v, Add(Add(Over(paR, 2, 7), Over(oa, 4, 14)), Add(Over(pa, 3, 28), Over(pa, 5, 28))));
    Store(x.zeroB[1] + i, v);

    // weightA = 10 ((paR > 3) + (paR > 5)) + 1440 ((pa > 1) + (pa > 3)) + 4320 upper
    //         + 120 ((oa > 1) + (oa > 6) + (oa > 7)) + 30 ((paL > 3) + (paL > 4) + (paL > 5))
    v = Add(Add(Over(paR, 3, 10), Over(paR, 5, 10)), Add(Over(pa, 1, 1440), Over(pa, 3, 1440)));
    v = Add(v, Mul(upper, 4320));
    v = Add(v, Add(Over(oa, 1, 120), Add(Over(oa, 6, 120), Over(oa, 7, 120))));
    v = Add(v, Add(Over(paL, 3, 30), Add(Over(paL, 4, 30), Over(paL, 5, 30))));
    Store(x.weightA + i, v);

    // weightB[0] = split + 12 ((paR > 2) + (paR > 4) + (paR > 7))
    //            + 192 ((pa > 2) + (pa > 4) + (pa > 5) + (pa > 6)) + 96 (oa > 2) + 48 (paL > 7) + 6 (ppa > 3)
    v = Add(Splat(vosk::kLineMixWeightBSplit), Add(Over(paR, 2, 12), Add(Over(paR, 4, 12), Over(paR, 7, 12))));
    v = Add(v, Add(Add(Over(pa, 2, 192), Over(pa, 4, 192)), Add(Over(pa, 5, 192), Over(pa, 6, 192))));
    v = Add(v, Add(Over(oa, 2, 96), Add(Over(paL, 7, 48), Over(ppa, 3, 6))));
    Store(x.weightB[0] + i, v);

    // weightB[1] = 4 (ppa > 0) + 768 classC + 24 ((paL > 0) + (paL > 1) + (paL > 2)) + 96 (oa > 0)
    //            + 192 ((pa > 0) + (pa > 1) + (pa > 2)) + 8 ((paR > 0) + (paR > 2))
    v = Add(Over(ppa, 0, 4), Mul(LoadBytes(kLineClassC.data() + i), 768));
    v = Add(v, Add(Over(paL, 0, 24), Add(Over(paL, 1, 24), Over(paL, 2, 24))));
    v = Add(v, Add(Over(oa, 0, 96), Add(Over(pa, 0, 192), Add(Over(pa, 1, 192), Over(pa, 2, 192)))));
    v = Add(v, Add(Over(paR, 0, 8), Over(paR, 2, 8)));
    Store(x.weightB[1] + i, v);

    // sign = (ppv >= 0) + 54 classD + 18 ((pv >= 0) + (pv > 0)) + 6 ((pvL > -2) + (pvL > 1))
    //      + 2 ((pvR > -2) + (pvR > 1))
    v = Add(Over(ppv, -1, 1), Mul(LoadWords(kLineClassD.data() + i), 54));
    v = Add(v, Add(Over(pv, -1, 18), Over(pv, 0, 18)));
    v = Add(v, Add(Over(pvL, -2, 6), Over(pvL, 1, 6)));
    v = Add(v, Add(Over(pvR, -2, 2), Over(pvR, 1, 2)));
    Store(x.sign + i, v);

    // one = 352 ((pa > 2) + (pa > 5)) + 1056 ((i >= 128) + (i >= 384)) + 88 (ppa > 2)
    v = Add(Add(Over(pa, 2, 352), Over(pa, 5, 352)), Add(Over(line, 127, 1056), Over(line, 383, 1056)));
    v = Add(v, Over(ppa, 2, 88));
    Store(x.one + i, v);

    // two = 30 ((pa > 3) + (pa > 5)) + 90 (i >= 128) + 15 (ppa > 4)
    v = Add(Add(Over(pa, 3, 30), Over(pa, 5, 30)), Add(Over(line, 127, 90), Over(ppa, 4, 15)));
    Store(x.two + i, v);

    // three = 12 (ppa > 4) + 288 ((pa > 3) + (pa > 4) + (pa > 5) + (pa > 6)) + 72 (paL > 2)
    //       + 24 ((paR > 1) + (paR > 7))
    v = Add(Over(ppa, 4, 12), Add(Add(Over(pa, 3, 288), Over(pa, 4, 288)), Add(Over(pa, 5, 288), Over(pa, 6, 288))));
    v = Add(v, Add(Over(paL, 2, 72), Add(Over(paR, 1, 24), Over(paR, 7, 24))));
    Store(x.three + i, v);

    // four = 12 (paR > 2) + 96 ((pa > 4) + (pa > 5) + (pa > 6)) + 24 (paL > 2) + 6 (ppa > 5)
    v = Add(Over(paR, 2, 12), Add(Over(pa, 4, 96), Add(Over(pa, 5, 96), Over(pa, 6, 96))));
    v = Add(v, Add(Over(paL, 2, 24), Over(ppa, 5, 6)));
    Store(x.four + i, v);

    // escape = 6 (ppa > 7) + 24 (paL > 3) + 12 (paR > 3) + 96 ((pa > 5) + (pa > 7))
    v = Add(Add(Over(ppa, 7, 6), Over(paL, 3, 24)), Add(Over(paR, 3, 12), Add(Over(pa, 5, 96), Over(pa, 7, 96))));
    Store(x.escape + i, v);
  }
}
