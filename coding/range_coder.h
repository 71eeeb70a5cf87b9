// Binary range coder with carry propagation, and the adaptive probability
// models that every element coder of a frame shares.
//
// The per-decision operations (EncodeBit, EncodeRawBits, ShiftLow and the
// model updates) are defined inline here so that the element coders compile
// them into their own loops; block-level operations and the table builders
// live in range_coder.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The coder's registers. Words 0..15 are 32-bit and stand in this order
// because their address is handed to kernel clients (GetBlkHdr). On a 64-bit
// build the payload pointer does not fit word 10, so word 10 keeps the low
// half of the pointer for show and the pointer itself lives after word 15.
struct RangeCoderData {
  uint32_t reserved0;
  uint32_t byteCount;          // coded bytes emitted since the block start
  uint32_t reserved2;
  uint32_t crc;                // running CRC-32 of the emitted coded bytes
  uint32_t low;                // low 32 bits of the interval start
  uint32_t carry;              // high word of the interval start, 0 or 1
  uint32_t reserved6;
  uint32_t pendingFF;          // 0xFF bytes held back behind cache
  uint32_t cache;              // held-back byte
  uint32_t range;              // interval width
  uint32_t outWord;            // low 32 bits of out
  int32_t outPos;              // payload bytes written, payload header included
  int32_t outPosAtLastFrame;   // outPos at the end of the previous frame
  uint32_t reserved13;
  int32_t hitMark;             // outPos before a frame's hit side records
  int32_t hitSize;             // bytes from hitMark to the end of the tag step
  // Not part of the exported words:
  uint8_t* out;                // payload buffer
  int32_t capacity;            // bytes of the payload buffer
  int32_t overflow;            // set when a byte did not fit (never in a sound stream)
};

// The exported words keep their places (word n at byte 4n).
static_assert(offsetof(RangeCoderData, byteCount) == 4, "word 1");
static_assert(offsetof(RangeCoderData, crc) == 12, "word 3");
static_assert(offsetof(RangeCoderData, low) == 16, "word 4");
static_assert(offsetof(RangeCoderData, carry) == 20, "word 5");
static_assert(offsetof(RangeCoderData, pendingFF) == 28, "word 7");
static_assert(offsetof(RangeCoderData, cache) == 32, "word 8");
static_assert(offsetof(RangeCoderData, range) == 36, "word 9");
static_assert(offsetof(RangeCoderData, outWord) == 40, "word 10");
static_assert(offsetof(RangeCoderData, outPos) == 44, "word 11");
static_assert(offsetof(RangeCoderData, outPosAtLastFrame) == 48, "word 12");
static_assert(offsetof(RangeCoderData, reserved13) == 52, "word 13");
static_assert(offsetof(RangeCoderData, hitMark) == 56, "word 14");
static_assert(offsetof(RangeCoderData, hitSize) == 60, "word 15");
static_assert(offsetof(RangeCoderData, out) >= 64, "the pointer follows the exported words");

// An adaptive binary model: probability of a 0 bit in 1/32768 and the index of
// its current rate in its rate table.
struct BitModelData {
  uint16_t prob;
  uint16_t count;
};
static_assert(sizeof(BitModelData) == 4, "BitModelData is 4 bytes");

namespace vosk {
constexpr int kRateTableCount = 32;
constexpr uint32_t kRangeTop = 1u << 24;  // range is renormalised below this
constexpr int kProbBits = 15;             // probabilities are in units of 1/32768
constexpr int kProbMin = 1;               // smallest probability of a 0 bit
constexpr int kProbMax = 32767;           // largest probability of a 0 bit
constexpr int kWeightMax = 32768;         // a mixing weight runs from 0 to this
}  // namespace vosk

// Rate table `number` (0..31), pointing at entry 0 (lastIndex); entry -1 holds
// the table's limit and entries 1..lastIndex the rates.
const uint16_t* RateTable(int number);

// Fills `table` (pointing at entry 0; entry -1 must be writable) for a
// (limit, count) pair, count >= 2. Returns count - 1.
int BuildRateTable(uint16_t* table, int limit, int count);

// Builds all 32 rate tables in table order. Called once at start-up.
void BuildRateTables();

// The complemented CRC-32 table: a state starting at 0 that takes every byte b
// as state = (state >> 8) ^ CrcTable[(state ^ b) & 0xFF] equals the standard
// CRC-32 of the bytes.
extern uint32_t CrcTable[256];
void BuildCrcTable();

// Register reset of a block start; `capacity` bytes at payload are writable.
void ResetCoder(RangeCoderData& coder, uint8_t* payload, int32_t capacity);
// Ends the block; afterwards outPos is the payload size.
void FlushCoder(RangeCoderData& coder);

namespace vosk::coder_detail {

// 32-bit two's complement product: wraps instead of overflowing.
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

inline int LimitProb(int v) {
  return v <= 0 ? vosk::kProbMin : (v >= vosk::kProbMax ? vosk::kProbMax : v);
}

// Emits one coded byte: CRC and byte count always advance; the byte is stored
// only while it fits the payload buffer, otherwise `overflow` is set.
inline void EmitByte(RangeCoderData& c, uint32_t b) {
  b &= 0xFFu;
  c.crc = (c.crc >> 8) ^ CrcTable[(c.crc ^ b) & 0xFFu];
  if (c.outPos < c.capacity) {
    c.out[c.outPos] = static_cast<uint8_t>(b);
  } else {
    c.overflow = 1;
  }
  c.outPos += 1;
  c.byteCount += 1;
}

// Adds v to the 33-bit interval start carry:low.
inline void AddToLow(RangeCoderData& c, uint32_t v) {
  const uint32_t sum = c.low + v;
  c.carry += sum < v ? 1u : 0u;
  c.low = sum;
}

}  // namespace vosk::coder_detail

// One renormalisation step: the top byte of low leaves the window. A byte
// that a later carry could still change is held back: the last one in
// `cache`, a run of 0xFF behind it in `pendingFF`.
inline void ShiftLow(RangeCoderData& c) {
  if (c.low < 0xFF000000u || c.carry != 0) {
    vosk::coder_detail::EmitByte(c, c.cache + c.carry);
    for (; c.pendingFF != 0; --c.pendingFF) vosk::coder_detail::EmitByte(c, c.carry - 1u);
    c.carry = 0;
    c.cache = c.low >> 24;
  } else {
    c.pendingFF += 1;
  }
  c.low <<= 8;
}

// Codes one decision; p is the probability of a 0 in 1/32768 (1..32767). A 0
// takes the lower part of the interval, a 1 the upper part. The outcome is
// selected with a mask rather than a branch: coded bits are hard to predict.
inline void EncodeBit(RangeCoderData& c, int bit, uint32_t p) {
  const uint32_t bound = (c.range >> 15) * p;
  const uint32_t mask = 0u - static_cast<uint32_t>(bit != 0);
  vosk::coder_detail::AddToLow(c, bound & mask);
  c.range = ((c.range - bound) & mask) | (bound & ~mask);
  while (c.range < vosk::kRangeTop) {
    c.range <<= 8;
    ShiftLow(c);
  }
}

// Codes the n low bits of value with equal probabilities, 1 <= n <= 24,
// value < 2^n.
inline void EncodeRawBits(RangeCoderData& c, uint32_t value, int n) {
  c.range >>= n;
  vosk::coder_detail::AddToLow(c, value * c.range);
  while (c.range < vosk::kRangeTop) {
    c.range <<= 8;
    ShiftLow(c);
  }
}

// Limits a probability to 1..32767 (0 or less gives 1, 32767 or more 32767).
inline int LimitProb(int p) { return vosk::coder_detail::LimitProb(p); }

// Updates an adaptive model after it coded `bit`: the count steps along the
// table (up to its last entry) and the probability of a 0 moves towards
// (32768 - k)/32768 after a 0 and towards k/32768 after a 1.
inline void AdaptModel(BitModelData& model, int bit, const uint16_t* table, int k) {
  int count = model.count + 1;
  if (count > table[0]) count = table[0];
  model.count = static_cast<uint16_t>(count);
  const int rate = table[count] & 0x7FFF;
  const int kept = ((32768 - rate) * static_cast<int>(model.prob) + 0x7FFF) >> 15;
  const int share = (rate * k) >> 15;
  const int added = bit ? share : rate - share;
  model.prob = static_cast<uint16_t>(vosk::coder_detail::LimitProb(kept + added));
}

// Updates a fixed-rate probability after it coded `bit`: it moves by
// rate/32768 of its distance towards target0 (after a 0) or target1.
inline void AdaptFixed(uint16_t& p, int bit, int rate, int target0, int target1) {
  const int target = bit ? target1 : target0;
  const int32_t step = vosk::coder_detail::WrapMul(rate, static_cast<int>(p) - target) >> 15;
  p = static_cast<uint16_t>(vosk::coder_detail::LimitProb(static_cast<int>(p) - step));
}

// Mixture of two probabilities; w = 32768 gives p2 alone.
inline int MixProb(int p1, int p2, int w) {
  return p1 + (vosk::coder_detail::WrapMul(w, p2 - p1) >> 15);
}

// Updates a mixing weight after the mixture of p1 and p2 coded `bit` (p1 and
// p2 as they were when the bit was coded). Inputs closer than the threshold
// leave it unchanged; otherwise it moves by rate/32768 towards the weight that
// would have mixed the target exactly. The product may leave the 32-bit range
// when the inputs are close; it wraps like the rest of the coder's arithmetic.
inline void AdaptWeight(uint16_t& w, int p1, int p2, int bit, int threshold, int rate, int t0,
                        int t1) {
  const int d = p2 - p1;
  if (d >= -threshold && d <= threshold) return;
  const int t = bit ? t1 : t0;
  const int32_t ideal = vosk::coder_detail::WrapMul(32768, t - p1) / d;  // truncates towards 0
  const int32_t step = vosk::coder_detail::WrapMul(rate, ideal - static_cast<int>(w)) >> 15;
  int v = static_cast<int>(w) + step;
  if (v < 0) v = 0;
  if (v > vosk::kWeightMax) v = vosk::kWeightMax;
  w = static_cast<uint16_t>(v);
}
