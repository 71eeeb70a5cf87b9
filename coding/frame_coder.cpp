/*
 * Starts a block and encodes frames on top of the range coder. BeginBlock resets every model group
 * through ResetFrameModels, points the range coder at the payload and writes the tag with zeroed
 * header bytes. EncodeFrame then runs the frame_syntax steps in a fixed order through a
 * RangeEncoderPort.
 */
#include "coding/frame_coder.h"

#include "coding/bit_coder.h"
#include "include/block_header.h"

void ResetFrameModels(CEntropyCoder& e) {
  ResetBandLineCoder(e.bandLine);
  for (auto& row : e.bandHistory) {
    for (int32_t& v : row) v = vosk::kBandHistoryInit;
  }
  // With headerPending at 1, the next frame also codes the block length and the user tag.
  e.headerPending = 1;
  for (BitModelData& m : e.frameFlagModels) m = vosk::kFrameModelInit;
  for (auto& channel : e.noiseTreeModels) {
    for (auto& tree : channel) {
      for (BitModelData& m : tree) m = vosk::kFrameModelInit;
    }
  }
  e.prevNoise[0] = e.prevNoise[1] = vosk::kNoiseLevelInit;
  e.noiseSameHistory[0] = e.noiseSameHistory[1] = 0;
  for (BitModelData& m : e.noiseSameModels) m = vosk::kFrameModelInit;
  ResetHitSideCoder(e.hitSide);
  ResetUserTagCoder(e.userTag);
  e.headerModel = vosk::kFrameModelInit;
}

void CFrameCoder::BeginBlock(uint8_t* payload, int channelCount, int, int) {
  out = payload;
  channels = channelCount;
  noFlush = 0;
  ResetFrameModels(entropy);
  RangeCoderData& c = entropy.coder;
  ResetCoder(c, payload, vosk::kPayloadCapacity);
  for (uint8_t b : vosk::kPayloadTag) c.out[c.outPos++] = b;
  for (int i = 0; i < vosk::kPayloadHeaderBytes - static_cast<int>(sizeof(vosk::kPayloadTag)); ++i) {
    c.out[c.outPos++] = 0;  // codedSize and crc, patched when the block is written
  }
  c.byteCount = 0;
}

void CFrameCoder::EncodeFrame(FrameData& frame, const uint8_t* tag) {
  using namespace frame_syntax;
  RangeCoderData& c = entropy.coder;
  RangeEncoderPort port(c);
  EncodeContinue(port);
  c.hitMark = c.outPos;  // only GetHitSize reads these two words
  EncodeHitSide(port, entropy, channels, frame);
  EncodeBlockLength(port, entropy, frame);
  EncodeUserTag(port, entropy.userTag, entropy.headerPending, tag);
  // hitSize is the count of output bytes written during the hit side, block length and tag steps,
  // not only the hit records.
  c.hitSize = c.outPos - c.hitMark;
  // EncodeHitSide must run before this loop, since the line count for the second channel depends
  // on the fullStereo value it codes.
  for (int ch = 0; ch < channels; ++ch) {
    EncodeChannelBands(port, entropy, frame, ch);
    EncodeChannelLines(port, entropy, frame, ch);
  }
  EncodeNoiseLevels(port, entropy, frame, channels);
}
