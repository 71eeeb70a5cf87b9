/*
 * Runs one channel's frame through optional subband gain control and then always through the MDCT.
 * AnalyzeChannelBlk rotates the rings, stores the new frame and steps a state machine on gcCount:
 * a hit frame either starts gain control or extends a running one, idle frames count down, and the
 * frame that reaches zero releases the last slots. Hit records are built into hitRing by
 * CalcHitGains and read straight back by PopHitSide into the frame's side record.
 */
#include "analysis/gain_control.h"

#include <cstring>

#include "analysis/fft512.h"
#include "analysis/fft_twiddles.h"
#include "analysis/hit_gains.h"
#include "analysis/pqmf.h"

namespace {
using vosk::kHitBlock;

void RotateGcSubRings(CHitChannel& channel) {
  for (int k = 0; k < 4; ++k) RotateBlockRing(channel.gcSubPtr + k * vosk::kGcSubRingBlocks, vosk::kGcSubRingBlocks);
}

// Grids of the frame's hits: lo alone, or lo then hi as a pair. firstFade is
// the lo record's crossFade; the hi record always cross-fades from lo.
void MakeHitRecords(CHitChannel& channel, int32_t lo, int32_t hi, int32_t firstFade, int32_t perChannel) {
  vosk::SubbandRow* const* sub = channel.gcSubPtr;
  if (hi < 0) {
    CalcHitGains(channel.hitRing, sub, sub + 4, lo, firstFade, 0, perChannel, sub + 8, sub + 12,
                 channel.magOwn, channel.magSum);
  } else {
    // The 1 as sixth argument marks lo as the first of a pair, and that pairFirst value makes
    // PopHitSide read the hi record after it.
    CalcHitGains(channel.hitRing, sub, sub + 4, lo, firstFade, 1, perChannel, sub + 8, sub + 12,
                 channel.magOwn, channel.magSum);
    CalcHitGains(channel.hitRing, sub, sub + 4, hi, 1, 0, perChannel, sub + 8, sub + 12,
                 channel.magOwn, channel.magSum);
  }
}

// Start of gain control after idle frames: primes both analysis rings and
// the synthesis so that the first synthesised slot lands on sample 384 of
// gcRing block 2, analyses three subband blocks at once and applies the new
// records.
void StartGainControl(CHitChannel& channel, int32_t lo, int32_t hi, HitSideData& side, int32_t perChannel) {
  const float* own = channel.gcRingPtr[2];
  const float* sum = channel.gcSumRingPtr[2];
  for (int k = 0; k < vosk::kStartStageRows; ++k) {
    // With seven rows the priming slots start at offsets 161 to 353, and the analysed slots below
    // start 224 = 7 × 32 samples later, at 385.
    PqmfPrimeSlot(channel.fbGcOwn, own + 32 * k + 161);
    PqmfPrimeSlot(channel.fbGcSum, sum + 32 * k + 161);
  }
  for (int k = 0; k < vosk::kStartStageRows; ++k) {
    // The channel sum's band values of these slots are not used.
    PqmfComplexSlotPair(channel.fbGcOwn, own + 32 * k + 385, channel.fbGcSum, sum + 32 * k + 385);
    std::memcpy(channel.startStage[k], channel.fbGcOwn.cosOut, sizeof(channel.startStage[k]));
  }
  for (int b = 0; b < 3; ++b) PqmfAnalyzeBlkGc(channel, b);
  // firstFade 0: the first record after idle frames does not cross-fade, so its gains ramp up from
  // unity.
  MakeHitRecords(channel, lo, hi, 0, perChannel);
  PopHitSide(channel.hitRing, side);
  ApplyHitGainsGc(channel.hitRing, channel.gcSubPtr[0]);
  for (int k = 0; k < vosk::kStartStageRows; ++k)
    PqmfSynthSlotGc(channel.fbGcOwn, channel.startStage[k], channel.straddle);
  PqmfSynthBlkGc(channel);
}
}  // namespace

void PopHitSide(HitRingData& ring, HitSideData& side) {
  // The record read is the one just below readGc; for a pair, a second pop steps one further down.
  ring.readGc -= 1;
  const HitData& r = *ring.slot[ring.readGc];
  std::memcpy(side.flagsA, r.splitFlags, sizeof(side.flagsA));
  std::memcpy(side.levelsA, r.levels, sizeof(side.levelsA));
  side.present = 1;
  side.position[0] = r.position;
  if (r.pairFirst > 0) {
    ring.readGc -= 1;
    const HitData& r2 = *ring.slot[ring.readGc];
    std::memcpy(side.flagsB, r2.splitFlags, sizeof(side.flagsB));
    std::memcpy(side.levelsB, r2.levels, sizeof(side.levelsB));
    side.position[1] = r2.position;
    side.secondPresent = 1;
  } else {
    side.secondPresent = 0;
  }
}

void MdctChannelBlkRef(CHitChannel& channel, float* lines) {
  float z[vosk::kMdctInputs];
  const float* b0 = channel.gcRingPtr[0];
  const float* b1 = channel.gcRingPtr[1];
  const float* b2 = channel.gcRingPtr[2];
  const float* w = channel.mdctWindow;
  // The three loops fill z[0..2047] in order only because kHitBlock is 1024, so block 1's part
  // ends exactly where block 2's part begins at z[1536].
  for (int n = 0; n < 512; ++n) z[n] = w[n] * b0[512 + n];
  for (int n = 0; n < kHitBlock; ++n) z[512 + n] = w[512 + n] * b1[n];
  for (int n = 0; n < 512; ++n) z[1536 + n] = w[1536 + n] * b2[n];

  float* buf = channel.fftBuf;
  // Each j folds four windowed samples into element j and four into element 256 + j, e.g. j = 0
  // uses z[1536], z[1535], z[511], z[512] and z[0], z[1023], z[1024], z[2047].
  for (int j = 0; j < 256; ++j) {
    float a = -z[1536 + 2 * j] - z[1535 - 2 * j];
    float b = z[511 - 2 * j] - z[512 + 2 * j];
    float c = -channel.imdctCos[j];
    float s = -channel.imdctSin[j];
    buf[2 * j] = a * c + b * s;
    buf[2 * j + 1] = b * c - a * s;

    const int k = 256 + j;
    a = z[2 * j] - z[1023 - 2 * j];
    b = -z[1024 + 2 * j] - z[2047 - 2 * j];
    c = -channel.imdctCos[k];
    s = -channel.imdctSin[k];
    buf[2 * k] = a * c + b * s;
    buf[2 * k + 1] = b * c - a * s;
  }

  Fft512(buf, 1, forwardTwiddles);

  for (int k = 0; k < 512; ++k) {
    const float c = -channel.imdctCos[k];
    const float s = -channel.imdctSin[k];
    const float re = buf[2 * k];
    const float im = buf[2 * k + 1];
    lines[2 * k] = c * re + s * im;
    lines[1023 - 2 * k] = s * re - c * im;
  }
}

void MdctChannelBlk(CHitChannel& channel, float* lines) { MdctChannelBlkSse2(channel, lines); }

void AnalyzeChannelBlk(CHitChannel& channel, const float* in, const float* sum, float* lines, int32_t lo,
                       int32_t hi, HitSideData& side, int32_t perChannel) {
  RotateBlockRing(channel.gcRingPtr, vosk::kGcRingBlocks);
  RotateBlockRing(channel.gcSumRingPtr, vosk::kGcRingBlocks);
  // After the rotation block 6 takes the new frame, so during frame f block k holds frame f - 6 +
  // k; frame 7's MDCT thus starts at sample 1024 + 512 = 1536.
  std::memcpy(channel.gcRingPtr[6], in, kHitBlock * sizeof(float));
  std::memcpy(channel.gcSumRingPtr[6], sum, kHitBlock * sizeof(float));
  side.present = 0;
  side.secondPresent = 0;
  RotateGcSubRings(channel);

  if (lo >= 0) {
    if (channel.gcCount > 0) {
      PqmfAnalyzeBlkGc(channel, 2);
      MakeHitRecords(channel, lo, hi, 1, perChannel);
      PopHitSide(channel.hitRing, side);
      ApplyHitGainsGc(channel.hitRing, channel.gcSubPtr[0]);
      PqmfSynthBlkGc(channel);
    } else {
      StartGainControl(channel, lo, hi, side, perChannel);
    }
    // Each hit frame resets the count: after a last hit in frame 10, frames 11 and 12 keep running
    // with counts 2 and 1, and frame 13 releases.
    channel.gcCount = vosk::kGcCountStart;
  } else if (channel.gcCount > 0) {
    channel.gcCount -= 1;
    if (channel.gcCount > 0) {
      PqmfAnalyzeBlkGc(channel, 2);
      ApplyHitGainsGc(channel.hitRing, channel.gcSubPtr[0]);
      PqmfSynthBlkGc(channel);
    } else {
      // Release: the last seven slots that the running synthesis still owes.
      ApplyHitGainsGc(channel.hitRing, channel.gcSubPtr[0]);
      // Seven slots of 32 samples from 384 write samples 384 to 607 of block 2 and leave the rest
      // of the block as it was.
      float* out = channel.gcRingPtr[2] + 384;
      for (int k = 0; k < vosk::kStartStageRows; ++k)
        PqmfSynthSlotGc(channel.fbGcOwn, channel.gcSubPtr[0][k], out + 32 * k);
    }
  }

  MdctChannelBlk(channel, lines);
}
