// Bit-rate corrector: the quality value that makes a stretch of audio code at
// the middle of a target bit-rate range, from the rates measured at the
// quality values tried before. The first step moves a built-in model of rate
// against quality and masking decision through the measurement; later steps
// draw a secant through two measured points. A larger quality value gives a
// lower bit rate.
#pragma once

#include <cstdint>

namespace vosk {
constexpr int kBitrPoints = 16;           // entries of quant and rate
constexpr double kBitrStartQuality = 4.388271;
constexpr double kBitrFailure = -500.0;   // results below this: no quality value found
}  // namespace vosk

class CBitrCorr {
 public:
  // Range lo..hi (bit/s), one point at the start quality, no rate yet.
  void Reset(double lo, double hi);
  // Only the target range changes; the points stay.
  void SetRange(double lo, double hi);
  // The next quality value for the rate r measured at quant[nPoints]; below
  // -500 when none was found (the points then stay).
  double NextQuant(double r);
  // Quality value at which the line through points i and j reaches target.
  double Interp(int i, int j, double target) const;

  double quant[vosk::kBitrPoints];
  double rate[vosk::kBitrPoints];
  double rateLo;
  double rateHi;
  double sideVal;
  int32_t nPoints;
};
