#include "stream/rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

using wendrel::InitRateControl;
using wendrel::RateControlData;
using wendrel::RateStep;
using wendrel::UpdateRateControl;

constexpr int kRing = wendrel::kRecentFrames;

std::unique_ptr<RateControlData> NewControl(int bitrate, double* first = nullptr) {
  auto rc = std::make_unique<RateControlData>();
  const double q = InitRateControl(*rc, bitrate);
  if (first) *first = q;
  return rc;
}

// ---------------------------------------------------------------------------
// A second transcription of the control in long double, started from a copy
// of a record's state.

long double StepLong(long double q, long double e) {
  if (e < 0) return q * (1 + (e < -0.999L ? -0.999L : e));
  return q / (1 - (e > 0.999L ? 0.999L : e));
}

long double LimitLong(long double q) { return q < 1 ? 1.0L : (q > 15 ? 15.0L : q); }

struct ReferenceControl {
  long double targetBytes, budgetBytes, sumTarget, sumBytes, recentSum, smoothedBytes, smoothing, baseQuality;
  std::vector<int64_t> ring;
  int index;

  explicit ReferenceControl(const RateControlData& rc)
      : targetBytes(rc.targetBytes), budgetBytes(rc.budgetBytes), sumTarget(rc.sumTarget), sumBytes(rc.sumBytes),
        recentSum(rc.recentSum), smoothedBytes(rc.smoothedBytes), smoothing(rc.smoothing),
        baseQuality(rc.baseQuality), ring(rc.recentBytes, rc.recentBytes + kRing), index(rc.recentIndex) {}

  long double Update(int d) {
    sumBytes += d;
    sumTarget += targetBytes;
    const long double qa = StepLong(baseQuality, (sumBytes - sumTarget) / budgetBytes);
    recentSum += d - ring[index];
    ring[index] = d;
    index = (index + 1) % kRing;
    const long double qb = StepLong(qa, (recentSum - budgetBytes) / budgetBytes);
    baseQuality = LimitLong(baseQuality + 4 * (qb - baseQuality) * targetBytes / budgetBytes);
    smoothedBytes += (d - smoothedBytes) * (targetBytes / smoothing);
    const long double e3 = (smoothedBytes - targetBytes) / targetBytes;
    return LimitLong(StepLong(qb, e3 / 2));
  }
};

// ---------------------------------------------------------------------------

TEST(RateControlInit, ValuesAtTheStreamEncodersTarget) {
  double first = 0;
  auto rc = NewControl(70500, &first);
  EXPECT_EQ(first, 4.388271);
  EXPECT_EQ(rc->baseQuality, 4.388271);
  EXPECT_EQ(rc->targetBytes, 204.62585034013605);
  EXPECT_EQ(rc->budgetBytes, 88125.0);
  EXPECT_EQ(rc->sumTarget, 0.0);
  EXPECT_EQ(rc->sumBytes, 0.0);
  EXPECT_EQ(rc->recentIndex, 0);
  for (int i = 0; i < kRing; ++i) EXPECT_EQ(rc->recentBytes[i], 205) << i;
  // 430 x the rounded target, not 430 x 204.6.
  EXPECT_EQ(rc->recentSum, 88150.0);
  EXPECT_EQ(rc->smoothedBytes, 205.0);
  EXPECT_EQ(rc->smoothing, 17625.0);
}

// Other targets: the budget is bit/s x 10 s in bytes rounded half up, the ring
// entries the target bytes per frame rounded half up.
TEST(RateControlInit, RoundingOfBudgetAndRingEntries) {
  for (int bitrate : {1, 3, 5, 172, 173, 1000, 64001, 70100, 70900, 128000, 320000, 1411200}) {
    auto rc = NewControl(bitrate);
    const long double target = static_cast<long double>(bitrate) * 1024 / 352800;
    EXPECT_NEAR(rc->targetBytes, static_cast<double>(target), 1e-12 * static_cast<double>(target)) << bitrate;
    const int64_t budget = (int64_t{bitrate} * 10 + 4) / 8;
    EXPECT_EQ(rc->budgetBytes, static_cast<double>(budget)) << bitrate;
    const int64_t entry = static_cast<int64_t>(std::floor(target + 0.5L));
    EXPECT_EQ(rc->recentBytes[0], entry) << bitrate;
    EXPECT_EQ(rc->recentBytes[kRing - 1], entry) << bitrate;
    EXPECT_EQ(rc->recentSum, static_cast<double>(kRing * entry)) << bitrate;
    EXPECT_EQ(rc->smoothedBytes, static_cast<double>(entry)) << bitrate;
    EXPECT_NEAR(rc->smoothing, 0.2 * static_cast<double>(budget), 1e-9) << bitrate;
  }
  // 3 bit/s: 3.75 bytes in ten seconds round to 4; 172 and 173 bit/s: 0.499
  // and 0.502 bytes per frame round to 0 and 1.
  EXPECT_EQ(NewControl(3)->budgetBytes, 4.0);
  EXPECT_EQ(NewControl(172)->recentBytes[0], 0);
  EXPECT_EQ(NewControl(173)->recentBytes[0], 1);
}

TEST(RateControlUpdate, FirstFrameAtTheRoundedTarget) {
  auto rc = NewControl(70500);
  ReferenceControl ref(*rc);
  const double q = UpdateRateControl(*rc, 205);
  // e1 = (205 - 204.626) / 88125 and e2 = 25 / 88125, both slightly
  // positive: the value rises slightly.
  EXPECT_GT(q, 4.388271);
  EXPECT_LT(q, 4.4);
  EXPECT_NEAR(q, static_cast<double>(ref.Update(205)), 1e-12);
  EXPECT_NEAR(rc->baseQuality, static_cast<double>(ref.baseQuality), 1e-12);
  EXPECT_GT(rc->baseQuality, 4.388271);
  // To the bit, from a separate transcription of the steps.
  EXPECT_EQ(q, 0x1.192ff30d47341p+2);
  EXPECT_EQ(rc->baseQuality, 0x1.18d99fd861b02p+2);
  EXPECT_EQ(rc->sumBytes, 205.0);
  EXPECT_EQ(rc->sumTarget, 204.62585034013605);
  EXPECT_EQ(rc->recentSum, 88150.0);
  EXPECT_EQ(rc->recentIndex, 1);
  EXPECT_EQ(rc->smoothedBytes, 205.0);
}

// A short run to the bit (the last bit of every step matters downstream).
TEST(RateControlUpdate, ShortRunToTheBit) {
  struct Step {
    int bytes;
    double quality, base;
  } steps[] = {
      {205, 0x1.192ff30d47341p+2, 0x1.18d99fd861b02p+2},
      {180, 0x1.18d493b82d75dp+2, 0x1.18d970ccb5cc1p+2},
      {230, 0x1.1931299a37f37p+2, 0x1.18d9a37d125d6p+2},
      {0, 0x1.1642cf5edce41p+2, 0x1.18d6bc574a85ap+2},
      {1000, 0x1.21dd003b60ca6p+2, 0x1.18dff9b63e2d0p+2},
      {205, 0x1.21d81c076f3dep+2, 0x1.18e93820af8f9p+2},
  };
  auto rc = NewControl(70500);
  for (const Step& s : steps) {
    EXPECT_EQ(UpdateRateControl(*rc, s.bytes), s.quality) << s.bytes;
    EXPECT_EQ(rc->baseQuality, s.base) << s.bytes;
  }
}

// Cases in which a regrouping of one formula changes the last bit (the short
// run above does not show every one); the values come from a separate
// transcription of the steps.
TEST(RateControlUpdate, EachFormulaInItsOrderToTheBit) {
  // bit/s x 1024, then / 352800.
  EXPECT_EQ(NewControl(60013)->targetBytes, 0x1.5c5ff1e1dc49ap+7);
  EXPECT_EQ(NewControl(60014)->targetBytes, 0x1.5c616e5168becp+7);

  // The base quality's step, ((4 x (qb - base)) x targetBytes) / budgetBytes,
  // with a large qb: a whole-stream error near 0.99 and a recent error of 0.
  auto base = NewControl(70500);
  base->baseQuality = 5.0;
  base->sumBytes = 86003.0;
  EXPECT_EQ(UpdateRateControl(*base, 180), 15.0);
  EXPECT_EQ(base->baseQuality, 0x1.b70b084913434p+2);

  // The smoothing step, ((d - smoothed) x targetBytes) / smoothing, after a
  // large first frame.
  auto smooth = NewControl(70500);
  EXPECT_EQ(UpdateRateControl(*smooth, 5371), 0x1.73d952f793cc9p+2);
  EXPECT_EQ(smooth->smoothedBytes, 0x1.08fa2608c6f2ep+8);

  // 600 frames around the target with a burst every 40 frames.
  auto run = NewControl(70500);
  uint32_t x = 2;
  double q = 0;
  for (int i = 0; i < 600; ++i) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    const int d = i % 40 == 0 ? static_cast<int>(x % 4000) : 100 + static_cast<int>((x >> 8) % 110);
    q = UpdateRateControl(*run, d);
  }
  EXPECT_EQ(q, 0x1.fa8e11d3f9c16p+0);
  EXPECT_EQ(run->baseQuality, 0x1.0d20234e6d683p+1);
  EXPECT_EQ(run->smoothedBytes, 0x1.a24deab02a3c0p+7);
}

// Long runs of varied frame sizes against the long-double transcription.
TEST(RateControlUpdate, AgreesWithLongDoubleTranscription) {
  std::mt19937 gen(70500);
  std::uniform_int_distribution<int> around(120, 300);
  std::uniform_int_distribution<int> burst(0, 3000);
  for (int pattern = 0; pattern < 3; ++pattern) {
    auto rc = NewControl(70500);
    ReferenceControl ref(*rc);
    for (int frame = 0; frame < 3000; ++frame) {
      int d;
      switch (pattern) {
        case 0: d = around(gen); break;
        case 1: d = (frame / 200) % 2 ? 120 : 320; break;
        default: d = frame % 50 == 0 ? burst(gen) : around(gen) - 40; break;
      }
      const double q = UpdateRateControl(*rc, d);
      const long double want = ref.Update(d);
      ASSERT_NEAR(q, static_cast<double>(want), 1e-9 * static_cast<double>(want)) << pattern << " " << frame;
      ASSERT_NEAR(rc->baseQuality, static_cast<double>(ref.baseQuality), 1e-9) << pattern << " " << frame;
      ASSERT_NEAR(rc->smoothedBytes, static_cast<double>(ref.smoothedBytes), 1e-9) << pattern << " " << frame;
      ASSERT_EQ(rc->recentSum, static_cast<double>(ref.recentSum)) << pattern << " " << frame;
      ASSERT_EQ(rc->recentIndex, ref.index);
      ASSERT_GE(q, 1.0);
      ASSERT_LE(q, 15.0);
    }
  }
}

// Far below the target the value falls to 1 and stays there; far above it
// rises to 15 and stays there; the base quality follows to the same limit.
TEST(RateControlUpdate, RunsFarFromTheTargetPinTheValue) {
  struct Case {
    int bytes;
    double limit;
  } cases[] = {{0, 1.0}, {20, 1.0}, {5000, 15.0}, {100000, 15.0}};
  for (const Case& t : cases) {
    auto rc = NewControl(70500);
    double previous = 4.388271;
    bool pinned = false, basePinned = false;
    for (int frame = 0; frame < 2000; ++frame) {
      const double q = UpdateRateControl(*rc, t.bytes);
      ASSERT_GE(q, 1.0);
      ASSERT_LE(q, 15.0);
      ASSERT_GE(rc->baseQuality, 1.0);
      ASSERT_LE(rc->baseQuality, 15.0);
      if (t.limit == 1.0) {
        ASSERT_LE(q, previous) << t.bytes << " " << frame;
      } else {
        ASSERT_GE(q, previous) << t.bytes << " " << frame;
      }
      if (pinned) {
        ASSERT_EQ(q, t.limit) << t.bytes << " " << frame;
      }
      if (basePinned) {
        ASSERT_EQ(rc->baseQuality, t.limit) << t.bytes << " " << frame;
      }
      pinned = pinned || q == t.limit;
      basePinned = basePinned || rc->baseQuality == t.limit;
      previous = q;
    }
    EXPECT_TRUE(pinned) << t.bytes;
    EXPECT_TRUE(basePinned) << t.bytes;
  }
}

// The ring: slot i % 430 takes frame i, and recentSum is always the sum of
// the last 430 frames (the initial entries counting as frames before the
// first), so after a wrap it drops the frame 430 back.
TEST(RateControlUpdate, RingWrapsAndDropsTheFrame430Back) {
  auto rc = NewControl(70500);
  std::deque<int> last(kRing, 205);
  int64_t sum = int64_t{kRing} * 205;
  for (int frame = 0; frame < 3 * kRing + 17; ++frame) {
    EXPECT_EQ(rc->recentIndex, frame % kRing);
    const int d = (frame * 37) % 1000 + (frame == kRing ? 5000 : 0);
    UpdateRateControl(*rc, d);
    sum += d - last.front();
    last.pop_front();
    last.push_back(d);
    ASSERT_EQ(rc->recentSum, static_cast<double>(sum)) << frame;
    ASSERT_EQ(rc->recentBytes[frame % kRing], d) << frame;
    ASSERT_EQ(rc->recentIndex, (frame + 1) % kRing) << frame;
  }
  // Frame 430 (5000 bytes) went into slot 0; frame 860 takes its place.
  auto wrap = NewControl(70500);
  for (int frame = 0; frame < 2 * kRing; ++frame) UpdateRateControl(*wrap, frame == kRing ? 5000 : 0);
  EXPECT_EQ(wrap->recentIndex, 0);
  EXPECT_EQ(wrap->recentSum, 5000.0);
  UpdateRateControl(*wrap, 7);
  EXPECT_EQ(wrap->recentSum, 7.0);
  EXPECT_EQ(wrap->recentBytes[0], 7);
  EXPECT_EQ(wrap->recentIndex, 1);
}

// ---------------------------------------------------------------------------
// The step rule's limits.

TEST(RateStep, ErrorsLimitedToPlusMinus0999) {
  struct Case {
    double q, e;
  } cases[] = {
      {4.0, 0.0},   {4.0, 0.25},  {4.0, -0.25}, {4.0, 0.5},   {4.0, -0.5},  {4.0, 0.998},
      {4.0, 0.999}, {4.0, 1.0},   {4.0, 7.5},   {4.0, 1e300}, {4.0, -0.999}, {4.0, -1.0},
      {4.0, -3.0},  {4.0, -1e300}, {1.0, 2.0},  {15.0, -2.0}, {2.5, -1e-300}, {2.5, 1e-300},
  };
  for (const Case& t : cases) {
    const double s = RateStep(t.q, t.e);
    const long double want = StepLong(t.q, t.e);
    EXPECT_NEAR(s, static_cast<double>(want), 1e-12 * static_cast<double>(want)) << t.q << " " << t.e;
    EXPECT_GT(s, 0.0);
  }
  EXPECT_EQ(RateStep(4.0, 0.0), 4.0);
  EXPECT_EQ(RateStep(4.0, 0.5), 8.0);
  EXPECT_EQ(RateStep(4.0, -0.5), 2.0);
  // At most a factor of 1000 up, 1/1000 down.
  EXPECT_EQ(RateStep(4.0, 1.0), RateStep(4.0, 0.999));
  EXPECT_EQ(RateStep(4.0, 50.0), 4.0 / (1 - 0.999));
  EXPECT_EQ(RateStep(4.0, -50.0), 4.0 * (1 - 0.999));
  EXPECT_NEAR(RateStep(4.0, 50.0), 4000.0, 1e-9);
  EXPECT_NEAR(RateStep(4.0, -50.0), 0.004, 1e-15);
}

// Each of the three errors reaching its limit inside an update, from
// prepared states, against the long-double transcription. In each case a
// missing or misplaced limit drives the value to a bound, while the limited
// steps land near 5.
TEST(RateControlUpdate, LimitsOfTheThreeErrors) {
  struct Case {
    const char* what;
    double baseQuality, sumBytes, smoothedBytes;
    int ringValue;  // every ring entry
    int bytes;
  } cases[] = {
      // e1 = 3.4 (x1000), then 430 silent frames: e2 = -1 (x0.001).
      {"stream error above 0.999, recent error below -0.999", 5.0, 300000.0, 205.0, 0, 0},
      // e1 = 0, e2 = -1 (x0.001), then the smoothed size at four times the
      // target: half of e3 = 1.5, limited to 0.999 (x1000).
      {"recent error below -0.999, smoothed error above 1.998", 5.0, 204.62585034013605, 840.0, 0, 0},
      // e1 = 3.4 (x1000), e2 = 0, a smoothed size far below zero (only a
      // prepared state has one): half of e3 below -0.999 (x0.001).
      {"stream error above 0.999, smoothed error below -1.998", 5.0, 300000.0, -613.9, 205, 180},
  };
  for (const Case& t : cases) {
    auto rc = NewControl(70500);
    rc->baseQuality = t.baseQuality;
    rc->sumBytes = t.sumBytes;
    rc->smoothedBytes = t.smoothedBytes;
    for (int32_t& b : rc->recentBytes) b = t.ringValue;
    rc->recentSum = static_cast<double>(kRing) * t.ringValue;
    ReferenceControl ref(*rc);
    const double q = UpdateRateControl(*rc, t.bytes);
    const long double want = ref.Update(t.bytes);
    EXPECT_NEAR(q, static_cast<double>(want), 1e-9) << t.what;
    EXPECT_NEAR(rc->baseQuality, static_cast<double>(ref.baseQuality), 1e-9) << t.what;
    EXPECT_GT(q, 4.5) << t.what;
    EXPECT_LT(q, 6.0) << t.what;
  }
}

}  // namespace
