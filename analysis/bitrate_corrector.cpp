#include "analysis/bitrate_corrector.h"

void CBitrCorr::Reset(double lo, double hi) {
  rateLo = lo;
  rateHi = hi;
  quant[0] = vosk::kBitrStartQuality;
  nPoints = 0;
}

void CBitrCorr::SetRange(double lo, double hi) {
  rateLo = lo;
  rateHi = hi;
}
