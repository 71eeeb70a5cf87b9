#include <cstring>

#include "coding/quantizer.h"
#include "hit/hit_detector.h"
#include "include/block_header.h"
#include "include/kernel.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace {

bool HitSlotInRange(int32_t position) { return position >= 0 && position < vosk::kSubbandSlots; }

// The incoming hit side record as the hit stage can take it. The analysis
// places hits at slots 0..31; a record from a client of the kernel may hold
// anything, and a hit at another slot cannot be placed (its gain grid would
// lie outside the frames the hit stage keeps, and its slot does not fit the
// five bits it is coded in): it is dropped, with the second hit of the frame
// when it is the first. Valid records are used as they are.
const HitSideData& PlaceableHits(const HitSideData& side, HitSideData& copy) {
  const bool firstOk = side.present == 0 || HitSlotInRange(side.position[0]);
  const bool secondOk = side.present == 0 || side.secondPresent <= 0 || HitSlotInRange(side.position[1]);
  if (firstOk && secondOk) return side;
  copy = side;
  if (!firstOk) {
    copy.present = 0;  // nothing more of the record is read then
  } else {
    copy.secondPresent = 0;
  }
  return copy;
}

void QuantizeAndRunHits(CKernel& kernel, const MdctInterfaceData& block, int outSlot) {
  QuantizeFrame(kernel, block, block.bandIndex, block.tonality, block.flags & 1);
  for (int ch = 0; ch < kernel.channels; ++ch) {
    HitSideData copy;
    RunHitDetector(kernel.hitChannel[ch], kernel.reconLines[ch], block.heldInput[ch],
                   PlaceableHits(block.hitSide[ch], copy), kernel.frameSlot[outSlot]->hitSide[ch]);
  }
}

// Block start: every model and the range coder restart in kd.out, and the
// payload opens with its header.
void OpenBlock(CKernel& kernel, KernelData& kd, int framesPerBlock) {
  kernel.framesPerBlock = framesPerBlock;
  // The coder's models and records hold two channels: a count other than 1
  // means 2 here as in InitKernelLib, so its per-channel loops stay inside them.
  kernel.frameCoder.BeginBlock(kd.out, kd.channels == 1 ? 1 : 2, 0, 1);
  kernel.blockOpen = 1;
}

// Codes the record about to be coded (frameSlot 5), with the user tag when
// the block has one.
void CodeFrame(CKernel& kernel) {
  FrameData& coded = *kernel.frameSlot[5];
  coded.blockLength = kernel.framesPerBlock;
  kernel.frameCoder.EncodeFrame(coded, kernel.tagPresent == 1 ? kernel.userTag : nullptr);
}

// True when the block, flushed now, stays within the payload buffer.
bool FitsWithFlush(const RangeCoderData& coder) {
  RangeCoderData flushed = coder;
  flushed.capacity = 0;  // counts the bytes the flush adds without writing them
  FlushCoder(flushed);
  return flushed.outPos <= coder.capacity;
}

int EndBlock(CKernel& kernel) {
  RangeCoderData& coder = kernel.frameCoder.Coder();
  if (kernel.frameCoder.noFlush == 0) FlushCoder(coder);
  kernel.blockOpen = 0;
  return coder.outPos;
}

}  // namespace

void WarmUpKernelFrame(CKernel& kernel, KernelData& kd) { QuantizeAndRunHits(kernel, *kd.block, 0); }

int EncodeKernelFrame(CKernel& kernel, KernelData& kd, const uint8_t* tag, int framesPerBlock, BlockRoom room) {
  CFrameCoder& frameCoder = kernel.frameCoder;
  kernel.frameCarried = 0;  // a frame carried and never coded is gone
  if (kd.startOfBlock != 0 || kernel.blockOpen == 0) {
    OpenBlock(kernel, kd, framesPerBlock);
    if (tag != nullptr) {
      std::memcpy(kernel.userTag, tag, sizeof(kernel.userTag));
      kernel.tagPresent = 1;
    } else {
      std::memset(kernel.userTag, 0, sizeof(kernel.userTag));
      kernel.tagPresent = 0;
    }
  }
  QuantizeAndRunHits(kernel, *kd.block, 5);
  RangeCoderData& coder = frameCoder.Coder();
  bool end = kd.endOfBlock != 0;

  if (room == BlockRoom::kEndEarly) {
    CodeFrame(kernel);
    if (!end && coder.capacity - frameCoder.CommittedBytes() < vosk::kMaxFrameBytes) {
      // Another frame might not fit (bytes held back as pending 0xFF count as
      // written): end the block here so that every block stays whole and
      // decodable; the next frame opens a new one.
      end = true;
    }
    return end ? EndBlock(kernel) : 0;
  }

  // Far from the end of the buffer every frame fits (kMaxFrameBytes bounds a
  // frame and the flush after it), a block's first frame among them. Closer
  // to it, the frame is tried: the registers and the record are kept, and a
  // frame that does not fit with the flush is taken back, so that its block
  // ends with the frame before it.
  static_assert(vosk::kPayloadCapacity - vosk::kPayloadHeaderBytes >= vosk::kMaxFrameBytes,
                "a block's first frame always fits");
  const bool tried = coder.capacity - frameCoder.CommittedBytes() < vosk::kMaxFrameBytes;
  if (tried) {
    kernel.roomCoder = coder;
    kernel.roomFrame = *kernel.frameSlot[5];
  }
  CodeFrame(kernel);
  if (tried && !FitsWithFlush(coder)) {
    // The models have moved on with the frame, but a flush reads the
    // registers only, and the next block restarts every model.
    coder = kernel.roomCoder;
    kernel.frameCarried = 1;
    kernel.carriedEndsBlock = end ? 1 : 0;
    end = true;
  }
  return end ? EndBlock(kernel) : 0;
}

int EncodeCarriedFrame(CKernel& kernel, KernelData& kd) {
  if (kernel.frameCarried == 0) return 0;
  kernel.frameCarried = 0;
  // The tag and the block length are those of the block the frame leaves.
  OpenBlock(kernel, kd, kernel.framesPerBlock);
  *kernel.frameSlot[5] = kernel.roomFrame;
  CodeFrame(kernel);
  return kernel.carriedEndsBlock != 0 ? EndBlock(kernel) : 0;
}
