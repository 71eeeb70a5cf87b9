// User tag coder: once per block, in the block's first frame, a decision that
// says whether a 32-byte user tag follows, then its bytes.
//
// Each byte is coded most significant bit first down a binary tree of nodes
// 1..255. Every node mixes two models: one per node, and one per node and
// order-2 context (a hash of the two preceding bytes), with an adaptive weight
// per node. The models learn only within the one tag of a block.
//
// Written against the Bit/Raw coder interface of coding/bit_coder.h; the code
// continues with the bits the coder returns, so a decoder rebuilds the tag.
#pragma once

#include <cstdint>

#include "coding/range_coder.h"

namespace vosk {

constexpr int kUserTagBytes = 32;          // bytes of a user tag
constexpr int kTagPresentProb = 16384;     // probability of the present decision (1/2)
constexpr int kTagNodeRateTable = 31;      // per-node models
constexpr int kTagNodeK = 4;
constexpr int kTagNodeInitProb = 28720;
constexpr int kTagContextRateTable = 15;   // per-context models
constexpr int kTagContextK = 0;
constexpr int kTagContextInitProb = 15072;
constexpr int kTagModelInitCount = 1;
constexpr int kTagMixInitWeight = 20320;   // weight of the context model, of 32768
constexpr int kTagMixThreshold = 14273;    // the weight moves only when the inputs differ by more
constexpr int kTagMixRate = 201;
constexpr int kTagMixTarget0 = 32767;      // mixing target after a 0 bit
constexpr int kTagMixTarget1 = 1;          // mixing target after a 1 bit
constexpr int kTagContextWeight1 = -37;    // context = (-37 b1 - 112 b2) AND 255
constexpr int kTagContextWeight2 = -112;

}  // namespace vosk

// The user tag coder's part of CEntropyCoder. Entry 0 of the per-node arrays
// is not used.
struct UserTagCoderState {
  BitModelData tagNodeModels[256];
  BitModelData tagContextModels[256][256];  // [context][node]
  uint16_t tagMixWeights[256];
  int32_t tagPresentBit;                    // the coded present decision
};

// Block-start values of the models and weights; tagPresentBit is left as it is.
void ResetUserTagCoder(UserTagCoderState& s);

// The user tag element. Codes only while headerPending is 1, then clears it.
// `tag` is 32 bytes or null (absent). When `decoded` is not null it receives
// the 32 bytes rebuilt from the coded bits (only when the tag is present); a
// decoder passes a null `tag` and reads tagPresentBit and `decoded`.
template <class Coder>
inline void CodeUserTag(Coder& coder, UserTagCoderState& s, int32_t& headerPending, const uint8_t* tag,
                        uint8_t* decoded) {
  if (headerPending != 1) return;
  s.tagPresentBit = coder.Bit(tag != nullptr, vosk::kTagPresentProb);
  if (s.tagPresentBit) {
    int b1 = 0;
    int b2 = 0;
    for (int i = 0; i < vosk::kUserTagBytes; ++i) {
      const int ctx = (vosk::kTagContextWeight1 * b1 + vosk::kTagContextWeight2 * b2) & 255;
      const int b = tag != nullptr ? tag[i] : 0;
      BitModelData(&contextModels)[256] = s.tagContextModels[ctx];
      int node = 1;
      for (int position = 7; position >= 0; --position) {
        BitModelData& nodeModel = s.tagNodeModels[node];
        BitModelData& contextModel = contextModels[node];
        const int p1 = nodeModel.prob;
        const int p2 = contextModel.prob;
        const int p = MixProb(p1, p2, s.tagMixWeights[node]);
        const int bit = coder.Bit((b >> position) & 1, static_cast<uint32_t>(p));
        AdaptWeight(s.tagMixWeights[node], p1, p2, bit, vosk::kTagMixThreshold, vosk::kTagMixRate,
                    vosk::kTagMixTarget0, vosk::kTagMixTarget1);
        AdaptModel(nodeModel, bit, RateTable(vosk::kTagNodeRateTable), vosk::kTagNodeK);
        AdaptModel(contextModel, bit, RateTable(vosk::kTagContextRateTable), vosk::kTagContextK);
        node = 2 * node + bit;
      }
      const int coded = node - 256;
      if (decoded != nullptr) decoded[i] = static_cast<uint8_t>(coded);
      b2 = b1;
      b1 = coded;
    }
  }
  headerPending = 0;
}

template <class Coder>
inline void EncodeUserTag(Coder& coder, UserTagCoderState& s, int32_t& headerPending, const uint8_t* tag) {
  CodeUserTag(coder, s, headerPending, tag, nullptr);
}
