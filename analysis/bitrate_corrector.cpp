#include "analysis/bitrate_corrector.h"

#include <cmath>

// All arithmetic is in double, and every formula is evaluated left to right
// in the order written here: the results feed the quality value of the whole
// stream, so a different grouping that changes the last bit is a different
// result.

namespace {

// Drops every point and goes back to the start quality.
double Restart(CBitrCorr& c) {
  c.quant[0] = vosk::kStartQuality;
  c.nPoints = 0;
  return vosk::kStartQuality;
}

// The point with the higher rate may not have the strictly higher quality
// value; equal rates or equal quality values always pass.
bool Consistent(const CBitrCorr& c, int i, int n) {
  return (c.rate[n] >= c.rate[i] && c.quant[i] >= c.quant[n]) ||
         (c.rate[i] >= c.rate[n] && c.quant[n] >= c.quant[i]);
}

// Above the target or not.
bool Above(const CBitrCorr& c, int i, double target) { return c.rate[i] > target; }

// Among the points 0..n that `take` admits, the one nearest the target rate:
// the lower index on equal distances, distances of 1e6 or more never, and
// point 0 when none qualifies.
template <typename Take>
int Nearest(const CBitrCorr& c, int n, double target, Take take) {
  int best = 0;
  double bestDistance = vosk::kBitrMaxDistance;
  for (int i = 0; i <= n; ++i) {
    if (!take(i)) continue;
    const double distance = std::fabs(target - c.rate[i]);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

double Model(int quality, int side) {
  return static_cast<double>(RateModelTable[quality][side]);
}

// First step: the model, moved so that it passes through the measurement r
// at (quant[0], sideVal), is searched for the quality value at which it
// crosses the target. 0 when there is no crossing, or when the crossing lies
// on the wrong side of quant[0] for what the measurement asks.
double FirstStep(const CBitrCorr& c, double r, double target) {
  double qc = c.quant[0];
  if (!(qc >= 0.0)) qc = 0.0;
  if (qc >= 8.0) qc = vosk::kRateModelQualityLast;
  // The model has no column below side value 0: a negative side value reads
  // as 0 (as does a NaN).
  double sc = c.sideVal;
  if (!(sc >= 0.0)) sc = 0.0;
  if (sc >= 8.0) sc = vosk::kRateModelSideLast;

  const int row = static_cast<int>(std::floor(qc));
  const double fq = qc - row;
  const int col = static_cast<int>(std::floor(sc));
  const double fs = sc - col;

  // Bilinear model value at the measurement.
  const double m = (Model(row, col) * (1 - fq) + Model(row + 1, col) * fq) * (1 - fs) +
                   (Model(row, col + 1) * (1 - fq) + Model(row + 1, col + 1) * fq) * fs;
  const double offset = r - m;

  double v[vosk::kRateModelQualities];
  for (int k = 0; k < vosk::kRateModelQualities; ++k) {
    v[k] = Model(k, col) * (1 - fs) + offset + Model(k, col + 1) * fs;
  }
  for (int k = 1; k < vosk::kRateModelQualities; ++k) {
    if (v[k - 1] >= target && target > v[k]) {
      const double qx = (k - 1) + (target - v[k - 1]) / (v[k] - v[k - 1]);
      if ((r >= target && qx >= qc) || (r <= target && qx <= qc)) return qx;
      return 0.0;
    }
  }
  return 0.0;
}

// Secant step through two of the points 0..n: normally the two nearest the
// target; when the points lie on both sides of it, the nearest one and the
// nearest on the other side, unless the secant through the two newest points
// leaves the interval those two span. Below -500 when the chosen pair has
// equal rates and different quality values.
double SecantStep(const CBitrCorr& c, int n, double target) {
  int best = Nearest(c, n, target, [](int) { return true; });
  const bool bestAbove = Above(c, best, target);
  const bool firstAbove = Above(c, 0, target);
  bool mixed = false;
  for (int i = 0; i <= n; ++i) {
    if (Above(c, i, target) != firstAbove) mixed = true;
  }
  int other;
  if (mixed) {
    other = Nearest(c, n, target, [&](int i) { return i != best && Above(c, i, target) != bestAbove; });
    const double lo = std::fmin(c.quant[best], c.quant[other]);
    const double hi = std::fmax(c.quant[best], c.quant[other]);
    const double q1 = c.Interp(n, n - 1, target);
    const bool inside = q1 >= lo && q1 <= hi;
    if (!inside && q1 > vosk::kBitrFailure) {
      best = n;
      other = n - 1;
    }
  } else {
    other = Nearest(c, n, target, [&](int i) { return i != best; });
  }
  return c.Interp(best, other, target);
}

}  // namespace

void CBitrCorr::Reset(double lo, double hi) {
  rateLo = lo;
  rateHi = hi;
  quant[0] = vosk::kStartQuality;
  nPoints = 0;
}

void CBitrCorr::SetRange(double lo, double hi) {
  rateLo = lo;
  rateHi = hi;
}

// The arrays hold 16 points. When the new point would be the seventeenth
// (nPoints is 15 and the step found a value), nothing is stored and the
// corrector restarts as it does on inconsistent points: by then the search
// has had fifteen tries, and a restart keeps every access inside the arrays
// however often the corrector is called. A failure stores nothing, so it
// keeps the points even then. A current point outside 0..15, which only a
// caller writing the field can produce, also restarts.
double CBitrCorr::NextQuant(double r) {
  const int n = nPoints;
  if (n < 0 || n >= vosk::kBitrPoints) return Restart(*this);
  const double target = (rateLo + rateHi) * 0.5;
  rate[n] = r;
  for (int i = 0; i < n; ++i) {
    if (!Consistent(*this, i, n)) return Restart(*this);
  }

  double q;
  if (n == 0) {
    q = FirstStep(*this, r, target);
  } else {
    q = SecantStep(*this, n, target);
    if (q < vosk::kBitrFailure) return q;
  }

  if (n + 1 >= vosk::kBitrPoints) return Restart(*this);
  nPoints = n + 1;
  quant[n + 1] = q;
  // Written as "not inside" so that a NaN (only measured rates that are not
  // finite lead to one) restarts as well.
  if (!(q <= vosk::kBitrQualityMax && q >= vosk::kBitrQualityMin)) return Restart(*this);
  return q;
}

double CBitrCorr::Interp(int i, int j, double target) const {
  const double dq = quant[i] - quant[j];
  if (dq == 0) return quant[nPoints];
  const double slope = (rate[i] - rate[j]) / dq;
  if (slope == 0) return vosk::kBitrFlatSecant;
  return (target - (quant[i] * rate[j] - quant[j] * rate[i]) / dq) / slope;
}
