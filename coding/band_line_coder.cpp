#include "coding/band_line_coder.h"

#include <cstring>

namespace {

template <class T, int N>
void Fill(T (&array)[N], T value, int from = 0, int to = N) {
  for (int i = from; i < to; ++i) array[i] = value;
}

}  // namespace

void ResetBandLineCoder(BandLineCoderState& s) {
  using namespace vosk;
  Fill(s.lineZeroProbA, kLineZeroProbAInit);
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
  std::memset(s.historyOld, 0, sizeof(s.historyOld));
  std::memset(s.historyNew, 0, sizeof(s.historyNew));
  BeginRun(s);
  s.bandSignRates = RateTable(kBandSignRateTable);
  s.bandOneRates = RateTable(kBandOneRateTable);
  s.lineSignRates = RateTable(kLineSignRateTable);
  s.lineOneRates = RateTable(kLineOneRateTable);
}

void StoreHistory(BandLineCoderState& s, int region, const int32_t* values, int n) {
  HistoryPair* older = s.historyOld[region];
  HistoryPair* newer = s.historyNew[region];
  std::memcpy(older, newer, sizeof(HistoryPair) * static_cast<size_t>(n));
  for (int x = 0; x < n; ++x) {
    int32_t y = values[x];
    if (y > vosk::kHistoryClamp) y = vosk::kHistoryClamp;
    if (y < -vosk::kHistoryClamp) y = -vosk::kHistoryClamp;
    newer[x].value = static_cast<int8_t>(y);
    newer[x].magnitude = static_cast<uint8_t>(y < 0 ? -y : y);
  }
}
