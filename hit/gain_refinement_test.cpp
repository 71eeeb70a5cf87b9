#include "hit/gain_refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "analysis/grid_partition_code_testonly.h"
#include "analysis/pqmf.h"
#include "hit/gain_application.h"
#include "hit/hit_detector.h"
#include "hit/hit_ring.h"
#include "include/hit_channel.h"
#include "include/hit_side_data.h"

namespace {

constexpr int kBlock = vosk::kHitBlock;

struct Channel {
  std::unique_ptr<CHitChannel> ch{new CHitChannel()};  // value-initialised: all zero
  Channel() { InitHitChannel(*ch); }
};

std::vector<float> Random(std::mt19937& rng, int n, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  return x;
}

HitSideData NoHit() {
  HitSideData s;
  std::memset(&s, 0, sizeof(s));
  return s;
}

// A deep copy of a hit ring whose slot table points into its own records.
std::unique_ptr<HitRingData> CopyRing(const HitRingData& src) {
  std::unique_ptr<HitRingData> r(new HitRingData(src));
  for (int k = 0; k < vosk::kHitRecords; ++k) r->slot[k] = &r->records[src.slot[k] - src.records];
  return r;
}

// The refinement path's activation: the oldest pending record (and the
// second of its pair, always cross-fading) starts at coordinate -4. Returns
// the indices in `records` of the records activated.
std::vector<int> ActivateOldestPending(HitRingData& ring, int32_t crossFade) {
  std::vector<int> activated;
  HitData& r = *ring.slot[--ring.readRef];
  r.posRef = -4;
  r.anchor = r.position + 32;
  r.crossFade = crossFade;
  activated.push_back(static_cast<int>(&r - ring.records));
  if (r.pairFirst > 0) {
    HitData& r2 = *ring.slot[--ring.readRef];
    r2.posRef = -4;
    r2.anchor = r2.position + 32;
    r2.crossFade = 1;
    activated.push_back(static_cast<int>(&r2 - ring.records));
  }
  return activated;
}

template <typename State>
std::unique_ptr<State> FreshState() {
  std::unique_ptr<State> s(new State());
  InitPqmfRings(*s);
  return s;
}

// What one call of the hit stage does on the refinement path.
enum class Step {
  kIdle,         // nothing applied, nothing measured
  kStart,        // first frame of a run
  kContinue,     // a due hit while running: activation with cross-fade
  kRun,          // running without a due hit
  kRelease,      // last frame of a run
  kMeasureOnly,  // the call after a release: the last block is measured
};

bool Applies(Step s) { return s != Step::kIdle && s != Step::kMeasureOnly; }

// What a call leaves behind, and the hit ring as the call found it.
struct CallTrace {
  Step step;
  int32_t refHold;
  std::vector<float> dec0, dec1, in0, in1, ref0, ref1, ref2;
  std::vector<float> powIn, powRef;     // 32 x 32
  std::vector<float> powInRing;         // fbPowIn analysis ring, 8 x 32, newest first
  std::vector<float> powRefRing;
  int32_t applyCount, measureCount, refStarted;
  std::unique_ptr<HitRingData> ringBefore, ringAfter;
};

std::vector<float> Block(const float* p, int n = kBlock) { return std::vector<float>(p, p + n); }

std::vector<float> Ring(const PqmfComplexState& s) {
  std::vector<float> v;
  for (int k = 0; k < vosk::kPqmfRingVectors; ++k) v.insert(v.end(), s.anaRing[k], s.anaRing[k] + 32);
  return v;
}

struct RefineCase {
  const char* name;
  std::vector<int> hitFrames;  // frames whose side record carries a hit
  std::vector<int> pairFrames;  // of those, the ones with a second hit
  // Per call from frame 0, worked out from the path's states: the step and
  // the hold countdown it leaves.
  std::vector<std::pair<Step, int32_t>> steps;
};

// Runs the hit stage over the frames of a case and records every call.
std::vector<CallTrace> Trace(const RefineCase& c, uint32_t seed) {
  std::mt19937 rng(seed);
  Channel chan;
  CHitChannel& ch = *chan.ch;
  std::vector<CallTrace> trace;
  for (size_t f = 0; f < c.steps.size(); ++f) {
    const std::vector<float> spectrum = Random(rng, kBlock, 1.0f), held = Random(rng, kBlock, 0.02f);
    HitSideData in = NoHit();
    for (int h : c.hitFrames)
      if (h == static_cast<int>(f)) {
        FillRandomHitSide(rng, in, 40);
        in.present = 1;
        in.secondPresent = 0;
        for (int p : c.pairFrames)
          if (p == h) in.secondPresent = 1;
      }
    CallTrace t;
    t.step = c.steps[f].first;
    t.refHold = c.steps[f].second;
    t.ringBefore = CopyRing(ch.hitRing);
    HitSideData out = NoHit();
    RunHitDetector(ch, spectrum.data(), held.data(), in, out);
    t.dec0 = Block(ch.decodeRingPtr[0]);
    t.dec1 = Block(ch.decodeRingPtr[1]);
    t.in0 = Block(ch.inRingPtr[0]);
    t.in1 = Block(ch.inRingPtr[1]);
    t.ref0 = Block(ch.refRingPtr[0]);
    t.ref1 = Block(ch.refRingPtr[1]);
    t.ref2 = Block(ch.refRingPtr[2]);
    t.powIn = Block(&ch.powIn[0][0]);
    t.powRef = Block(&ch.powRef[0][0]);
    t.powInRing = Ring(ch.fbPowIn);
    t.powRefRing = Ring(ch.fbPowRef);
    t.applyCount = ch.applyCount;
    t.measureCount = ch.measureCount;
    t.refStarted = ch.refStarted;
    t.ringAfter = CopyRing(ch.hitRing);
    EXPECT_EQ(ch.refHold, t.refHold) << c.name << ", frame " << f;
    trace.push_back(std::move(t));
  }
  return trace;
}

// The processed blocks of one run (calls first..last of the trace, start to
// release) from a direct filterbank run: one fresh analysis filterbank over
// the run's decoded samples (decodeRing block 0 of each call in turn), a slot
// ending at every 32nd sample; the gains of each applying call applied to
// the 32 slots of its frame (positions 512 + 32s of its block) on a copy of
// the hit ring as the call found it (a record inserted by the call itself is
// not in the copy, but it only moves every pending index by one); one fresh
// synthesis filterbank over all slots, slot e writing samples e - 256 to
// e - 225.
void CheckRun(const char* name, const std::vector<CallTrace>& trace, int first, int last) {
  const int calls = last - first + 1;
  std::vector<float> x;
  for (int i = first; i <= last; ++i) x.insert(x.end(), trace[i].dec0.begin(), trace[i].dec0.end());
  const int lastSlotEnd = kBlock * (calls - 1) + 832;  // the release analyses up to sample 832
  const int slotCount = lastSlotEnd / 32;
  // Band values of slot q (ending at sample 32q), q = 1..slotCount.
  std::vector<std::vector<float>> bands(slotCount + 1, std::vector<float>(32, 0.0f));
  {
    auto fb = FreshState<PqmfState>();
    for (int q = 1; q <= slotCount; ++q) PqmfAnalyzeSlot(*fb, &x[32 * q - 31], bands[q].data());
  }
  // Gains of each applying call on its frame.
  for (int i = first; i <= last; ++i) {
    std::unique_ptr<HitRingData> ring = CopyRing(*trace[i].ringBefore);
    if (trace[i].step == Step::kStart) ActivateOldestPending(*ring, 0);
    if (trace[i].step == Step::kContinue) ActivateOldestPending(*ring, 1);
    float frame[32][32] = {};
    const int base = kBlock * (i - first);
    for (int s = 0; s < 32; ++s) {
      const int q = (base + 512 + 32 * s) / 32;
      if (q <= slotCount) std::memcpy(frame[s], bands[q].data(), sizeof(frame[s]));
    }
    ApplyHitGainsRef(*ring, frame);
    for (int s = 0; s < 32; ++s) {
      const int q = (base + 512 + 32 * s) / 32;
      if (q <= slotCount) std::memcpy(bands[q].data(), frame[s], sizeof(frame[s]));
    }
  }
  std::vector<float> y(x.size() + kBlock, 0.0f);
  {
    auto fb = FreshState<PqmfState>();
    for (int q = 1; q <= slotCount; ++q) {
      float out[32];
      PqmfSynthSlot(*fb, bands[q].data(), out);
      if (32 * q - 256 >= 0) std::memcpy(&y[32 * q - 256], out, sizeof(out));
    }
  }
  for (int i = first; i <= last; ++i) {
    const CallTrace& t = trace[i];
    const int base = kBlock * (i - first);
    for (int n = 0; n < kBlock; ++n) {
      float want;
      if (t.step == Step::kStart)
        want = n < 384 ? x[n] : y[n];  // before coordinate 0 the plain decoded signal
      else if (t.step == Step::kRelease)
        want = n < 608 ? y[base + n] : x[base + n];  // eleven slots processed
      else
        want = y[base + n];
      ASSERT_EQ(t.ref1[n], want) << name << ", frame " << i << ", refRing block 1 sample " << n;
    }
    for (int n = 0; n < kBlock / 2; ++n) {
      const float want = (t.step != Step::kRelease && n < 256) ? y[base + kBlock + n] : t.dec1[n];
      ASSERT_EQ(t.ref2[n], want) << name << ", frame " << i << ", refRing block 2 sample " << n;
    }
  }
}

// The band powers of one stretch of measuring calls from a direct run of
// fresh complex filterbanks over the held input (inRing block 0 of each call
// in turn) and over the processed signal (refRing block 0 in turn): power
// row u of a call is the slot ending at sample 512 + 32u of its block 0, and
// each analysis ring ends holding the samples of the call's last eight slots.
void CheckPowers(const char* name, const std::vector<CallTrace>& trace, int first, int last) {
  for (int signal = 0; signal < 2; ++signal) {
    std::vector<float> x;
    for (int i = first; i <= last; ++i) {
      const std::vector<float>& b = signal == 0 ? trace[i].in0 : trace[i].ref0;
      x.insert(x.end(), b.begin(), b.end());
    }
    const std::vector<float>& tail = signal == 0 ? trace[last].in1 : trace[last].ref1;
    x.insert(x.end(), tail.begin(), tail.begin() + 512);
    auto fb = FreshState<PqmfComplexState>();
    const int slotCount = (kBlock * (last - first) + 512 + 32 * 31) / 32;
    std::vector<std::vector<float>> powers(slotCount + 1, std::vector<float>(32));
    for (int q = 1; q <= slotCount; ++q) PqmfPowerSlot(*fb, powers[q].data(), &x[32 * q - 31]);
    for (int i = first; i <= last; ++i) {
      const CallTrace& t = trace[i];
      const std::vector<float>& got = signal == 0 ? t.powIn : t.powRef;
      const std::vector<float>& ring = signal == 0 ? t.powInRing : t.powRefRing;
      const int base = kBlock * (i - first);
      for (int u = 0; u < 32; ++u)
        for (int k = 0; k < 32; ++k)
          ASSERT_EQ(got[32 * u + k], powers[(base + 512 + 32 * u) / 32][k])
              << name << ", frame " << i << (signal == 0 ? ", powIn" : ", powRef") << " row " << u << " band " << k;
      for (int v = 0; v < 8; ++v)
        for (int j = 0; j < 32; ++j)
          ASSERT_EQ(ring[32 * v + j], x[base + 1504 - 32 * v - j])
              << name << ", frame " << i << (signal == 0 ? ", fbPowIn" : ", fbPowRef") << " ring vector " << v;
    }
  }
}

// The refinement path against direct filterbank runs, bit for bit: each
// processed block (start, running, release) and the band powers of every
// measuring call, including the priming of every filterbank at the start of
// a run and of a measurement stretch, over stale state from an earlier run.
TEST(RefineHitGainsTest, ProcessedBlocksAndBandPowersMatchDirectFilterbankRuns) {
  using S = Step;
  const RefineCase cases[] = {
      {"one hit",
       {3},
       {},
       {{S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kStart, 3}, {S::kRun, 2},
        {S::kRun, 1}, {S::kRelease, 0}, {S::kMeasureOnly, 0}, {S::kIdle, 0}, {S::kIdle, 0}}},
      {"hits in two successive frames",
       {3, 4},
       {},
       {{S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kStart, 3}, {S::kContinue, 3},
        {S::kRun, 2}, {S::kRun, 1}, {S::kRelease, 0}, {S::kMeasureOnly, 0}, {S::kIdle, 0}}},
      {"a hit three frames after the first",
       {2, 5},
       {},
       {{S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kStart, 3}, {S::kRun, 2}, {S::kRun, 1},
        {S::kContinue, 3}, {S::kRun, 2}, {S::kRun, 1}, {S::kRelease, 0}, {S::kMeasureOnly, 0}, {S::kIdle, 0}}},
      {"a pair, then a second run after a pause",
       {2, 8},
       {2},
       {{S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kStart, 3}, {S::kRun, 2}, {S::kRun, 1},
        {S::kRelease, 0}, {S::kMeasureOnly, 0}, {S::kIdle, 0}, {S::kStart, 3}, {S::kRun, 2}, {S::kRun, 1},
        {S::kRelease, 0}, {S::kMeasureOnly, 0}, {S::kIdle, 0}}},
      // The new run starts while the released block is measured: the power
      // filterbanks run on, only the refinement filterbank is primed again.
      {"a run that starts right after a release",
       {2, 6},
       {},
       {{S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kIdle, 0}, {S::kStart, 3}, {S::kRun, 2}, {S::kRun, 1},
        {S::kRelease, 0}, {S::kStart, 3}, {S::kRun, 2}, {S::kRun, 1}, {S::kRelease, 0}, {S::kMeasureOnly, 0},
        {S::kIdle, 0}}},
  };
  uint32_t seed = 100;
  for (const RefineCase& c : cases) {
    const std::vector<CallTrace> trace = Trace(c, ++seed);
    const int n = static_cast<int>(trace.size());
    for (int i = 0; i < n; ++i) {
      const CallTrace& t = trace[i];
      // An application is measured once, in the next call.
      const bool measures = t.step != S::kIdle;
      EXPECT_EQ(t.applyCount, Applies(t.step) ? 1 : 0) << c.name << ", frame " << i;
      EXPECT_EQ(t.measureCount, Applies(t.step) ? 1 : 0) << c.name << ", frame " << i;
      EXPECT_EQ(t.refStarted, measures ? 1 : 0) << c.name << ", frame " << i;
      // Every call rotates the processed blocks and copies the newest
      // decoded samples behind them; outside a run nothing else is written.
      if (i > 0) {
        EXPECT_EQ(t.ref0, trace[i - 1].ref1) << c.name << ", frame " << i;
        if (!Applies(t.step)) {
          for (int k = 0; k < 512; ++k) {
            ASSERT_EQ(t.ref1[k], trace[i - 1].ref2[k]) << c.name << ", frame " << i << ", sample " << k;
            ASSERT_EQ(t.ref1[512 + k], t.dec0[512 + k]) << c.name << ", frame " << i << ", sample " << 512 + k;
            ASSERT_EQ(t.ref2[k], t.dec1[k]) << c.name << ", frame " << i << ", sample " << k;
          }
        }
      }
      if (t.step == S::kIdle && i > 0) {
        EXPECT_EQ(t.powIn, trace[i - 1].powIn) << c.name << ", frame " << i;
        EXPECT_EQ(t.powRef, trace[i - 1].powRef) << c.name << ", frame " << i;
        EXPECT_EQ(t.powInRing, trace[i - 1].powInRing) << c.name << ", frame " << i;
      }
    }
    // Activation: the records taken (with the second of a pair) sit at
    // coordinate 28 after the call's application, anchored at their
    // position + 32, cross-fading in the continue case and as a pair's second.
    int activations = 0;
    for (int i = 0; i < n; ++i) {
      const CallTrace& t = trace[i];
      if (t.step != S::kStart && t.step != S::kContinue) continue;
      std::unique_ptr<HitRingData> twin = CopyRing(*t.ringBefore);
      const std::vector<int> taken = ActivateOldestPending(*twin, t.step == S::kContinue ? 1 : 0);
      for (size_t k = 0; k < taken.size(); ++k) {
        const HitData& got = t.ringAfter->records[taken[k]];
        EXPECT_EQ(got.posRef, 28) << c.name << ", frame " << i;
        EXPECT_EQ(got.anchor, got.position + 32) << c.name << ", frame " << i;
        EXPECT_EQ(got.crossFade, (t.step == S::kContinue || k == 1) ? 1 : 0) << c.name << ", frame " << i;
        ++activations;
      }
      EXPECT_EQ(t.ringAfter->readRef, twin->readRef) << c.name << ", frame " << i;
    }
    EXPECT_EQ(activations, static_cast<int>(c.hitFrames.size() + c.pairFrames.size())) << c.name;
    for (int i = 0; i < n; ++i) {
      if (trace[i].step != S::kStart) continue;
      int last = i;
      while (trace[last].step != S::kRelease) ++last;
      CheckRun(c.name, trace, i, last);
    }
    for (int i = 0; i < n; ++i) {
      if (trace[i].step == S::kIdle || (i > 0 && trace[i - 1].step != S::kIdle)) continue;
      int last = i;
      while (last + 1 < n && trace[last + 1].step != S::kIdle) ++last;
      CheckPowers(c.name, trace, i, last);
    }
  }
}

// The first frame of a run keeps samples 0..383 of the block as plain
// decoded samples, whatever the processed block held before: they lie before
// the new record's coordinate 0. The rest of the block and the first quarter
// of the next are synthesised (not left as they were), the second quarter is
// the plain copy of the next decoded block.
TEST(RefineHitGainsTest, StartKeepsThePlainDecodedSamplesBeforeTheNewRecord) {
  std::mt19937 rng(31);
  Channel chan;
  CHitChannel& ch = *chan.ch;
  for (int b = 0; b < vosk::kDecodeRingBlocks; ++b) {
    const std::vector<float> x = Random(rng, kBlock, 0.5f);
    std::memcpy(ch.decodeRingPtr[b], x.data(), sizeof(float) * kBlock);
  }
  constexpr float kStale = 777.0f;
  for (int b = 0; b < vosk::kRefRingBlocks; ++b)
    for (int n = 0; n < kBlock; ++n) ch.refRingPtr[b][n] = kStale;
  HitSideData hit = NoHit();  // four one-leaf tiles of level 0
  hit.present = 1;
  hit.position[0] = 7;
  InsertHits(ch.hitRing, hit);
  ch.hitFlags[2] = 1;
  RefineHitGains(ch);
  ASSERT_EQ(ch.refHold, 3);
  const float* block1 = ch.refRingPtr[1];
  const float* block2 = ch.refRingPtr[2];
  for (int n = 0; n < 384; ++n) ASSERT_EQ(block1[n], ch.decodeRingPtr[0][n]) << n;
  for (int n = 384; n < kBlock; ++n) ASSERT_NE(block1[n], kStale) << n;
  for (int n = 0; n < 256; ++n) ASSERT_NE(block2[n], kStale) << n;
  for (int n = 256; n < 512; ++n) ASSERT_EQ(block2[n], ch.decodeRingPtr[1][n]) << n;
}

// A ring of idle records (posRef 128), slot k on record k.
std::unique_ptr<HitRingData> IdleRing() {
  std::unique_ptr<HitRingData> ring(new HitRingData());
  for (int k = 0; k < vosk::kHitRecords; ++k) {
    ring->slot[k] = &ring->records[k];
    ring->records[k].posRef = vosk::kHitPosIdle;
  }
  return ring;
}

HitData& Place(HitRingData& ring, int slot, int32_t position, int32_t posRef, int32_t cell) {
  HitData& r = *ring.slot[slot];
  r.position = position;
  r.anchor = position + 32;
  r.posRef = posRef;
  for (auto& row : r.grid)
    for (int32_t& v : row) v = cell;
  return r;
}

// Powers whose amplitude ratio in power slot u is exactly (33 + u) / 32, so
// that a cell measured at slot u moves by round(200 log10((33 + u) / 32)):
// the slot a row was measured at shows in the cell.
struct SlotCodedPowers {
  float p[32][32], q[32][32];
  SlotCodedPowers() {
    for (int u = 0; u < 32; ++u)
      for (int k = 0; k < 32; ++k) {
        p[u][k] = 1.0f;
        const float amplitude = static_cast<float>(33 + u) / 32.0f;
        q[u][k] = amplitude * amplitude;
      }
  }
  static int32_t Step(int u) { return static_cast<int32_t>(std::lround(200.0 * std::log10((33.0 + u) / 32.0))); }
};

// Which grid rows a measurement corrects and at which power slots, by the
// record's position P and its coordinate p after the call's application:
// a = P + 32 - p + 64, rows max(1, 4 - a) to min(6, 35 - a), row r at slot
// a + r - 4, nothing outside -2 <= a <= 34; bands 0 to 3 never.
TEST(MeasureHitGainsTest, RowsAndPowerSlotsByRecordPosition) {
  const struct {
    int32_t position, posRef;
    int firstRow, firstSlot, rows;
  } cases[] = {
      {0, 92, 1, 1, 6},    // a = 4: rows 1..6 at slots 1..6
      {30, 92, 1, 31, 1},  // a = 34: row 1 at slot 31
      {31, 92, 0, 0, 0},   // a = 35: too late
      {30, 124, 2, 0, 5},  // a = 2, the next call: rows 2..6 at slots 0..4
      {31, 124, 1, 0, 6},  // a = 3: rows 1..6 at slots 0..5
      {26, 124, 6, 0, 1},  // a = -2: row 6 at slot 0
      {25, 124, 0, 0, 0},  // a = -3: too early
      {10, 60, 0, 0, 0},   // a = 46: the grid is not yet in the measured block
  };
  const SlotCodedPowers pw;
  for (const auto& c : cases) {
    std::unique_ptr<HitRingData> ring = IdleRing();
    HitData& r = Place(*ring, 0, c.position, c.posRef, -30);
    MeasureHitGains(*ring, pw.p, pw.q);
    for (int row = 0; row < 8; ++row)
      for (int k = 0; k < 32; ++k) {
        const bool measured = row >= c.firstRow && row < c.firstRow + c.rows && k >= 4;
        const int32_t want = measured ? -30 + SlotCodedPowers::Step(c.firstSlot + row - c.firstRow) : -30;
        ASSERT_EQ(r.grid[row][k], want) << "position " << c.position << ", posRef " << c.posRef << ", row " << row
                                        << ", band " << k;
      }
  }
}

// The level difference of one cell from the rounded amplitudes
// f = trunc(sqrt(P) 2^19 + 0.5) and g = trunc(sqrt(Q) 2^19 + 0.5).
TEST(MeasureHitGainsTest, LevelDifferenceOfRoundedAmplitudes) {
  // sqrt(Q) = 2 - 7 * 2^-23 exactly, so sqrt(Q) 2^19 = 1048575.5625: the
  // rounding gives g = 2^20 = 2f, 32 g / f = 64 and +60 (a truncated
  // amplitude would give 63 and +59).
  const float justBelowTwo = 2.0f - 7.0f * 0x1p-23f;
  const float qJustBelowFour = justBelowTwo * justBelowTwo;
  ASSERT_EQ(std::sqrt(qJustBelowFour), justBelowTwo);
  const struct {
    float p, q;
    int32_t start, want;
  } cases[] = {
      {1.0f, 2.25f, 0, 35},     // ratio 1.5: 32 g / f = 48, round(200 log10 1.5) = 35
      {2.25f, 1.0f, 0, -35},    // the other way round
      {1.0f, qJustBelowFour, 10, 70},
      {2.25f, 1.0f, -220, -240},  // held at -240
      {1.0f, 2.25f, 220, 240},    // held at 240
      {0.0f, 2.25f, -240, 240},   // silent input: 904 steps, held at 240
      {2.25f, 0.0f, 100, 100},    // silent processed band: unchanged
  };
  for (const auto& c : cases) {
    std::unique_ptr<HitRingData> ring = IdleRing();
    HitData& r = Place(*ring, 0, 0, 92, c.start);  // a = 4
    float p[32][32], q[32][32];
    for (int u = 0; u < 32; ++u)
      for (int k = 0; k < 32; ++k) {
        p[u][k] = c.p;
        q[u][k] = c.q;
      }
    MeasureHitGains(*ring, p, q);
    EXPECT_EQ(r.grid[3][10], c.want) << c.p << " " << c.q << " " << c.start;
    EXPECT_EQ(r.grid[0][10], c.start);
    EXPECT_EQ(r.grid[3][3], c.start);
  }
}

// The five records from slot[readRef] on are measured, the pending ones
// before them and the older ones after them are not.
TEST(MeasureHitGainsTest, FiveRecordsFromTheOldestActivatedOne) {
  std::unique_ptr<HitRingData> ring = IdleRing();
  ring->readRef = 2;
  for (int slot = 0; slot < 8; ++slot) Place(*ring, slot, 0, 92, 0);  // a = 4 for every one
  const SlotCodedPowers pw;
  MeasureHitGains(*ring, pw.p, pw.q);
  for (int slot = 0; slot < 8; ++slot) {
    const bool measured = slot >= 2 && slot < 7;
    EXPECT_EQ(ring->slot[slot]->grid[1][4], measured ? SlotCodedPowers::Step(1) : 0) << slot;
  }
}

}  // namespace
