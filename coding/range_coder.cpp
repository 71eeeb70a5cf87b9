#include "coding/range_coder.h"

#include <cstring>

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

uint16_t g_rateStorage[TotalRateEntries()];
const uint16_t* g_rateTables[vosk::kRateTableCount];

inline void EmitByte(RangeCoderData& c, uint32_t b) {
  b &= 0xFF;
  c.crc = (c.crc >> 8) ^ CrcTable[(c.crc ^ b) & 0xFF];
  if (c.outPos < c.capacity) {
    c.out[c.outPos] = static_cast<uint8_t>(b);
  } else {
    c.overflow = 1;  // never written past the buffer
  }
  c.outPos += 1;
  c.byteCount += 1;
}

inline void AddToLow(RangeCoderData& c, uint32_t v) {
  uint32_t sum = c.low + v;
  if (sum < c.low) c.carry += 1;
  c.low = sum;
}

inline void Renormalise(RangeCoderData& c) {
  while (c.range < (1u << 24)) {
    c.range <<= 8;
    ShiftLow(c);
  }
}

inline int Clamp15(int v) { return v <= 0 ? 1 : (v >= 32767 ? 32767 : v); }

}  // namespace

const uint16_t* RateTable(int number) { return g_rateTables[number]; }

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

void ShiftLow(RangeCoderData& c) {
  if (c.low < 0xFF000000u || c.carry != 0) {
    EmitByte(c, c.cache + c.carry);
    for (; c.pendingFF != 0; --c.pendingFF) EmitByte(c, c.carry - 1);
    c.carry = 0;
    c.cache = c.low >> 24;
  } else {
    c.pendingFF += 1;
  }
  c.low <<= 8;
}

void EncodeBit(RangeCoderData& c, int bit, uint32_t p) {
  const uint32_t bound = (c.range >> 15) * p;
  if (bit == 0) {
    c.range = bound;
  } else {
    AddToLow(c, bound);
    c.range -= bound;
  }
  Renormalise(c);
}

void EncodeRawBits(RangeCoderData& c, uint32_t value, int n) {
  c.range >>= n;
  AddToLow(c, value * c.range);
  Renormalise(c);
}

void FlushCoder(RangeCoderData& c) {
  c.range >>= 15;
  do {
    c.range <<= 8;
    ShiftLow(c);
  } while (c.range < (1u << 24));
  c.range -= 1;
  do {
    ShiftLow(c);
    c.range = (c.range << 8) | 0xFFu;
  } while (!(c.low == 0 && c.range == 0xFFFFFFFFu));
  if (c.cache != 0xFF) EmitByte(c, c.cache);
}

void AdaptModel(BitModelData& model, int bit, const uint16_t* table, int k) {
  int count = model.count + 1;
  if (count > table[0]) count = table[0];
  model.count = static_cast<uint16_t>(count);
  const int rate = table[count] & 0x7FFF;
  const int kept = ((32768 - rate) * static_cast<int>(model.prob) + 0x7FFF) >> 15;
  const int share = (rate * k) >> 15;
  const int added = bit ? share : rate - share;
  model.prob = static_cast<uint16_t>(Clamp15(kept + added));
}

void AdaptFixed(uint16_t& p, int bit, int rate, int target0, int target1) {
  const int target = bit ? target1 : target0;
  const int v = p - ((rate * (static_cast<int>(p) - target)) >> 15);
  p = static_cast<uint16_t>(Clamp15(v));
}

int MixProb(int p1, int p2, int w) { return p1 + ((w * (p2 - p1)) >> 15); }

void AdaptWeight(uint16_t& w, int p1, int p2, int bit, int threshold, int rate, int t0, int t1) {
  const int d = p2 - p1;
  if (d >= -threshold && d <= threshold) return;
  const int t = bit ? t1 : t0;
  const int ideal = (32768 * (t - p1)) / d;
  // The product may leave the 32-bit range; it wraps like the rest of the coder's arithmetic.
  const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(rate) *
                                               static_cast<uint32_t>(ideal - static_cast<int>(w)));
  int v = w + (product >> 15);
  if (v < 0) v = 0;
  if (v > 32768) v = 32768;
  w = static_cast<uint16_t>(v);
}
