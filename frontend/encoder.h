// The batch encoder's object for one stream, and its frame driver.
#pragma once

#include <atomic>
#include <cstdint>

#include "analysis/codec_manager.h"
#include "frontend/coroutine.h"
#include "frontend/held_input.h"
#include "include/kernel.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace vosk {
constexpr int kBitrateLo = 70100;  // bit/s
constexpr int kBitrateHi = 70900;  // bit/s
}

struct CEncoder {
  CoroutineData coroutine;  // first member: the body's stack region is saved here
  CKernel kernel;
  int32_t framesPerBlock;
  // Progress figures, read by main's thread while the worker runs (on a
  // cache line of their own).
  alignas(vosk::kCacheLine) std::atomic<int32_t> framesCoded;
  std::atomic<int32_t> blocksWritten;
  // Stream offsets of the block being written: its first byte (for the first
  // block, the stream magic's) and one past its last. The pair's worker cuts
  // a failed output back to whole blocks with them.
  alignas(vosk::kCacheLine) int64_t blockStartByte;
  int64_t blockEndByte;
  FrameRingData frameRing;  // with hitCountdown
  int32_t eofFlag;          // set by the worker when a read delivered nothing
  // Input bytes the worker delivered before the end of the input (the body
  // counts each chunk it is given while eofFlag is clear), and the stream's
  // last frame, -1 until the input has run out.
  int64_t inputBytes;
  int64_t lastFrame;
  float window[2][vosk::kWindowLength];
  float* windowPtr[2];
  KernelData kernelData;
  uint8_t payload[vosk::kPayloadCapacity];
  MdctInterfaceData mdctBlocks[vosk::kWindowFrames];
  int32_t bitrateLo;
  int32_t bitrateHi;
  CCodecManager manager;
};

// A new encoder (kernel and manager constructed, input before the stream
// silent), or null when it cannot be allocated.
CEncoder* CreateEncoder();
// Makes a new encoder ready for its stream, with every work buffer of its
// analysis allocated; false when one of them cannot be.
bool InitEncoder(CEncoder& encoder);

// The coroutine body: encodes the whole input, ends by yielding kRequestDone.
void EncodeLoop(CEncoder& encoder);
