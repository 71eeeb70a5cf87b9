/*
 * Implements the decoder the header describes: the constructor primes a four-byte code window, and
 * Bit and Raw each narrow m_range before Normalise refills it a byte at a time.
 */
#include "coding/range_decoder_testonly.h"

namespace {
constexpr uint32_t kRangeTop = 1u << 24;
}

RangeDecoder::RangeDecoder(const uint8_t* coded, int32_t count)
    : m_data(coded), m_count(count), m_pos(0), m_range(0xFFFFFFFFu), m_code(0), m_error(false) {
  if (NextByte() != 0) m_error = true;
  for (int i = 0; i < 4; ++i) m_code = (m_code << 8) | NextByte();
  if (m_code >= m_range) m_error = true;
}

uint32_t RangeDecoder::NextByte() {
  // Reads past m_count return 0xFF but still advance m_pos, so BytesRead and PaddingRead count the
  // padding too.
  const uint32_t b = m_pos < m_count ? m_data[m_pos] : 0xFFu;
  ++m_pos;
  return b;
}

void RangeDecoder::Normalise() {
  while (m_range < kRangeTop) {
    m_range <<= 8;
    m_code = (m_code << 8) | NextByte();
  }
  if (m_code >= m_range) m_error = true;
}

int RangeDecoder::Bit(int, uint32_t p) {
  const uint32_t bound = (m_range >> 15) * p;
  int bit;
  if (m_code < bound) {
    m_range = bound;
    bit = 0;
  } else {
    m_code -= bound;
    m_range -= bound;
    bit = 1;
  }
  Normalise();
  return bit;
}

uint32_t RangeDecoder::Raw(uint32_t, int n) {
  m_range >>= n;
  uint32_t value = m_code / m_range;
  if (value >> n) {  // the offset lies in the part of the interval no value uses
    m_error = true;
    value = (1u << n) - 1;
  }
  m_code -= value * m_range;
  Normalise();
  return value;
}

bool RangeDecoder::AtBlockEnd() {
  // With p = 1 the 0 branch gets bound = (m_range >> 15) * 1, the narrowest sub-interval a
  // decision can have.
  const int bit = Bit(0, 1);
  return bit == 0 && AllBytesRead() && !m_error;
}
