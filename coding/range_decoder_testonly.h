// Test-only range decoder: the inverse of the block coder (EncodeBit,
// EncodeRawBits, FlushCoder). It implements the element coders' Bit/Raw
// interface (see bit_coder.h), so a test can run the same element coder over
// decoded bits and compare what it reads back with what was coded.
//
// The decoder keeps the offset of the coded value from the interval start,
// `code` = value - low, in 32 bits, and mirrors the coder's range exactly:
//   decision:  bound = (range >> 15) * p; code < bound gives 0 and
//              range = bound, otherwise 1 with code -= bound, range -= bound;
//   raw bits:  range >>= n; value = code / range; code -= value * range;
//   both then renormalise like the coder: while range < 2^24, range <<= 8 and
//   code = (code << 8) | next byte.
// It starts by reading five bytes: the first (always 0x00) only fills the
// place of the coder's initial held-back byte. Past the last coded byte it
// reads 0xFF, as every reader of the format does.
//
// Checking a block's end: the frame coder starts every frame with a 1 at
// p = 1 ("another frame follows") and the flush codes the same decision as a
// 0. After the last frame, call AtBlockEnd(): it decodes that decision and is
// true when it is 0 and every coded byte has been read. (A decoder always
// reads at least one byte past the written end once the block-end decision is
// decoded, so fewer bytes read means the block has bytes that belong to
// nothing.) A caller that decodes the decision itself, e.g.
// `while (dec.Bit(0, 1)) DecodeFrame(dec);`, checks AllBytesRead() and
// !Error() afterwards.
#pragma once

#include <cstdint>

class RangeDecoder {
 public:
  // `coded` points at the first coded byte (after the 12-byte payload header)
  // and `count` is the number of coded bytes (the header's codedSize).
  RangeDecoder(const uint8_t* coded, int32_t count);

  // Decodes one decision with probability p of a 0 (1..32767).
  int Bit(int ignoredBit, uint32_t p);
  // Decodes n raw bits (1..24).
  uint32_t Raw(uint32_t ignored, int n);

  // Decodes the block-end decision; true when it is 0, every coded byte has
  // been read and no inconsistency was seen.
  bool AtBlockEnd();

  // Bytes read so far, the 0xFF bytes supplied past the end included.
  int32_t BytesRead() const { return m_pos; }
  // 0xFF bytes supplied past the end so far.
  int32_t PaddingRead() const { return m_pos > m_count ? m_pos - m_count : 0; }
  bool AllBytesRead() const { return m_pos >= m_count; }
  // True once the stream proved inconsistent: a first byte other than 0x00,
  // an offset outside the interval, or a raw value of n bits or more.
  bool Error() const { return m_error; }

 private:
  uint32_t NextByte();
  void Normalise();

  const uint8_t* m_data;
  int32_t m_count;
  int32_t m_pos;
  uint32_t m_range;
  uint32_t m_code;
  bool m_error;
};
