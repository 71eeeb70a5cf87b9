// Where a stream ends: the frame that completes the input's last pair.
#pragma once

#include <cstdint>

#include "include/vosk_common.h"

namespace vosk {
// Coded frame k carries input frame k + 4, whose MDCT spans input pairs
// 1024k - 1536 to 1024k + 511.
constexpr int kCodedSpanLead = 1536;  // pairs of a coded frame's span before 1024k
}

// The index of the stream's last coded frame for an input of `inputBytes`
// bytes. With P the input's pairs (a trailing partial pair counted as one),
// it is the frame in whose first half pair P - 1 lies: overlap-add with the
// frame before it then completes every input pair, floor((P + 1535) / 1024).
// An empty input codes frame 0 alone. The stream holds this index + 1 frames.
constexpr int64_t LastCodedFrame(int64_t inputBytes) {
  if (inputBytes <= 0) return 0;
  const int64_t pairs = (inputBytes + 3) / 4;
  return (pairs - 1 + vosk::kCodedSpanLead) / vosk::kFrameLength;
}
