// Public interface of libWendrel.so: the encoding kernel of the stream
// encoder and the analysis object CCodecManager, for a client program.
// Installed as <Wendrel.h> in include/wendrel with the headers it includes
// (below the same folder); a CMake client takes both from find_package(Wendrel)
// and target_link_libraries(app PRIVATE Wendrel::Wendrel).
//
// A client analyses audio into MdctInterfaceData records with its own
// CCodecManager, hands the kernel one record per frame through a KernelData
// it owns, and writes each block payload the kernel returns into the coded
// stream container. The stream that `Wendrel 0 < in.pcm` writes comes from
// these steps, in this order (stream/example_client.cpp, installed as
// share/wendrel/examples/example_client.cpp, takes each of them):
//
//  1. Floating-point mode: the kernel's and the analysis's arithmetic is that
//     of a thread in flush-to-zero and denormals-are-zero mode, as Wendrel
//     runs: set both on the calling thread (_mm_setcsr(_mm_getcsr() | 0x8040)).
//  2. The manager: CCodecManager is about 810 KB (810,912 bytes on x86-64):
//     allocate it on the heap. Construct it with (70100, 70900), then
//     SetParam(70100, 70900): the start quality 4.388271. AllocateWorkBuffers()
//     tells whether all its work buffers exist: an analysis stage without
//     them counts as silent, and the stream then differs from Wendrel's
//     (Wendrel refuses to start).
//  3. Zeroed state (the input before the stream is silence): two channel
//     windows of 8704 floats (0 left, 1 right), eight MdctInterfaceData
//     records, the hold's ring of four frames of 2 x 1024 floats and its two
//     countdowns (step 7), a payload buffer of kPayloadBufferBytes, and a
//     KernelData kd with kd.out = the payload buffer and kd.channels = 2.
//  4. The stream magic: the word 0x10F9C684 (bytes 84 C6 F9 10), once.
//  5. The first window: FillWindow(512), then FillWindow(8192): input pairs
//     0 to 8703. FillWindow(n) moves positions n..8703 of each window down to
//     0..8703-n and reads the next n pairs into positions 8704-n..8703, the
//     left sample into window 0 and the right into window 1, each a 16-bit
//     two's-complement little-endian value times 2^-15 (3.0517578125e-05f,
//     in single precision). A sample whose two bytes are not both there is
//     0, and so is every sample after the end of the input.
//  6. InitKernelLib(kd).
//  7. Analysis: Process(windows, records), then HoldHitInput(k) for k = 0..7:
//     rotate the ring (its oldest frame becomes the newest), copy positions
//     1024k..1024k+1023 of both windows into the newest frame; then per
//     channel ch, when records[k].hitSide[ch].present is non-zero the
//     countdown of ch = 3, and while it is above 0, copy the ring's oldest
//     frame (the input three frames back) of ch into records[k].heldInput[ch]
//     and decrement it; otherwise heldInput keeps what it held. The kernel's
//     hit stage measures a hit's gains against heldInput: without the hold
//     the stream differs.
//  8. InitNoiseGen(); warm-up: for k = 4..7, kd.block = &records[k] and
//     InitHitDetector(kd). Frames 0 to 3 of the first window prime the
//     analysis only; nothing is coded.
//  9. Per later window: FillWindow(8192), Process and HoldHitInput(0..7) as
//     in step 7, then each record k in turn as output frame F = 0, 1, 2, ...
//     (f = F % 432):
//       if (f == 428) InitNoiseGen();
//       kd.block = &records[k];
//       kd.startOfBlock = f == 0;  kd.endOfBlock = f == 431 || F == last;
//       int size = CallEncoder(kd, nullptr, 432, 0);
//       GetSize();                      // the frame's payload bytes (optional)
//       if (size != 0) write the block (step 11);
//     and the stream is complete after frame `last` (step 10). (`Wendrel 0
//     TAG` passes the tag's first 32 bytes, zero-filled, for nullptr.)
//     GetSize need not be called: it only reads and moves its own mark, which
//     a block's start resets and nothing else in the kernel reads, so skipping
//     it leaves the stream as it is. A client that uses frame sizes (as
//     Wendrel's mode 1 does for its rate control) calls it after every
//     CallEncoder.
// 10. The end of input: with P the input's pairs, a trailing partial pair
//     counted as one (P = ceil(bytes / 4)), last = floor((P + 1535) / 1024),
//     and 0 for an empty input: the stream holds last + 1 coded frames.
//     Coded frame k spans input pairs 1024k - 1536 to 1024k + 511, so the
//     input's last pair lies in the first half of the last frame's span. After
//     the input runs out, go on reading windows of zeros and analysing them
//     like any other window, coding frame by frame up to frame `last`, which
//     ends the last block. It can lie in the second window after the one in
//     which the input ran out; while the input has not run out, `last` lies
//     beyond every frame of the window in hand.
// 11. A block, when CallEncoder returns a size: the 48-byte header, twelve
//     little-endian words 0x11F9C684 (block magic), 44100, 2, 1024, 432, 1,
//     frames, 52, size, 48, 4, 0x3164 ("d1"), with frames = the CallEncoder
//     calls since the last block was written; the offset table, one word 52;
//     then the size bytes of the payload, once its 12-byte header ("<BL>" and
//     two zero words from the kernel) is completed: codedSize (bytes 4..7) =
//     size - 12 and crc (bytes 8..11) = GetBlkHdr()[kBlkHdrCrc].
//
// "Write the block whenever CallEncoder returns non-zero" is the whole
// protocol: when a block's payload comes close to the end of the buffer, the
// kernel ends the block by itself once a worst-case frame might not fit (it
// returns the size although endOfBlock was 0) and the next call opens a new
// block, whatever its startOfBlock. Wendrel's own main carries such a frame
// into the next block instead, so the two streams differ only where a block
// comes near 512 KB of payload: above about 350 kbit/s, far from what music
// codes at.
//
// The kernel is one process-wide object: call the nine functions from one
// thread at a time, for one stream at a time. The library builds its tables
// and constructs the kernel while it is loaded.
//
// CCodecManager, the analysis and bit-rate correction object, offers these
// members to a client (declared in analysis/codec_manager.h; their argument
// and result types are checked at the end of this header):
//
//   CCodecManager(int lo, int hi)        bit-rate bounds (bit/s); then SetParam
//   ~CCodecManager()
//   CCodecManager& operator=(const CCodecManager&)   the whole state, own buffers
//   int Process(float* const* ch, MdctInterfaceData* blocks)   a window -> 8 records; returns 0
//   void ProcessCorr(MdctInterfaceData* block, double q)       band indices at q
//   void SetParam(int lo, int hi)        start state at the quality 4.388271
//   bool AllocateWorkBuffers()           its work buffers now; false: one is missing (no memory)
//   void SetRange(int lo, int hi)        the corrector's target range only
//   void ResetBitrCorr(int lo, int hi)   the corrector starts again
//   int CorrBitr(double rate)            0: new quality value, 1: none found
//   int CorrBitr(double rate, double sideValue)
//   double GetM_Corrquant()              the quality value
//   int32_t Ret_man(int frame)           masking decision of frame AND 7
//   void GetOldMan(int32_t* out, int frame)   its six decision words
//   void CalcOldQuants(double q, float* out)  the threshold scale pair of q
//
// One correction round (stream/example_client.cpp runs it): code a stretch
// at the current quality value, measure its bit rate, let the corrector
// answer, and apply the answer to every analysed frame before the kernel
// quantises it:
//
//   auto m = std::make_unique<CCodecManager>(70100, 70900);
//   m->SetParam(70100, 70900);
//   ... m->Process(window, records) per window; CallEncoder per frame;
//       bytes += GetSize() ...
//   double rate = bytes * 8.0 * 44100 / (1024.0 * frames);
//   if (m->CorrBitr(rate) == 0)           // side value: the mean decision
//     q = m->GetM_Corrquant();            // of the windows since the last round
//   ... then for every later frame: m->ProcessCorr(&records[k], q); CallEncoder ...
//
// A successful CorrBitr(rate) also restarts the mean, so the next Process
// handles its first four frames as at a stream start. CorrBitr(rate, side)
// takes the side value from the client and leaves the mean alone.
//
// The records below are shared with the encoder core; their field order and
// sizes are fixed (checked here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "analysis/codec_manager.h"
#include "include/hit_side_data.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"

namespace wendrel {

// Bytes the client's payload buffer (KernelData::out) must hold.
constexpr int kPayloadBufferBytes = 524288;

// The 32-bit words of the range coder's register record that GetBlkHdr
// returns, by index. byteCount equals the block's codedSize at its end, and
// crc is the CRC-32 of the coded bytes that goes into the payload header.
// Words 0, 2, 6 and 13 are reserved; word 10 holds the low 32 bits of the
// payload pointer.
enum BlkHdrWord : int {
  kBlkHdrByteCount = 1,
  kBlkHdrCrc = 3,
  kBlkHdrLow = 4,
  kBlkHdrCarry = 5,
  kBlkHdrPendingFF = 7,
  kBlkHdrCache = 8,
  kBlkHdrRange = 9,
  kBlkHdrOut = 10,
  kBlkHdrOutPos = 11,
  kBlkHdrOutPosAtLastFrame = 12,
  kBlkHdrHitMark = 14,
  kBlkHdrHitSize = 15,
  kBlkHdrWords = 16
};

}  // namespace wendrel

// HitSideData: fields one after the other, no gaps.
static_assert(offsetof(HitSideData, present) == 0 && offsetof(HitSideData, secondPresent) == 4 &&
                  offsetof(HitSideData, position) == 8 && offsetof(HitSideData, flagsA) == 16 &&
                  offsetof(HitSideData, levelsA) == 528 && offsetof(HitSideData, flagsB) == 784 &&
                  offsetof(HitSideData, levelsB) == 1296 && sizeof(HitSideData) == 1552,
              "HitSideData layout");

// MdctInterfaceData: fields one after the other, no gaps.
static_assert(offsetof(MdctInterfaceData, lines) == 0 &&
                  offsetof(MdctInterfaceData, heldInput) == 8192 &&
                  offsetof(MdctInterfaceData, hitSide) == 16384 &&
                  offsetof(MdctInterfaceData, bandThr) == 19488 &&
                  offsetof(MdctInterfaceData, bandIndex) == 19744 &&
                  offsetof(MdctInterfaceData, tonality) == 20000 &&
                  offsetof(MdctInterfaceData, flags) == 20008 &&
                  offsetof(MdctInterfaceData, gainActive) == 20012 &&
                  sizeof(MdctInterfaceData) == 20016,
              "MdctInterfaceData layout");

// KernelData: the two pointers, then the three ints, without gaps between the
// fields. On x86-64 the record's size is rounded up to its pointer alignment,
// so 4 bytes follow the last field; no field lives there.
static_assert(offsetof(KernelData, out) == 0 && offsetof(KernelData, block) == sizeof(void*) &&
                  offsetof(KernelData, channels) == 2 * sizeof(void*) &&
                  offsetof(KernelData, endOfBlock) == 2 * sizeof(void*) + 4 &&
                  offsetof(KernelData, startOfBlock) == 2 * sizeof(void*) + 8 &&
                  sizeof(KernelData) == (2 * sizeof(void*) + 12 + alignof(void*) - 1) /
                                            alignof(void*) * alignof(void*),
              "KernelData layout");

extern "C++" {

// Resets the kernel for a new stream: channel count from kd.channels (1 or 2;
// any other value means 2), hit stage set up, noise seed, band accumulators
// and frame records reset.
void InitKernelLib(KernelData& kd);

// Resets the quantiser's noise seed to 0x12345678.
void InitNoiseGen();

// Warm-up frame: quantises kd.block and runs the hit stage without coding.
void InitHitDetector(KernelData& kd);

// Handles one frame: opens a block when kd.startOfBlock is set (taking kd.out,
// which must hold wendrel::kPayloadBufferBytes bytes, kd.channels as for
// InitKernelLib, and the 32 tag bytes, or none when tag is null), quantises
// kd.block and codes the frame quantised four calls earlier. Returns the
// payload size (its 12-byte header included) when the frame ends the block,
// else 0. The last argument is not read.
int CallEncoder(KernelData& kd, uint8_t* tag, int framesPerBlock, int unused);

// Payload bytes written since the previous call, or since the start of a block
// that began in between (its 12-byte payload header included). Optional: it
// only reads and moves its own mark, GetBlkHdr()[kBlkHdrOutPosAtLastFrame],
// which a block's start resets and nothing else in the kernel reads, so
// calling it or not leaves the stream as it is; a client that uses frame
// sizes calls it after every CallEncoder.
int GetSize();

// Bytes coded for the last frame's hit side records (with the block length
// and the user tag in a block's first frame); 0 before any frame.
int GetHitSize();

// The range coder's register record (wendrel::BlkHdrWord); valid for the
// whole process.
uint32_t* GetBlkHdr();

// Copy the kernel's frame-to-frame state (frame ring and its order, both hit
// channels, band accumulators, noise seed, channel count) to or from save
// slot 0 or 1; any other number means slot 0. The frame coder, the block
// settings and the user tag are not part of it.
void SaveKernelState(int slot);
void RestoreKernelState(int slot);

}  // extern "C++"

// The client members of CCodecManager with their argument and result types.
static_assert(std::is_constructible_v<CCodecManager, int, int>, "CCodecManager(int, int)");
static_assert(std::is_same_v<decltype(&CCodecManager::operator=),
                             CCodecManager& (CCodecManager::*)(const CCodecManager&)>,
              "operator=");
static_assert(std::is_same_v<decltype(&CCodecManager::Process),
                             int (CCodecManager::*)(float* const*, MdctInterfaceData*)>,
              "Process");
static_assert(std::is_same_v<decltype(&CCodecManager::ProcessCorr),
                             void (CCodecManager::*)(MdctInterfaceData*, double)>,
              "ProcessCorr");
static_assert(std::is_same_v<decltype(&CCodecManager::SetParam), void (CCodecManager::*)(int, int)>, "SetParam");
static_assert(std::is_same_v<decltype(&CCodecManager::AllocateWorkBuffers), bool (CCodecManager::*)()>,
              "AllocateWorkBuffers");
static_assert(std::is_same_v<decltype(&CCodecManager::SetRange), void (CCodecManager::*)(int, int)>, "SetRange");
static_assert(std::is_same_v<decltype(&CCodecManager::ResetBitrCorr), void (CCodecManager::*)(int, int)>,
              "ResetBitrCorr");
static_assert(std::is_same_v<decltype(static_cast<int (CCodecManager::*)(double)>(&CCodecManager::CorrBitr)),
                             int (CCodecManager::*)(double)>,
              "CorrBitr(double)");
static_assert(std::is_same_v<decltype(static_cast<int (CCodecManager::*)(double, double)>(&CCodecManager::CorrBitr)),
                             int (CCodecManager::*)(double, double)>,
              "CorrBitr(double, double)");
static_assert(std::is_same_v<decltype(&CCodecManager::GetM_Corrquant), double (CCodecManager::*)() const>,
              "GetM_Corrquant");
static_assert(std::is_same_v<decltype(&CCodecManager::Ret_man), int32_t (CCodecManager::*)(int) const>, "Ret_man");
static_assert(std::is_same_v<decltype(&CCodecManager::GetOldMan), void (CCodecManager::*)(int32_t*, int) const>,
              "GetOldMan");
static_assert(std::is_same_v<decltype(&CCodecManager::CalcOldQuants), void (CCodecManager::*)(double, float*) const>,
              "CalcOldQuants");
