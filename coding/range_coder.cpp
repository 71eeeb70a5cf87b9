#include "coding/range_coder.h"

uint32_t CrcTable[256];

namespace {

// (limit, count) of each rate table, in table order.
constexpr int kRateTablePairs[vosk::kRateTableCount][2] = {
    {999, 5000}, {800, 5000}, {700, 4096}, {600, 4096}, {550, 4096}, {512, 3200}, {450, 2750},
    {400, 2400}, {350, 2050}, {300, 2000}, {250, 1400}, {200, 1050}, {175, 950},  {150, 800},
    {120, 600},  {100, 460},  {80, 450},   {64, 300},   {45, 200},   {40, 200},   {34, 200},
    {28, 128},   {24, 128},   {20, 100},   {15, 100},   {10, 100},   {8, 100},    {6, 100},
    {5, 100},    {4, 100},    {3, 100},    {2, 100}};

constexpr int TotalRateEntries() {
  int n = 0;
  for (const auto& pair : kRateTablePairs) n += pair[1] + 1;
  return n;
}

// All 32 tables back to back; table t occupies count + 1 entries, from its
// entry -1 (the limit) to its entry count - 1.
uint16_t g_rateStorage[TotalRateEntries()];
const uint16_t* g_rateTables[vosk::kRateTableCount];

}  // namespace

const uint16_t* RateTable(int number) { return g_rateTables[number]; }

// Rule: b_0 = 0, b_i = ((b_{i-1} * m) >> 16) + 16 with m = 65536 - 65536 / limit;
// the rate of entry i is 524288 / b_i, about 32768 / i at first, flattening
// towards about 32768 / limit. Bit 15 marks every entry but the last.
int BuildRateTable(uint16_t* table, int limit, int count) {
  table[-1] = static_cast<uint16_t>(limit);
  table[0] = static_cast<uint16_t>(count - 1);
  const uint32_t m = 65536u - 65536u / static_cast<uint32_t>(limit);
  uint32_t b = 0;
  for (int i = 1; i <= count - 1; ++i) {
    b = ((b * m) >> 16) + 16;
    const uint32_t flag = i < count - 1 ? 0x8000u : 0u;
    table[i] = static_cast<uint16_t>(flag | (524288u / b));
  }
  return count - 1;
}

void BuildRateTables() {
  uint16_t* next = g_rateStorage;
  for (int t = 0; t < vosk::kRateTableCount; ++t) {
    BuildRateTable(next + 1, kRateTablePairs[t][0], kRateTablePairs[t][1]);
    g_rateTables[t] = next + 1;
    next += kRateTablePairs[t][1] + 1;
  }
}

// Rule: S[i] is i shifted right eight times, XORed with 0xEDB88320 after each
// shift that drops a set bit; CrcTable[i ^ 0xFF] = S[i] ^ 0xFF000000. This
// folds the standard initial value and final complement into the table.
void BuildCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    CrcTable[i ^ 0xFF] = v ^ 0xFF000000u;
  }
}

void ResetCoder(RangeCoderData& c, uint8_t* payload, int32_t capacity) {
  c.range = 0xFFFFFFFFu;
  c.out = payload;
  c.outWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload));
  c.capacity = capacity;
  c.overflow = 0;
  c.low = c.carry = c.cache = c.pendingFF = c.crc = 0;
  c.outPos = c.outPosAtLastFrame = 0;
  c.reserved13 = 0;
}

// Codes the block-end decision (a 0 at p = 1), then moves the interval start
// out through cache until nothing of it is left. Held-back 0xFF bytes and a
// final cache of 0xFF are not written: a reader supplies 0xFF past the end.
void FlushCoder(RangeCoderData& c) {
  c.range >>= 15;
  do {
    c.range <<= 8;
    ShiftLow(c);
  } while (c.range < vosk::kRangeTop);
  c.range -= 1;
  do {
    ShiftLow(c);
    c.range = (c.range << 8) | 0xFFu;
  } while (!(c.low == 0 && c.range == 0xFFFFFFFFu));
  if (c.cache != 0xFF) vosk::coder_detail::EmitByte(c, c.cache);
}
