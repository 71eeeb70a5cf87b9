/*
 * Pins the gain tables and their look-up, the set-up of a hit channel and the rotations of its
 * rings. GainTable and GainLogTable are checked entry by entry against closed rules computed in
 * long double, and by CRC. LookupGainLog is checked at level boundaries, for rounding to each
 * level's step, for never falling and against GainTable. The channel tests build channels through
 * NewChannel and move their state by rotating rings. They then check what a second InitHitChannel
 * resets and what it keeps, and that a whole-channel copy keeps pointing into the channel it came
 * from.
 */
#include "include/hit_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "coding/crc32_testonly.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A channel as its owner creates it: cleared to zero, then set up.
std::unique_ptr<CHitChannel> NewChannel() {
  // make_unique value-initialises the channel, which is what clears every member to zero before
  // InitHitChannel.
  auto channel = std::make_unique<CHitChannel>();
  InitHitChannel(*channel);
  return channel;
}

// ---------------------------------------------------------------------------
// GainTable

TEST(GainTable, TellingValues) {
  // The first entries show the rounding: 32 * 10^(1/200) = 32.37 gives 32, 32 * 10^(2/200) = 32.74
  // gives 33, 32 * 10^(4/200) = 33.51 gives 34.
  EXPECT_EQ(GainTable[0], 32);
  EXPECT_EQ(GainTable[1], 32);
  EXPECT_EQ(GainTable[2], 33);
  EXPECT_EQ(GainTable[3], 33);
  EXPECT_EQ(GainTable[4], 34);
  EXPECT_EQ(GainTable[200], 320);  // 20 dB: a factor of 10
  // 32 * 10^1.2 = 507.2.
  EXPECT_EQ(GainTable[240], 507);
  // From index 904 on, the table stays at round(32 * 10^4.52) = 1059620.
  for (int k = 904; k < vosk::kGainTableSize; ++k) EXPECT_EQ(GainTable[k], 1059620) << k;
}

TEST(GainTable, EveryEntryFollowsTheRule) {
  for (int k = 0; k <= vosk::kGainStepTop; ++k) {
    // The rule in long double, rounded half up by floor(v + 0.5).
    const long double v = 32.0L * std::pow(10.0L, static_cast<long double>(k) / 200.0L);
    EXPECT_EQ(GainTable[k], static_cast<int32_t>(std::floor(v + 0.5L))) << k;
    if (k > 0) {
      // No entry may be lower than the one before it.
      EXPECT_GE(GainTable[k], GainTable[k - 1]) << k;
    }
  }
}

// The hashes pin the literal data; the tests above check every entry against its rule.
TEST(GainTable, Hash) { EXPECT_EQ(BitwiseCrc32OfArray(GainTable, vosk::kGainTableSize), 0x12B6F19Eu); }

// ---------------------------------------------------------------------------
// GainLogTable and LookupGainLog

int32_t Steps(long double x) { return static_cast<int32_t>(std::floor(200.0L * std::log10(x / 32.0L) + 0.5L)); }

TEST(GainLogTable, EveryEntryFollowsTheRule) {
  // Below x = 32 the logarithm would be negative, and those entries hold 0.
  for (int x = 0; x < vosk::kGainLogFineSize; ++x)
    EXPECT_EQ(GainLogTable.level0[x], x < 32 ? 0 : Steps(x)) << x;
  // Coarse level l covers base[l] upward in steps of step[l]; each base and step is 8 times the
  // previous one, and entry i stands for base + step * i.
  const int32_t base[4] = {256, 2048, 16384, 131072};
  const int32_t step[4] = {8, 64, 512, 4096};
  for (int l = 0; l < vosk::kGainLogCoarseLevels; ++l)
    for (int i = 0; i < vosk::kGainLogCoarseSize; ++i)
      EXPECT_EQ(GainLogTable.coarse[l][i], Steps(base[l] + step[l] * i)) << l + 1 << " " << i;
}

TEST(GainLogTable, FirstAndLastEntriesOfTheCoarseLevels) {
  // The last entry of each level equals the first of the next, e.g. 361 = round(200 * log10(2048 /
  // 32)) = round(361.24), so the levels meet at the next level's base.
  const int16_t first[4] = {181, 361, 542, 722};
  const int16_t last[4] = {361, 542, 722, 903};
  for (int l = 0; l < 4; ++l) {
    EXPECT_EQ(GainLogTable.coarse[l][0], first[l]) << l + 1;
    EXPECT_EQ(GainLogTable.coarse[l][vosk::kGainLogCoarseSize - 1], last[l]) << l + 1;
  }
}

TEST(GainLogTable, Hash) {
  EXPECT_EQ(BitwiseCrc32OfArray(GainLogTable.level0, vosk::kGainLogFineSize), 0xBB7240B8u);
  EXPECT_EQ(BitwiseCrc32OfArray(&GainLogTable.coarse[0][0], vosk::kGainLogCoarseLevels * vosk::kGainLogCoarseSize),
            0x5A6F8905u);
}

TEST(LookupGainLog, LevelsAndBoundaries) {
  // At the first coarse level, 259 rounds down to the point 256 (181) and 260 up to 264
  // (round(183.3) = 183). 1048575 rounds to the top point 1048576 and gives 903, while 1048576
  // itself already lies past the table and gives 904.
  const struct {
    int32_t x;
    int32_t steps;
  } kCases[] = {
      {0, 0},         {31, 0},        {32, 0},        {33, 3},         {64, 60},       {255, 180},
      {256, 181},     {259, 181},     {260, 183},     {2043, 361},     {2044, 361},    {2047, 361},
      {2048, 361},    {16383, 542},   {16384, 542},   {131071, 722},   {131072, 722},  {1048575, 903},
      {1048576, 904}, {1048577, 904}, {0x7FFFFFFF, 904},
      // Ratios of 2^31 or more arrive as negative int32 and are beyond the table.
      {INT32_MIN, 904}, {-1, 904},
  };
  for (const auto& c : kCases) EXPECT_EQ(LookupGainLog(c.x), c.steps) << c.x;
}

// Each level rounds x to the nearest multiple of its step before the look-up.
TEST(LookupGainLog, RoundsToTheLevelStep) {
  const int32_t base[4] = {256, 2048, 16384, 131072};
  const int32_t step[4] = {8, 64, 512, 4096};
  for (int l = 0; l < 4; ++l) {
    for (int32_t x = base[l]; x < 8 * base[l]; ++x) {
      // Integer rounding to the nearest step: at the first level x = 260 gives (4 + 4) / 8 = 1,
      // the entry for 264.
      int32_t nearest = (x - base[l] + step[l] / 2) / step[l];
      // Indexes past the level's last entry are held at the last one.
      if (nearest > vosk::kGainLogCoarseSize - 1) nearest = vosk::kGainLogCoarseSize - 1;
      ASSERT_EQ(LookupGainLog(x), GainLogTable.coarse[l][nearest]) << x;
    }
  }
}

TEST(LookupGainLog, StaysCloseToTheLogarithmAndNeverFalls) {
  int32_t previous = 0;
  // Runs 4096 past the top of the tables, where the look-up must stay at 904.
  for (int32_t x = 32; x <= vosk::kGainLogTopX + 4096; ++x) {
    const int32_t steps = LookupGainLog(x);
    ASSERT_GE(steps, previous) << x;
    const long double exact = 200.0L * std::log10(static_cast<long double>(x) / 32.0L);
    // The exact logarithm is capped at 904 like the look-up, and no result may be more than 2
    // steps from it.
    ASSERT_LE(std::fabs(static_cast<long double>(steps) - std::fmin(exact, 904.0L)), 2.0L) << x;
    previous = steps;
  }
}

// GainTable and LookupGainLog are near inverses.
TEST(LookupGainLog, InvertsGainTable) {
  for (int k = 0; k <= vosk::kGainStepTop; ++k) EXPECT_NEAR(LookupGainLog(GainTable[k]), k, 2) << k;
}

// ---------------------------------------------------------------------------
// InitHitChannel

TEST(InitHitChannel, TwiddlesAndWindows) {
  auto ch = NewChannel();
  for (int i = 0; i < vosk::kImdctLength; ++i) {
    // The same angles as BuildHitChannelTables, in long double; 6e-8 allows for the float rounding
    // of the tables.
    const long double theta = (i + 0.125L) * static_cast<long double>(kPi) / 1024.0L;
    ASSERT_NEAR(ch->imdctCos[i], -std::cos(theta), 6e-8L) << i;
    ASSERT_NEAR(ch->imdctSin[i], -std::sin(theta), 6e-8L) << i;
    const long double w = std::sin((i + 0.5L) * static_cast<long double>(kPi) / 2048.0L);
    ASSERT_NEAR(ch->mdctWindow[i], 2.0L * w, 1.2e-7L) << i;
    // Exact equality holds because the tables store float(-w / 2) and float(2w) from the same
    // double w, and scaling by powers of two does not change the rounding to float.
    ASSERT_EQ(ch->imdctWindow[i], -ch->mdctWindow[i] / 4.0f) << i;
  }
  EXPECT_NEAR(ch->mdctWindow[0], 0.0015339802f, 1e-9f);  // 2 sin(pi / 4096)
  // Both middle entries lie at pi / 2 -+ pi / 4096, where 2 sin is within 1e-6 of 2.
  EXPECT_NEAR(ch->mdctWindow[1023], 2.0f, 1e-6f);
  EXPECT_NEAR(ch->mdctWindow[1024], 2.0f, 1e-6f);
  // The window is symmetric and power complementary.
  for (int j = 0; j < 1024; ++j) {
    // sin(pi - x) = sin x pairs entry j with 2047 - j, and the test demands the very same float
    // for both.
    EXPECT_EQ(ch->mdctWindow[j], ch->mdctWindow[2047 - j]) << j;
    const double a = static_cast<double>(ch->mdctWindow[j]) / 2.0;
    const double b = static_cast<double>(ch->mdctWindow[j + 1024]) / 2.0;
    // Entry j + 1024 holds 2 cos((j + 0.5) pi / 2048), so halving both gives sin^2 + cos^2 = 1.
    EXPECT_NEAR(a * a + b * b, 1.0, 3e-7) << j;
  }
}

TEST(InitHitChannel, RingsCountersAndFlags) {
  auto ch = NewChannel();
  const HitRingData& ring = ch->hitRing;
  EXPECT_EQ(ring.readRef, 0);
  EXPECT_EQ(ring.readEmit, 0);
  EXPECT_EQ(ring.readGc, 0);
  for (int j = 0; j < vosk::kHitRecords; ++j) {
    // Each slot starts on the record of its own index.
    EXPECT_EQ(ring.slot[j], &ring.records[j]);
    EXPECT_EQ(ring.records[j].pairFirst, 0);
    // Past the end of both gain paths: no path applies the record.
    EXPECT_EQ(ring.records[j].posGc, 128);
    EXPECT_EQ(ring.records[j].posRef, 128);
  }
  for (int k = 0; k < vosk::kGcRingBlocks; ++k) {
    // Every block-ring pointer starts on the row of its own index.
    EXPECT_EQ(ch->gcRingPtr[k], ch->gcRing[k]);
    EXPECT_EQ(ch->gcSumRingPtr[k], ch->gcSumRing[k]);
  }
  for (int k = 0; k < vosk::kDecodeRingBlocks; ++k) EXPECT_EQ(ch->decodeRingPtr[k], ch->decodeRing[k]);
  for (int k = 0; k < vosk::kInRingBlocks; ++k) EXPECT_EQ(ch->inRingPtr[k], ch->inRing[k]);
  for (int k = 0; k < vosk::kRefRingBlocks; ++k) EXPECT_EQ(ch->refRingPtr[k], ch->refRing[k]);
  for (int k = 0; k < vosk::kGcSubBlocks; ++k) EXPECT_EQ(ch->gcSubPtr[k], ch->gcSub[k]);
  // Each filterbank has 8 analysis pointers onto 32-float vectors and 8 synthesis pointers onto
  // 64-float vectors, pointer k starting on vector k.
  const auto checkRings = [](float* const* ana, float* const* syn, float (*anaVec)[32], float (*synVec)[64]) {
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(ana[k], anaVec[k]);
      EXPECT_EQ(syn[k], synVec[k]);
    }
  };
  checkRings(ch->fbGcOwn.anaRing, ch->fbGcOwn.synRing, ch->fbGcOwn.anaVec, ch->fbGcOwn.synVec);
  checkRings(ch->fbGcSum.anaRing, ch->fbGcSum.synRing, ch->fbGcSum.anaVec, ch->fbGcSum.synVec);
  checkRings(ch->fbRef.anaRing, ch->fbRef.synRing, ch->fbRef.anaVec, ch->fbRef.synVec);
  checkRings(ch->fbPowIn.anaRing, ch->fbPowIn.synRing, ch->fbPowIn.anaVec, ch->fbPowIn.synVec);
  checkRings(ch->fbPowRef.anaRing, ch->fbPowRef.synRing, ch->fbPowRef.anaVec, ch->fbPowRef.synVec);
  EXPECT_EQ(ch->gcCount, 0);
  EXPECT_EQ(ch->refHold, 0);
  EXPECT_EQ(ch->measureCount, 0);
  EXPECT_EQ(ch->applyCount, 0);
  EXPECT_EQ(ch->refStarted, 0);
  // flagIndex starts at 4, and every hit flag at -1.
  EXPECT_EQ(ch->flagIndex, 4);
  for (int k = 0; k < vosk::kHitFlags; ++k) EXPECT_EQ(ch->hitFlags[k], -1);
  // The test requires fftBuf to start on a 16-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ch->fftBuf) % 16, 0u);
}

// A second set-up (the kernel's at each stream start) puts every pointer and
// counter back but keeps the signal memory and the records' contents.
TEST(InitHitChannel, AgainKeepsSamplesAndRecordContents) {
  auto ch = NewChannel();
  // Use the channel: rotate rings, fill memory, move counters.
  RotateBlockRing(ch->gcRingPtr, vosk::kGcRingBlocks);
  RotateBlockRing(ch->decodeRingPtr, vosk::kDecodeRingBlocks);
  RotateBlockRing(ch->gcSubPtr, vosk::kGcSubRingBlocks);
  // Five new records with positions 7..11; the first one takes the storage of records[31].
  for (int i = 0; i < 5; ++i) RotateHitRing(ch->hitRing)->position = 7 + i;
  ch->hitRing.readGc = 3;
  ch->hitRing.records[2].grid[3][4] = 160;
  ch->hitRing.records[2].pairFirst = 1;
  ch->hitRing.records[2].crossFade = 1;
  std::vector<float> samples(32 * 3);
  // One filterbank slot on 32 samples of 0.25 rotates fbPowIn's analysis ring once.
  PqmfPowerSlot(ch->fbPowIn, samples.data(), std::vector<float>(32, 0.25f).data());
  ch->gcRing[3][100] = 0.5f;
  ch->inRing[4][1023] = -0.5f;
  ch->powRef[31][31] = 2.0f;
  ch->gcCount = 2;
  ch->flagIndex = 5;
  ch->hitFlags[0] = 1;
  // The value under analysis pointer 0 after that rotation, looked for later in its vector.
  const float vector0 = ch->fbPowIn.anaRing[0][0];

  // The second set-up, over a channel in use.
  InitHitChannel(*ch);
  EXPECT_EQ(ch->gcRingPtr[0], ch->gcRing[0]);
  EXPECT_EQ(ch->decodeRingPtr[0], ch->decodeRing[0]);
  EXPECT_EQ(ch->gcSubPtr[0], ch->gcSub[0]);
  EXPECT_EQ(ch->fbPowIn.anaRing[0], ch->fbPowIn.anaVec[0]);
  for (int j = 0; j < vosk::kHitRecords; ++j) EXPECT_EQ(ch->hitRing.slot[j], &ch->hitRing.records[j]);
  EXPECT_EQ(ch->hitRing.readGc, 0);
  EXPECT_EQ(ch->gcCount, 0);
  EXPECT_EQ(ch->flagIndex, 4);
  EXPECT_EQ(ch->hitFlags[0], -1);
  // Kept.
  EXPECT_EQ(ch->hitRing.records[2].grid[3][4], 160);
  EXPECT_EQ(ch->hitRing.records[2].crossFade, 1);
  EXPECT_EQ(ch->hitRing.records[31].position, 7);  // the first record made took slot 31's storage
  EXPECT_EQ(ch->gcRing[3][100], 0.5f);
  EXPECT_EQ(ch->inRing[4][1023], -0.5f);
  EXPECT_EQ(ch->powRef[31][31], 2.0f);
  EXPECT_EQ(ch->fbPowIn.anaVec[7][0], vector0);  // the slot went to vector 7 after one rotation
  // Reset.
  EXPECT_EQ(ch->hitRing.records[2].pairFirst, 0);
  EXPECT_EQ(ch->hitRing.records[2].posGc, 128);
}

// ---------------------------------------------------------------------------
// Ring rotations

TEST(HitRing, NewRecordsTakeTheOldestStorageCleared) {
  auto ch = NewChannel();
  HitRingData& ring = ch->hitRing;
  for (int j = 0; j < vosk::kHitRecords; ++j) {
    // Non-zero bytes everywhere, so the clearing by RotateHitRing shows.
    std::memset(ring.records[j].grid, 0x11, sizeof(GainGrid));
    ring.records[j].splitFlags[511] = 9;
    ring.records[j].levels[255] = -9;
  }
  // 40 rotations run past the 32 records, so storage is reused.
  for (int n = 1; n <= 40; ++n) {
    HitData* const oldest = ring.slot[31];
    HitData* const record = RotateHitRing(ring);
    // The storage under the oldest slot becomes the new record and moves to slot 0.
    ASSERT_EQ(record, oldest);
    ASSERT_EQ(ring.slot[0], record);
    // Every field of the new record is zero.
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    for (size_t i = 0; i < sizeof(HitData); ++i) ASSERT_EQ(bytes[i], 0) << n << " " << i;
    record->position = n;
    // Newest first: slot[k] holds the record made k rotations ago.
    for (int k = 0; k < vosk::kHitRecords && k < n; ++k) ASSERT_EQ(ring.slot[k]->position, n - k);
    // The counters are the callers'.
    ASSERT_EQ(ring.readGc, 0);
    ASSERT_EQ(ring.readRef, 0);
  }
  // Still a permutation of the storage.
  for (int j = 0; j < vosk::kHitRecords; ++j) {
    int seen = 0;
    // Counts the slots that point at records[j].
    for (int k = 0; k < vosk::kHitRecords; ++k) seen += ring.slot[k] == &ring.records[j];
    EXPECT_EQ(seen, 1) << j;
  }
}

TEST(BlockRing, PointerZeroIsTheOldest) {
  float blocks[7][4] = {};
  float* ring[7];
  // Pointer k starts on block k.
  for (int k = 0; k < 7; ++k) ring[k] = blocks[k];
  for (int n = 1; n <= 9; ++n) {
    RotateBlockRing(ring, 7);
    // After n rotations pointer k sits on block (k + n) mod 7. With n = 1, pointer 0 is on block 1
    // and pointer 6 on block 0, so the oldest block comes back as the newest at the end, the
    // reverse of the hit ring's order.
    for (int k = 0; k < 7; ++k) ASSERT_EQ(ring[k], blocks[(k + n) % 7]) << n << " " << k;
  }
}

// The kernel's save slots copy whole channels and copy them back into the
// same kernel: the pointers inside then designate the live channel again.
TEST(HitChannelCopy, CopyBackIntoTheSameChannelKeepsItsPointersValid) {
  auto ch = NewChannel();
  // A second, separately allocated channel, so its storage differs from ch's.
  auto image = std::make_unique<CHitChannel>();
  // The rotations make the pointers differ from a fresh set-up before the image is taken.
  RotateBlockRing(ch->inRingPtr, vosk::kInRingBlocks);
  RotateHitRing(ch->hitRing);
  *image = *ch;
  // The image points into the channel it was taken from, not into itself.
  EXPECT_EQ(image->inRingPtr[0], ch->inRing[1]);
  EXPECT_EQ(image->hitRing.slot[0], &ch->hitRing.records[31]);
  // Go on, then restore.
  RotateBlockRing(ch->inRingPtr, vosk::kInRingBlocks);
  RotateHitRing(ch->hitRing);
  *ch = *image;
  // The pointers match the state at the image again and are valid, since they point into ch
  // itself.
  EXPECT_EQ(ch->inRingPtr[0], ch->inRing[1]);
  EXPECT_EQ(ch->hitRing.slot[0], &ch->hitRing.records[31]);
  EXPECT_EQ(ch->hitRing.slot[1], &ch->hitRing.records[0]);
  // The restored channel equals the image byte for byte.
  EXPECT_EQ(std::memcmp(ch.get(), image.get(), sizeof(CHitChannel)), 0);
}

}  // namespace
