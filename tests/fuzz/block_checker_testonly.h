// Test-only pieces shared by the fuzz targets: reading an input byte by byte,
// failing like a fuzzer's crash, and checking every block payload the kernel
// returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "coding/frame_coder.h"
#include "include/frame_data.h"

namespace vosk_fuzz {

// Prints what broke and aborts, as a crash ends a fuzzer run.
[[noreturn]] void Fail(const char* what, long a = 0, long b = 0);

inline void Require(bool ok, const char* what, long a = 0, long b = 0) {
  if (!ok) Fail(what, a, b);
}

// The fuzzer's input, low byte first; missing bytes read as 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  uint32_t Half() {
    const uint32_t lo = Byte();
    return lo | static_cast<uint32_t>(Byte()) << 8;
  }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  // The bytes not read yet.
  const uint8_t* Rest() const { return m_data + (m_pos < m_size ? m_pos : m_size); }
  size_t RestSize() const { return m_pos < m_size ? m_size - m_pos : 0; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// One block as the driver expects it.
struct OpenBlock {
  std::vector<FrameData> frames;  // each coded record as the coder left it
  int channels = 2;               // of the frame coder
  bool tagged = false;
  uint8_t tag[32] = {};
};

// The band indices and lines a call's frame was quantised with must be the
// ones it is coded with: the coder carries every value the kernel forms, so
// that the kernel's own reconstruction is the one a decoder makes. Before a
// call, Take the record it is about to code (the kernel's frameSlot[4]: the
// call's quantisation turns the ring so that it is frameSlot[5] when the
// coder reaches it); after it codes the frame (in CallCarriedFrame for a
// frame carried to the next block), Check the record as the coder left it.
class CodedAsQuantised {
 public:
  void Take(const FrameData& aboutToBeCoded) { *m_quantised = aboutToBeCoded; }
  void Check(const FrameData& coded, int channels) const;

 private:
  std::unique_ptr<FrameData> m_quantised = std::make_unique<FrameData>();
};

// Checks each block payload the kernel returns and collects the blocks into
// one stream, as the programs write them.
struct Checker {
  std::vector<uint8_t> stream;
  std::unique_ptr<CFrameCoder> recoder = std::make_unique<CFrameCoder>();
  std::vector<uint8_t> recoded = std::vector<uint8_t>(vosk::kPayloadCapacity);
  int blocks = 0;
  int frames = 0;

  // The payload of `size` bytes must fit the coder's capacity, carry the byte
  // count and CRC of the kernel's registers, decode with the test-side frame
  // decoder to exactly the frames of `b` (the block's tag with the first) and
  // end where its bytes end, and code again from the decoded frames to the
  // same bytes.
  void Block(const uint8_t* payload, int size, const OpenBlock& b, int coderCapacity);
  // The coded fields of a decoded frame against the record that was coded.
  static void SameCodedFields(const FrameData& want, const FrameData& got, int channels, bool first);
  // The blocks so far pass the test-side stream reader, with every frame.
  void Stream();
};

}  // namespace vosk_fuzz
