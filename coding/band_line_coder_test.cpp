/*
 * Tests the band and spectral-line coders against a second, independent coder written from the
 * format's formulas, and checks the line coder's prepared-context paths. The reference computes
 * every context index with the Ref* functions, binarises values with RefMagnitude and updates the
 * same model groups, so each production decision must match it in bit and probability. CheckRun
 * drives the production coder, the reference and a decoder fed by ReplayCoder over one run, and
 * then compares every model group with FirstDifference. Other tests pin down the binarisation of
 * chosen values, the run state, reset values, history storage, the constant tables, the SSE2
 * context preparation and the run form EncodeSpecLineRun.
 */
#include "coding/band_line_coder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coding/crc32_testonly.h"
#include "coding/decision_trace_testonly.h"
#include "include/vosk_common.h"

namespace {

// ---------------------------------------------------------------------------
// Reference coder. The context indices below are written out a second time,
// term for term from the format's formulas ([x] is B(x)), and the reference
// coder around them is a plain second implementation of the binarisation and
// the model updates. The production coders must produce the same decisions
// with the same probabilities and leave every model in the same state.

inline int B(bool c) { return c ? 1 : 0; }
inline int Min(int a, int b) { return a < b ? a : b; }

// Inputs of one decision's context: p* fields come from this channel's history, o* from the other
// channel's, pp* from the older run, L and R from the left and right neighbours. run, l and
// zeroFlags come from the run state, pA and pB are the raw 15-bit probabilities, pm is the mixed
// probability >> 11, and j is the current escape step.
struct RefInputs {
  int run, run1, l, oa, ov, pa, pv, pvL, paL, paR, pvR, ppa, ppv, k, i, ch, cc, zk, pB, pA, pm, pOne, j,
      lastValue, zeroFlags;
};

// Mixed-radix index into bandZeroProbA. For k = 0 on channel 0 with no history, zk = 0 and cc = 2,
// so the index is 2 * 3 * 2 * 12 = 144. The largest, zk = 5, cc = 3, l > 1, oa >= 2 and run > 29,
// gives 287, the last of the group's 288 entries.
int RefBandZeroA(const RefInputs& x) {
  return B(x.run > 29) + 2 * (Min(x.oa, 2) + 3 * (B(x.l > 1) + 2 * (x.zk + 6 * x.cc)));
}
int RefBandZeroB(const RefInputs& x) {
  return 3 * (5 * (B(x.l > 4) + 2 * (5 * kBandDeltaClass[Min(x.k, 23)] + B(x.pa > 1) + B(x.pa > 2) + B(x.pa > 6) + B(x.pa > 7))) + B(x.oa > 2) + B(x.oa > 4) + B(x.oa > 5) + B(x.oa > 7)) + B(x.run > 5) + B(x.run > 18);
}
// Reads pB through its top four bits (pB >> 11), so RefBand must fill x.pB before it computes this
// index.
int RefBandWeight(const RefInputs& x) {
  return 4 * (3 * (3 * (2 * B(x.ch > 0) + 4 + B(x.pa > 2)) + B(x.oa > 1) + B(x.oa > 2)) + B((x.pB >> 11) > 9) + B((x.pB >> 11) > 13)) + B(x.run > 11) + B(x.run > 21) + B(x.run > 22);
}
int RefBandSign(const RefInputs& x) {
  return B(x.k > 0 && x.pvL > 0) + 2 * (3 * (3 * (B(x.pv >= 0) + 2 * B(x.k > 0) + 2 * (B(x.k > 14) + 3 * B(x.ch > 0))) + B(x.ov >= 0) + B(x.ov > 0)) + B(x.lastValue >= 0) + B(x.lastValue > 1));
}
int RefBandOne(const RefInputs& x) {
  return B(x.run1 > 30) + 2 * (B(x.oa > 1) + B(x.oa > 2) + 3 * (B(x.l > 2) + B(x.l > 6) + 3 * (B(x.pa > 2) + 2 * (B(x.k > 0) + B(x.k > 2) + B(x.k > 18) + B(x.k > 23) + 5 * x.cc))));
}
int RefBandTwo(const RefInputs& x) {
  return 3 * (3 * (B(x.l > 3) + 14 * (B(x.k > 0) + B(x.k > 10) + B(x.k > 23) + 4 * B(x.ch > 0))) + B(x.oa > 2) + B(x.oa > 3)) + B(x.pm > 11) + B(x.pm > 12);
}
int RefBandThree(const RefInputs& x) {
  return 3 * (B(x.l > 4) + 14 * (3 * B(x.ch > 0) + B(x.k > 0) + B(x.k > 9))) + B(x.oa > 3) + B(x.oa > 4);
}
int RefBandFour(const RefInputs& x) {
  return 5 * (3 * (B(x.l > 4) + B(x.l > 5) + 21 * (B(x.k > 0) + B(x.k > 9) + B(x.k > 23) + 4 * B(x.ch > 0))) + B(x.oa > 4) + B(x.oa > 5)) + B(x.pm > 0) + B(x.pm > 2) + B(x.pm > 7) + B(x.pm > 15);
}
int RefBandEscape(const RefInputs& x) {
  return 2 * B(x.l > 6) + 2 * B(x.l > 7) + B(x.oa > 7) + 6 * (B(x.j > 1) + B(x.j > 2) + B(x.j > 3) + B(x.j > 4) + B(x.j > 5) + B(x.j > 11) + 7 * B(x.k > 0));
}
// Expanded, this is 32 min(oa, 2) + 768 ch + 384 (i >= 256) + 192 (pa > 1) + 16 (paL > 1) + 4 (ppa
// > 1) + 8 (paR > 1), which is the history part that PrepareLineContextsSse2 stores in zeroA. The
// 96 (l > 1) and run terms are added later from the run state.
int RefLineZeroA(const RefInputs& x) {
  return 8 * B(x.paR > 1) + B(x.run > 25) + B(x.run > 27) + B(x.run > 30) + 4 * (8 * (Min(x.oa, 2) + 3 * (B(x.l > 1) + 8 * B(x.ch > 0) + 4 * B(x.i >= 256) + 2 * B(x.pa > 1))) + 4 * B(x.paL > 1) + B(x.ppa > 1));
}
// kLineClassA runs 0..606, so the factor 607 puts channel 1 after every channel-0 class. The
// largest index is 32 * (606 + 607) + 31 = 38847, one below the 38848 at which RefLineZeroBLarge
// starts.
int RefLineZeroBSmall(const RefInputs& x) {
  return 32 * (kLineClassA[x.i] + 607 * B(x.ch > 0)) + 16 * B(x.pa > 3) + 8 * B(x.oa > 6) + 4 * B(x.paL > 3) + 2 * B(x.paR > 3) + B(x.run > 15);
}
// Used when the last magnitude is 5 or more. The largest inner term is 1 + 2 + 4 * (2 + 3 * 132) =
// 1595, so the index reaches 38848 + 7 * 1595 + 6 = 50019, the last of lineZeroProbB's 50020
// entries.
int RefLineZeroBLarge(const RefInputs& x) {
  return 38848 + 7 * (B(x.paR > 2) + 2 * B(x.oa > 4) + 4 * (B(x.pa > 3) + B(x.pa > 5) + 3 * kLineClassB[x.i])) + B(x.run > 5) + B(x.run > 8) + B(x.run > 10) + B(x.run > 12) + B(x.run > 15) + B(x.run > 30);
}
// The largest index is 5 * 1727 + 4 = 8639, which fills lineMixWeightA's 8640 entries. The factor
// 3 under 16 spreads the pa terms and the i >= 256 term over 0..5.
int RefLineWeight1(const RefInputs& x) {
  return 5 * (2 * B(x.paR > 3) + B((x.pB >> 11) > 8) + 2 * (3 * (16 * (B(x.l > 4) + B(x.l > 7) + 3 * (B(x.pa > 1) + B(x.pa > 3) + 3 * B(x.i >= 256))) + 4 * (B(x.oa > 1) + B(x.oa > 6) + B(x.oa > 7)) + B(x.paL > 3) + B(x.paL > 4) + B(x.paL > 5)) + B(x.paR > 5))) + B(x.run > 16) + B(x.run > 21) + B(x.run > 24) + B(x.run > 28);
}
// Indices of the weight used after a non-zero value start at 27648, right after the after-zero
// indices. Their largest is 27648 + 3 * 319 + 2 = 28607, the last of lineMixWeightB's 28608
// entries.
int RefLineWeight2AfterValue(const RefInputs& x) {
  return 27648 + 3 * (4 * B(x.paR > 2) + 4 * (B(x.paR > 4) + B(x.paR > 7)) + B((x.pB >> 11) > 15) + 2 * (2 * (16 * (B(x.pa > 2) + B(x.pa > 4) + B(x.pa > 5) + B(x.pa > 6)) + 8 * B(x.oa > 2)) + 8 * B(x.paL > 7) + B(x.ppa > 3))) + B(x.run > 0) + B(x.run > 28);
}
// Weight index used after a zero decision. The largest is 8 * (3 * 1151 + 2) + 7 = 27647, so this
// part stays below the 27648 at which RefLineWeight2AfterValue begins.
int RefLineWeight2AfterZero(const RefInputs& x) {
  return B(x.zeroFlags > 1) + 2 * B((x.pA >> 11) > 4) + 4 * B(x.ppa > 0) + 8 * (3 * (32 * kLineClassC[x.i] + B(x.paL > 0) + B(x.paL > 1) + B(x.paL > 2) + 4 * B(x.oa > 0) + 8 * (B(x.pa > 0) + B(x.pa > 1) + B(x.pa > 2))) + B(x.paR > 0) + B(x.paR > 2));
}
// With kLineClassD at most 269, the largest index is 2 * 7289 + 1 = 14579, the last of the 14580
// line sign models.
int RefLineSign(const RefInputs& x) {
  return B(x.ppv >= 0) + 2 * (3 * (3 * (3 * kLineClassD[x.i] + B(x.pv >= 0) + B(x.pv > 0)) + B(x.pvL > -2) + B(x.pvL > 1)) + B(x.pvR > -2) + B(x.pvR > 1));
}
// kProbClass[pm] adds 0..10 inside the factor 8. The largest index, 8 * 395 + 7 = 3167, fills
// lineOneModels' 3168 entries.
int RefLineOne(const RefInputs& x) {
  return 8 * (11 * (4 * (B(x.pa > 2) + B(x.pa > 5) + 3 * (B(x.i >= 128) + B(x.i >= 384))) + 2 * B(x.l > 2) + B(x.ppa > 2)) + kProbClass[x.pm]) + 2 * (B(x.pA > 3) + B(x.pA > 4) + B(x.pA > 12)) + B(x.run1 > 31);
}
int RefLineTwo(const RefInputs& x) {
  // Reads pOne, the one-model probability >> 11 after that model's update, so only decisions after
  // the m = 1 decision can use it.
  return 5 * (3 * (2 * (B(x.pa > 3) + B(x.pa > 5) + 3 * B(x.i >= 128)) + B(x.ppa > 4)) + B(x.pm > 9) + B(x.pm > 11)) + B(x.pOne > 1) + B(x.pOne > 6) + B(x.pOne > 8) + B(x.pOne > 9);
}
int RefLineThree(const RefInputs& x) {
  return B(x.pB > 7) + B(x.pB > 8) + B(x.pB > 12) + 4 * (3 * (B(x.ppa > 4) + 2 * (3 * (4 * (B(x.pa > 3) + B(x.pa > 4) + B(x.pa > 5) + B(x.pa > 6)) + 2 * B(x.l > 4) + B(x.paL > 2)) + B(x.paR > 1) + B(x.paR > 7))) + B(x.pOne > 7) + B(x.pOne > 15));
}
int RefLineFour(const RefInputs& x) {
  return 3 * (4 * B(x.paR > 2) + B(x.pm > 12) + 2 * (2 * (8 * (B(x.pa > 4) + B(x.pa > 5) + B(x.pa > 6)) + 4 * B(x.l > 6)) + 4 * B(x.paL > 2) + B(x.ppa > 5))) + B(x.pB > 8) + B(x.pB > 14);
}
int RefLineEscape(const RefInputs& x) {
  return B(x.pB > 2) + B(x.pB > 6) + B(x.pB > 7) + B(x.pB > 12) + B(x.pB > 14) + 6 * B(x.ppa > 7) + 24 * B(x.paL > 3) + 12 * B(x.paR > 3) + 12 * (2 * (4 * (B(x.pa > 5) + B(x.pa > 7)) + 12 * (B(x.j > 0) + B(x.j > 1) + B(x.j > 2))) + 4 * B(x.l > 7));
}

// Keeps a probability in 1..32767 before it reaches the coder, so it never stands for certainty
// either way.
int Clamp15(int v) { return v < 1 ? 1 : (v > 32767 ? 32767 : v); }

// Magnitudes above 2^25 + 2 cannot be coded. That largest magnitude gives u = m - 3 = 2^25 - 1,
// which fills 24 unary steps and 24 raw bits, and the sign is kept.
int32_t Saturate(int32_t v) {
  const int32_t top = (1 << 25) + 2;
  return v > top ? top : (v < -top ? -top : v);
}

// Callers pass saturated values or 0, so the negation cannot overflow.
int Magnitude(int32_t v) { return v < 0 ? -v : v; }

// (rate, limit) of the escape steps, j = 1, 2, ...
void BandEscapeRate(int j, int& rate, int& limit) {
  static const int kRates[7][2] = {{0, 0}, {1724, 896}, {8322, 1280}, {18724, 3264},
                                   {26214, 4160}, {18078, 1179}, {32768, 0}};
  if (j <= 6) {
    rate = kRates[j][0];
    limit = kRates[j][1];
  } else {
    rate = 16384;
    limit = 40;
  }
}

void LineEscapeRate(int j, int& rate, int& limit) {
  static const int kRates[6][2] = {{0, 0}, {1456, 1033}, {2404, 808}, {6553, 904}, {15420, 2049}, {26214, 3104}};
  if (j <= 5) {
    rate = kRates[j][0];
    limit = kRates[j][1];
  } else {
    rate = 16384;
    limit = 40;
  }
}

// Bit length of u, 0 for 0. For example, 4 = 100 in binary gives 3.
int Digits(uint32_t u) {
  int n = 0;
  while (u != 0) {
    ++n;
    u >>= 1;
  }
  return n;
}

// Codes the magnitude decisions m = 2, 3, 4 and the escape of a value whose
// m = 1 decision was 0. `cell(step)` gives the probability of step 2, 3, 4
// and `escape(j)` that of unary step j.
template <class Cell, class Escape, class Rates>
void RefMagnitude(RecordingCoder& c, int m, Cell cell, const int (&fixed)[3][3], Escape escape, Rates rates) {
  // Decisions m == 2, m == 3 and m == 4 come in order, and the first 1 ends the value. So a
  // magnitude of 2 takes a single decision 1, and one of 5 or more takes three 0s before the
  // escape.
  for (int step = 2; step <= 4; ++step) {
    uint16_t& p = cell(step);
    const int bit = m == step;
    c.Bit(bit, static_cast<uint32_t>(Clamp15(p)));
    // Each probability is updated right after its own decision, the order in which a decoder meets
    // and updates them.
    AdaptFixed(p, bit, fixed[step - 2][0], fixed[step - 2][1], fixed[step - 2][2]);
    if (bit) return;
  }
  // Here m >= 5, so u >= 2 and n >= 2. For m = 7, u = 4 and n = 3: the unary steps j = 1 and j = 2
  // give bits 0 and 1, and then the two raw bits of 4 - 4 = 0 follow.
  const uint32_t u = static_cast<uint32_t>(m - 3);
  const int n = Digits(u);
  for (int j = 1; j <= n - 1; ++j) {
    uint16_t& p = escape(j);
    const int bit = j == n - 1;
    c.Bit(bit, static_cast<uint32_t>(Clamp15(p)));
    int rate, limit;
    rates(j, rate, limit);
    AdaptFixed(p, bit, rate, 32768 - limit, limit);
  }
  // The unary length gives n, so only the n - 1 bits below u's leading one are sent raw.
  c.Raw(u - (1u << (n - 1)), n - 1);
}

// Band runs use history regions 2 + ch for this channel and 3 - ch for the other channel, and the
// left neighbour of band 0 counts as 0.
void RefBand(RecordingCoder& c, BandLineCoderState& s, int32_t value, int k, int ch) {
  const int32_t v = Saturate(value);
  RefInputs x{};
  x.k = k;
  x.ch = ch;
  x.pv = s.historyNew[2 + ch][k].value;
  x.pa = s.historyNew[2 + ch][k].magnitude;
  x.ov = s.historyNew[3 - ch][k].value;
  x.oa = s.historyNew[3 - ch][k].magnitude;
  x.pvL = k > 0 ? s.historyNew[2 + ch][k - 1].value : 0;
  x.lastValue = s.lastValue;
  x.l = Magnitude(s.lastValue);
  x.run = s.runLength;
  x.zk = B(k > 0) + B(k > 2) + B(k > 9) + B(k > 12) + B(k > 18);
  // cc is 2 or 3, so in RefBandZeroA the term zk + 6 cc keeps the two channels apart.
  x.cc = ch + 2;

  uint16_t& a = s.bandZeroProbA[RefBandZeroA(x)];
  uint16_t& b = s.bandZeroProbB[RefBandZeroB(x)];
  // pA and pB are captured before the weight index is taken, because RefBandWeight reads pB.
  x.pA = a;
  x.pB = b;
  uint16_t& w = s.bandMixWeight[RefBandWeight(x)];
  const int pA = a, pB = b;
  // The weight w in 0..32767 moves p from pA toward pB. At block start, pA = 21355, pB = 32705 and
  // w = 15701 give 21355 + ((15701 * 11350) >> 15) = 21355 + 5438 = 26793.
  const int p = pA + ((w * (pB - pA)) >> 15);
  const int z = v == 0;
  c.Bit(z, static_cast<uint32_t>(p));
  if (ch == 0) {
    AdaptFixed(a, z, 446, 32768 - 834, 834);
  } else {
    AdaptFixed(a, z, 661, 32768 - 384, 384);
  }
  // A rate with limits 32766 and 2 lets probability B run almost to either end.
  AdaptFixed(b, z, 536, 32766, 2);
  AdaptWeight(w, pA, pB, z, 4176, 254, 32319, 449);
  // Five-bit history of zero decisions, newest in bit 0. After flags 8, a zero gives ((8 << 1) |
  // 1) & 31 = 17.
  s.zeroFlags = ((s.zeroFlags << 1) | z) & 31;
  if (z) {
    s.runLength = 0;
    s.lastValue = 0;
    return;
  }
  // runLength counts the non-zero values since the last zero. Contexts past this point see it
  // already incremented, as run1.
  s.runLength += 1;
  x.run1 = s.runLength;
  // The top four bits of the 15-bit mixed probability, 0..15.
  x.pm = p >> 11;
  BitModelData& sign = s.bandSignModels[RefBandSign(x)];
  c.Bit(v < 0, sign.prob);
  AdaptModel(sign, v < 0, RateTable(19), 384);
  const int m = Magnitude(v);
  BitModelData& one = s.bandOneModels[RefBandOne(x)];
  c.Bit(m == 1, one.prob);
  AdaptModel(one, m == 1, RateTable(15), 832);
  if (m != 1) {
    static const int kFixed[3][3] = {{992, 32448, 320}, {1125, 31963, 805}, {1456, 31680, 1088}};
    RefMagnitude(
        c, m,
        [&](int step) -> uint16_t& {
          if (step == 2) return s.bandTwoProbs[RefBandTwo(x)];
          if (step == 3) return s.bandThreeProbs[RefBandThree(x)];
          return s.bandFourProbs[RefBandFour(x)];
        },
        kFixed,
        [&](int j) -> uint16_t& {
          x.j = j;
          return s.bandEscapeProbs[RefBandEscape(x)];
        },
        BandEscapeRate);
  }
  // The saturated value, not the input, feeds the next decision's l and lastValue.
  s.lastValue = v;
}

void RefLine(RecordingCoder& c, BandLineCoderState& s, int32_t value, int i, int ch) {
  const int32_t v = Saturate(value);
  RefInputs x{};
  x.i = i;
  x.ch = ch;
  x.pv = s.historyNew[ch][i].value;
  x.pa = s.historyNew[ch][i].magnitude;
  x.ppv = s.historyOld[ch][i].value;
  x.ppa = s.historyOld[ch][i].magnitude;
  x.oa = s.historyNew[1 - ch][i].magnitude;
  x.pvL = i > 0 ? s.historyNew[ch][i - 1].value : 0;
  x.paL = i > 0 ? s.historyNew[ch][i - 1].magnitude : 0;
  x.pvR = s.historyNew[ch][i + 1].value;
  x.paR = s.historyNew[ch][i + 1].magnitude;
  x.lastValue = s.lastValue;
  x.l = Magnitude(s.lastValue);
  x.run = s.runLength;
  x.zeroFlags = s.zeroFlags;
  // Whether the previous decision of this run was a zero. It picks both the weight-B index region
  // and the second mixing target.
  const int zr = s.zeroFlags & 1;

  uint16_t& a = s.lineZeroProbA[RefLineZeroA(x)];
  // The split on l < 5 matches the branch at 513, so each region of lineZeroProbB is adapted with
  // its own rates.
  uint16_t& b = s.lineZeroProbB[x.l < 5 ? RefLineZeroBSmall(x) : RefLineZeroBLarge(x)];
  x.pA = a;
  x.pB = b;
  uint16_t& w1 = s.lineMixWeightA[RefLineWeight1(x)];
  uint16_t& w2 = s.lineMixWeightB[zr ? RefLineWeight2AfterZero(x) : RefLineWeight2AfterValue(x)];
  const int pA = a, pB = b;
  // Two-stage mixing: q mixes pA and pB by w1, and then w2 pulls q toward t3. With t3 = 1 after a
  // zero and 32767 otherwise, the last decision's outcome can push p toward either end.
  const int q = pA + ((w1 * (pB - pA)) >> 15);
  const int t3 = zr ? 1 : 32767;
  const int p = q + ((w2 * (t3 - q)) >> 15);
  const int z = v == 0;
  c.Bit(z, static_cast<uint32_t>(p));
  static const int kZeroRates[2][2][2] = {{{978, 1115}, {548, 1464}}, {{1046, 598}, {2212, 1460}}};
  // The zero-probability A rates depend on the channel and on whether the line is past 255, the
  // same boundary as the i >= 256 term of RefLineZeroA.
  const int* za = kZeroRates[ch][i > 255 ? 1 : 0];
  AdaptFixed(a, z, za[0], 32768 - za[1], za[1]);
  if (x.l <= 4) {
    AdaptFixed(b, z, 2557, 32767, 1);
  } else {
    AdaptFixed(b, z, 4723, 32768 - 2344, 2344);
  }
  AdaptWeight(w1, pA, pB, z, 5791, 252, 30750, 2018);
  if (zr) {
    AdaptWeight(w2, q, t3, z, 1068, 226, 32768 - 199, 199);
  } else {
    AdaptWeight(w2, q, t3, z, 3581, 102, 32768 - 832, 832);
  }
  s.zeroFlags = ((s.zeroFlags << 1) | z) & 31;
  if (z) {
    s.runLength = 0;
    s.lastValue = 0;
    return;
  }
  s.runLength += 1;
  x.run1 = s.runLength;
  x.pm = p >> 11;
  BitModelData& sign = s.lineSignModels[RefLineSign(x)];
  c.Bit(v < 0, sign.prob);
  AdaptModel(sign, v < 0, RateTable(8), 3057);
  const int m = Magnitude(v);
  BitModelData& one = s.lineOneModels[RefLineOne(x)];
  c.Bit(m == 1, one.prob);
  AdaptModel(one, m == 1, RateTable(11), 64);
  // Taken after AdaptModel, so the two-, three- and four-step contexts see the updated one-model
  // probability.
  x.pOne = one.prob >> 11;
  if (m != 1) {
    static const int kFixed[3][3] = {{727, 32344, 424}, {963, 32046, 722}, {991, 31992, 776}};
    RefMagnitude(
        c, m,
        [&](int step) -> uint16_t& {
          if (step == 2) return s.lineTwoProbs[RefLineTwo(x)];
          if (step == 3) return s.lineThreeProbs[RefLineThree(x)];
          return s.lineFourProbs[RefLineFour(x)];
        },
        kFixed,
        [&](int j) -> uint16_t& {
          x.j = j;
          return s.lineEscapeProbs[RefLineEscape(x)];
        },
        LineEscapeRate);
  }
  s.lastValue = v;
}

// Mirrors StoreHistory: only entries 0 .. run.size() - 1 move to historyOld and are rewritten.
// Values are clamped to -127..127 and magnitudes are their absolute values, so later entries keep
// both tables.
void RefStoreHistory(BandLineCoderState& s, int r, const std::vector<int32_t>& run) {
  for (size_t x = 0; x < run.size(); ++x) {
    s.historyOld[r][x] = s.historyNew[r][x];
    const int y = run[x] > 127 ? 127 : (run[x] < -127 ? -127 : run[x]);
    s.historyNew[r][x].value = static_cast<int8_t>(y);
    s.historyNew[r][x].magnitude = static_cast<uint8_t>(y < 0 ? -y : y);
  }
}

// ---------------------------------------------------------------------------

template <class T, size_t N>
bool SameArray(const T (&a)[N], const T (&b)[N]) {
  // Byte-for-byte comparison of the whole fixed-size array.
  return std::memcmp(a, b, sizeof(a)) == 0;
}

// Names the first model group in which two states differ ("" when equal).
const char* FirstDifference(const BandLineCoderState& a, const BandLineCoderState& b) {
#define VOSK_CHECK_GROUP(name) \
  if (!SameArray(a.name, b.name)) return #name;
  VOSK_CHECK_GROUP(lineZeroProbA)
  VOSK_CHECK_GROUP(lineZeroProbB)
  VOSK_CHECK_GROUP(lineMixWeightA)
  VOSK_CHECK_GROUP(lineMixWeightB)
  VOSK_CHECK_GROUP(lineTwoProbs)
  VOSK_CHECK_GROUP(lineThreeProbs)
  VOSK_CHECK_GROUP(lineFourProbs)
  VOSK_CHECK_GROUP(lineEscapeProbs)
  VOSK_CHECK_GROUP(bandZeroProbA)
  VOSK_CHECK_GROUP(bandZeroProbB)
  VOSK_CHECK_GROUP(bandMixWeight)
  VOSK_CHECK_GROUP(bandTwoProbs)
  VOSK_CHECK_GROUP(bandThreeProbs)
  VOSK_CHECK_GROUP(bandFourProbs)
  VOSK_CHECK_GROUP(bandEscapeProbs)
#undef VOSK_CHECK_GROUP
  auto sameModels = [](const BitModelData* x, const BitModelData* y, int n) {
    // These model groups are compared through pointers with explicit counts taken from the vosk
    // constants.
    return std::memcmp(x, y, sizeof(BitModelData) * static_cast<size_t>(n)) == 0;
  };
  if (!sameModels(a.lineSignModels, b.lineSignModels, vosk::kLineSignModelCount)) return "lineSignModels";
  if (!sameModels(a.lineOneModels, b.lineOneModels, vosk::kLineOneModelCount)) return "lineOneModels";
  if (!sameModels(a.bandSignModels, b.bandSignModels, vosk::kBandSignModelCount)) return "bandSignModels";
  if (!sameModels(a.bandOneModels, b.bandOneModels, vosk::kBandOneModelCount)) return "bandOneModels";
  if (std::memcmp(a.historyOld, b.historyOld, sizeof(a.historyOld)) != 0) return "historyOld";
  if (std::memcmp(a.historyNew, b.historyNew, sizeof(a.historyNew)) != 0) return "historyNew";
  if (a.zeroFlags != b.zeroFlags) return "zeroFlags";
  if (a.lastValue != b.lastValue) return "lastValue";
  if (a.runLength != b.runLength) return "runLength";
  return "";
}

// Values of one run, drawn from a profile that reaches every branch: long
// zero runs (small pB), long non-zero runs (run > 30), small magnitudes,
// escapes of every length and values beyond the escape's reach.
std::vector<int32_t> MakeRun(std::mt19937& rng, int n) {
  std::vector<int32_t> run(static_cast<size_t>(n));
  const int profile = static_cast<int>(rng() % 6);
  for (int x = 0; x < n; ++x) {
    int32_t v = 0;
    const uint32_t r = rng() % 1000;
    switch (profile) {
      case 0:  // sparse: mostly zero, now and then anything
        if (r < 60) v = static_cast<int32_t>(rng() % 9) - 4;
        else if (r < 70) v = static_cast<int32_t>(rng() % 2001) - 1000;
        break;
      case 1:  // dense small values
        v = static_cast<int32_t>(rng() % 11) - 5;
        break;
      case 2:  // long non-zero stretches of small and medium values
        v = static_cast<int32_t>(rng() % 301) - 150;
        if (v == 0) v = 1;
        break;
      case 3: {  // escapes of every length
        const int bits = static_cast<int>(rng() % 26);
        // (1u << bits) >> 1 sets bit bits - 1, so the value has exactly `bits` binary digits. For
        // bits = 3 it lies in 4..7, and for bits = 0 it is 0. This covers every escape length up
        // to the saturation limit.
        v = static_cast<int32_t>((rng() & ((1u << bits) - 1u)) | (1u << bits) >> 1);
        if (rng() & 1) v = -v;
        if (r < 300) v = 0;
        break;
      }
      case 4:  // the magnitudes around the escape's limit and beyond
        // INT32_MIN and INT32_MAX must saturate. The values 2^25 + 2 - 0..2 sit at the coded
        // limit, and -(2^25 + 3) lies one past it.
        if (r < 200) v = INT32_MIN;
        else if (r < 300) v = INT32_MAX;
        else if (r < 500) v = (1 << 25) + 2 - static_cast<int32_t>(rng() % 3);
        else if (r < 600) v = -((1 << 25) + 3);
        else if (r < 800) v = static_cast<int32_t>(rng() % 7) - 3;
        break;
      default:  // blocks of zeros and non-zeros
        // Alternates blocks of seven zeros and seven non-zeros, so zero flags and run lengths keep
        // cycling.
        v = ((x / 7) & 1) ? static_cast<int32_t>(rng() % 41) - 20 : 0;
        break;
    }
    run[static_cast<size_t>(x)] = v;
  }
  return run;
}

// The coder, reference and decoder states are kept separately on the heap and reset alike. Each
// test carries them across runs, so the model state and history build up as in a stream.
struct States {
  std::unique_ptr<BandLineCoderState> coder{new BandLineCoderState()};
  std::unique_ptr<BandLineCoderState> reference{new BandLineCoderState()};
  std::unique_ptr<BandLineCoderState> decoder{new BandLineCoderState()};
  States() {
    ResetBandLineCoder(*coder);
    ResetBandLineCoder(*reference);
    ResetBandLineCoder(*decoder);
  }
};

// Codes one run with the production coder, the reference coder and, from the
// production coder's decisions, the decoder; all three must agree.
void CheckRun(States& st, bool bands, int ch, const std::vector<int32_t>& run, const char* what) {
  const int n = static_cast<int>(run.size());
  RecordingCoder coded;
  RecordingCoder expected;
  std::vector<int32_t> codedValues(run.size());
  std::vector<int32_t> decodedValues(run.size());
  BeginRun(*st.coder);
  // The reference keeps its own run state, which is cleared here at the start of each run.
  st.reference->zeroFlags = st.reference->lastValue = st.reference->runLength = 0;
  for (int x = 0; x < n; ++x) {
    const int32_t v = run[static_cast<size_t>(x)];
    codedValues[static_cast<size_t>(x)] =
        bands ? EncodeBandDelta(coded, *st.coder, v, x, ch) : EncodeSpecLine(coded, *st.coder, v, x, ch);
    if (bands) {
      RefBand(expected, *st.reference, v, x, ch);
    } else {
      RefLine(expected, *st.reference, v, x, ch);
    }
    // Each coded value must equal the input after saturation, which also covers the INT32_MIN and
    // INT32_MAX inputs.
    ASSERT_EQ(codedValues[static_cast<size_t>(x)], Saturate(v)) << what << " value " << x;
  }
  ASSERT_EQ(coded.trace.size(), expected.trace.size()) << what;
  for (size_t d = 0; d < coded.trace.size(); ++d) {
    ASSERT_TRUE(coded.trace[d] == expected.trace[d]) << what << ": decision " << d << " differs (bit "
                                                     << coded.trace[d].value << " p " << coded.trace[d].param
                                                     << ", expected bit " << expected.trace[d].value << " p "
                                                     << expected.trace[d].param << ")";
  }

  // The decoder runs the same Encode functions over a ReplayCoder, which hands back the recorded
  // decisions, so the decoded values come from the trace alone.
  ReplayCoder replay(coded.trace);
  BeginRun(*st.decoder);
  for (int x = 0; x < n; ++x) {
    decodedValues[static_cast<size_t>(x)] =
        bands ? EncodeBandDelta(replay, *st.decoder, 0, x, ch) : EncodeSpecLine(replay, *st.decoder, 0, x, ch);
  }
  // No replayed decision may disagree with the trace, and every decision must be consumed.
  ASSERT_EQ(replay.FirstMismatch(), -1) << what;
  ASSERT_EQ(replay.Position(), coded.trace.size()) << what;
  ASSERT_EQ(decodedValues, codedValues) << what;

  // Band runs store into regions 2 and 3, line runs into regions 0 and 1, matching where RefBand
  // and RefLine read.
  const int region = bands ? 2 + ch : ch;
  StoreHistory(*st.coder, region, codedValues.data(), n);
  StoreHistory(*st.decoder, region, decodedValues.data(), n);
  RefStoreHistory(*st.reference, region, codedValues);
  // After the history update, the coder must equal both the reference and the decoder in every
  // model, history entry and run field.
  ASSERT_STREQ(FirstDifference(*st.coder, *st.reference), "") << what;
  ASSERT_STREQ(FirstDifference(*st.coder, *st.decoder), "") << what;
}

// Six seeds times 120 runs. About a third of the runs are band runs, and channel-1 line runs are
// short half of the time, so both history layouts are exercised.
TEST(BandLineCoderTest, RandomRunsMatchReferenceAndDecodeBack) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    States st;
    for (int r = 0; r < 120; ++r) {
      const bool bands = rng() % 3 == 0;
      const int ch = static_cast<int>(rng() % 2);
      const int n = bands ? vosk::kBandCount : (ch == 1 && (rng() & 1) ? vosk::kShortLines : vosk::kCodedLines);
      const std::vector<int32_t> run = MakeRun(rng, n);
      const std::string what = "seed " + std::to_string(seed) + " run " + std::to_string(r);
      CheckRun(st, bands, ch, run, what.c_str());
      // ASSERT failures inside CheckRun only leave CheckRun, so the loop stops here on the first
      // fatal failure.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Binarisation.

struct Decision {
  // raw tells a raw bit field from a modelled decision, and value holds the bit or the raw field's
  // value.
  int raw;
  uint32_t value;
  int n;  // raw bit count (raw fields only)
};

std::vector<Decision> Shape(const RecordingCoder& rec) {
  std::vector<Decision> out;
  for (const DecisionTraceEntry& e : rec.trace) {
    // Probabilities are dropped, so only the shape of the binarisation is compared. For a raw
    // field, param carries the bit count.
    out.push_back({e.raw, e.value, e.raw ? static_cast<int>(e.param) : 0});
  }
  return out;
}

bool operator==(const Decision& a, const Decision& b) { return a.raw == b.raw && a.value == b.value && a.n == b.n; }

struct BinarisationCase {
  int32_t value;
  int32_t coded;
  std::vector<Decision> decisions;  // from the zero decision on
};

// Decisions come in the order zero, sign (1 for negative), m == 1, m == 2, m == 3, m == 4, then
// the unary escape steps and the raw field. For example, -2 is d0 (not zero), d1 (negative), d0
// (not 1), d1 (it is 2).
std::vector<BinarisationCase> BinarisationCases() {
  const Decision d0{0, 0, 0}, d1{0, 1, 0};
  std::vector<BinarisationCase> cases = {
      {0, 0, {d1}},
      {1, 1, {d0, d0, d1}},
      {-2, -2, {d0, d1, d0, d1}},
      {3, 3, {d0, d0, d0, d0, d1}},
      {4, 4, {d0, d0, d0, d0, d0, d1}},
      {-4, -4, {d0, d1, d0, d0, d0, d1}},
      // u = 2, n = 2: one unary decision (1) and one raw bit 0.
      {5, 5, {d0, d0, d0, d0, d0, d0, d1, {1, 0, 1}}},
      {6, 6, {d0, d0, d0, d0, d0, d0, d1, {1, 1, 1}}},
      // u = 4, n = 3: unary 0, 1 and two raw bits 00.
      {7, 7, {d0, d0, d0, d0, d0, d0, d0, d1, {1, 0, 2}}},
      {-10, -10, {d0, d1, d0, d0, d0, d0, d0, d1, {1, 3, 2}}},
  };
  // The largest codable magnitude: u = 2^25 - 1, 24 unary steps, 24 raw ones.
  auto longest = [&](int sign) {
    // Zero, sign, and 0 for the m == 1..4 decisions, then u = 2^25 - 1 with n = 25: 23 unary
    // zeros, a closing one, and the raw field 2^24 - 1 over 24 bits.
    std::vector<Decision> d = {d0, sign ? d1 : d0, d0, d0, d0, d0};
    for (int j = 1; j < 24; ++j) d.push_back(d0);
    d.push_back(d1);
    d.push_back({1, (1u << 24) - 1u, 24});
    return d;
  };
  // This is the magnitude Saturate allows, 2^25 + 2, so u = top - 3 = 2^25 - 1.
  const int32_t top = vosk::kMaxCodedMagnitude;
  cases.push_back({top, top, longest(0)});
  cases.push_back({-top, -top, longest(1)});
  // Beyond the reach of the escape: saturated, with the sign kept.
  cases.push_back({top + 1, top, longest(0)});
  cases.push_back({INT32_MAX, top, longest(0)});
  cases.push_back({INT32_MIN, -top, longest(1)});
  // The smallest magnitude that needs all 24 raw bits: u = 2^24.
  {
    std::vector<Decision> d = {d0, d0, d0, d0, d0, d0};
    for (int j = 1; j < 24; ++j) d.push_back(d0);
    d.push_back(d1);
    d.push_back({1, 0, 24});
    // Here m - 3 = 2^24, so n = 25 as for the top value, but the raw field is 0.
    cases.push_back({(1 << 24) + 3, (1 << 24) + 3, d});
  }
  return cases;
}

TEST(BandLineCoderTest, BinarisationOfTellingValues) {
  for (const BinarisationCase& c : BinarisationCases()) {
    for (int bands = 0; bands < 2; ++bands) {
      auto s = std::make_unique<BandLineCoderState>();
      ResetBandLineCoder(*s);
      BeginRun(*s);
      RecordingCoder rec;
      const int32_t coded = bands ? EncodeBandDelta(rec, *s, c.value, 5, 0) : EncodeSpecLine(rec, *s, c.value, 5, 0);
      EXPECT_EQ(coded, c.coded) << "value " << c.value;
      EXPECT_TRUE(Shape(rec) == c.decisions) << "value " << c.value << (bands ? " (band)" : " (line)");
      // A single value leaves lastValue at the coded value, runLength at 1 (0 after a zero) and
      // zeroFlags holding just this decision.
      EXPECT_EQ(s->lastValue, c.coded);
      EXPECT_EQ(s->runLength, c.value == 0 ? 0 : 1);
      EXPECT_EQ(s->zeroFlags, c.value == 0 ? 1 : 0);
    }
  }
}

TEST(BandLineCoderTest, RunStateFollowsZerosAndValues) {
  auto s = std::make_unique<BandLineCoderState>();
  ResetBandLineCoder(*s);
  BeginRun(*s);
  RecordingCoder rec;
  // zeroFlags keeps the last five zero decisions, newest in bit 0; runLength
  // counts the non-zero values since the last zero.
  const int32_t values[] = {3, 0, -1, 7, 9, 0, 0, 0, 0, 0, 0, 2};
  // Shifts on zeros and values: after 8, a zero gives 17, the next zero gives (34 | 1) & 31 = 3,
  // and later zeros fill all five bits to 31. The value 2 then shifts in a 0, giving 30.
  const int flags[] = {0, 1, 2, 4, 8, 17, 3, 7, 15, 31, 31, 30};
  const int runs[] = {1, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1};
  for (int x = 0; x < 12; ++x) {
    EncodeSpecLine(rec, *s, values[x], x, 0);
    EXPECT_EQ(s->zeroFlags, flags[x]) << x;
    EXPECT_EQ(s->runLength, runs[x]) << x;
    EXPECT_EQ(s->lastValue, values[x]) << x;
  }
}

// The first decision of a block: every history input is 0, so the indices and
// the mixed probability follow from the block-start values alone.
TEST(BandLineCoderTest, FirstZeroDecisionsOfABlock) {
  auto s = std::make_unique<BandLineCoderState>();
  ResetBandLineCoder(*s);
  BeginRun(*s);
  RecordingCoder rec;
  EncodeSpecLine(rec, *s, 0, 0, 0);
  // pA 21273 and pB 27270 mixed by 17766, then with t3 = 32767 by 11689.
  const int q = 21273 + ((17766 * (27270 - 21273)) >> 15);
  const int p = q + ((11689 * (32767 - q)) >> 15);
  ASSERT_EQ(rec.trace.size(), 1u);
  EXPECT_EQ(rec.trace[0].param, static_cast<uint32_t>(p));
  // The next line follows a zero: t3 = 1 and its weight starts at 5.
  EncodeSpecLine(rec, *s, 0, 1, 0);
  EXPECT_LT(rec.trace[1].param, 32767u);

  BeginRun(*s);
  RecordingCoder band;
  EncodeBandDelta(band, *s, 0, 0, 0);
  // The band mix at block start: 21355 + 5438 = 26793.
  EXPECT_EQ(band.trace[0].param, static_cast<uint32_t>(21355 + ((15701 * (32705 - 21355)) >> 15)));
}

TEST(BandLineCoderTest, ResetGivesBlockStartValues) {
  auto s = std::make_unique<BandLineCoderState>();
  // Filling the state with 0xA5 first means every entry checked below must have been written by
  // ResetBandLineCoder.
  std::memset(s.get(), 0xA5, sizeof(BandLineCoderState));
  ResetBandLineCoder(*s);
  struct Group {
    const char* name;
    const uint16_t* data;
    int count, split;
    uint16_t low, high;
  };
  // Each group has one start value below split and, in the two split groups, another from split
  // on. These splits match the 38848 and 27648 region boundaries of the reference indices.
  const Group groups[] = {
      {"lineZeroProbA", s->lineZeroProbA, 1536, 1536, 21273, 0},
      {"lineZeroProbB", s->lineZeroProbB, 50020, 38848, 27270, 28610},
      {"lineMixWeightA", s->lineMixWeightA, 8640, 8640, 17766, 0},
      {"lineMixWeightB", s->lineMixWeightB, 28608, 27648, 5, 11689},
      {"lineTwoProbs", s->lineTwoProbs, 180, 180, 17064, 0},
      {"lineThreeProbs", s->lineThreeProbs, 2880, 2880, 24576, 0},
      {"lineFourProbs", s->lineFourProbs, 384, 384, 24861, 0},
      {"lineEscapeProbs", s->lineEscapeProbs, 1152, 1152, 16386, 0},
      {"bandZeroProbA", s->bandZeroProbA, 288, 288, 21355, 0},
      {"bandZeroProbB", s->bandZeroProbB, 3000, 3000, 32705, 0},
      {"bandMixWeight", s->bandMixWeight, 288, 288, 15701, 0},
      {"bandTwoProbs", s->bandTwoProbs, 1008, 1008, 18530, 0},
      {"bandThreeProbs", s->bandThreeProbs, 252, 252, 21648, 0},
      {"bandFourProbs", s->bandFourProbs, 2520, 2520, 21376, 0},
      {"bandEscapeProbs", s->bandEscapeProbs, 84, 84, 16848, 0},
  };
  for (const Group& g : groups) {
    for (int x = 0; x < g.count; ++x) {
      ASSERT_EQ(g.data[x], x < g.split ? g.low : g.high) << g.name << "[" << x << "]";
    }
  }
  struct ModelGroup {
    const char* name;
    const BitModelData* data;
    int count;
    uint16_t prob, countInit;
  };
  const ModelGroup models[] = {
      {"lineSignModels", s->lineSignModels, 14580, 16505, 4},
      {"lineOneModels", s->lineOneModels, 3168, 14890, 3},
      {"bandSignModels", s->bandSignModels, 216, 17344, 3},
      {"bandOneModels", s->bandOneModels, 720, 21440, 4},
  };
  for (const ModelGroup& g : models) {
    for (int x = 0; x < g.count; ++x) {
      ASSERT_EQ(g.data[x].prob, g.prob) << g.name << "[" << x << "]";
      ASSERT_EQ(g.data[x].count, g.countInit) << g.name << "[" << x << "]";
    }
  }
  for (int r = 0; r < vosk::kHistoryRegions; ++r) {
    for (int x = 0; x < vosk::kHistoryLength; ++x) {
      ASSERT_EQ(s->historyOld[r][x].value | s->historyOld[r][x].magnitude, 0);
      ASSERT_EQ(s->historyNew[r][x].value | s->historyNew[r][x].magnitude, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Value history.

TEST(BandLineCoderTest, HistoryClampsShiftsAndKeepsTheRest) {
  auto s = std::make_unique<BandLineCoderState>();
  ResetBandLineCoder(*s);
  std::vector<int32_t> full(vosk::kCodedLines);
  for (int x = 0; x < vosk::kCodedLines; ++x) full[static_cast<size_t>(x)] = (x % 2 ? -1 : 1) * (x + 1);
  full[3] = 300;
  full[4] = -300;
  full[5] = INT32_MIN;
  StoreHistory(*s, 1, full.data(), vosk::kCodedLines);
  EXPECT_EQ(s->historyNew[1][3].value, 127);
  EXPECT_EQ(s->historyNew[1][3].magnitude, 127);
  EXPECT_EQ(s->historyNew[1][4].value, -127);
  EXPECT_EQ(s->historyNew[1][4].magnitude, 127);
  EXPECT_EQ(s->historyNew[1][5].value, -127);
  EXPECT_EQ(s->historyNew[1][1].value, -2);
  EXPECT_EQ(s->historyNew[1][1].magnitude, 2);
  // Entry 704, the right neighbour of line 703, is never written.
  EXPECT_EQ(s->historyNew[1][704].value, 0);
  EXPECT_EQ(s->historyNew[1][704].magnitude, 0);
  EXPECT_EQ(s->historyOld[1][1].magnitude, 0);

  // A short run (the second channel of a frame that is not full stereo)
  // moves entries 0..255 on and keeps 256..703 of both tables.
  std::vector<int32_t> shortRun(vosk::kShortLines, 9);
  StoreHistory(*s, 1, shortRun.data(), vosk::kShortLines);
  EXPECT_EQ(s->historyNew[1][255].value, 9);
  EXPECT_EQ(s->historyOld[1][255].value, -127);  // line 255 was -256, clamped
  EXPECT_EQ(s->historyNew[1][256].value, 127);   // line 256 was 257, clamped
  EXPECT_EQ(s->historyOld[1][256].value, 0);
  // Other regions are untouched.
  EXPECT_EQ(s->historyNew[0][3].magnitude, 0);
  EXPECT_EQ(s->historyNew[3][3].magnitude, 0);
}

// The second channel with 256 lines: line 255 takes its right neighbour from
// the last run that coded line 256, so an old history there changes the
// decision's context.
TEST(BandLineCoderTest, ShortRunReadsRightNeighbourFromOlderRun) {
  auto probability = [](int32_t neighbour) {
    auto s = std::make_unique<BandLineCoderState>();
    ResetBandLineCoder(*s);
    std::vector<int32_t> full(vosk::kCodedLines, 0);
    full[256] = neighbour;
    StoreHistory(*s, 1, full.data(), vosk::kCodedLines);
    RecordingCoder rec;
    BeginRun(*s);
    for (int i = 0; i < vosk::kShortLines; ++i) EncodeSpecLine(rec, *s, 0, i, 1);
    return rec.trace.back().param;
  };
  EXPECT_NE(probability(0), probability(9));
}

// ---------------------------------------------------------------------------
// Constant tables.

template <class T, size_t N>
uint32_t Crc(const std::array<T, N>& table) {
  // CRC-32 over the table's little-endian entries, compared with frozen values below.
  return BitwiseCrc32OfArray(table.data(), N);
}

TEST(BandLineCoderTest, LineClassTables) {
  // Telling entries of the step rules.
  EXPECT_EQ(kLineClassA[0], 0);
  EXPECT_EQ(kLineClassA[40], 40);
  EXPECT_EQ(kLineClassA[41], 40);
  EXPECT_EQ(kLineClassA[46], 44);
  EXPECT_EQ(kLineClassA[47], 45);
  EXPECT_EQ(kLineClassA[703], 606);
  EXPECT_EQ(kLineClassB[1], 0);
  EXPECT_EQ(kLineClassB[2], 1);
  EXPECT_EQ(kLineClassB[6], 4);
  EXPECT_EQ(kLineClassB[677], 131);
  EXPECT_EQ(kLineClassB[703], 132);
  EXPECT_EQ(kLineClassC[121], 0);
  EXPECT_EQ(kLineClassC[122], 1);
  EXPECT_EQ(kLineClassC[256], 4);
  EXPECT_EQ(kLineClassC[703], 35);
  EXPECT_EQ(kLineClassD[27], 27);
  EXPECT_EQ(kLineClassD[28], 27);
  EXPECT_EQ(kLineClassD[408], 265);
  EXPECT_EQ(kLineClassD[411], 268);
  EXPECT_EQ(kLineClassD[412], 269);
  EXPECT_EQ(kLineClassD[703], 269);
  // Each table is non-decreasing by at most one step per line.
  for (int i = 1; i < vosk::kLineClassEntries; ++i) {
    EXPECT_LE(kLineClassA[i] - kLineClassA[i - 1], 1);
    EXPECT_GE(kLineClassA[i] - kLineClassA[i - 1], 0);
    EXPECT_LE(kLineClassB[i] - kLineClassB[i - 1], 1);
    EXPECT_GE(kLineClassB[i] - kLineClassB[i - 1], 0);
    EXPECT_LE(kLineClassD[i] - kLineClassD[i - 1], 1);
    EXPECT_GE(kLineClassD[i] - kLineClassD[i - 1], 0);
  }
  // CRC-32 of the whole tables (little-endian entries), computed once from
  // the step lists by an independent script and frozen.
  EXPECT_EQ(Crc(kLineClassA), 1978673298u);
  EXPECT_EQ(Crc(kLineClassB), 4098823445u);
  EXPECT_EQ(Crc(kLineClassC), 3380545506u);
  EXPECT_EQ(Crc(kLineClassD), 1729033451u);
}

// ---------------------------------------------------------------------------
// The run form of the line coder (contexts prepared before the run).

bool SameContexts(const LineContextData& a, const LineContextData& b, int n, std::string* where) {
  const struct {
    const char* name;
    const uint16_t* a;
    const uint16_t* b;
  } rows[] = {{"zeroA", a.zeroA, b.zeroA},         {"zeroB[0]", a.zeroB[0], b.zeroB[0]},
              {"zeroB[1]", a.zeroB[1], b.zeroB[1]}, {"weightA", a.weightA, b.weightA},
              {"weightB[0]", a.weightB[0], b.weightB[0]}, {"weightB[1]", a.weightB[1], b.weightB[1]},
              {"sign", a.sign, b.sign},             {"one", a.one, b.one},
              {"two", a.two, b.two},                {"three", a.three, b.three},
              {"four", a.four, b.four},             {"escape", a.escape, b.escape}};
  for (const auto& r : rows) {
    for (int i = 0; i < n; ++i) {
      if (r.a[i] != r.b[i]) {
        *where = std::string(r.name) + " line " + std::to_string(i);
        return false;
      }
    }
  }
  return true;
}

// The SSE2 preparation against the reference: on histories left by coded
// runs of every profile (values from the coder itself, as in a stream) and
// on arbitrary history bytes, for both channels and both run lengths.
TEST(LineContexts, Sse2MatchesReference) {
  auto ref = std::make_unique<BandLineCoderState>();
  auto sse = std::make_unique<BandLineCoderState>();
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    ResetBandLineCoder(*ref);
    // Every fourth seed fills both history tables with random bytes, so magnitudes reach 255 and
    // values take any sign, beyond the -127..127 that StoreHistory writes. This exercises the
    // 16-bit lanes' sign extension and unsigned magnitudes.
    if (seed % 4 == 0) {
      // Arbitrary bytes: magnitudes up to 255, values of any sign.
      uint8_t* bytes = reinterpret_cast<uint8_t*>(ref->historyOld);
      for (size_t b = 0; b < sizeof(ref->historyOld) + sizeof(ref->historyNew); ++b) bytes[b] = static_cast<uint8_t>(rng());
    } else {
      for (int r = 0; r < 6; ++r) {
        const int region = static_cast<int>(rng() % 2);
        const std::vector<int32_t> run = MakeRun(rng, vosk::kCodedLines);
        StoreHistory(*ref, region, run.data(), vosk::kCodedLines);
      }
    }
    // Both states start from the same histories.
    std::memcpy(sse->historyOld, ref->historyOld, sizeof(ref->historyOld));
    std::memcpy(sse->historyNew, ref->historyNew, sizeof(ref->historyNew));
    for (int ch = 0; ch < 2; ++ch) {
      for (int n : {vosk::kCodedLines, vosk::kShortLines}) {
        // Different fill bytes make any entry below n that either preparation fails to write show
        // up as a mismatch.
        std::memset(&ref->lineContext, 0x5A, sizeof(ref->lineContext));
        std::memset(&sse->lineContext, 0xA5, sizeof(sse->lineContext));
        // Each history is checked with both run lengths, since the right neighbour of the last
        // short line comes from a longer run.
        PrepareLineContextsRef(*ref, ch, n);
        PrepareLineContextsSse2(*sse, ch, n);
        std::string where;
        ASSERT_TRUE(SameContexts(ref->lineContext, sse->lineContext, n, &where))
            << "seed " << seed << " ch " << ch << " n " << n << ": " << where;
      }
    }
  }
}

// EncodeSpecLineRun against BeginRun and EncodeSpecLine line by line: the
// same decisions with the same probabilities, the same coded values and the
// same models after every run, over many runs of every profile with the
// history they build up; then a decoder running the run form over the
// recorded decisions gets the values back and ends in the same state.
TEST(LineContexts, RunFormMatchesLineByLineAndDecodesBack) {
  // Five seeds times 80 runs, each using three states that must stay identical after every run.
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    auto lineByLine = std::make_unique<BandLineCoderState>();
    auto runForm = std::make_unique<BandLineCoderState>();
    auto decoder = std::make_unique<BandLineCoderState>();
    ResetBandLineCoder(*lineByLine);
    ResetBandLineCoder(*runForm);
    ResetBandLineCoder(*decoder);
    for (int r = 0; r < 80; ++r) {
      const int ch = static_cast<int>(rng() % 2);
      const int n = ch == 1 && (rng() & 1) ? vosk::kShortLines : vosk::kCodedLines;
      const std::vector<int32_t> run = MakeRun(rng, n);
      const std::string what = "seed " + std::to_string(seed) + " run " + std::to_string(r);

      RecordingCoder expected;
      std::vector<int32_t> want(run.size());
      BeginRun(*lineByLine);
      for (int x = 0; x < n; ++x) want[static_cast<size_t>(x)] = EncodeSpecLine(expected, *lineByLine, run[static_cast<size_t>(x)], x, ch);

      RecordingCoder coded;
      // EncodeSpecLineRun codes the values in place and leaves the coded, saturated values in the
      // buffer, which must equal the line-by-line results.
      std::vector<int32_t> got = run;
      EncodeSpecLineRun(coded, *runForm, got.data(), n, ch);
      ASSERT_EQ(got, want) << what;
      ASSERT_EQ(coded.trace.size(), expected.trace.size()) << what;
      for (size_t d = 0; d < coded.trace.size(); ++d) {
        ASSERT_TRUE(coded.trace[d] == expected.trace[d]) << what << ": decision " << d << " differs";
      }

      ReplayCoder replay(coded.trace);
      std::vector<int32_t> decoded(run.size(), 0);
      // Decoding through the run form starts from a zero buffer and must refill it from the
      // replayed decisions alone.
      EncodeSpecLineRun(replay, *decoder, decoded.data(), n, ch);
      ASSERT_EQ(replay.FirstMismatch(), -1) << what;
      ASSERT_EQ(replay.Position(), coded.trace.size()) << what;
      ASSERT_EQ(decoded, want) << what;

      // Each path stores its own coded values, so the next run's histories show whether the three
      // states stayed in step.
      StoreHistory(*lineByLine, ch, want.data(), n);
      StoreHistory(*runForm, ch, got.data(), n);
      StoreHistory(*decoder, ch, decoded.data(), n);
      ASSERT_STREQ(FirstDifference(*runForm, *lineByLine), "") << what;
      ASSERT_STREQ(FirstDifference(*runForm, *decoder), "") << what;
    }
  }
}

}  // namespace
