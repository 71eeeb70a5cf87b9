// The frame driver of the batch encoder. It runs as the body of the pair's
// coroutine: it reads and writes single bytes through the coroutine's buffer
// pointers and yields to the worker when the input runs empty or the output
// window is full. It yields only from this file's functions, whose frames are
// small: windows, rings and records all live in the CEncoder.
#include <cstring>

#include "frontend/block_writer.h"
#include "frontend/encoder.h"
#include "frontend/stream_end.h"

namespace {

constexpr float kSampleScale = 3.0517578125e-05f;  // 2^-15

// A chunk handed over after the input ran out holds zeros: only those given
// before count as input.
inline uint8_t ReadByte(CEncoder& e) {
  CoroutineData& co = e.coroutine;
  if (co.inRead >= co.inEnd) {
    YieldCoroutine(co, vosk::kRequestInput);
    if (e.eofFlag == 0) e.inputBytes += co.inEnd - co.inRead;
  }
  return *co.inRead++;
}

inline void WriteByte(CoroutineData& co, uint8_t b) {
  *co.outWrite++ = b;
  if (co.outWrite == co.outEnd) YieldCoroutine(co, vosk::kRequestOutput);
}

inline float ReadSample(CEncoder& e) {
  const uint32_t lo = ReadByte(e);
  const uint32_t hi = ReadByte(e);
  const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  return static_cast<float>(v) * kSampleScale;
}

// Keeps the last 8704 - n samples of each window and reads n new pairs after
// them (zeros once the input has run out). The window during whose read the
// input runs out tells where the stream ends.
void FillWindow(CEncoder& e, int n) {
  for (float* w : e.window) std::memmove(w, w + n, sizeof(float) * (vosk::kWindowLength - n));
  const int base = vosk::kWindowLength - n;
  for (int i = 0; i < n; ++i) {
    e.window[0][base + i] = ReadSample(e);
    e.window[1][base + i] = ReadSample(e);
  }
  if (e.eofFlag != 0 && e.lastFrame < 0) e.lastFrame = LastCodedFrame(e.inputBytes);
}

void AnalyseWindow(CEncoder& e) {
  e.manager.Process(e.windowPtr, e.mdctBlocks);
  for (int k = 0; k < vosk::kWindowFrames; ++k) {
    HoldHitInput(e.frameRing, e.windowPtr, k, e.mdctBlocks[k]);
  }
}

void StartStream(CEncoder& e) {
  e.frameRing.hitCountdown[0] = e.frameRing.hitCountdown[1] = 0;
  FillWindow(e, vosk::kWindowCarry);
  FillWindow(e, vosk::kWindowNew);
  ResetKernelForStream(e.kernel, e.kernelData.channels);
  AnalyseWindow(e);
  // Frames 4..7 of window 0 fill the ring of quantised frames; frames 0..3
  // are analysed only.
  for (int k = 4; k < vosk::kWindowFrames; ++k) {
    e.kernelData.block = &e.mdctBlocks[k];
    WarmUpKernelFrame(e.kernel, e.kernelData);
  }
  e.framesCoded.store(0, std::memory_order_relaxed);
  e.blocksWritten.store(0, std::memory_order_relaxed);
  e.blockStartByte = e.blockEndByte = 0;
}

// Writes the block whose payload of `size` bytes the kernel has just
// finished, holding `frames` frames (the stream magic first before the first
// block), and notes where it starts and ends in the stream.
void WriteFinishedBlock(CEncoder& e, int size, int frames) {
  const int32_t blocks = e.blocksWritten.load(std::memory_order_relaxed);
  e.blockStartByte = e.blockEndByte;
  e.blockEndByte += (blocks == 0 ? 4 : 0) + vosk::kBlockHeadBytes + size;
  WriteBlock([&e](uint8_t b) { WriteByte(e.coroutine, b); }, blocks == 0, static_cast<uint32_t>(e.framesPerBlock),
             static_cast<uint32_t>(frames), e.payload, static_cast<uint32_t>(size),
             e.kernel.frameCoder.Coder().crc);
  e.blocksWritten.store(blocks + 1, std::memory_order_relaxed);
}

}  // namespace

void EncodeLoop(CEncoder& e) {
  StartStream(e);
  int framesInBlock = 0;
  for (;;) {
    FillWindow(e, vosk::kWindowNew);
    AnalyseWindow(e);
    for (int k = 0; k < vosk::kWindowFrames; ++k) {
      KernelData& kd = e.kernelData;
      kd.block = &e.mdctBlocks[k];
      const int32_t framesCoded = e.framesCoded.load(std::memory_order_relaxed);
      const int f = framesCoded % e.framesPerBlock;
      // The frame quantised now is coded first in the next block.
      if (f == e.framesPerBlock - 4) e.kernel.noiseSeed = vosk::kNoiseSeedReset;
      kd.startOfBlock = f == 0 ? 1 : 0;
      // The last frame is known in time: the input runs out during the read
      // of a window before the one whose frame loop codes it.
      const bool last = framesCoded == e.lastFrame;
      kd.endOfBlock = (f == e.framesPerBlock - 1 || last) ? 1 : 0;
      const int size = EncodeKernelFrame(e.kernel, kd, nullptr, e.framesPerBlock, BlockRoom::kCarryOver);
      framesInBlock += 1;
      if (size != 0) {
        // A frame that did not fit its block opens the next one.
        const int carried = e.kernel.frameCarried;
        WriteFinishedBlock(e, size, framesInBlock - carried);
        framesInBlock = carried;
        const int carriedSize = EncodeCarriedFrame(e.kernel, kd);
        if (carriedSize != 0) {
          WriteFinishedBlock(e, carriedSize, 1);
          framesInBlock = 0;
        }
      }
      RangeCoderData& coder = e.kernel.frameCoder.Coder();
      coder.outPosAtLastFrame = coder.outPos;
      e.framesCoded.store(framesCoded + 1, std::memory_order_relaxed);
      if (last) {
        YieldCoroutine(e.coroutine, vosk::kRequestDone);
        return;  // never resumed
      }
    }
  }
}
