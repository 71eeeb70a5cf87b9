// Band-index delta and spectral-line coders: the bulk of every frame.
//
// Both coders turn a signed integer into binary decisions (zero, sign,
// magnitude 1, 2, 3, 4, then an escape: unary length and raw bits) and code
// each decision with a probability picked by contexts: the position, the
// values at the same position in the last two runs of the channel (the value
// history), the other channel, the neighbours, the previous value of the run
// and the length of the current run of non-zero values. The zero decision
// mixes two (bands) or three (lines) probabilities with adaptive weights.
//
// The coders are written once against the Bit/Raw coder interface of
// coding/bit_coder.h. Every model update and every later context uses the bit
// the coder returns, and the value is rebuilt from those bits and returned:
// driven by the range encoder they code `v`; driven by a decoder they ignore
// `v` and return the decoded value.
#pragma once

#include <array>
#include <cstdint>

#include "coding/range_coder.h"
#include "include/coded_limits.h"
#include "include/vosk_common.h"

namespace vosk {

constexpr int kHistoryRegions = 4;     // lines of ch 0, lines of ch 1, deltas of ch 0, deltas of ch 1
constexpr int kHistoryLength = 1024;   // pairs per region; entries a run does not reach stay 0
constexpr int kHistoryClamp = 127;     // history values are clamped to -127..127

constexpr int kMaxEscapeSteps = 24;    // unary decisions of the longest escape (n = 25, kMaxCodedMagnitude)

// Array sizes of the model groups.
constexpr int kLineZeroProbACount = 1536;
constexpr int kLineZeroProbBCount = 50020;
constexpr int kLineZeroProbBSplit = 38848;  // entries from here serve |lastValue| >= 5
constexpr int kLineMixWeightACount = 8640;
constexpr int kLineMixWeightBCount = 28608;
constexpr int kLineMixWeightBSplit = 27648;  // entries from here serve a run whose last value was not 0
constexpr int kLineSignModelCount = 14580;
constexpr int kLineOneModelCount = 3168;
constexpr int kLineTwoProbCount = 180;
constexpr int kLineThreeProbCount = 2880;
constexpr int kLineFourProbCount = 384;
constexpr int kLineEscapeProbCount = 1152;
constexpr int kBandZeroProbACount = 288;
constexpr int kBandZeroProbBCount = 3000;
constexpr int kBandMixWeightCount = 288;
constexpr int kBandSignModelCount = 216;
constexpr int kBandOneModelCount = 720;
constexpr int kBandTwoProbCount = 1008;
constexpr int kBandThreeProbCount = 252;
constexpr int kBandFourProbCount = 2520;
constexpr int kBandEscapeProbCount = 84;

constexpr int kLineClassEntries = 705;  // indexed by line 0..703; entry 704 is never read

// Block-start values of the model groups: probabilities and weights, and
// (prob, count) of the adaptive models.
constexpr uint16_t kLineZeroProbAInit = 21273;
constexpr uint16_t kLineZeroProbBInitLow = 27270;   // entries 0..38847
constexpr uint16_t kLineZeroProbBInitHigh = 28610;  // entries 38848..50019
constexpr uint16_t kLineMixWeightAInit = 17766;
constexpr uint16_t kLineMixWeightBInitLow = 5;       // entries 0..27647
constexpr uint16_t kLineMixWeightBInitHigh = 11689;  // entries 27648..28607
constexpr BitModelData kLineSignModelInit = {16505, 4};
constexpr BitModelData kLineOneModelInit = {14890, 3};
constexpr uint16_t kLineTwoProbInit = 17064;
constexpr uint16_t kLineThreeProbInit = 24576;
constexpr uint16_t kLineFourProbInit = 24861;
constexpr uint16_t kLineEscapeProbInit = 16386;
constexpr uint16_t kBandZeroProbAInit = 21355;
constexpr uint16_t kBandZeroProbBInit = 32705;
constexpr uint16_t kBandMixWeightInit = 15701;
constexpr BitModelData kBandSignModelInit = {17344, 3};
constexpr BitModelData kBandOneModelInit = {21440, 4};
constexpr uint16_t kBandTwoProbInit = 18530;
constexpr uint16_t kBandThreeProbInit = 21648;
constexpr uint16_t kBandFourProbInit = 21376;
constexpr uint16_t kBandEscapeProbInit = 16848;

// Rate tables and floors of the adaptive models.
constexpr int kBandSignRateTable = 19;
constexpr int kBandSignK = 384;
constexpr int kBandOneRateTable = 15;
constexpr int kBandOneK = 832;
constexpr int kLineSignRateTable = 8;
constexpr int kLineSignK = 3057;
constexpr int kLineOneRateTable = 11;
constexpr int kLineOneK = 64;

}  // namespace vosk

// (rate, limit) of a fixed-rate probability: it moves by rate/32768 of the way
// towards 32768 - limit after a 0 and towards limit after a 1.
struct FixedRateData {
  uint16_t rate;
  uint16_t limit;
};

// Constant tables (band_line_coder_tables.cpp).
extern const uint8_t kBandDeltaClass[24];
extern const uint8_t kProbClass[17];
extern const std::array<uint16_t, vosk::kLineClassEntries> kLineClassA;  // 0..606
extern const std::array<uint8_t, vosk::kLineClassEntries> kLineClassB;   // 0..132
extern const std::array<uint8_t, vosk::kLineClassEntries> kLineClassC;   // 0..35
extern const std::array<uint16_t, vosk::kLineClassEntries> kLineClassD;  // 0..269
extern const FixedRateData kBandZeroRates[2];      // per channel
extern const FixedRateData kLineZeroRates[2][2];   // per channel and half (lines 0..255, 256..)
extern const FixedRateData kBandEscapeRates[32];   // per unary step j (entry 0 unused)
extern const FixedRateData kLineEscapeRates[32];

// One entry of the value history: the value clamped to -127..127 and its
// magnitude.
struct HistoryPair {
  int8_t value;
  uint8_t magnitude;
};

// The parts of the spectral-line coder's context indices that depend only on
// the value history and the line (not on the run being coded), for every
// line of the run, made before the run starts (PrepareLineContexts). Each
// entry is its index's sum of those terms; EncodeSpecLinePrepared adds the
// terms of the run state and of the probabilities.
struct LineContextData {
  uint16_t zeroA[vosk::kCodedLines];     // lineZeroProbA
  uint16_t zeroB[2][vosk::kCodedLines];  // lineZeroProbB: [0] |last| < 5, [1] |last| >= 5
  uint16_t weightA[vosk::kCodedLines];   // lineMixWeightA
  uint16_t weightB[2][vosk::kCodedLines];  // lineMixWeightB: [0] after a non-zero, [1] after a zero
  uint16_t sign[vosk::kCodedLines];      // lineSignModels (all of the index)
  uint16_t one[vosk::kCodedLines];       // lineOneModels
  uint16_t two[vosk::kCodedLines];       // lineTwoProbs
  uint16_t three[vosk::kCodedLines];     // lineThreeProbs
  uint16_t four[vosk::kCodedLines];      // lineFourProbs
  uint16_t escape[vosk::kCodedLines];    // lineEscapeProbs (base)
};

// The models and the run state of both coders (part of CEntropyCoder).
struct BandLineCoderState {
  uint16_t lineZeroProbA[vosk::kLineZeroProbACount];
  uint16_t lineZeroProbB[vosk::kLineZeroProbBCount];
  uint16_t lineMixWeightA[vosk::kLineMixWeightACount];
  uint16_t lineMixWeightB[vosk::kLineMixWeightBCount];
  BitModelData lineSignModels[vosk::kLineSignModelCount];
  BitModelData lineOneModels[vosk::kLineOneModelCount];
  uint16_t lineTwoProbs[vosk::kLineTwoProbCount];
  uint16_t lineThreeProbs[vosk::kLineThreeProbCount];
  uint16_t lineFourProbs[vosk::kLineFourProbCount];
  uint16_t lineEscapeProbs[vosk::kLineEscapeProbCount];
  uint16_t bandZeroProbA[vosk::kBandZeroProbACount];
  uint16_t bandZeroProbB[vosk::kBandZeroProbBCount];
  uint16_t bandMixWeight[vosk::kBandMixWeightCount];
  BitModelData bandSignModels[vosk::kBandSignModelCount];
  BitModelData bandOneModels[vosk::kBandOneModelCount];
  uint16_t bandTwoProbs[vosk::kBandTwoProbCount];
  uint16_t bandThreeProbs[vosk::kBandThreeProbCount];
  uint16_t bandFourProbs[vosk::kBandFourProbCount];
  uint16_t bandEscapeProbs[vosk::kBandEscapeProbCount];
  // historyNew: the last coded run of each region; historyOld: the run before.
  HistoryPair historyOld[vosk::kHistoryRegions][vosk::kHistoryLength];
  HistoryPair historyNew[vosk::kHistoryRegions][vosk::kHistoryLength];
  int32_t zeroFlags;  // zero decisions of the run, newest in bit 0 (5 bits)
  int32_t lastValue;  // the value coded just before in the run
  int32_t runLength;  // consecutive non-zero values just coded
  // Rate tables of the adaptive models, looked up once per block.
  const uint16_t* bandSignRates;
  const uint16_t* bandOneRates;
  const uint16_t* lineSignRates;
  const uint16_t* lineOneRates;
  // Scratch of the line run being coded (not a model: written before each
  // run, read by it).
  LineContextData lineContext;
};

// Block start: every model group to its initial value, both histories to 0.
void ResetBandLineCoder(BandLineCoderState& s);

// Run start: zeroFlags = lastValue = runLength = 0.
inline void BeginRun(BandLineCoderState& s) {
  s.zeroFlags = 0;
  s.lastValue = 0;
  s.runLength = 0;
}

// After a run of n values of region r (0, 1: lines of channel 0, 1; 2, 3:
// band deltas of channel 0, 1): historyOld takes historyNew, historyNew takes
// the run's values clamped to -127..127. Entries from n on are kept.
void StoreHistory(BandLineCoderState& s, int region, const int32_t* values, int n);

// The history parts of the line contexts of lines 0..n-1 (n a multiple of
// 8, at most 704) of channel ch into s.lineContext, from the value history as
// it stands at the start of the run. The reference computes each entry term
// by term; the SSE2 form eight lines per vector; both give the same entries.
void PrepareLineContextsRef(BandLineCoderState& s, int ch, int n);
void PrepareLineContextsSse2(BandLineCoderState& s, int ch, int n);
inline void PrepareLineContexts(BandLineCoderState& s, int ch, int n) { PrepareLineContextsSse2(s, ch, n); }

namespace band_line_detail {

inline int Abs(int32_t v) { return v < 0 ? -v : v; }
inline int Min(int a, int b) { return a < b ? a : b; }

// A fixed-rate probability as it is used for coding: limited to 1..32767.
inline uint32_t CodingProb(uint16_t p) { return static_cast<uint32_t>(LimitProb(p)); }

inline void AdaptTowards(uint16_t& p, int bit, FixedRateData r) {
  AdaptFixed(p, bit, r.rate, 32768 - r.limit, r.limit);
}

// Number of binary digits of u (u >= 1).
inline int BitLength(uint32_t u) { return 32 - __builtin_clz(u | 1u); }

// Codes the escape of magnitude m (m >= 5 when encoding): u = m - 3 has n
// digits; unary decisions j = 1 .. n - 1, bit 1 at j = n - 1, each with the
// probability `cell(j)` and its step's rates; then the n - 1 digits below the
// leading one as raw bits. Returns the magnitude rebuilt from the coded bits.
template <class Coder, class Cell>
inline int32_t CodeEscape(Coder& coder, int32_t m, const FixedRateData* rates, Cell cell) {
  const uint32_t u = static_cast<uint32_t>(m) - 3u;
  const int n = BitLength(u);
  int j = 1;
  for (;; ++j) {
    uint16_t& p = cell(j);
    const int bit = coder.Bit(j == n - 1, CodingProb(p));
    AdaptTowards(p, bit, rates[j]);
    if (bit != 0 || j == vosk::kMaxEscapeSteps) break;
  }
  const int digits = j;  // n - 1
  const uint32_t lead = 1u << digits;
  const uint32_t low = coder.Raw((u - lead) & (lead - 1u), digits);
  return static_cast<int32_t>(lead + low + 3u);
}

}  // namespace band_line_detail

// Codes the band-index delta v of band k (0..28) of channel ch and returns the
// coded value (the decoded one with a decoder). Part of a run: see BeginRun.
template <class Coder>
inline int32_t EncodeBandDelta(Coder& coder, BandLineCoderState& s, int32_t v, int k, int ch) {
  using namespace band_line_detail;
  v = vosk::LimitCodedValue(v);  // beyond the escape's reach: saturated
  const HistoryPair* own = s.historyNew[2 + ch];
  const HistoryPair* other = s.historyNew[2 + (1 - ch)];
  const int pv = own[k].value;
  const int pa = own[k].magnitude;
  const int ov = other[k].value;
  const int oa = other[k].magnitude;
  const int pvL = k > 0 ? own[k - 1].value : 0;
  const int last = s.lastValue;
  const int l = Abs(last);
  const int run = s.runLength;
  const int c1 = ch > 0;
  const int zk = (k > 0) + (k > 2) + (k > 9) + (k > 12) + (k > 18);
  const int cc = ch + 2;

  // Zero decision: two probabilities mixed by an adaptive weight.
  const int idxA = (run > 29) + 2 * (Min(oa, 2) + 3 * ((l > 1) + 2 * (zk + 6 * cc)));
  const int idxB =
      3 * (5 * ((l > 4) + 2 * (5 * kBandDeltaClass[Min(k, 23)] + (pa > 1) + (pa > 2) + (pa > 6) + (pa > 7))) +
           (oa > 2) + (oa > 4) + (oa > 5) + (oa > 7)) +
      (run > 5) + (run > 18);
  uint16_t& probA = s.bandZeroProbA[idxA];
  uint16_t& probB = s.bandZeroProbB[idxB];
  const int pA = probA;
  const int pB = probB;
  const int idxW = 4 * (3 * (3 * (2 * c1 + 4 + (pa > 2)) + (oa > 1) + (oa > 2)) + ((pB >> 11) > 9) +
                        ((pB >> 11) > 13)) +
                   (run > 11) + (run > 21) + (run > 22);
  uint16_t& w = s.bandMixWeight[idxW];
  const int p = MixProb(pA, pB, w);
  const int z = coder.Bit(v == 0, static_cast<uint32_t>(p));
  AdaptTowards(probA, z, kBandZeroRates[ch]);
  AdaptFixed(probB, z, 536, 32766, 2);
  AdaptWeight(w, pA, pB, z, 4176, 254, 32319, 449);
  s.zeroFlags = ((s.zeroFlags << 1) | z) & 31;
  if (z != 0) {
    s.runLength = 0;
    s.lastValue = 0;
    return 0;
  }
  s.runLength = run + 1;
  const int run1 = run + 1;
  const int pm = p >> 11;
  const int m = Abs(v);

  const int idxSign =
      (k > 0 && pvL > 0) +
      2 * (3 * (3 * ((pv >= 0) + 2 * (k > 0) + 2 * ((k > 14) + 3 * c1)) + (ov >= 0) + (ov > 0)) + (last >= 0) +
           (last > 1));
  BitModelData& sign = s.bandSignModels[idxSign];
  const int negative = coder.Bit(v < 0, sign.prob);
  AdaptModel(sign, negative, s.bandSignRates, vosk::kBandSignK);

  int32_t coded;
  const int idxOne =
      (run1 > 30) +
      2 * ((oa > 1) + (oa > 2) +
           3 * ((l > 2) + (l > 6) + 3 * ((pa > 2) + 2 * ((k > 0) + (k > 2) + (k > 18) + (k > 23) + 5 * cc))));
  BitModelData& one = s.bandOneModels[idxOne];
  const int isOne = coder.Bit(m == 1, one.prob);
  AdaptModel(one, isOne, s.bandOneRates, vosk::kBandOneK);
  if (isOne != 0) {
    coded = 1;
  } else {
    const int idxTwo = 3 * (3 * ((l > 3) + 14 * ((k > 0) + (k > 10) + (k > 23) + 4 * c1)) + (oa > 2) + (oa > 3)) +
                       (pm > 11) + (pm > 12);
    uint16_t& two = s.bandTwoProbs[idxTwo];
    const int isTwo = coder.Bit(m == 2, CodingProb(two));
    AdaptFixed(two, isTwo, 992, 32448, 320);
    if (isTwo != 0) {
      coded = 2;
    } else {
      const int idxThree = 3 * ((l > 4) + 14 * (3 * c1 + (k > 0) + (k > 9))) + (oa > 3) + (oa > 4);
      uint16_t& three = s.bandThreeProbs[idxThree];
      const int isThree = coder.Bit(m == 3, CodingProb(three));
      AdaptFixed(three, isThree, 1125, 31963, 805);
      if (isThree != 0) {
        coded = 3;
      } else {
        const int idxFour =
            5 * (3 * ((l > 4) + (l > 5) + 21 * ((k > 0) + (k > 9) + (k > 23) + 4 * c1)) + (oa > 4) + (oa > 5)) +
            (pm > 0) + (pm > 2) + (pm > 7) + (pm > 15);
        uint16_t& four = s.bandFourProbs[idxFour];
        const int isFour = coder.Bit(m == 4, CodingProb(four));
        AdaptFixed(four, isFour, 1456, 31680, 1088);
        if (isFour != 0) {
          coded = 4;
        } else {
          const int escBase = 2 * (l > 6) + 2 * (l > 7) + (oa > 7) + 42 * (k > 0);
          coded = CodeEscape(coder, m, kBandEscapeRates, [&](int j) -> uint16_t& {
            return s.bandEscapeProbs[escBase +
                                     6 * ((j > 1) + (j > 2) + (j > 3) + (j > 4) + (j > 5) + (j > 11))];
          });
        }
      }
    }
  }
  if (negative != 0) coded = -coded;
  s.lastValue = coded;
  return coded;
}

// Codes the quantised line v of line i (0..703) of channel ch and returns the
// coded value (the decoded one with a decoder). Part of a run: see BeginRun.
template <class Coder>
inline int32_t EncodeSpecLine(Coder& coder, BandLineCoderState& s, int32_t v, int i, int ch) {
  using namespace band_line_detail;
  v = vosk::LimitCodedValue(v);  // beyond the escape's reach: saturated
  const HistoryPair* own = s.historyNew[ch];
  const HistoryPair* older = s.historyOld[ch];
  const int pv = own[i].value;
  const int pa = own[i].magnitude;
  const int ppv = older[i].value;
  const int ppa = older[i].magnitude;
  const int oa = s.historyNew[1 - ch][i].magnitude;
  const int pvL = i > 0 ? own[i - 1].value : 0;
  const int paL = i > 0 ? own[i - 1].magnitude : 0;
  const int pvR = own[i + 1].value;  // entry 704 is never written: 0 for line 703
  const int paR = own[i + 1].magnitude;
  const int l = Abs(s.lastValue);
  const int run = s.runLength;
  const int flags = s.zeroFlags;
  const int zr = flags & 1;
  const int c1 = ch > 0;
  const int upper = i >= 256;

  // Zero decision: pA and pB mixed by w1 into q, then q and the constant t3
  // mixed by w2.
  const int idxA = 8 * (paR > 1) + (run > 25) + (run > 27) + (run > 30) +
                   4 * (8 * (Min(oa, 2) + 3 * ((l > 1) + 8 * c1 + 4 * upper + 2 * (pa > 1))) + 4 * (paL > 1) +
                        (ppa > 1));
  int idxB;
  if (l < 5) {
    idxB = 32 * (kLineClassA[i] + 607 * c1) + 16 * (pa > 3) + 8 * (oa > 6) + 4 * (paL > 3) + 2 * (paR > 3) +
           (run > 15);
  } else {
    idxB = vosk::kLineZeroProbBSplit +
           7 * ((paR > 2) + 2 * (oa > 4) + 4 * ((pa > 3) + (pa > 5) + 3 * kLineClassB[i])) + (run > 5) +
           (run > 8) + (run > 10) + (run > 12) + (run > 15) + (run > 30);
  }
  uint16_t& probA = s.lineZeroProbA[idxA];
  uint16_t& probB = s.lineZeroProbB[idxB];
  const int pA = probA;
  const int pB = probB;
  const int pB11 = pB >> 11;
  const int idxW1 = 5 * (2 * (paR > 3) + (pB11 > 8) +
                         2 * (3 * (16 * ((l > 4) + (l > 7) + 3 * ((pa > 1) + (pa > 3) + 3 * upper)) +
                                   4 * ((oa > 1) + (oa > 6) + (oa > 7)) + (paL > 3) + (paL > 4) + (paL > 5)) +
                              (paR > 5))) +
                    (run > 16) + (run > 21) + (run > 24) + (run > 28);
  int idxW2;
  if (zr == 0) {
    idxW2 = vosk::kLineMixWeightBSplit +
            3 * (4 * (paR > 2) + 4 * ((paR > 4) + (paR > 7)) + (pB11 > 15) +
                 2 * (2 * (16 * ((pa > 2) + (pa > 4) + (pa > 5) + (pa > 6)) + 8 * (oa > 2)) + 8 * (paL > 7) +
                      (ppa > 3))) +
            (run > 0) + (run > 28);
  } else {
    idxW2 = (flags > 1) + 2 * ((pA >> 11) > 4) + 4 * (ppa > 0) +
            8 * (3 * (32 * kLineClassC[i] + (paL > 0) + (paL > 1) + (paL > 2) + 4 * (oa > 0) +
                      8 * ((pa > 0) + (pa > 1) + (pa > 2))) +
                 (paR > 0) + (paR > 2));
  }
  uint16_t& w1 = s.lineMixWeightA[idxW1];
  uint16_t& w2 = s.lineMixWeightB[idxW2];
  const int q = MixProb(pA, pB, w1);
  const int t3 = zr != 0 ? 1 : 32767;
  const int p = MixProb(q, t3, w2);
  const int z = coder.Bit(v == 0, static_cast<uint32_t>(p));
  AdaptTowards(probA, z, kLineZeroRates[ch][i > 255]);
  if (l <= 4) {
    AdaptFixed(probB, z, 2557, 32768 - 1, 1);
  } else {
    AdaptFixed(probB, z, 4723, 32768 - 2344, 2344);
  }
  AdaptWeight(w1, pA, pB, z, 5791, 252, 30750, 2018);
  if (zr != 0) {
    AdaptWeight(w2, q, t3, z, 1068, 226, 32768 - 199, 199);
  } else {
    AdaptWeight(w2, q, t3, z, 3581, 102, 32768 - 832, 832);
  }
  s.zeroFlags = ((flags << 1) | z) & 31;
  if (z != 0) {
    s.runLength = 0;
    s.lastValue = 0;
    return 0;
  }
  s.runLength = run + 1;
  const int run1 = run + 1;
  const int pm = p >> 11;
  const int m = Abs(v);

  const int idxSign = (ppv >= 0) + 2 * (3 * (3 * (3 * kLineClassD[i] + (pv >= 0) + (pv > 0)) + (pvL > -2) +
                                             (pvL > 1)) +
                                        (pvR > -2) + (pvR > 1));
  BitModelData& sign = s.lineSignModels[idxSign];
  const int negative = coder.Bit(v < 0, sign.prob);
  AdaptModel(sign, negative, s.lineSignRates, vosk::kLineSignK);

  int32_t coded;
  const int idxOne =
      8 * (11 * (4 * ((pa > 2) + (pa > 5) + 3 * ((i >= 128) + (i >= 384))) + 2 * (l > 2) + (ppa > 2)) +
           kProbClass[pm]) +
      2 * ((pA > 3) + (pA > 4) + (pA > 12)) + (run1 > 31);
  BitModelData& one = s.lineOneModels[idxOne];
  const int isOne = coder.Bit(m == 1, one.prob);
  AdaptModel(one, isOne, s.lineOneRates, vosk::kLineOneK);
  if (isOne != 0) {
    coded = 1;
  } else {
    const int pOne = one.prob >> 11;  // after the update
    const int idxTwo = 5 * (3 * (2 * ((pa > 3) + (pa > 5) + 3 * (i >= 128)) + (ppa > 4)) + (pm > 9) + (pm > 11)) +
                       (pOne > 1) + (pOne > 6) + (pOne > 8) + (pOne > 9);
    uint16_t& two = s.lineTwoProbs[idxTwo];
    const int isTwo = coder.Bit(m == 2, CodingProb(two));
    AdaptFixed(two, isTwo, 727, 32344, 424);
    if (isTwo != 0) {
      coded = 2;
    } else {
      const int idxThree =
          (pB > 7) + (pB > 8) + (pB > 12) +
          4 * (3 * ((ppa > 4) + 2 * (3 * (4 * ((pa > 3) + (pa > 4) + (pa > 5) + (pa > 6)) + 2 * (l > 4) +
                                          (paL > 2)) +
                                     (paR > 1) + (paR > 7))) +
               (pOne > 7) + (pOne > 15));
      uint16_t& three = s.lineThreeProbs[idxThree];
      const int isThree = coder.Bit(m == 3, CodingProb(three));
      AdaptFixed(three, isThree, 963, 32046, 722);
      if (isThree != 0) {
        coded = 3;
      } else {
        const int idxFour =
            3 * (4 * (paR > 2) + (pm > 12) +
                 2 * (2 * (8 * ((pa > 4) + (pa > 5) + (pa > 6)) + 4 * (l > 6)) + 4 * (paL > 2) + (ppa > 5))) +
            (pB > 8) + (pB > 14);
        uint16_t& four = s.lineFourProbs[idxFour];
        const int isFour = coder.Bit(m == 4, CodingProb(four));
        AdaptFixed(four, isFour, 991, 31992, 776);
        if (isFour != 0) {
          coded = 4;
        } else {
          const int escBase = (pB > 2) + (pB > 6) + (pB > 7) + (pB > 12) + (pB > 14) + 6 * (ppa > 7) +
                              24 * (paL > 3) + 12 * (paR > 3) +
                              12 * (2 * 4 * ((pa > 5) + (pa > 7)) + 4 * (l > 7));
          coded = CodeEscape(coder, m, kLineEscapeRates, [&](int j) -> uint16_t& {
            return s.lineEscapeProbs[escBase + 12 * 2 * 12 * ((j > 0) + (j > 1) + (j > 2))];
          });
        }
      }
    }
  }
  if (negative != 0) coded = -coded;
  s.lastValue = coded;
  return coded;
}

// EncodeSpecLine with the history parts of its indices taken from
// s.lineContext (made by PrepareLineContexts for this run): the same
// decisions, probabilities and model updates, with fewer operations per
// line.
template <class Coder>
inline int32_t EncodeSpecLinePrepared(Coder& coder, BandLineCoderState& s, int32_t v, int i, int ch) {
  using namespace band_line_detail;
  const LineContextData& x = s.lineContext;
  v = vosk::LimitCodedValue(v);  // beyond the escape's reach: saturated
  const int l = Abs(s.lastValue);
  const int run = s.runLength;
  const int flags = s.zeroFlags;
  const int zr = flags & 1;

  const int idxA = x.zeroA[i] + 96 * (l > 1) + (run > 25) + (run > 27) + (run > 30);
  const int idxB = l < 5 ? x.zeroB[0][i] + (run > 15)
                         : x.zeroB[1][i] + (run > 5) + (run > 8) + (run > 10) + (run > 12) + (run > 15) + (run > 30);
  uint16_t& probA = s.lineZeroProbA[idxA];
  uint16_t& probB = s.lineZeroProbB[idxB];
  const int pA = probA;
  const int pB = probB;
  const int pB11 = pB >> 11;
  const int idxW1 = x.weightA[i] + 5 * (pB11 > 8) + 480 * ((l > 4) + (l > 7)) + (run > 16) + (run > 21) +
                    (run > 24) + (run > 28);
  const int idxW2 = zr == 0 ? x.weightB[0][i] + 3 * (pB11 > 15) + (run > 0) + (run > 28)
                            : x.weightB[1][i] + (flags > 1) + 2 * ((pA >> 11) > 4);
  uint16_t& w1 = s.lineMixWeightA[idxW1];
  uint16_t& w2 = s.lineMixWeightB[idxW2];
  const int q = MixProb(pA, pB, w1);
  const int t3 = zr != 0 ? 1 : 32767;
  const int p = MixProb(q, t3, w2);
  const int z = coder.Bit(v == 0, static_cast<uint32_t>(p));
  AdaptTowards(probA, z, kLineZeroRates[ch][i > 255]);
  if (l <= 4) {
    AdaptFixed(probB, z, 2557, 32768 - 1, 1);
  } else {
    AdaptFixed(probB, z, 4723, 32768 - 2344, 2344);
  }
  AdaptWeight(w1, pA, pB, z, 5791, 252, 30750, 2018);
  if (zr != 0) {
    AdaptWeight(w2, q, t3, z, 1068, 226, 32768 - 199, 199);
  } else {
    AdaptWeight(w2, q, t3, z, 3581, 102, 32768 - 832, 832);
  }
  s.zeroFlags = ((flags << 1) | z) & 31;
  if (z != 0) {
    s.runLength = 0;
    s.lastValue = 0;
    return 0;
  }
  s.runLength = run + 1;
  const int run1 = run + 1;
  const int pm = p >> 11;
  const int m = Abs(v);

  BitModelData& sign = s.lineSignModels[x.sign[i]];
  const int negative = coder.Bit(v < 0, sign.prob);
  AdaptModel(sign, negative, s.lineSignRates, vosk::kLineSignK);

  int32_t coded;
  const int idxOne = x.one[i] + 176 * (l > 2) + 8 * kProbClass[pm] + 2 * ((pA > 3) + (pA > 4) + (pA > 12)) +
                     (run1 > 31);
  BitModelData& one = s.lineOneModels[idxOne];
  const int isOne = coder.Bit(m == 1, one.prob);
  AdaptModel(one, isOne, s.lineOneRates, vosk::kLineOneK);
  if (isOne != 0) {
    coded = 1;
  } else {
    const int pOne = one.prob >> 11;  // after the update
    const int idxTwo =
        x.two[i] + 5 * ((pm > 9) + (pm > 11)) + (pOne > 1) + (pOne > 6) + (pOne > 8) + (pOne > 9);
    uint16_t& two = s.lineTwoProbs[idxTwo];
    const int isTwo = coder.Bit(m == 2, CodingProb(two));
    AdaptFixed(two, isTwo, 727, 32344, 424);
    if (isTwo != 0) {
      coded = 2;
    } else {
      const int idxThree = x.three[i] + 144 * (l > 4) + (pB > 7) + (pB > 8) + (pB > 12) +
                           4 * ((pOne > 7) + (pOne > 15));
      uint16_t& three = s.lineThreeProbs[idxThree];
      const int isThree = coder.Bit(m == 3, CodingProb(three));
      AdaptFixed(three, isThree, 963, 32046, 722);
      if (isThree != 0) {
        coded = 3;
      } else {
        const int idxFour = x.four[i] + 3 * (pm > 12) + 48 * (l > 6) + (pB > 8) + (pB > 14);
        uint16_t& four = s.lineFourProbs[idxFour];
        const int isFour = coder.Bit(m == 4, CodingProb(four));
        AdaptFixed(four, isFour, 991, 31992, 776);
        if (isFour != 0) {
          coded = 4;
        } else {
          const int escBase =
              x.escape[i] + 48 * (l > 7) + (pB > 2) + (pB > 6) + (pB > 7) + (pB > 12) + (pB > 14);
          coded = CodeEscape(coder, m, kLineEscapeRates, [&](int j) -> uint16_t& {
            return s.lineEscapeProbs[escBase + 12 * 2 * 12 * ((j > 0) + (j > 1) + (j > 2))];
          });
        }
      }
    }
  }
  if (negative != 0) coded = -coded;
  s.lastValue = coded;
  return coded;
}

// One run of n lines (704, or 256) of channel ch: BeginRun, the contexts of
// the run, then every line with EncodeSpecLinePrepared; lines[i] becomes the
// coded value. The same decisions as BeginRun and EncodeSpecLine line by line.
template <class Coder>
inline void EncodeSpecLineRun(Coder& coder, BandLineCoderState& s, int32_t* lines, int n, int ch) {
  BeginRun(s);
  PrepareLineContexts(s, ch, n);
  for (int i = 0; i < n; ++i) lines[i] = EncodeSpecLinePrepared(coder, s, lines[i], i, ch);
}
