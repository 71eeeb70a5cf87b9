// Gain control and MDCT of one channel's frame block.
//
// Around hits the channel's signal is split into 32 bands by the complex
// filterbank, the hits' gain grids are applied to the cosine band values and
// the bands are synthesised back into the same sample positions, so the MDCT
// sees a signal whose level is flattened around each hit. The frame's hit
// records are copied into its side record. The MDCT of the frame always runs,
// on gcRing blocks 0 to 2: input samples 1024f - 5632 to 1024f - 3585 for
// frame f.
#pragma once

#include <cstdint>

#include "include/hit_channel.h"
#include "include/hit_side_data.h"

namespace vosk {
constexpr int kMdctLines = 1024;
constexpr int kMdctInputs = 2048;
constexpr int32_t kGcCountStart = 3;  // frames of gain control after the last hit
}  // namespace vosk

// in, sum: the frame's 1024 new samples of the channel and of the channel
// sum; lines: 1024 MDCT lines out; lo, hi: hit slots (negative: none; hi only
// counts when lo >= 0); side: the frame's side record of this channel;
// perChannel: the detector's mode flag.
void AnalyzeChannelBlk(CHitChannel& channel, const float* in, const float* sum, float* lines, int32_t lo,
                       int32_t hi, HitSideData& side, int32_t perChannel);

// Copies the pending record, or pair of records, of the frame into side.
void PopHitSide(HitRingData& ring, HitSideData& side);

// MDCT of the frame: windowed by mdctWindow, folded and pre-twiddled into
// fftBuf, a forward 512-point FFT, post-twiddled into lines:
//   lines[m] = sum(n = 0..2047) 2 sin((n + 0.5) pi / 2048) x[n]
//              cos(pi / 1024 (n + 512.5)(m + 0.5)),
// x = samples 512..1023 of gcRing block 0, block 1, samples 0..511 of block 2.
// The reference is written out element by element; the SSE2 form does the
// same operations four elements per vector and leaves the same lines and
// fftBuf, bit for bit.
void MdctChannelBlk(CHitChannel& channel, float* lines);
void MdctChannelBlkRef(CHitChannel& channel, float* lines);
void MdctChannelBlkSse2(CHitChannel& channel, float* lines);
