#include "hit/hit_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/gain_control.h"
#include "analysis/grid_partition_code.h"
#include "analysis/grid_partition_code_testonly.h"
#include "hit/hit_ring.h"
#include "include/hit_channel.h"
#include "include/hit_side_data.h"
#include "platform/platform.h"
#include "tools/signals.h"

namespace {

struct Channel {
  std::unique_ptr<CHitChannel> ch{new CHitChannel()};  // value-initialised: all zero
  Channel() { InitHitChannel(*ch); }
};

std::vector<float> RandomSpectrum(std::mt19937 &rng, float scale) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> x(1024);
  for (float &v : x) v = u(rng);
  return x;
}

// The inverse MDCT of one call against the double formula
// y[t] = (1/1024) w(t) sum_k X[k] cos(pi/1024 (t + 512.5)(k + 0.5)):
// after the first call from silence, block 0 samples 512..1023 hold
// y[0..511], block 1 y[512..1535] and block 2 samples 0..511 y[1536..2047].
TEST(HitDetectorTest, InverseMdctMatchesTheDoubleFormula) {
  std::mt19937 rng(21);
  for (int trial = 0; trial < 3; ++trial) {
    Channel c;
    const std::vector<float> x = RandomSpectrum(rng, 1.0f);
    InverseMdctToRing(*c.ch, x.data());
    double peak = 0.0, worst = 0.0;
    for (int t = 0; t < 2048; ++t) {
      double sum = 0.0;
      for (int k = 0; k < 1024; ++k)
        sum += static_cast<double>(x[k]) * std::cos(M_PI / 1024.0 * (t + 512.5) * (k + 0.5));
      const double y = std::sin((t + 0.5) * M_PI / 2048.0) * sum / 1024.0;
      float got;
      if (t < 512)
        got = c.ch->decodeRingPtr[0][512 + t];
      else if (t < 1536)
        got = c.ch->decodeRingPtr[1][t - 512];
      else
        got = c.ch->decodeRingPtr[2][t - 1536];
      peak = std::fmax(peak, std::fabs(y));
      worst = std::fmax(worst, std::fabs(static_cast<double>(got) - y));
    }
    // Single-precision FFT and twiddles: within 2e-6 of the peak.
    EXPECT_LT(worst, 2e-6 * peak) << trial << " peak " << peak;
  }
}

// Overlap-add of successive calls: with the same spectrum given twice the
// middle block is the sum of both halves.
TEST(HitDetectorTest, SuccessiveCallsOverlapAdd) {
  std::mt19937 rng(22);
  Channel a, b;
  const std::vector<float> x1 = RandomSpectrum(rng, 1.0f), x2 = RandomSpectrum(rng, 1.0f);
  InverseMdctToRing(*a.ch, x1.data());
  std::vector<float> tail(a.ch->decodeRingPtr[1], a.ch->decodeRingPtr[1] + 1024);
  std::vector<float> head(a.ch->decodeRingPtr[2], a.ch->decodeRingPtr[2] + 512);
  RotateBlockRing(a.ch->decodeRingPtr, 3);
  InverseMdctToRing(*a.ch, x2.data());
  InverseMdctToRing(*b.ch,
                    x2.data());  // from silence: block 0 second half is -(...) of x2 alone
  for (int n = 0; n < 512; ++n) {
    EXPECT_EQ(a.ch->decodeRingPtr[0][512 + n], tail[512 + n] + b.ch->decodeRingPtr[0][512 + n]);
    EXPECT_EQ(a.ch->decodeRingPtr[1][n], head[n] + b.ch->decodeRingPtr[1][n]);
  }
}

HitSideData Absent() {
  HitSideData s;
  std::memset(&s, 0x77, sizeof(s));
  s.present = 0;
  s.secondPresent = 0;
  return s;
}

TEST(HitDetectorTest, StreamWithoutHitsNeverRunsTheRefinementPath) {
  std::mt19937 rng(23);
  Channel c;
  const std::vector<uint8_t> fbRef(reinterpret_cast<uint8_t *>(&c.ch->fbRef),
                                   reinterpret_cast<uint8_t *>(&c.ch->fbRef) + sizeof(PqmfState));
  const std::unique_ptr<PqmfComplexState> powIn(new PqmfComplexState(c.ch->fbPowIn));
  const std::unique_ptr<PqmfComplexState> powRef(new PqmfComplexState(c.ch->fbPowRef));
  for (int frame = 0; frame < 20; ++frame) {
    const std::vector<float> x = RandomSpectrum(rng, 0.5f), held = RandomSpectrum(rng, 0.5f);
    HitSideData in = Absent();
    HitSideData out;
    std::memset(&out, 0x3C, sizeof(out));
    out.present = out.secondPresent = 5;
    RunHitDetector(*c.ch, x.data(), held.data(), in, out);
    EXPECT_EQ(out.present, 0);
    EXPECT_EQ(out.secondPresent, 0);
    EXPECT_EQ(out.position[0], 0x3C3C3C3C);
    EXPECT_EQ(out.flagsA[0], 0x3C);
    EXPECT_EQ(c.ch->refHold, 0);
    EXPECT_EQ(c.ch->applyCount, 0);
    EXPECT_EQ(c.ch->refStarted, 0);
    EXPECT_EQ(c.ch->flagIndex, 4);
    EXPECT_EQ(c.ch->hitRing.readRef, 0);
    EXPECT_EQ(c.ch->hitRing.readEmit, 0);
  }
  EXPECT_EQ(std::memcmp(fbRef.data(), &c.ch->fbRef, fbRef.size()), 0);
  EXPECT_EQ(std::memcmp(powIn.get(), &c.ch->fbPowIn, sizeof(PqmfComplexState)), 0);
  EXPECT_EQ(std::memcmp(powRef.get(), &c.ch->fbPowRef, sizeof(PqmfComplexState)), 0);
}

// Hits given with frame t leave, refined and re-encoded, in the call for
// frame t + 6 (and no other call); the refinement path starts in t + 2.
TEST(HitDetectorTest, HitsLeaveSixCallsLater) {
  struct Case {
    int second;
    int pos0, pos1;
  } cases[] = {{0, 0, 0}, {0, 30, 0}, {1, 5, 20}, {1, 31, 2}};
  std::mt19937 rng(24);
  for (const Case &k : cases) {
    Channel c;
    constexpr int kHitFrame = 9;
    HitSideData hit;
    FillRandomHitSide(rng, hit);
    hit.present = 1;
    hit.secondPresent = k.second;
    hit.position[0] = k.pos0;
    hit.position[1] = k.pos1;
    GainGrid refA, refB;
    GridCoderData dec{};
    DecodeGainGrid(dec, refA, hit.flagsA, hit.levelsA);
    DecodeGainGrid(dec, refB, hit.flagsB, hit.levelsB);
    for (int frame = 0; frame < kHitFrame + 12; ++frame) {
      const std::vector<float> x = RandomSpectrum(rng, 0.05f), held = RandomSpectrum(rng, 0.3f);
      const HitSideData in = frame == kHitFrame ? hit : Absent();
      HitSideData out = Absent();
      RunHitDetector(*c.ch, x.data(), held.data(), in, out);
      if (frame == kHitFrame + 2) {
        EXPECT_EQ(c.ch->refHold, 3);
      }
      if (frame == kHitFrame + 5) {
        EXPECT_EQ(c.ch->refHold, 0);  // released
      }
      if (frame != kHitFrame + 6) {
        EXPECT_EQ(out.present, 0) << frame;
        continue;
      }
      ASSERT_EQ(out.present, 1);
      ASSERT_EQ(out.secondPresent, k.second);
      EXPECT_EQ(out.position[0], k.pos0);
      GainGrid got;
      GridCoderData d{};
      DecodeGainGrid(d, got, out.flagsA, out.levelsA);
      EXPECT_LE(d.flagCursor - out.flagsA, vosk::kGridMaxFlagBytes);
      for (int col = 0; col < 32; ++col) {
        EXPECT_EQ(got[0][col], refA[0][col]);
        EXPECT_EQ(got[7][col], refA[7][col]);
      }
      if (k.second) {
        EXPECT_EQ(out.position[1], k.pos1);
        DecodeGainGrid(d, got, out.flagsB, out.levelsB);
        for (int col = 0; col < 32; ++col) EXPECT_EQ(got[7][col], refB[7][col]);
      }
      EXPECT_EQ(c.ch->hitRing.readEmit, 0);
      EXPECT_EQ(c.ch->hitRing.readRef, 0);
    }
    EXPECT_EQ(c.ch->applyCount, 0);
    EXPECT_EQ(c.ch->measureCount, 0);
    EXPECT_EQ(c.ch->refStarted, 0);
  }
}

// Analysis by synthesis with a held input that is the decoded signal itself
// and a grid of zero gains: the processed signal is the decoded one after a
// filterbank round trip, so the measurement finds (almost) equal powers and
// leaves the cells near 0. Held input and processed block only agree when
// their time alignment is right; a shift by one slot moves cells by tens of
// steps.
TEST(HitDetectorTest, ZeroGainsMeasuredAgainstTheDecodedSignalStayNearZero) {
  std::mt19937 rng(26);
  constexpr int kFrames = 24;
  constexpr int kHitFrame = 12;
  std::vector<std::vector<float>> spectra;
  for (int f = 0; f < kFrames + 3; ++f) spectra.push_back(RandomSpectrum(rng, 0.2f));
  // Decoded input frame m - 6 is complete in decodeRing block 0 after call m.
  std::vector<std::vector<float>> decoded;
  {
    Channel twin;
    const std::vector<float> zero(1024, 0.0f);
    for (int f = 0; f < kFrames + 3; ++f) {
      HitSideData out = Absent();
      RunHitDetector(*twin.ch, spectra[f].data(), zero.data(), Absent(), out);
      decoded.emplace_back(twin.ch->decodeRingPtr[0], twin.ch->decodeRingPtr[0] + 1024);
    }
  }
  constexpr int kTolerance = 12;  // steps of 0.1 dB
  for (int shift : {0, 1}) {
    Channel c;
    HitSideData hit = Absent();
    hit.present = 1;
    hit.secondPresent = 0;
    hit.position[0] = 10;
    std::memset(hit.flagsA, 0,
                sizeof(hit.flagsA));  // four one-leaf tiles of level 0
    std::memset(hit.levelsA, 0, sizeof(hit.levelsA));
    for (int f = 0; f < kFrames; ++f) {
      // The record of frame n holds input frame n - 3: decoded[f + 3] holds
      // input frame f - 3.
      HitSideData out = Absent();
      RunHitDetector(*c.ch, spectra[f].data(), decoded[f + 3 - shift].data(), f == kHitFrame ? hit : Absent(), out);
      if (f == kHitFrame + 5) {
        // Measured (a = P + 4 in the call for frame t + 4), not yet emitted.
        const HitData &rec = *c.ch->hitRing.slot[0];
        int worst = 0;
        for (int row = 1; row < 7; ++row)
          for (int k = 4; k < 32; ++k) worst = std::max(worst, std::abs(rec.grid[row][k]));
        if (shift == 0) {
          EXPECT_LE(worst, kTolerance) << worst;
        } else {
          EXPECT_GT(worst, 3 * kTolerance) << "a held input one frame off must show " << worst;
        }
      }
      if (f == kHitFrame + 6) {
        ASSERT_EQ(out.present, 1);
      }
    }
  }
}

// Side records in through InsertHits and out through EmitHits with the grids
// untouched: the records hold the decoded grids, the counters and pair mark
// follow the records, and the code comes out as it went in.
TEST(HitRingTest, InsertThenEmitRoundTrip) {
  std::mt19937 rng(25);
  for (int trial = 0; trial < 200; ++trial) {
    Channel c;
    HitRingData &ring = c.ch->hitRing;
    HitSideData in;
    FillRandomHitSide(rng, in);
    in.present = 1;
    InsertHits(ring, in);
    const int count = in.secondPresent > 0 ? 2 : 1;
    ASSERT_EQ(ring.readRef, count);
    ASSERT_EQ(ring.readEmit, count);
    GainGrid g;
    GridCoderData d{};
    DecodeGainGrid(d, g, in.flagsA, in.levelsA);
    HitData &first = *ring.slot[count - 1];
    EXPECT_EQ(std::memcmp(first.grid, g, sizeof(g)), 0);
    EXPECT_EQ(first.pairFirst, count == 2 ? 1 : 0);
    EXPECT_EQ(first.posRef, 0);
    EXPECT_EQ(first.position, in.position[0]);
    if (count == 2) {
      DecodeGainGrid(d, g, in.flagsB, in.levelsB);
      EXPECT_EQ(std::memcmp(ring.slot[0]->grid, g, sizeof(g)), 0);
      EXPECT_EQ(ring.slot[0]->pairFirst, 0);
    }
    HitSideData out;
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(EmitHits(ring, out), count);
    EXPECT_EQ(ring.readEmit, 0);
    EXPECT_EQ(out.present, 1);
    EXPECT_EQ(out.secondPresent, count == 2 ? 1 : 0);
    EXPECT_EQ(out.position[0], in.position[0]);
    const GridCodeWalkRef wa = WalkGridCodeRef(in.flagsA, in.levelsA);
    EXPECT_EQ(std::memcmp(out.flagsA, in.flagsA, wa.flagBytes), 0);
    EXPECT_EQ(std::memcmp(out.levelsA, in.levelsA, wa.levelBytes), 0);
    if (count == 2) {
      const GridCodeWalkRef wb = WalkGridCodeRef(in.flagsB, in.levelsB);
      EXPECT_EQ(out.position[1], in.position[1]);
      EXPECT_EQ(std::memcmp(out.flagsB, in.flagsB, wb.flagBytes), 0);
      EXPECT_EQ(std::memcmp(out.levelsB, in.levelsB, wb.levelBytes), 0);
    }
  }
}

// The SSE2 inverse MDCT against the reference, bit for bit in the three
// decoded blocks it adds into and writes, in imdctOut and in fftBuf, over
// successive frames (the overlap-add carries from frame to frame): on random
// lines of several ranges, on quantiser-like integer lines and on the MDCT
// lines of programme material, in the default and in flush-to-zero mode.
TEST(InverseMdctToRing, Sse2MatchesReferenceBitForBit) {
  const std::vector<int16_t> pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 6 * 66150, 9);
  auto source = std::make_unique<CHitChannel>();
  InitHitChannel(*source);
  for (bool flushToZero : {false, true}) {
    vosk::FpModeGuard mode(flushToZero);
    auto ref = std::make_unique<CHitChannel>();
    auto sse = std::make_unique<CHitChannel>();
    InitHitChannel(*ref);
    InitHitChannel(*sse);
    std::mt19937 gen(flushToZero ? 2 : 1);
    std::vector<float> lines(1024);
    for (int frame = 0; frame < 120; ++frame) {
      const int kind = frame % 4;
      if (kind == 0) {
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float& v : lines) v = d(gen) * (frame % 8 == 0 ? 3.0e4f : 1.0f);
      } else if (kind == 1) {
        for (float& v : lines) v = static_cast<float>(static_cast<int>(gen() % 41) - 20) * 0.37f;
      } else if (kind == 2) {
        for (float& v : lines) {
          const uint32_t r = gen();
          v = std::ldexp(static_cast<float>(static_cast<int32_t>(r >> 8) - (1 << 23)), static_cast<int>(r % 50) - 80);
        }
      } else {
        // The MDCT of three successive blocks of the programme.
        for (int b = 0; b < 3; ++b) {
          for (int n = 0; n < 1024; ++n) {
            const size_t pair = static_cast<size_t>(frame) * 2048 + static_cast<size_t>(1024 * b + n);
            source->gcRingPtr[b][n] = static_cast<float>(pcm[2 * pair]) * 0x1p-15f;
          }
        }
        MdctChannelBlkRef(*source, lines.data());
      }
      RotateBlockRing(ref->decodeRingPtr, vosk::kDecodeRingBlocks);
      RotateBlockRing(sse->decodeRingPtr, vosk::kDecodeRingBlocks);
      InverseMdctToRingRef(*ref, lines.data());
      InverseMdctToRingSse2(*sse, lines.data());
      for (int b = 0; b < vosk::kDecodeRingBlocks; ++b) {
        ASSERT_EQ(std::memcmp(ref->decodeRingPtr[b], sse->decodeRingPtr[b], 1024 * sizeof(float)), 0)
            << "frame " << frame << " block " << b << " ftz " << flushToZero;
      }
      ASSERT_EQ(std::memcmp(ref->imdctOut, sse->imdctOut, sizeof ref->imdctOut), 0) << "frame " << frame;
      ASSERT_EQ(std::memcmp(ref->fftBuf, sse->fftBuf, sizeof ref->fftBuf), 0) << "frame " << frame;
    }
    // The form the stage calls is the SSE2 one.
    auto used = std::make_unique<CHitChannel>();
    *used = *sse;
    RebaseHitChannel(*used, *sse);
    InverseMdctToRing(*used, lines.data());
    InverseMdctToRingSse2(*sse, lines.data());
    for (int b = 0; b < vosk::kDecodeRingBlocks; ++b)
      EXPECT_EQ(std::memcmp(used->decodeRingPtr[b], sse->decodeRingPtr[b], 1024 * sizeof(float)), 0);
  }
}

}  // namespace
