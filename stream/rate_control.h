// Average-bit-rate control of the stream encoder's one-pass mode: from the
// payload bytes of each coded frame, the quality value for the next frame.
// Three measures steer it: the whole stream's overshoot against the target,
// the overshoot of the last 430 frames against a ten-second budget, and a
// smoothed size per frame; a slowly adapted base quality carries the
// long-term level. A larger quality value gives fewer bytes.
#pragma once

#include <cstdint>

#include "analysis/bitrate_corrector.h"

namespace wendrel {

constexpr int kRecentFrames = 430;              // frames in the ring, about ten seconds
constexpr double kRateQualityMin = 1.0;         // the control keeps its values in this range
constexpr double kRateQualityMax = 15.0;
constexpr double kRateStepLimit = 0.999;        // largest error magnitude a step applies
constexpr double kBitsPerFrameDivisor = 352800.0;  // 8 bit x 44100 samples/s: bit/s x 1024 / this = bytes per frame
constexpr int kBudgetSeconds = 10;              // length of the byte budget (s)

struct RateControlData {
  double targetBytes;   // target payload bytes per frame
  double budgetBytes;   // payload bytes of ten seconds at the target
  double sumTarget;     // targetBytes summed over the frames seen
  double sumBytes;      // the frames' byte counts summed
  int32_t recentBytes[kRecentFrames];  // byte counts of the last 430 frames
  int32_t recentIndex;  // the slot to overwrite next, 0..429
  double recentSum;     // sum of recentBytes, kept incrementally
  double smoothedBytes; // exponentially smoothed bytes per frame
  double smoothing;     // 0.2 x budgetBytes, the divisor of the smoothing step
  double baseQuality;   // slowly adapted base quality, 1..15
};

// The step rule: a positive error (too many bytes) raises the quality value q,
// a negative one lowers it, by q x (1 + e) or q / (1 - e) with |e| limited to
// 0.999 so that the factor stays positive and finite. e = 0 gives q.
double RateStep(double q, double e);

// Sets the record up for a target of `bitrate` bit/s; returns the first
// quality value (the start quality).
double InitRateControl(RateControlData& rc, int bitrate);

// Takes the payload bytes of the frame just coded; returns the quality value
// for the next frame, 1..15.
double UpdateRateControl(RateControlData& rc, int frameBytes);

}  // namespace wendrel
