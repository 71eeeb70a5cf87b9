#include "stream/kernel_interface.h"

#include <cstddef>
#include <cstring>

#include "analysis/fft_twiddles.h"
#include "coding/range_coder.h"
#include "include/block_header.h"
#include "include/vosk_common.h"
#include "stream/input_stream.h"

// GetBlkHdr hands out the register record as 32-bit words.
static_assert(offsetof(RangeCoderData, byteCount) == 4 * wendrel::kBlkHdrByteCount &&
                  offsetof(RangeCoderData, crc) == 4 * wendrel::kBlkHdrCrc &&
                  offsetof(RangeCoderData, low) == 4 * wendrel::kBlkHdrLow &&
                  offsetof(RangeCoderData, carry) == 4 * wendrel::kBlkHdrCarry &&
                  offsetof(RangeCoderData, pendingFF) == 4 * wendrel::kBlkHdrPendingFF &&
                  offsetof(RangeCoderData, cache) == 4 * wendrel::kBlkHdrCache &&
                  offsetof(RangeCoderData, range) == 4 * wendrel::kBlkHdrRange &&
                  offsetof(RangeCoderData, outWord) == 4 * wendrel::kBlkHdrOut &&
                  offsetof(RangeCoderData, outPos) == 4 * wendrel::kBlkHdrOutPos &&
                  offsetof(RangeCoderData, outPosAtLastFrame) == 4 * wendrel::kBlkHdrOutPosAtLastFrame &&
                  offsetof(RangeCoderData, hitMark) == 4 * wendrel::kBlkHdrHitMark &&
                  offsetof(RangeCoderData, hitSize) == 4 * wendrel::kBlkHdrHitSize,
              "exported register words");
static_assert(wendrel::kPayloadBufferBytes == vosk::kPayloadCapacity, "payload buffer size");

namespace {

// Zero-initialised storage; built by the second initialiser below.
CKernel g_kernel;

int RunInitInputStream() {
  wendrel::InitInputStream(wendrel::g_inputStream);
  return 1;
}

// The start-up tables in this program's form (twiddles, then the CRC and the
// rate tables; the block header template is the input record's), and the
// program's single kernel.
int BuildTablesAndKernel() {
  BuildFftTwiddles();
  BuildCrcTable();
  BuildRateTables();
  // Static storage starts all zero: nothing to clear.
  ConstructKernelInZeroStorage(g_kernel);
  return 1;
}

// The two static initialisers of the program, in this order: the dynamic
// initialisers of one translation unit run in the order of their definitions.
// They live beside the exported functions, so that nothing that links the
// kernel interface can lose them.
[[maybe_unused]] const int g_inputStreamReady = RunInitInputStream();
[[maybe_unused]] const int g_tablesReady = BuildTablesAndKernel();

KernelSlotData& SelectSlot(int slot) { return g_kernel.saveSlot[slot == 1 ? 1 : 0]; }

}  // namespace

namespace wendrel {
CKernel& ProcessKernel() { return g_kernel; }
}  // namespace wendrel

void InitKernelLib(KernelData& kd) {
  // The kernel has two hit channels and two-channel records: a count other
  // than 1 would run its per-channel loops past them, so it means 2.
  ResetKernelForStream(g_kernel, kd.channels == 1 ? 1 : 2);
}

void InitNoiseGen() { g_kernel.noiseSeed = vosk::kNoiseSeedReset; }

void InitHitDetector(KernelData& kd) { WarmUpKernelFrame(g_kernel, kd); }

// A client counts a block's frames by its calls: a block may end early, but
// always with the frame of the call that returns it.
int CallEncoder(KernelData& kd, uint8_t* tag, int framesPerBlock, int) {
  return EncodeKernelFrame(g_kernel, kd, tag, framesPerBlock, BlockRoom::kEndEarly);
}

namespace wendrel {

int CallEncoderCarrying(KernelData& kd, uint8_t* tag, int framesPerBlock, int* carried) {
  const int size = EncodeKernelFrame(g_kernel, kd, tag, framesPerBlock, BlockRoom::kCarryOver);
  *carried = g_kernel.frameCarried;
  return size;
}

int CallCarriedFrame(KernelData& kd) { return EncodeCarriedFrame(g_kernel, kd); }

}  // namespace wendrel

int GetSize() {
  RangeCoderData& coder = g_kernel.frameCoder.Coder();
  const int d = coder.outPos - coder.outPosAtLastFrame;
  coder.outPosAtLastFrame = coder.outPos;
  return d;
}

int GetHitSize() { return g_kernel.frameCoder.Coder().hitSize; }

uint32_t* GetBlkHdr() { return reinterpret_cast<uint32_t*>(&g_kernel.frameCoder.Coder()); }

void SaveKernelState(int slot) {
  KernelSlotData& s = SelectSlot(slot);
  s.noiseSeed = g_kernel.noiseSeed;
  s.channels = g_kernel.channels;
  std::memcpy(s.bandAccum, g_kernel.bandAccum, sizeof(s.bandAccum));
  for (int ch = 0; ch < 2; ++ch) s.hitChannel[ch] = g_kernel.hitChannel[ch];
  for (int i = 0; i < 6; ++i) s.frameRecords[i] = g_kernel.frameRecords[i];
  for (int i = 0; i < 6; ++i) s.frameSlot[i] = g_kernel.frameSlot[i];
}

void RestoreKernelState(int slot) {
  const KernelSlotData& s = SelectSlot(slot);
  // A slot that was never saved holds no ring order (the kernel's construction
  // clears it); restoring it would leave the ring without records, so the
  // kernel is left as it is.
  if (s.frameSlot[0] == nullptr) return;
  g_kernel.noiseSeed = s.noiseSeed;
  g_kernel.channels = s.channels;
  std::memcpy(g_kernel.bandAccum, s.bandAccum, sizeof(g_kernel.bandAccum));
  for (int ch = 0; ch < 2; ++ch) g_kernel.hitChannel[ch] = s.hitChannel[ch];
  for (int i = 0; i < 6; ++i) g_kernel.frameRecords[i] = s.frameRecords[i];
  for (int i = 0; i < 6; ++i) g_kernel.frameSlot[i] = s.frameSlot[i];
}
