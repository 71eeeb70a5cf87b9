// Fuzz target of the kernel interface: arbitrary bytes become a stream of
// analysed-frame records (any floats, NaN, infinities and subnormals among
// them, any band indices, flags, tonality and hit side records) and block
// flags, driven through CallEncoder (or the stream encoder's own entry that
// carries a frame to the next block), with noise resets, saved and restored
// kernel states, tags, channel counts, block lengths and a payload buffer
// that pretends to be shorter than it is.
//
// Every block the kernel returns must:
//   - fit the payload buffer, with its byte count and CRC in the registers,
//     and the bytes GetSize gives after each call adding up to it;
//   - decode with the test-side frame decoder to exactly the frames coded
//     into it, each as the coder left its record, with the block's tag,
//     and each record's band indices and lines as the kernel quantised
//     them (whatever indices, lines and flags the input holds);
//   - code again, from the decoded frames, to the same bytes;
//   - and, all blocks written into one stream, pass the test-side stream
//     reader.
// Nothing may read or write outside a buffer (the sanitizers watch).
//
// Input layout (missing bytes read as 0):
//   byte 0   options: bit 0 one channel, bit 1 a tag, bit 2 the carrying
//            entry, bit 3 flush-to-zero mode, bit 4 a short payload buffer
//   bytes 1, 2   the faked payload room (see kMinRoom)
//   byte 3   frames to code (1..kMaxFrames)
//   32 bytes the tag
//   per frame: a control byte (bit 0 startOfBlock, bit 1 endOfBlock, bit 2
//            InitNoiseGen first, bit 3 SaveKernelState, bit 4
//            RestoreKernelState, bit 5 the slot, bit 6 a new channel count,
//            bit 7 a new block length), the channel count and block length
//            when asked for, then the record (see MakeRecord).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "coding/frame_coder.h"
#include "include/block_header.h"
#include "include/Wendrel.h"
#include "platform/platform.h"
#include "stream/kernel_interface.h"
#include "tests/fuzz/block_checker_testonly.h"

namespace {

using vosk_fuzz::Checker;
using vosk_fuzz::OpenBlock;
using vosk_fuzz::Reader;
using vosk_fuzz::Require;

constexpr int kMaxFrames = 48;
// The faked payload buffer is never shorter than a block's first frame can
// need, so that the kernel's guarantees hold.
constexpr int kMinRoom = vosk::kPayloadHeaderBytes + vosk::kMaxFrameBytes;

// A small generator that stretches a few input bytes over a whole record.
class Stretch {
 public:
  explicit Stretch(uint32_t seed) : m_state(seed * 2654435761u + 0x9E3779B9u) {}
  uint32_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }

 private:
  uint32_t m_state;
};

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// A value of the given kind: 0 zero, 1 a small spectrum-like value, 2 any bit
// pattern, 3 one of the special values.
float MakeFloat(int kind, Stretch& g) {
  static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                   -std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::max(),
                                   -std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::denorm_min(),
                                   -std::numeric_limits<float>::denorm_min(),
                                   std::numeric_limits<float>::min(),
                                   1e-40f,
                                   -0.0f,
                                   1.0f,
                                   -1.0f,
                                   1e30f,
                                   32768.0f,
                                   0.5f};
  const uint32_t r = g.Next();
  switch (kind) {
    case 0:
      return 0.0f;
    case 1:
      return static_cast<float>(static_cast<int8_t>(r)) * std::ldexp(1.0f, -static_cast<int>((r >> 8) % 24));
    case 2:
      return FromBits(r);
    default:
      return kSpecial[r % (sizeof(kSpecial) / sizeof(kSpecial[0]))];
  }
}

void MakeHitSide(int kind, Stretch& g, HitSideData& h) {
  if (kind == 0) {
    std::memset(&h, 0, sizeof(h));
    return;
  }
  if (kind == 1) {  // hits as the analysis writes them
    h.present = g.Next() & 1;
    h.secondPresent = h.present != 0 ? g.Next() & 1 : 0;
    h.position[0] = static_cast<int32_t>(g.Next() % 32);
    h.position[1] = static_cast<int32_t>(g.Next() % 32);
  } else {  // anything
    h.present = static_cast<int32_t>(g.Next());
    h.secondPresent = static_cast<int32_t>(g.Next());
    h.position[0] = static_cast<int32_t>(g.Next());
    h.position[1] = static_cast<int32_t>(g.Next());
  }
  for (uint8_t& b : h.flagsA) b = static_cast<uint8_t>(kind == 1 ? g.Next() & 1 : g.Next());
  for (uint8_t& b : h.flagsB) b = static_cast<uint8_t>(kind == 1 ? g.Next() & 1 : g.Next());
  for (int8_t& b : h.levelsA) b = static_cast<int8_t>(g.Next());
  for (int8_t& b : h.levelsB) b = static_cast<int8_t>(g.Next());
}

// One record from six bytes: a kind byte (lines, held input, hit side, band
// indices: two bits each), a seed word, and the tonality and flags byte.
void MakeRecord(Reader& in, MdctInterfaceData& r) {
  const uint8_t kinds = in.Byte();
  Stretch g(in.Word());
  const uint8_t misc = in.Byte();
  const int lineKind = kinds & 3;
  const int heldKind = (kinds >> 2) & 3;
  for (int ch = 0; ch < 2; ++ch) {
    for (float& v : r.lines[ch]) v = MakeFloat(lineKind, g);
    for (float& v : r.heldInput[ch]) v = MakeFloat(heldKind, g);
    MakeHitSide(((kinds >> 4) & 3) % 3, g, r.hitSide[ch]);
    for (float& v : r.bandThr[ch]) v = MakeFloat(lineKind, g);
    for (int32_t& b : r.bandIndex[ch]) {
      b = (kinds & 0x80) != 0 ? static_cast<int32_t>(g.Next()) : static_cast<int32_t>(g.Next() % 96);
    }
    r.tonality[ch] = (misc & 1) != 0 ? static_cast<int32_t>(g.Next()) : static_cast<int32_t>(g.Next() & 255);
  }
  r.flags = (misc & 2) != 0 ? static_cast<int32_t>(g.Next()) : static_cast<int32_t>(misc >> 2) & 1;
  r.gainActive = static_cast<int32_t>(g.Next());
}

// A shorter payload buffer from a block's second frame on (its first frame
// fits any buffer of kMinRoom bytes). CallEncoder has decided after the first
// frame that another frame of any size fits: the buffer keeps that room.
void ShortenBuffer(CFrameCoder& frameCoder, int room, bool carrying) {
  RangeCoderData& coder = frameCoder.Coder();
  const int32_t promised = frameCoder.CommittedBytes() + vosk::kMaxFrameBytes;
  coder.capacity = carrying || room >= promised ? room : promised;
}

void Run(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint8_t options = in.Byte();
  const bool mono = (options & 1) != 0;
  const bool tagged = (options & 2) != 0;
  const bool carrying = (options & 4) != 0;
  const vosk::FpModeGuard mode((options & 8) != 0);
  const uint32_t roomBytes = in.Half();
  const int room = (options & 16) != 0 ? kMinRoom + static_cast<int>(roomBytes) * 4 : vosk::kPayloadCapacity;
  const int frames = 1 + in.Byte() % kMaxFrames;
  uint8_t tag[32];
  for (uint8_t& b : tag) b = in.Byte();

  // Exactly the size the interface asks for: a write past it is caught.
  std::vector<uint8_t> payload(wendrel::kPayloadBufferBytes);
  auto records = std::make_unique<MdctInterfaceData[]>(8);
  KernelData kd{};
  kd.out = payload.data();
  kd.channels = mono ? 1 : 2;
  InitKernelLib(kd);
  for (int k = 4; k < 8; ++k) {
    MakeRecord(in, records[k]);
    kd.block = &records[k];
    InitHitDetector(kd);
  }
  CKernel& kernel = wendrel::ProcessKernel();
  Checker check;
  vosk_fuzz::CodedAsQuantised asQuantised;
  OpenBlock block;
  bool open = false;
  int blockBytes = 0;
  int framesPerBlock = 432;
  for (int f = 0; f < frames; ++f) {
    const uint8_t control = in.Byte();
    if ((control & 64) != 0) kd.channels = static_cast<int8_t>(in.Byte());
    if ((control & 128) != 0) framesPerBlock = static_cast<int16_t>(in.Half());
    MdctInterfaceData& r = records[f % 8];
    MakeRecord(in, r);
    if ((control & 4) != 0) InitNoiseGen();
    if ((control & 8) != 0) SaveKernelState((control & 32) != 0 ? 1 : 7);
    if ((control & 16) != 0) RestoreKernelState((control & 32) != 0 ? 1 : -3);
    kd.block = &r;
    kd.startOfBlock = control & 1;
    kd.endOfBlock = (control & 2) != 0 || f == frames - 1 ? 1 : 0;
    const bool opens = kd.startOfBlock != 0 || !open;
    if (opens) {
      block.frames.clear();
      block.tagged = tagged;
      std::memcpy(block.tag, tag, sizeof(tag));
    }
    int carried = 0;
    asQuantised.Take(*kernel.frameSlot[4]);
    const int sizeOut = carrying ? wendrel::CallEncoderCarrying(kd, tagged ? tag : nullptr, framesPerBlock, &carried)
                                 : CallEncoder(kd, tagged ? tag : nullptr, framesPerBlock, f);
    if (opens) {
      block.channels = kernel.frameCoder.channels;
      ShortenBuffer(kernel.frameCoder, room, carrying);
    }
    Require(kernel.frameCoder.Coder().overflow == 0, "payload overflow");
    if (carried == 0) {
      block.frames.push_back(*kernel.frameSlot[5]);
      asQuantised.Check(*kernel.frameSlot[5], kernel.frameCoder.channels);
    }
    open = true;
    // The bytes of each call, counted from the block's start, add up to the
    // block.
    const int bytes = GetSize();
    blockBytes = opens ? bytes : blockBytes + bytes;
    GetHitSize();
    if (sizeOut != 0) {
      Require(blockBytes == sizeOut, "bytes of the calls", blockBytes, sizeOut);
      check.Block(payload.data(), sizeOut, block, kernel.frameCoder.Coder().capacity);
      open = false;
    }
    if (carried != 0) {
      Require(sizeOut != 0, "a frame carried without a block returned");
      const int carriedSize = wendrel::CallCarriedFrame(kd);
      ShortenBuffer(kernel.frameCoder, room, carrying);
      block.frames.assign(1, *kernel.frameSlot[5]);
      asQuantised.Check(*kernel.frameSlot[5], kernel.frameCoder.channels);
      blockBytes = GetSize();
      open = true;
      if (carriedSize != 0) {
        Require(blockBytes == carriedSize, "bytes of the carried frame", blockBytes, carriedSize);
        check.Block(payload.data(), carriedSize, block, kernel.frameCoder.Coder().capacity);
        open = false;
      }
    }
  }
  Require(!open, "the last frame ended its block");
  check.Stream();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
