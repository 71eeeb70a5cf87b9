// The frame coder: block reset and the frame syntax on top of the range coder.
#pragma once

#include <cstdint>

#include "coding/range_coder.h"

struct FrameData;

// All adaptive models and the coder state of one kernel.
struct CEntropyCoder {
  RangeCoderData coder;
  int32_t headerPending;
  BitModelData headerModel;
};

class CFrameCoder {
 public:
  // Block start: every model restarts, the range coder is reset and the
  // 12-byte payload header is written. The two trailing integers are not read.
  void BeginBlock(uint8_t* payload, int channels, int unused0, int unused1);
  // Codes one frame; tag is a 32-byte user tag or null.
  void EncodeFrame(FrameData& frame, const uint8_t* tag);

  RangeCoderData& Coder() { return entropy.coder; }

  uint8_t* out;
  int32_t channels;
  int32_t noFlush;
  CEntropyCoder entropy;
};

namespace vosk {
// Upper bound of the payload bytes one frame can add (flush included); the
// frame drivers end a block early when less room than this is left.
constexpr int kMaxFrameBytes = 65536;
}
