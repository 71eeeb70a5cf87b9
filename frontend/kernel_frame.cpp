#include <cstring>

#include "coding/quantizer.h"
#include "hit/hit_detector.h"
#include "include/kernel.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace {

void QuantizeAndRunHits(CKernel& kernel, const MdctInterfaceData& block, int outSlot) {
  QuantizeFrame(kernel, block, block.bandIndex, block.tonality, block.flags & 1);
  for (int ch = 0; ch < kernel.channels; ++ch) {
    RunHitDetector(kernel.hitChannel[ch], kernel.reconLines[ch], block.heldInput[ch],
                   block.hitSide[ch], kernel.frameSlot[outSlot]->hitSide[ch]);
  }
}

}  // namespace

void WarmUpKernelFrame(CKernel& kernel, KernelData& kd) { QuantizeAndRunHits(kernel, *kd.block, 0); }

int EncodeKernelFrame(CKernel& kernel, KernelData& kd, const uint8_t* tag, int framesPerBlock) {
  CFrameCoder& frameCoder = kernel.frameCoder;
  if (kd.startOfBlock != 0 || kernel.blockEndedEarly != 0) {
    kernel.framesPerBlock = framesPerBlock;
    // The coder's models and records hold two channels: a count other than 1
    // means 2 here as in InitKernelLib, so its per-channel loops stay inside them.
    frameCoder.BeginBlock(kd.out, kd.channels == 1 ? 1 : 2, 0, 1);
    if (tag != nullptr) {
      std::memcpy(kernel.userTag, tag, sizeof(kernel.userTag));
      kernel.tagPresent = 1;
    } else {
      std::memset(kernel.userTag, 0, sizeof(kernel.userTag));
      kernel.tagPresent = 0;
    }
    kernel.blockEndedEarly = 0;
  }
  QuantizeAndRunHits(kernel, *kd.block, 5);
  FrameData& coded = *kernel.frameSlot[5];
  coded.blockLength = kernel.framesPerBlock;
  frameCoder.EncodeFrame(coded, kernel.tagPresent == 1 ? kernel.userTag : nullptr);

  RangeCoderData& coder = frameCoder.Coder();
  bool end = kd.endOfBlock != 0;
  if (!end && coder.capacity - frameCoder.CommittedBytes() < vosk::kMaxFrameBytes) {
    // Another frame might not fit (bytes held back as pending 0xFF count as
    // written): end the block here so that every block
    // stays whole and decodable; the next frame opens a new one.
    end = true;
    kernel.blockEndedEarly = 1;
  }
  if (!end) return 0;
  if (frameCoder.noFlush == 0) FlushCoder(coder);
  return coder.outPos;
}
