// Start-up tables: the telling entries of each rule, an independent
// re-computation where one exists, and a CRC-32 of every table so that any
// change to a built table shows up.
#include "frontend/startup_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "analysis/fft_twiddles.h"
#include "coding/crc32_testonly.h"
#include "coding/range_coder.h"
#include "include/vosk_common.h"

namespace {

uint32_t TableCrc(const uint8_t* data, size_t size) {
  uint32_t state = 0;
  for (size_t i = 0; i < size; ++i) state = (state >> 8) ^ CrcTable[(state ^ data[i]) & 0xFF];
  return state;
}

TEST(CrcTable, TellingValues) {
  EXPECT_EQ(CrcTable[0xFF], 0xFF000000u);
  const char kCheck[] = "123456789";
  EXPECT_EQ(TableCrc(reinterpret_cast<const uint8_t*>(kCheck), 9), 0xCBF43926u);
  EXPECT_EQ(TableCrc(nullptr, 0), 0u);
}

TEST(CrcTable, MatchesBitwiseCrcOnRandomData) {
  std::mt19937 rng(1);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{255}, size_t{5000}}) {
    EXPECT_EQ(TableCrc(data.data(), size), BitwiseCrc32(data.data(), size)) << size;
  }
}

// (limit, count) of the 32 rate tables in table order, and the CRC-32 of each
// table's count + 1 entries (from entry -1, little-endian u16). Every hash in
// this file was fixed only once the telling entries of its table passed, and
// agrees with a separate re-computation of the rule outside this code base.
struct RateTableFacts {
  int limit, count;
  uint32_t crc;
};
const RateTableFacts kRateTableFacts[vosk::kRateTableCount] = {
    {999, 5000, 0x875621C8u}, {800, 5000, 0x60ECC1F9u}, {700, 4096, 0xE9F54F0Fu},
    {600, 4096, 0xAF321531u}, {550, 4096, 0xC709398Cu}, {512, 3200, 0x6A09D5E9u},
    {450, 2750, 0x33F69E2Au}, {400, 2400, 0xE62F5C4Fu}, {350, 2050, 0x35F5CCB1u},
    {300, 2000, 0x564AAEA4u}, {250, 1400, 0x3C34232Fu}, {200, 1050, 0xAE0B512Fu},
    {175, 950, 0x08CEF624u},  {150, 800, 0xCD60F799u},  {120, 600, 0x8F2BF8D3u},
    {100, 460, 0x20B1285Fu},  {80, 450, 0x6317CA1Au},   {64, 300, 0xD51DCBAFu},
    {45, 200, 0x5286175Fu},   {40, 200, 0xAC5244EEu},   {34, 200, 0x89465C58u},
    {28, 128, 0x56CBC15Eu},   {24, 128, 0x3295C182u},   {20, 100, 0xC24B1D88u},
    {15, 100, 0x847C8DA9u},   {10, 100, 0x211097F5u},   {8, 100, 0xFBB4A6C4u},
    {6, 100, 0xF0BA70E5u},    {5, 100, 0xD747FE62u},    {4, 100, 0xBCADA74Bu},
    {3, 100, 0x26F7BE45u},    {2, 100, 0xA087628Fu},
};

TEST(RateTables, LayoutOfEveryTable) {
  for (int t = 0; t < vosk::kRateTableCount; ++t) {
    SCOPED_TRACE(::testing::Message() << "table " << t);
    const uint16_t* table = RateTable(t);
    const int last = kRateTableFacts[t].count - 1;
    EXPECT_EQ(table[-1], kRateTableFacts[t].limit);
    ASSERT_EQ(table[0], last);
    EXPECT_EQ(table[1], 0x8000);
    for (int i = 1; i < last; ++i) ASSERT_NE(table[i] & 0x8000, 0) << "entry " << i;
    EXPECT_EQ(table[last] & 0x8000, 0);
    // The rate falls from 32768 / 2 (16912 at entry 2 once the limit is 16 or
    // more) and never rises; it stays above 32768 / limit / 2 (b never
    // exceeds about 16 * limit).
    if (kRateTableFacts[t].limit >= 16) {
      EXPECT_EQ(table[2] & 0x7FFF, 16912);
    }
    for (int i = 3; i <= last; ++i) ASSERT_LE(table[i] & 0x7FFF, table[i - 1] & 0x7FFF) << i;
    EXPECT_GE(table[last] & 0x7FFF, 32768 / kRateTableFacts[t].limit / 2);
  }
  EXPECT_EQ(RateTable(0)[0] + 2, 5001) << "entries of table 0";
  EXPECT_EQ(RateTable(31)[0] + 2, 101) << "entries of table 31";
}

TEST(RateTables, Hashes) {
  for (int t = 0; t < vosk::kRateTableCount; ++t) {
    const uint16_t* table = RateTable(t);
    EXPECT_EQ(BitwiseCrc32OfArray(table - 1, static_cast<size_t>(table[0]) + 2),
              kRateTableFacts[t].crc)
        << "table " << t;
  }
}

TEST(CrcTable, Hash) {
  EXPECT_EQ(BitwiseCrc32OfArray(CrcTable, 256), 0x5E117A53u);
}

// Where the portion of size n starts in a twiddle set.
int PortionStart(int n) {
  int pos = 0;
  for (int m = 256; m > n; m >>= 1) pos += 2 * m;
  return pos;
}

TEST(FftTwiddles, TellingGroups) {
  const double kPi = 3.14159265358979323846;
  // First group of the N = 256 portion.
  for (int j = 0; j < 4; ++j) {
    const double theta = j * kPi / 256.0;
    EXPECT_EQ(forwardTwiddles[j], static_cast<float>(-std::sin(theta))) << j;
    EXPECT_EQ(forwardTwiddles[4 + j], static_cast<float>(std::cos(theta) + std::sin(theta))) << j;
    EXPECT_EQ(inverseTwiddles[j], static_cast<float>(std::sin(theta))) << j;
    EXPECT_EQ(inverseTwiddles[4 + j], static_cast<float>(std::cos(theta) - std::sin(theta))) << j;
  }
  EXPECT_EQ(forwardTwiddles[0], 0.0f);
  EXPECT_EQ(forwardTwiddles[4], 1.0f);
  // The single group of the N = 4 portion: 0, pi/4, pi/2, 3pi/4.
  const int g = PortionStart(4);
  EXPECT_EQ(g, 1008);
  const float kHalfRoot2 = 0.70710678f;
  const float kForwardT0[4] = {0.0f, -kHalfRoot2, -1.0f, -kHalfRoot2};
  const float kForwardT1[4] = {1.0f, 2.0f * kHalfRoot2, 1.0f, 0.0f};
  const float kInverseT1[4] = {1.0f, 0.0f, -1.0f, -2.0f * kHalfRoot2};
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(forwardTwiddles[g + j], kForwardT0[j], 1e-7f) << j;
    EXPECT_NEAR(forwardTwiddles[g + 4 + j], kForwardT1[j], 2e-7f) << j;
    EXPECT_NEAR(inverseTwiddles[g + j], -kForwardT0[j], 1e-7f) << j;
    EXPECT_NEAR(inverseTwiddles[g + 4 + j], kInverseT1[j], 2e-7f) << j;
  }
  // cos(3pi/4) + sin(3pi/4) is not exactly 0 in double; the stored value is
  // that double rounded, not 0.
  EXPECT_EQ(forwardTwiddles[g + 7], static_cast<float>(std::cos(3 * kPi / 4) + std::sin(3 * kPi / 4)));
}

// Every value against long double: each is the double result rounded to
// float, so it lies within half a float step (plus the double's error) of the
// exact value.
TEST(FftTwiddles, AgainstLongDouble) {
  const long double kPiL = 3.141592653589793238462643383279502884L;
  for (int n = 256; n >= 4; n >>= 1) {
    const int start = PortionStart(n);
    for (int j = 0; j < n; ++j) {
      const long double theta = j * kPiL / n;
      const long double s = std::sin(theta);
      const long double c = std::cos(theta);
      const int group = start + (j / 4) * 8;
      const int lane = j % 4;
      const struct {
        float got;
        long double want;
      } kValues[4] = {{forwardTwiddles[group + lane], -s},
                      {forwardTwiddles[group + 4 + lane], c + s},
                      {inverseTwiddles[group + lane], s},
                      {inverseTwiddles[group + 4 + lane], c - s}};
      for (const auto& v : kValues) {
        const long double tolerance =
            std::fabs(v.want) * 0x1p-24L * 1.0001L + 1e-15L;
        ASSERT_LE(std::fabs(v.got - v.want), tolerance) << "n " << n << " j " << j;
      }
    }
  }
}

TEST(FftTwiddles, Hashes) {
  EXPECT_EQ(BitwiseCrc32OfArray(forwardTwiddles, vosk::kTwiddleFloats), 0x169C361Fu);
  EXPECT_EQ(BitwiseCrc32OfArray(inverseTwiddles, vosk::kTwiddleFloats), 0x1517D5C7u);
}

TEST(BlockHeaderTemplate, ConstantFields) {
  const BlockHeaderData& h = g_blockHeaderTemplate;
  EXPECT_EQ(h.magic, 0x11F9C684u);
  EXPECT_EQ(h.sampleRate, 44100u);
  EXPECT_EQ(h.channels, 2u);
  EXPECT_EQ(h.frameLength, 1024u);
  EXPECT_EQ(h.formatTag, 0x3164u);
  EXPECT_EQ(h.blockFrames, 0u);
  EXPECT_EQ(h.indexCount, 0u);
  EXPECT_EQ(h.frameCount, 0u);
  EXPECT_EQ(h.dataOffset, 0u);
  EXPECT_EQ(h.dataSize, 0u);
  EXPECT_EQ(h.headerSize, 0u);
  EXPECT_EQ(h.indexSize, 0u);
}

}  // namespace
