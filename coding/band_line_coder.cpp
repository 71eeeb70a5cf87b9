/*
 * Maintains the state that the band-delta and spectral-line coders of band_line_coder.h share.
 * ResetBandLineCoder returns every model group to its block-start value and clears the value
 * history. StoreHistory shifts one region's history by one run after that run is coded.
 * PrepareLineContextsRef precomputes, line by line, the history-only parts of the line coder's
 * context indices, which EncodeSpecLinePrepared reads. Those entries must come from the history
 * before the run, so StoreHistory follows the run.
 */
#include "coding/band_line_coder.h"

#include <cstring>

namespace {

// Writes value into entries from..to-1; N is deduced from the array type, so the defaults cover
// the whole array.
template <class T, int N>
void Fill(T (&array)[N], T value, int from = 0, int to = N) {
  for (int i = from; i < to; ++i) array[i] = value;
}

}  // namespace

void ResetBandLineCoder(BandLineCoderState& s) {
  using namespace vosk;
  Fill(s.lineZeroProbA, kLineZeroProbAInit);
  // The two fills meet at the split: entries 0..38847 get the low value and 38848..50019 the high
  // one.
  Fill(s.lineZeroProbB, kLineZeroProbBInitLow, 0, kLineZeroProbBSplit);
  Fill(s.lineZeroProbB, kLineZeroProbBInitHigh, kLineZeroProbBSplit, kLineZeroProbBCount);
  Fill(s.lineMixWeightA, kLineMixWeightAInit);
  Fill(s.lineMixWeightB, kLineMixWeightBInitLow, 0, kLineMixWeightBSplit);
  Fill(s.lineMixWeightB, kLineMixWeightBInitHigh, kLineMixWeightBSplit, kLineMixWeightBCount);
  Fill(s.lineSignModels, kLineSignModelInit);
  Fill(s.lineOneModels, kLineOneModelInit);
  Fill(s.lineTwoProbs, kLineTwoProbInit);
  Fill(s.lineThreeProbs, kLineThreeProbInit);
  Fill(s.lineFourProbs, kLineFourProbInit);
  Fill(s.lineEscapeProbs, kLineEscapeProbInit);
  Fill(s.bandZeroProbA, kBandZeroProbAInit);
  Fill(s.bandZeroProbB, kBandZeroProbBInit);
  Fill(s.bandMixWeight, kBandMixWeightInit);
  Fill(s.bandSignModels, kBandSignModelInit);
  Fill(s.bandOneModels, kBandOneModelInit);
  Fill(s.bandTwoProbs, kBandTwoProbInit);
  Fill(s.bandThreeProbs, kBandThreeProbInit);
  Fill(s.bandFourProbs, kBandFourProbInit);
  Fill(s.bandEscapeProbs, kBandEscapeProbInit);
  // With both histories zeroed, the first runs of a block see every history term as 0.
  std::memset(s.historyOld, 0, sizeof(s.historyOld));
  std::memset(s.historyNew, 0, sizeof(s.historyNew));
  BeginRun(s);
  // The rate tables are looked up once here from their table numbers rather than on every
  // adaptive-model update.
  s.bandSignRates = RateTable(kBandSignRateTable);
  s.bandOneRates = RateTable(kBandOneRateTable);
  s.lineSignRates = RateTable(kLineSignRateTable);
  s.lineOneRates = RateTable(kLineOneRateTable);
}

void StoreHistory(BandLineCoderState& s, int region, const int32_t* values, int n) {
  HistoryPair* older = s.historyOld[region];
  HistoryPair* newer = s.historyNew[region];
  // Newer must be copied into older before newer is overwritten; reversing the order would lose
  // the previous run. Only n pairs move, so entries from n on keep their old contents in both
  // histories.
  std::memcpy(older, newer, sizeof(HistoryPair) * static_cast<size_t>(n));
  for (int x = 0; x < n; ++x) {
    int32_t y = values[x];
    // Clamping keeps value in int8_t and magnitude in uint8_t: 300 gives (127, 127), -5 gives (-5,
    // 5).
    if (y > vosk::kHistoryClamp) y = vosk::kHistoryClamp;
    if (y < -vosk::kHistoryClamp) y = -vosk::kHistoryClamp;
    newer[x].value = static_cast<int8_t>(y);
    newer[x].magnitude = static_cast<uint8_t>(y < 0 ? -y : y);
  }
}

void PrepareLineContextsRef(BandLineCoderState& s, int ch, int n) {
  using band_line_detail::Min;
  const HistoryPair* own = s.historyNew[ch];
  const HistoryPair* older = s.historyOld[ch];
  const HistoryPair* other = s.historyNew[1 - ch];
  const int c1 = ch > 0;
  LineContextData& x = s.lineContext;
  for (int i = 0; i < n; ++i) {
    const int pv = own[i].value;
    const int pa = own[i].magnitude;
    const int ppv = older[i].value;
    const int ppa = older[i].magnitude;
    const int oa = other[i].magnitude;
    const int pvL = i > 0 ? own[i - 1].value : 0;
    const int paL = i > 0 ? own[i - 1].magnitude : 0;
    // For n = 704 this reads entry 704, still inside the 1024 pairs of a region.
    const int pvR = own[i + 1].value;  // entry 704 is never written: 0 for line 703
    const int paR = own[i + 1].magnitude;
    const int upper = i >= 256;
    // The indices of EncodeSpecLine without their run, last-value and
    // probability terms.
    x.zeroA[i] = static_cast<uint16_t>(8 * (paR > 1) +
                                       4 * (8 * (Min(oa, 2) + 3 * (8 * c1 + 4 * upper + 2 * (pa > 1))) +
                                            4 * (paL > 1) + (ppa > 1)));
    // The run term (run > 15) is left for EncodeSpecLinePrepared.
    x.zeroB[0][i] = static_cast<uint16_t>(32 * (kLineClassA[static_cast<size_t>(i)] + 607 * c1) + 16 * (pa > 3) +
                                          8 * (oa > 6) + 4 * (paL > 3) + 2 * (paR > 3));
    x.zeroB[1][i] = static_cast<uint16_t>(
        vosk::kLineZeroProbBSplit +
        7 * ((paR > 2) + 2 * (oa > 4) + 4 * ((pa > 3) + (pa > 5) + 3 * kLineClassB[static_cast<size_t>(i)])));
    // Leaves out 5 * (pB11 > 8) and the last-value terms, 480 each for l > 4 and l > 7, since they
    // depend on the probabilities and the run.
    x.weightA[i] = static_cast<uint16_t>(
        5 * (2 * (paR > 3) + 2 * (3 * (16 * (3 * ((pa > 1) + (pa > 3) + 3 * upper)) +
                                       4 * ((oa > 1) + (oa > 6) + (oa > 7)) + (paL > 3) + (paL > 4) + (paL > 5)) +
                                  (paR > 5))));
    x.weightB[0][i] = static_cast<uint16_t>(
        vosk::kLineMixWeightBSplit +
        3 * (4 * (paR > 2) + 4 * ((paR > 4) + (paR > 7)) +
             2 * (2 * (16 * ((pa > 2) + (pa > 4) + (pa > 5) + (pa > 6)) + 8 * (oa > 2)) + 8 * (paL > 7) + (ppa > 3))));
    x.weightB[1][i] = static_cast<uint16_t>(
        4 * (ppa > 0) + 8 * (3 * (32 * kLineClassC[static_cast<size_t>(i)] + (paL > 0) + (paL > 1) + (paL > 2) +
                                  4 * (oa > 0) + 8 * ((pa > 0) + (pa > 1) + (pa > 2))) +
                             (paR > 0) + (paR > 2)));
    // The sign index has no run or probability terms, so this entry is the whole index.
    x.sign[i] = static_cast<uint16_t>(
        (ppv >= 0) + 2 * (3 * (3 * (3 * kLineClassD[static_cast<size_t>(i)] + (pv >= 0) + (pv > 0)) + (pvL > -2) +
                               (pvL > 1)) +
                          (pvR > -2) + (pvR > 1)));
    // The last-value term left out is 8 * 11 * 2 * (l > 2) = 176, matching the prepared coder.
    x.one[i] = static_cast<uint16_t>(8 * 11 * (4 * ((pa > 2) + (pa > 5) + 3 * ((i >= 128) + (i >= 384))) + (ppa > 2)));
    x.two[i] = static_cast<uint16_t>(5 * (3 * (2 * ((pa > 3) + (pa > 5) + 3 * (i >= 128)) + (ppa > 4))));
    // Leaves out 4 * 3 * 2 * 3 * 2 * (l > 4) = 144.
    x.three[i] = static_cast<uint16_t>(
        4 * (3 * ((ppa > 4) + 2 * (3 * (4 * ((pa > 3) + (pa > 4) + (pa > 5) + (pa > 6)) + (paL > 2)) + (paR > 1) +
                                   (paR > 7)))));
    // Leaves out 3 * 2 * 2 * 4 * (l > 6) = 48.
    x.four[i] = static_cast<uint16_t>(
        3 * (4 * (paR > 2) + 2 * (2 * (8 * ((pa > 4) + (pa > 5) + (pa > 6))) + 4 * (paL > 2) + (ppa > 5))));
    // Leaves out 12 * 4 * (l > 7) = 48 and the pB terms.
    x.escape[i] = static_cast<uint16_t>(6 * (ppa > 7) + 24 * (paL > 3) + 12 * (paR > 3) +
                                        12 * (2 * 4 * ((pa > 5) + (pa > 7))));
  }
}
