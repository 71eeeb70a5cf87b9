// The element coders (band deltas, lines, hit side records, user tag) are
// written once against a small coder interface, so that the same context and
// binarisation code can drive the range encoder or, in the tests, a range
// decoder:
//   int Bit(int bit, uint32_t p)        codes one decision (p: probability of
//                                       a 0 in 1/32768) and returns the bit
//                                       coded; a decoder ignores `bit` and
//                                       returns the decoded one.
//   uint32_t Raw(uint32_t value, int n) the same for n raw bits (1..24).
#pragma once

#include <cstdint>

#include "coding/range_coder.h"

class RangeEncoderPort {
 public:
  explicit RangeEncoderPort(RangeCoderData& coder) : m_coder(coder) {}
  int Bit(int bit, uint32_t p) {
    EncodeBit(m_coder, bit, p);
    return bit;
  }
  uint32_t Raw(uint32_t value, int n) {
    EncodeRawBits(m_coder, value, n);
    return value;
  }
  RangeCoderData& Coder() { return m_coder; }

 private:
  RangeCoderData& m_coder;
};
