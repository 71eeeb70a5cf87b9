// Binary range coder with carry propagation, and the adaptive probability
// models that every element coder of a frame shares.
#pragma once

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

// An adaptive binary model: probability of a 0 bit in 1/32768 and the index of
// its current rate in its rate table.
struct BitModelData {
  uint16_t prob;
  uint16_t count;
};
static_assert(sizeof(BitModelData) == 4, "BitModelData is 4 bytes");

namespace vosk {
constexpr int kRateTableCount = 32;
}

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
void ShiftLow(RangeCoderData& coder);
// Codes one decision; p is the probability of a 0 in 1/32768 (1..32767).
void EncodeBit(RangeCoderData& coder, int bit, uint32_t p);
// Codes the n low bits of value with equal probabilities, 1 <= n <= 24.
void EncodeRawBits(RangeCoderData& coder, uint32_t value, int n);
// Ends the block; afterwards outPos is the payload size.
void FlushCoder(RangeCoderData& coder);

void AdaptModel(BitModelData& model, int bit, const uint16_t* table, int k);
void AdaptFixed(uint16_t& p, int bit, int rate, int target0, int target1);
int MixProb(int p1, int p2, int w);
void AdaptWeight(uint16_t& w, int p1, int p2, int bit, int threshold, int rate, int t0, int t1);
