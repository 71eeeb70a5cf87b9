/*
 * Creates and readies the per-stream encoder object. CreateEncoder allocates it, fills in the
 * kernel's construction on the storage that value-initialisation has already zeroed, resets the
 * frame ring and silences each block's held input. InitEncoder then binds the coroutine to
 * EncodeLoop with the encoder as its argument, points the ring and window pointers at their
 * storage, and gives the manager its bitrate bounds before allocating its work buffers.
 */
#include "frontend/encoder.h"

#include <cstring>
#include <new>

namespace {

// Casts the coroutine's untyped argument, which InitEncoder sets to the encoder itself, back to
// run EncodeLoop.
void CoroutineEntry(void* arg) { EncodeLoop(*static_cast<CEncoder*>(arg)); }

}  // namespace

CEncoder* CreateEncoder() {
  // Value-initialised: every plain member starts at zero, the manager is
  // constructed up to its work buffers.
  CEncoder* encoder = new (std::nothrow) CEncoder();
  if (encoder == nullptr) return nullptr;
  ConstructKernelInZeroStorage(encoder->kernel);  // the value-initialisation cleared it
  ResetFrameRing(encoder->frameRing);
  for (MdctInterfaceData& block : encoder->mdctBlocks) {
    std::memset(block.heldInput, 0, sizeof(block.heldInput));
  }
  return encoder;
}

bool InitEncoder(CEncoder& e) {
  InitCoroutine(e.coroutine, CoroutineEntry, &e);
  e.framesCoded.store(0, std::memory_order_relaxed);
  e.framesPerBlock = vosk::kFramesPerBlock;
  for (int i = 0; i < 4; ++i) e.frameRing.order[i] = e.frameRing.frames[i];
  std::memset(e.window, 0, sizeof(e.window));
  e.windowPtr[0] = e.window[0];
  e.windowPtr[1] = e.window[1];
  e.bitrateLo = vosk::kBitrateLo;
  e.bitrateHi = vosk::kBitrateHi;
  e.kernelData.out = e.payload;
  // Construction is completed and the bitrate pair set before AllocateWorkBuffers runs last.
  e.manager.CompleteConstruction(e.bitrateLo, e.bitrateHi);
  e.manager.SetParam(e.bitrateLo, e.bitrateHi);
  e.kernelData.channels = 2;
  e.eofFlag = 0;
  e.inputBytes = 0;
  e.lastFrame = -1;
  return e.manager.AllocateWorkBuffers();
}
