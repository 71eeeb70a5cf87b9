// The encoding kernel of one stream: quantisation, hit stage and coding.
#pragma once

#include <cstdint>

#include "coding/frame_coder.h"
#include "include/frame_data.h"
#include "include/hit_channel.h"

// One save slot of the kernel's frame-to-frame state.
struct KernelSlotData {
  FrameData frameRecords[6];
  FrameData* frameSlot[6];
  CHitChannel hitChannel[2];
  int32_t bandAccum[24];
  uint32_t noiseSeed;
  int32_t channels;
};

struct CKernel {
  int32_t channels;          // 1 or 2
  int32_t framesPerBlock;    // 0 after the stream reset, then the value given at each block start
  uint8_t userTag[32];
  int32_t tagPresent;
  CFrameCoder frameCoder;
  uint32_t noiseSeed;
  FrameData frameRecords[6];
  FrameData* frameSlot[6];   // slot 0 is filled next; slot 5 is coded
  KernelSlotData saveSlot[2];
  CHitChannel hitChannel[2];
  // Quantiser work arrays (nothing in them survives a frame but bandAccum).
  float scaledLines[2][1024];
  int32_t quantLines[2][1024];
  int32_t noiseLines[2][1024];
  float reconLines[2][1024];   // dequantised spectrum of the frame just quantised
  int32_t bandWork[2][32];
  int32_t bandAccum[24];       // per-band mid/side balance
  int32_t stepMant[2][1024];
  int32_t stepExp[2][1024];
  int32_t noiseContext[448];   // lines 256..703
  int32_t highEnvelope[480];
  // 1 from a block's start to its end. A frame that finds no block open
  // opens one whatever its startOfBlock: the first frame after a stream
  // reset, and the frame after one that ended its block early for want of
  // payload room (BlockRoom::kEndEarly) or after a block end.
  int32_t blockOpen;
  // Near the end of the payload buffer (BlockRoom::kCarryOver): the coder's
  // registers and the coded record as they were before the frame being
  // tried, so that a frame that does not fit can be taken back and coded as
  // the first frame of the next block.
  RangeCoderData roomCoder;
  FrameData roomFrame;
  int32_t frameCarried;      // 1: the last frame was taken back; EncodeCarriedFrame codes it
  int32_t carriedEndsBlock;  // 1: that frame was to end its block
};

// Construction of a kernel as both programs do it at start-up or per encoder:
// save slots and hit channels cleared and set up, step tables unpacked, seed
// and records reset, ring in storage order.
void ConstructKernel(CKernel& kernel);
// The same for a kernel whose storage is all zero already (a static object):
// the clearing is left out, which spares touching the pages of the save
// slots until a save uses them.
void ConstructKernelInZeroStorage(CKernel& kernel);
// The reset at the start of a stream (ring order is kept).
void ResetKernelForStream(CKernel& kernel, int channels);

struct KernelData;

// Warm-up frame: quantises kd.block and runs the hit stage without coding;
// the outgoing side records go to the ring's oldest record, which is never
// coded.
void WarmUpKernelFrame(CKernel& kernel, KernelData& kd);

// What a frame does near the end of the payload buffer.
enum class BlockRoom {
  // The block ends after a frame once fewer bytes are left than the largest
  // frame could need (kMaxFrameBytes), and the next frame opens a new block:
  // every block returned holds the frame of the call that returned it. For
  // callers that count a block's frames by their calls (the exported
  // CallEncoder).
  kEndEarly,
  // The frame is coded and stays in its block when it fits, with the flush,
  // into the buffer; one that does not is taken back: the call returns the
  // block without it (kernel.frameCarried = 1), and EncodeCarriedFrame codes
  // it as the first frame of the next block. Blocks follow the frame grid
  // of the caller whenever their payload fits.
  kCarryOver,
};

// One coded frame: opens a block when kd.startOfBlock is set (or no block is
// open), quantises kd.block, runs the hit stage into
// the record quantised four calls earlier and codes that record. Returns the
// payload size when a block ends (kd.endOfBlock, or the payload buffer is
// close to full, as `room` says), else 0.
int EncodeKernelFrame(CKernel& kernel, KernelData& kd, const uint8_t* tag, int framesPerBlock, BlockRoom room);

// After EncodeKernelFrame has returned a block without its frame (and the
// caller has written that block out of kd.out): opens the next block in
// kd.out with the frame, with the tag and block length of the block it left.
// Returns that block's payload size when the frame was to end its block,
// else 0 (the block stays open for the next frames). Does nothing and
// returns 0 when no frame was carried.
int EncodeCarriedFrame(CKernel& kernel, KernelData& kd);
