// Hit detection: sudden rises of band power in the 32-band complex
// filterbank, one slot per 32 samples. Per frame it flags onset slots per
// channel and slots where the channels differ, picks joint or per-channel
// search, fixes at most two hit slots per channel, and hands each channel's
// samples to the gain control and MDCT of its block.
#pragma once

#include <cstdint>

#include "analysis/pqmf.h"
#include "include/hit_channel.h"
#include "include/mdct_interface_data.h"

namespace vosk {
constexpr int kHitChannels = 2;
constexpr int kPowHistSlots = 512;      // entries of each power history
constexpr int32_t kPowHistKeep = 256;   // entries kept when the history wraps; powWrite runs 256..511
constexpr int kFlagBlocks = 3;          // flag blocks: before previous, previous, current frame
constexpr float kPowFloor = 0.001f;     // added to the recent and the older power sum
constexpr double kOnsetRatio1 = 5.0;    // onset tests of the recent against the older sum
constexpr double kOnsetRatio2 = 10.0;
constexpr double kOnsetRatio3 = 20.0;
constexpr int32_t kChanFlagScore = 25;  // a slot is an onset when its score sum exceeds this
constexpr int32_t kDiffFlagScore = 54;  // channels differ when their score difference exceeds this
constexpr int32_t kHitPosStart = -32;   // hitPos of a new stream
constexpr int32_t kHitPosFloor = -40;   // hitPos stops decreasing here (every value <= -8 acts the same)
constexpr int32_t kHitMinGap = 8;       // slots between two hits
constexpr int32_t kHitCountStart = 3;   // splitCount and attackCount after a hit
constexpr int32_t kSearchFirst = -16;   // flag coordinates scanned by the hit search
constexpr int32_t kSearchEnd = 48;
constexpr int32_t kDiffScanFirst = -8;  // flag coordinates whose difference flags pick per-channel search
constexpr int32_t kDiffScanLast = 39;
}  // namespace vosk

struct CHitAnalyzer {
  PqmfComplexState detState[vosk::kHitChannels];
  int32_t powWrite;  // next write index of powHist, 256..511
  float powHist[vosk::kHitChannels][vosk::kPowHistSlots][vosk::kPqmfBands];
  float slotPower[vosk::kHitChannels][vosk::kPqmfBands];
  int32_t chanFlag[vosk::kHitChannels][vosk::kFlagBlocks][vosk::kPqmfFrameSlots];
  int32_t diffFlag[vosk::kFlagBlocks][vosk::kPqmfFrameSlots];
  int32_t hitPos[vosk::kHitChannels];  // midpoint of the last hit run taken, minus 32
  int32_t channels;
  int32_t splitCount, splitCountPrev;
  int32_t attackCount, attackCountPrev;
  CHitChannel hitChannel[vosk::kHitChannels];
  float chanSum[vosk::kHitBlock];
};

// Sets up an analyzer that its owner has cleared to zero: powWrite 256,
// hitPos -32, channels 2, the detection filterbanks' rings, both channels.
void InitHitAnalyzer(CHitAnalyzer& analyzer);
// After `analyzer` was assigned from `from`: the detection filterbanks' rings
// and both channels' pointers moved onto its own storage (RebaseHitChannel).
void RebaseHitAnalyzer(CHitAnalyzer& analyzer, const CHitAnalyzer& from);

// One frame: in[c] = the frame's 1024 samples of channel c. Writes the
// block's lines, hitSide, flags and gainActive.
void FindHits(CHitAnalyzer& analyzer, const float* const in[vosk::kHitChannels], MdctInterfaceData& block);

// Onset scores of the slot just stored at powHist entry e - 1 (e = powWrite,
// 62..512): s0 and s1 the sums of the band scores of channel 0 and 1, sd
// the sum over the bands of their differences' magnitudes. The SSE2 form
// runs four bands per vector, each lane summing powHist in the order of the
// reference; both give the same numbers.
struct SlotScoreData {
  int32_t s0;
  int32_t s1;
  int32_t sd;
};
SlotScoreData SlotScoresRef(const CHitAnalyzer& analyzer, int e);
SlotScoreData SlotScoresSse2(const CHitAnalyzer& analyzer, int e);

// Result of the hit search over the flag coordinates -16..47.
struct HitSearchResult {
  int32_t lo;    // first hit slot, negative for none
  int32_t hi;    // second hit slot, negative for none
  int32_t last;  // midpoint of the run taken last (C when none)
};

// flagged[u + 32] for flag coordinates u = -32..63; C = the previous hit's
// position in these coordinates.
HitSearchResult SearchHits(int32_t C, const int32_t* flagged);
