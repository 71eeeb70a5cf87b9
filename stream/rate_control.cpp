#include "stream/rate_control.h"

#include <cmath>

// All arithmetic is in double, each formula evaluated left to right as it is
// written here (a * b * c / d is ((a * b) * c) / d): the quality value steers
// the coded stream, so a regrouping that changes the last bit changes the
// output.

namespace wendrel {

namespace {

// Below the minimum: the minimum; else at most the maximum.
double ClampQuality(double q) {
  if (q < kRateQualityMin) return kRateQualityMin;
  return std::fmin(kRateQualityMax, q);
}

}  // namespace

double RateStep(double q, double e) {
  if (e < 0) return q * (1 + std::fmax(e, -kRateStepLimit));
  return q / (1 - std::fmin(e, kRateStepLimit));
}

double InitRateControl(RateControlData& rc, int bitrate) {
  rc.targetBytes = static_cast<double>(bitrate) * 1024 / kBitsPerFrameDivisor;
  // bit/s x 10 s in integers, then bytes, rounded half up by truncation.
  rc.budgetBytes = static_cast<double>(static_cast<int32_t>(bitrate * kBudgetSeconds * 0.125 + 0.5));
  rc.sumTarget = 0;
  rc.sumBytes = 0;
  rc.recentIndex = 0;
  const int32_t rounded = static_cast<int32_t>(rc.targetBytes + 0.5);
  for (int32_t& bytes : rc.recentBytes) bytes = rounded;
  rc.recentSum = static_cast<double>(kRecentFrames * rc.recentBytes[0]);
  rc.smoothedBytes = rc.recentBytes[0];
  rc.smoothing = 0.2 * rc.budgetBytes;
  rc.baseQuality = vosk::kStartQuality;
  return rc.baseQuality;
}

double UpdateRateControl(RateControlData& rc, int frameBytes) {
  const double d = frameBytes;

  // Overshoot of the whole stream, against the base quality before this frame.
  rc.sumBytes += d;
  rc.sumTarget += rc.targetBytes;
  const double e1 = (rc.sumBytes - rc.sumTarget) / rc.budgetBytes;
  const double qa = RateStep(rc.baseQuality, e1);

  // Overshoot of the last 430 frames.
  rc.recentSum += d - rc.recentBytes[rc.recentIndex];
  rc.recentBytes[rc.recentIndex] = frameBytes;
  rc.recentIndex += 1;
  if (rc.recentIndex == kRecentFrames) rc.recentIndex = 0;
  const double e2 = (rc.recentSum - rc.budgetBytes) / rc.budgetBytes;
  const double qb = RateStep(qa, e2);

  // The base quality moves a small step towards qb.
  rc.baseQuality = ClampQuality(rc.baseQuality + 4.0 * (qb - rc.baseQuality) * rc.targetBytes / rc.budgetBytes);

  // The smoothed frame size enters at half weight.
  rc.smoothedBytes += (d - rc.smoothedBytes) * rc.targetBytes / rc.smoothing;
  const double e3 = (rc.smoothedBytes - rc.targetBytes) / rc.targetBytes;
  double q;
  if (e3 < 0) {
    q = qb * (1 + std::fmax(0.5 * e3, -kRateStepLimit));
  } else {
    q = qb / (1 - std::fmin(0.5 * e3, kRateStepLimit));
  }
  return ClampQuality(q);
}

}  // namespace wendrel
