#include "coding/frame_coder.h"

#include "include/block_header.h"
#include "include/frame_data.h"
#include "include/vosk_common.h"

// Placeholder until the frame syntax lands: a frame codes only its continue decision.
void CFrameCoder::BeginBlock(uint8_t* payload, int channelCount, int, int) {
  out = payload;
  channels = channelCount;
  noFlush = 0;
  entropy.headerPending = 1;
  RangeCoderData& c = entropy.coder;
  ResetCoder(c, payload, vosk::kPayloadCapacity);
  for (uint8_t b : vosk::kPayloadTag) c.out[c.outPos++] = b;
  for (int i = 0; i < 8; ++i) c.out[c.outPos++] = 0;
  c.byteCount = 0;
}

void CFrameCoder::EncodeFrame(FrameData&, const uint8_t*) { EncodeBit(entropy.coder, 1, 1); }
