/*
 * Runs one frame of hit detection for two channels. For each 32-sample slot, FindHits measures
 * both channels' band powers and appends them to the power histories. It then scores the onset of
 * every band against older power and sets per-channel and difference flags in the newest of three
 * flag blocks. A difference flag anywhere in coordinates -8..39 switches from one joint search
 * over both channels' flags to one search per channel. SearchHits picks up to two hit slots, which
 * go with the samples to AnalyzeChannelBlk; hitPos, splitCount and attackCount carry state from
 * frame to frame.
 */
#include "analysis/hit_detection.h"

#include <cstring>

#include "analysis/gain_control.h"

namespace {
using vosk::kPqmfBands;
using vosk::kPqmfFrameSlots;

// Block 0 holds u = -32..-1, block 1 (previous frame) u = 0..31, block 2 (this frame) u = 32..63,
// so index u + 32 runs through all three rows in order.
constexpr int kFlagCoords = vosk::kFlagBlocks * kPqmfFrameSlots;  // u = -32..63

int32_t BandWeight(int b) { return b == 0 ? 1 : (b < 8 ? 2 : 3); }

// Score of band b of channel c for the slot just stored at e - 1: W times the
// number of onset tests that hold.
int32_t BandScore(const CHitAnalyzer& an, int c, int e, int b) {
  // The recent window is 4 entries (e - 47..e - 44) times 4, the older one 16 entries (e - 62..e -
  // 47, sharing e - 47), so R against O compares mean powers. With recent powers 1 and older ones
  // 0.01, R = 16.001 and O = 0.161 beats 20 * O = 3.22, and band 8 scores 3 * 3 = 9.
  float recent = 0.0f;
  for (int j = e - 47; j <= e - 44; ++j) recent += an.powHist[c][j][b];
  const float R = 4.0f * recent + vosk::kPowFloor;
  float older = 0.0f;
  for (int j = e - 62; j <= e - 47; ++j) older += an.powHist[c][j][b];
  const float O = older + vosk::kPowFloor;
  const double r = static_cast<double>(R);
  const double o = static_cast<double>(O);
  const int32_t tests = (r > vosk::kOnsetRatio1 * o) + (r > vosk::kOnsetRatio2 * o) + (r > vosk::kOnsetRatio3 * o);
  return BandWeight(b) * tests;
}

void StorePowers(CHitAnalyzer& an) {
  // An index below 256 is raised to 256, so BandScore's look-back to e - 62 stays inside the
  // array.
  if (an.powWrite < vosk::kPowHistKeep) an.powWrite = vosk::kPowHistKeep;
  for (int c = 0; c < vosk::kHitChannels; ++c)
    std::memcpy(an.powHist[c][an.powWrite], an.slotPower[c], sizeof(an.slotPower[c]));
  an.powWrite += 1;
  // At 512 the newest 256 entries move down to 0..255 and writing resumes at 256: an entry stored
  // at 511 ends up at 255, still e - 1 for e = 256.
  if (an.powWrite == vosk::kPowHistSlots) {
    for (int c = 0; c < vosk::kHitChannels; ++c)
      std::memcpy(an.powHist[c][0], an.powHist[c][vosk::kPowHistKeep],
                  sizeof(float) * kPqmfBands * (vosk::kPowHistSlots - vosk::kPowHistKeep));
    an.powWrite = vosk::kPowHistKeep;
  }
}

void AgeFlags(int32_t (*blocks)[kPqmfFrameSlots]) {
  std::memcpy(blocks[0], blocks[1], sizeof(blocks[0]));
  std::memcpy(blocks[1], blocks[2], sizeof(blocks[1]));
}

int32_t NextHitPos(int32_t last) {
  // A coordinate of this frame is 32 lower in the next one; e.g. last = 20 becomes -12. The floor
  // at -40 stops the decline over frames without hits.
  const int32_t p = last - 32;
  return p < vosk::kHitPosFloor ? vosk::kHitPosFloor : p;
}

void CountDown(int32_t& count, int32_t& prev) {
  // prev keeps the value before the decrement, so it still reads 3 in the frame after a hit.
  prev = count;
  if (count > 0) count -= 1;
}
}  // namespace

void InitHitAnalyzer(CHitAnalyzer& analyzer) {
  analyzer.powWrite = vosk::kPowHistKeep;
  analyzer.hitPos[0] = analyzer.hitPos[1] = vosk::kHitPosStart;
  analyzer.channels = vosk::kHitChannels;
  for (int c = 0; c < vosk::kHitChannels; ++c) {
    InitPqmfRings(analyzer.detState[c]);
    InitHitChannel(analyzer.hitChannel[c]);
  }
}

void RebaseHitAnalyzer(CHitAnalyzer& analyzer, const CHitAnalyzer& from) {
  for (int c = 0; c < vosk::kHitChannels; ++c) {
    RebasePqmfRings(analyzer.detState[c], from.detState[c]);
    RebaseHitChannel(analyzer.hitChannel[c], from.hitChannel[c]);
  }
}

SlotScoreData SlotScoresRef(const CHitAnalyzer& analyzer, int e) {
  SlotScoreData out = {0, 0, 0};
  for (int b = 0; b < kPqmfBands; ++b) {
    const int32_t a0 = BandScore(analyzer, 0, e, b);
    const int32_t a1 = BandScore(analyzer, 1, e, b);
    out.s0 += a0;
    out.s1 += a1;
    out.sd += a0 > a1 ? a0 - a1 : a1 - a0;
  }
  return out;
}

HitSearchResult SearchHits(int32_t C, const int32_t* flagged) {
  // C is negative for every hitPos FindHits stores, so a best, second or last still at C means no
  // hit.
  int32_t best = C, second = C, last = C;
  int32_t bestLen = 0, secondLen = 0;
  int32_t u = vosk::kSearchFirst;
  while (u < vosk::kSearchEnd) {
    if (!flagged[u + 32]) {
      ++u;
      continue;
    }
    const int32_t a = u;
    // r ends one past the run, so u = r + 1 below skips the unflagged coordinate r.
    int32_t r = a + 1;
    while (r < vosk::kSearchEnd && flagged[r + 32]) ++r;
    // A run over 10..13 (a = 10, r = 14) has mid 12; a = -5, r = -2 gives -4. Only runs centred on
    // the previous frame's slots 0..31 count.
    const int32_t mid = (a + r) >> 1;  // floor, also below zero
    if (mid >= 0 && mid <= 31) {
      const int32_t len = r - a;
      if (len > bestLen) {
        // When second already ties best, the old best is dropped rather than demoted.
        if (secondLen < bestLen) {
          second = best;
          secondLen = bestLen;
        }
        best = mid;
        bestLen = len;
        last = mid;
      } else if (len > secondLen) {
        second = mid;
        secondLen = len;
        last = mid;
      }
    }
    u = r + 1;
  }
  HitSearchResult out;
  // second >= 0 means two runs, and best is then set too; otherwise hi stays negative.
  if (second >= 0) {
    out.lo = best < second ? best : second;
    out.hi = best < second ? second : best;
  } else {
    out.lo = best;
    out.hi = second;
  }
  // With C = -3, a run at 2 moves lo to 5. hi then keeps 8 slots from lo, and a hi pushed past 31
  // is dropped: lo = 28 with hi = 30 would need 36, so hi becomes -1 and last becomes lo.
  if (out.lo >= 0 && out.lo - C < vosk::kHitMinGap) out.lo = C + vosk::kHitMinGap;
  if (out.hi >= 0) {
    if (out.hi < out.lo + vosk::kHitMinGap) out.hi = out.lo + vosk::kHitMinGap;
    if (out.hi > 31) {
      out.hi = -1;
      last = out.lo;
    }
  }
  out.last = last;
  return out;
}

void FindHits(CHitAnalyzer& analyzer, const float* const in[vosk::kHitChannels], MdctInterfaceData& block) {
  CHitAnalyzer& an = analyzer;
  for (int i = 0; i < vosk::kHitBlock; ++i) an.chanSum[i] = in[0][i] + in[1][i];

  AgeFlags(an.chanFlag[0]);
  AgeFlags(an.chanFlag[1]);
  AgeFlags(an.diffFlag);

  // Slot s covers samples 32 * s..32 * s + 31; scoring uses e = powWrite after the store.
  for (int s = 0; s < kPqmfFrameSlots; ++s) {
    // Both channels' slots at once (the same results as one after the other).
    PqmfPowerSlotPair(an.detState[0], an.slotPower[0], in[0] + 32 * s, an.detState[1], an.slotPower[1],
                      in[1] + 32 * s);
    StorePowers(an);
    const SlotScoreData score = SlotScoresSse2(an, an.powWrite);
    an.chanFlag[0][2][s] = score.s0 > vosk::kChanFlagScore ? 1 : 0;
    an.chanFlag[1][2][s] = score.s1 > vosk::kChanFlagScore ? 1 : 0;
    an.diffFlag[2][s] = score.sd > vosk::kDiffFlagScore ? 1 : 0;
  }

  const int32_t* diff = &an.diffFlag[0][0];  // flag coordinate u at [u + 32]
  int32_t perChannel = 0;
  for (int u = vosk::kDiffScanFirst; u <= vosk::kDiffScanLast; ++u) perChannel |= diff[u + 32];

  if (perChannel == 0) {
    int32_t flagged[kFlagCoords];
    const int32_t* f0 = &an.chanFlag[0][0][0];
    const int32_t* f1 = &an.chanFlag[1][0][0];
    for (int i = 0; i < kFlagCoords; ++i) flagged[i] = f0[i] | f1[i];
    // The joint search starts from the later of the two previous hits, and both channels take the
    // same hits and hitPos.
    const int32_t C = an.hitPos[0] > an.hitPos[1] ? an.hitPos[0] : an.hitPos[1];
    const HitSearchResult h = SearchHits(C, flagged);
    an.hitPos[0] = an.hitPos[1] = NextHitPos(h.last);
    for (int c = 0; c < vosk::kHitChannels; ++c)
      AnalyzeChannelBlk(an.hitChannel[c], in[c], an.chanSum, block.lines[c], h.lo, h.hi, block.hitSide[c],
                        perChannel);
    // Only attackCount restarts here; splitCount restarts only in the per-channel branch.
    if (h.lo >= 0) an.attackCount = vosk::kHitCountStart;
  } else {
    for (int c = 0; c < vosk::kHitChannels; ++c) {
      const HitSearchResult h = SearchHits(an.hitPos[c], &an.chanFlag[c][0][0]);
      an.hitPos[c] = NextHitPos(h.last);
      AnalyzeChannelBlk(an.hitChannel[c], in[c], an.chanSum, block.lines[c], h.lo, h.hi, block.hitSide[c],
                        perChannel);
      if (h.lo >= 0) {
        an.splitCount = vosk::kHitCountStart;
        an.attackCount = vosk::kHitCountStart;
      }
    }
  }

  block.gainActive = perChannel;
  // Uses the values the previous frame's CountDown saved: 1 for a pending split count, plus 8
  // times the attack count. A hit in frame N shows as 24 + 1 in frame N + 1, then 16 + 1, 8 + 1
  // and 0.
  block.flags = (an.splitCountPrev != 0 ? 1 : 0) + 8 * an.attackCountPrev;
  CountDown(an.splitCount, an.splitCountPrev);
  CountDown(an.attackCount, an.attackCountPrev);
}
