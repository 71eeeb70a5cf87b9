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
constexpr double kStartQuality = 4.388271;  // quality value of a stream start and of a restart
constexpr double kBitrFailure = -500.0;   // results below this: no quality value found
constexpr double kBitrFlatSecant = -1000.0;  // Interp's result for a line of slope 0
constexpr double kBitrQualityMin = -2.0;  // accepted results, both ends included;
constexpr double kBitrQualityMax = 10.0;  // outside them the corrector restarts
constexpr double kBitrMaxDistance = 1e6;  // bit/s; farther points are never chosen
// The first step's model: rows are quality values 0..8, columns side values
// 0..8. Its coordinates stay below the last row and column:
constexpr int kRateModelQualities = 9;
constexpr int kRateModelSides = 9;
constexpr double kRateModelQualityLast = 7.99;  // quality values of 8 or more read as this
constexpr double kRateModelSideLast = 7.9999;   // side values of 8 or more read as this
}  // namespace vosk

// Model bit rates (bit/s) by quality value (row) and side value (column):
// down a column the rates fall as the quality value grows, along a row they
// rise with the side value.
extern const int32_t RateModelTable[vosk::kRateModelQualities][vosk::kRateModelSides];

// A plain record (no constructor): it lives inside the analysis object, which
// is cleared and copied as a whole; Reset puts it into its start state.
//
// Point i is (quant[i], rate[i]); nPoints is the current point, whose quality
// value is in use and whose rate the next NextQuant receives. nPoints stays in
// 0..15: a point that would need a seventeenth entry is not stored; the
// corrector restarts instead, as it does on inconsistent points (see
// NextQuant).
class CBitrCorr {
 public:
  // Range lo..hi (bit/s), one point at the start quality, no rate yet.
  void Reset(double lo, double hi);
  // Only the target range changes; the points stay.
  void SetRange(double lo, double hi);
  // The next quality value for the rate r measured at quant[nPoints]; below
  // -500 when none was found (the points then stay). The caller sets sideVal
  // first. A restart drops every point and returns the start quality.
  double NextQuant(double r);
  // Quality value at which the line through points i and j (each 0..15)
  // reaches target: quant[nPoints] when both have the same quality value,
  // -1000 when both have the same rate.
  double Interp(int i, int j, double target) const;

  double quant[vosk::kBitrPoints];
  double rate[vosk::kBitrPoints];
  double rateLo;
  double rateHi;
  double sideVal;
  int32_t nPoints;
};
