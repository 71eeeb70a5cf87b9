/*
 * Brings a CKernel to its start state. ConstructKernel zeroes the save slots, hit channels, band
 * accumulators and frame records, then calls ConstructKernelInZeroStorage, which callers whose
 * storage is already zeroed call directly. ResetKernelForStream readies a constructed kernel for a
 * new stream with the given channel count.
 */
#include <cstring>

#include "coding/step_tables.h"
#include "include/kernel.h"
#include "include/vosk_common.h"

void ConstructKernel(CKernel& kernel) {
  std::memset(kernel.saveSlot, 0, sizeof(kernel.saveSlot));
  std::memset(kernel.hitChannel, 0, sizeof(kernel.hitChannel));
  std::memset(kernel.bandAccum, 0, sizeof(kernel.bandAccum));
  std::memset(kernel.frameRecords, 0, sizeof(kernel.frameRecords));
  ConstructKernelInZeroStorage(kernel);
}

void ConstructKernelInZeroStorage(CKernel& kernel) {
  InitHitChannel(kernel.hitChannel[0]);
  InitHitChannel(kernel.hitChannel[1]);
  kernel.channels = 2;
  kernel.framesPerBlock = 0;
  UnpackStepTables();
  kernel.noiseSeed = vosk::kNoiseSeedReset;
  // Slot i starts out pointing at record i.
  for (int i = 0; i < 6; ++i) kernel.frameSlot[i] = &kernel.frameRecords[i];
  kernel.blockOpen = 0;
  kernel.frameCarried = 0;
  kernel.carriedEndsBlock = 0;
}

void ResetKernelForStream(CKernel& kernel, int channels) {
  kernel.channels = channels;
  // A block left open or a frame carried from the previous stream is dropped, so the first frame
  // opens a fresh block.
  kernel.blockOpen = 0;
  kernel.frameCarried = 0;
  kernel.carriedEndsBlock = 0;
  kernel.framesPerBlock = 0;
  InitHitChannel(kernel.hitChannel[0]);
  InitHitChannel(kernel.hitChannel[1]);
  UnpackStepTables();
  kernel.noiseSeed = vosk::kNoiseSeedReset;
  std::memset(kernel.bandAccum, 0, sizeof(kernel.bandAccum));
  std::memset(kernel.frameRecords, 0, sizeof(kernel.frameRecords));
}
