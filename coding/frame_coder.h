// The frame coder: block reset and the frame syntax on top of the range coder.
//
// A block opens with BeginBlock (every model restarts, the range coder is
// reset, the 12-byte payload header is written). Each frame is then coded in
// this order:
//   1. the continue decision (a 1 at p = 1; the flush at the block end codes
//      the same decision as a 0);
//   2. the hit side records;
//   3. in the block's first frame only: the block length (8 bits) ...
//   4. ... and the user-tag element;
//   5. per channel: bands changed, (second channel) bands differ from the
//      first channel's, the band-index deltas, lines present, the lines;
//   6. the noise levels.
//
// The steps are templates over the Bit/Raw coder interface of
// coding/bit_coder.h, so that a decoder runs the same code: every decision is
// followed with the bit the coder returns, and the record is rewritten with
// what was coded (the same values when encoding, the decoded ones when
// decoding).
#pragma once

#include <cstdint>

#include "coding/band_line_coder.h"
#include "coding/hit_side_coder.h"
#include "coding/range_coder.h"
#include "coding/user_tag_coder.h"
#include "include/frame_data.h"
#include "include/vosk_common.h"

namespace vosk {

constexpr int32_t kBandHistoryInit = 4146;  // band index 56 + kBandIndexBias
constexpr int32_t kNoiseLevelInit = 31;     // previous noise level at a block start
constexpr int kNoiseLevelBits = 5;
constexpr int kBlockLengthBits = 8;         // block length / 4, least significant bit first
constexpr BitModelData kFrameModelInit = {16384, 1};
// The block start's history is an index the coder carries like any other.
static_assert(kBandHistoryInit - kBandIndexBias <= kMaxBandIndexMagnitude,
              "the block start's history lies among the indices the coder carries unchanged");

// frameFlagModels entries ([0] is not used).
constexpr int kFlagLinesPresent = 1;
constexpr int kFlagBandsChanged = 2;
constexpr int kFlagBandsDiffer = 3;

// Rate tables and floors of this coder's models.
constexpr int kHeaderRateTable = 8;
constexpr int kHeaderK = 960;
constexpr int kFrameFlagRateTable = 31;
constexpr int kLinesPresentK = 18;
constexpr int kBandsChangedK = 10;
constexpr int kBandsDifferK = 35;
constexpr int kNoiseSameRateTable = 4;
constexpr int kNoiseSameK = 4;
constexpr int kNoiseTreeRateTable = 2;
constexpr int kNoiseTreeK = 5792;

}  // namespace vosk

// All adaptive models and the coder state of one kernel.
struct CEntropyCoder {
  BandLineCoderState bandLine;                // models and value history of bands and lines
  int32_t deltaScratch[vosk::kBandCount];     // the deltas of the channel being coded
  int32_t bandHistory[3][vosk::kBandCount];   // [0] channel 0 this frame; [1], [2] each channel's last frame
  int32_t headerPending;                      // 1 until the first frame's tag step
  RangeCoderData coder;
  BitModelData frameFlagModels[4];
  BitModelData noiseTreeModels[2][32][32];    // [channel][previous level][node 1..31]
  int32_t prevNoise[2];                       // levels of the last frame that coded them
  int32_t noiseSameHistory[2];                // [0] the last noise-same decision, [1] the one before
  BitModelData noiseSameModels[4];
  HitSideCoderState hitSide;
  UserTagCoderState userTag;
  BitModelData headerModel;
};

// Every model group and history of the block start (all but the range coder).
void ResetFrameModels(CEntropyCoder& e);

class CFrameCoder {
 public:
  // Block start: every model restarts, the range coder is reset and the
  // 12-byte payload header is written. The two trailing integers are not read.
  void BeginBlock(uint8_t* payload, int channels, int unused0, int unused1);
  // Codes one frame; tag is a 32-byte user tag or null. Rewrites
  // frame.blockLength with the coded value (and saturates values that the
  // syntax cannot carry, see kMaxCodedMagnitude); also sets hitMark and
  // hitSize of the range coder.
  void EncodeFrame(FrameData& frame, const uint8_t* tag);

  RangeCoderData& Coder() { return entropy.coder; }
  // Payload bytes written plus the 0xFF bytes the range coder holds back: the
  // size the payload reaches once those are written.
  int32_t CommittedBytes() const {
    return entropy.coder.outPos + static_cast<int32_t>(entropy.coder.pendingFF);
  }

  uint8_t* out;
  int32_t channels;
  int32_t noFlush;
  CEntropyCoder entropy;
};

namespace vosk {

// Upper bound of the payload bytes that one frame and the flush after it add,
// counted from CommittedBytes() before the frame: the payload of a block
// whose last frame starts at CommittedBytes() = c ends at no more than
// c + kMaxFrameBytes bytes. (The bytes held back in pendingFF belong to earlier
// frames; a frame driver that compares outPos alone is off by those.)
//
// Derivation. Before every operation range >= 2^24. A decision with
// probability P (of the coded outcome, in 1/32768) leaves at least
// (range >> 15) * P >= range * P/32768 * (1 - 2^-9) (outcome 0) or
// range * P/32768 (outcome 1), so it shrinks range by at most
// log2(32768/P) + 0.0029 bits; n raw bits shrink it by at most
// n + log2(1 + 2^(n-24)) bits. Each renormalisation step (one ShiftLow) grows
// range by 8 bits and adds exactly 1 to outPos + pendingFF. Range starts the
// frame at >= 2^24 and ends it below 2^32, so a frame whose operations shrink
// range by B bits in all makes at most 1 + B/8 ShiftLow steps. The flush adds
// at most 7 (2 + 4 ShiftLow steps and the final byte).
//
// Smallest probabilities: every coded probability is at least 1 (15.003
// bits). The fixed-rate probabilities stay between their smallest lower and
// largest upper target (AdaptFixed never overshoots a target and the initial
// values lie inside), which bounds the decisions that dominate:
//   line escape steps: limits 40..3104, so P >= 40  -> 9.681 bits;
//   line m = 2, 3, 4: P >= 424, 722, 776            -> 6.275, 5.507, 5.403;
//   band m = 2, 3, 4: P >= 320, 805, 1088           -> 6.681, 5.350, 4.916;
//   band escape steps reach P = 1 (step 6 targets 0 and 32768) -> 15.003.
// With every magnitude limited to kMaxCodedMagnitude, a value costs at most
// zero + sign + m1..m4 + 24 escape steps + 24 raw bits (25 bits of range):
//   a line at most 319.538 bits, a band delta at most 447.028 bits.
// Hit side records (stereo): fullStereo + 4 presence decisions, then per hit
// 5 raw bits and 4 tiles of at most 94 flags (the root's split flag and 3 per
// node of 4 cells or more, 31 such nodes) and 64 levels of at most 8
// decisions each. Tag: 1 + 256 decisions. Block length: 8. Frame flags: 5.
// Noise: 11.
namespace frame_bound {
constexpr int64_t kAnyDecision = 15003;  // costs in 1/1000 bit, rounded up
constexpr int64_t kLineValue = 3 * kAnyDecision + 6275 + 5507 + 5403 + kMaxEscapeSteps * 9681 + 25000;
constexpr int64_t kBandValue = 3 * kAnyDecision + 6681 + 5350 + 4916 + kMaxEscapeSteps * kAnyDecision + 25000;
constexpr int64_t kHitTile = (94 + 64 * 8) * kAnyDecision;
constexpr int64_t kHitSide = 5 * kAnyDecision + 4 * (5001 + 4 * kHitTile);
constexpr int64_t kFrame = 1 /* continue */ + kHitSide + (8 + 257 + 5 + 11) * kAnyDecision +
                           2 * kBandCount * kBandValue + 2 * kCodedLines * kLineValue;
}  // namespace frame_bound
constexpr int kMaxFrameBytes = static_cast<int>((frame_bound::kFrame + 7999) / 8000) + 1 + 7;
static_assert(kMaxFrameBytes == 78211, "bound as derived above");

}  // namespace vosk

// The steps of the frame syntax. Each takes the coder, the models and the
// record; CFrameCoder::EncodeFrame runs them in order.
namespace frame_syntax {

template <class Coder>
inline int CodeModelBit(Coder& coder, BitModelData& model, int bit, int rateTable, int k) {
  const int coded = coder.Bit(bit, model.prob);
  AdaptModel(model, coded, RateTable(rateTable), k);
  return coded;
}

// 32-bit wrap-around difference and sum of band indices.
inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline void CopyBands(int32_t* to, const int32_t* from) {
  for (int k = 0; k < vosk::kBandCount; ++k) to[k] = from[k];
}

// Step 1: another frame follows. Returns the coded bit (0 marks a block end
// for a decoder).
template <class Coder>
inline int EncodeContinue(Coder& coder) {
  return coder.Bit(1, 1);
}

// Step 2: the hit side records; in a two-channel frame they carry the
// frame's fullStereo decision, which fullStereo then holds as coded.
template <class Coder>
inline void EncodeHitSide(Coder& coder, CEntropyCoder& e, int channels, FrameData& frame) {
  if (channels < 2) {
    EncodeHitsMono(coder, e.hitSide, frame.hitSide[0]);
  } else {
    frame.fullStereo = EncodeHitsStereo(coder, e.hitSide, frame.hitSide[0], frame.hitSide[1], frame.fullStereo);
  }
}

// Step 3: the block length / 4 as eight bits, least significant first, in the
// block's first frame (while headerPending is 1). blockLength becomes the
// coded value times 4.
template <class Coder>
inline void EncodeBlockLength(Coder& coder, CEntropyCoder& e, FrameData& frame) {
  if (e.headerPending != 1) return;
  const int v = (frame.blockLength >> 2) & 255;
  int coded = 0;
  for (int i = 0; i < vosk::kBlockLengthBits; ++i) {
    coded |= CodeModelBit(coder, e.headerModel, (v >> i) & 1, vosk::kHeaderRateTable, vosk::kHeaderK) << i;
  }
  frame.blockLength = coded << 2;
}

// Step 5, bands of channel ch: changed (any delta against the channel's last
// frame), for the second channel differs (against the first channel's indices
// of this frame), then the 29 deltas as one run. The band history always
// takes the frame's indices.
template <class Coder>
inline void EncodeChannelBands(Coder& coder, CEntropyCoder& e, FrameData& frame, int ch) {
  int32_t* index = frame.bandIndex[ch];
  int32_t* last = e.bandHistory[ch + 1];
  int32_t* delta = e.deltaScratch;
  int changed = 0;
  for (int k = 0; k < vosk::kBandCount; ++k) {
    delta[k] = WrapSub(index[k], last[k]);
    changed |= delta[k] != 0;
  }
  changed = CodeModelBit(coder, e.frameFlagModels[vosk::kFlagBandsChanged], changed, vosk::kFrameFlagRateTable,
                         vosk::kBandsChangedK);
  if (changed == 0) {
    CopyBands(index, last);
  } else {
    int codeDeltas = 1;
    if (ch == 1) {
      // Against the indices the deltas would code: a delta beyond the syntax
      // is coded saturated (the first channel's indices already hold what was
      // coded), so that a record coded again as it was left codes the same.
      // Within the limit this is index[k] itself.
      int differs = 0;
      for (int k = 0; k < vosk::kBandCount; ++k) {
        differs |= WrapAdd(last[k], vosk::LimitCodedValue(delta[k])) != e.bandHistory[0][k];
      }
      differs = CodeModelBit(coder, e.frameFlagModels[vosk::kFlagBandsDiffer], differs,
                             vosk::kFrameFlagRateTable, vosk::kBandsDifferK);
      if (differs == 0) {
        CopyBands(index, e.bandHistory[0]);
        codeDeltas = 0;
      }
    }
    if (codeDeltas != 0) {
      BeginRun(e.bandLine);
      for (int k = 0; k < vosk::kBandCount; ++k) {
        delta[k] = EncodeBandDelta(coder, e.bandLine, delta[k], k, ch);
        index[k] = WrapAdd(last[k], delta[k]);
      }
      StoreHistory(e.bandLine, 2 + ch, delta, vosk::kBandCount);
    }
  }
  CopyBands(last, index);
  if (ch == 0) CopyBands(e.bandHistory[0], index);
}

// Step 5, lines of channel ch: present (any non-zero among the coded lines),
// then the lines as one run: 704, or 256 for the second channel of a frame
// that is not full stereo.
template <class Coder>
inline void EncodeChannelLines(Coder& coder, CEntropyCoder& e, FrameData& frame, int ch) {
  int32_t* lines = frame.lines[ch];
  const int n = (ch == 0 || frame.fullStereo != 0) ? vosk::kCodedLines : vosk::kShortLines;
  int present = 0;
  for (int i = 0; i < n; ++i) {
    if (lines[i] != 0) {
      present = 1;
      break;
    }
  }
  present = CodeModelBit(coder, e.frameFlagModels[vosk::kFlagLinesPresent], present, vosk::kFrameFlagRateTable,
                         vosk::kLinesPresentK);
  if (present == 0) {
    for (int i = 0; i < n; ++i) lines[i] = 0;
    return;
  }
  EncodeSpecLineRun(coder, e.bandLine, lines, n, ch);
  StoreHistory(e.bandLine, ch, lines, n);
}

// Step 6: same (both words equal the last coded levels, whatever the channel
// count), else each channel's level as five bits, most significant first, down
// a tree whose models depend on the channel's previous level. Levels outside
// 0..31 cannot be coded: both words are first limited to 0..31.
inline int32_t LimitNoiseLevel(int32_t v) {
  return v < 0 ? 0 : (v > vosk::kNoiseLevelMax ? vosk::kNoiseLevelMax : v);
}

template <class Coder>
inline void EncodeNoiseLevels(Coder& coder, CEntropyCoder& e, FrameData& frame, int channels) {
  const int32_t level[2] = {LimitNoiseLevel(frame.noiseLevel[0]), LimitNoiseLevel(frame.noiseLevel[1])};
  int same = level[0] == e.prevNoise[0] && level[1] == e.prevNoise[1];
  same = CodeModelBit(coder, e.noiseSameModels[e.noiseSameHistory[0] + 2 * e.noiseSameHistory[1]], same,
                      vosk::kNoiseSameRateTable, vosk::kNoiseSameK);
  for (int ch = 0; ch < channels; ++ch) {
    if (same != 0) {
      frame.noiseLevel[ch] = e.prevNoise[ch];
      continue;
    }
    const int32_t v = level[ch];
    BitModelData* tree = e.noiseTreeModels[ch][e.prevNoise[ch]];
    int node = 1;
    for (int b = vosk::kNoiseLevelBits - 1; b >= 0; --b) {
      const int bit = CodeModelBit(coder, tree[node], (v >> b) & 1, vosk::kNoiseTreeRateTable, vosk::kNoiseTreeK);
      node = 2 * node + bit;
    }
    e.prevNoise[ch] = node - 32;
    frame.noiseLevel[ch] = node - 32;
  }
  e.noiseSameHistory[1] = e.noiseSameHistory[0];
  e.noiseSameHistory[0] = same;
}

}  // namespace frame_syntax
