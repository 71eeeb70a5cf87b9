#include "analysis/grid_recoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "analysis/grid_partition_code.h"
#include "analysis/grid_partition_code_testonly.h"

namespace {

struct Recoded {
  uint8_t flags[vosk::kGridFlagCapacity];
  int8_t levels[vosk::kGridLevelCapacity];
  int flagBytes;
  int levelBytes;
  int refFlagBytes;
  int refLevelBytes;
};

// Re-encodes `grid` against the reference streams as EmitHits does.
Recoded Recode(GainGrid& grid, const uint8_t* refFlags, const int8_t* refLevels) {
  GridCoderData coder{};
  std::memcpy(coder.flagScratch, refFlags, sizeof(coder.flagScratch));
  std::memcpy(coder.levelScratch, refLevels, sizeof(coder.levelScratch));
  Recoded out{};
  std::memset(out.flags, 0xA5, sizeof(out.flags));
  std::memset(out.levels, 0x5A, sizeof(out.levels));
  coder.flagCursor = coder.flagScratch;
  coder.levelCursor = coder.levelScratch;
  coder.flagOut = out.flags;
  coder.levelOut = out.levels;
  for (int t = 0; t < 4; ++t) {
    coder.column = 8 * t;
    coder.RecodeGrid8x8(&grid[0][8 * t], 0);
  }
  out.flagBytes = static_cast<int>(coder.flagOut - out.flags);
  out.levelBytes = static_cast<int>(coder.levelOut - out.levels);
  out.refFlagBytes = static_cast<int>(coder.flagCursor - coder.flagScratch);
  out.refLevelBytes = static_cast<int>(coder.levelCursor - coder.levelScratch);
  return out;
}

void Decode(GainGrid& grid, const uint8_t* flags, const int8_t* levels) {
  GridCoderData coder{};
  DecodeGainGrid(coder, grid, flags, levels);
}

TEST(GridRecoderTest, DecodedReferenceAsMeasuredGridGivesTheReferenceStreams) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    uint8_t flags[512] = {};
    int8_t levels[256] = {};
    int levelBytes = 0;
    const int flagBytes = MakeRandomGridCode(rng, flags, levels, trial % 101, 15, &levelBytes);
    GainGrid grid;
    Decode(grid, flags, levels);
    GainGrid measured;
    std::memcpy(measured, grid, sizeof(grid));
    const Recoded out = Recode(measured, flags, levels);
    ASSERT_EQ(out.flagBytes, flagBytes) << trial;
    ASSERT_EQ(out.levelBytes, levelBytes) << trial;
    EXPECT_EQ(std::memcmp(out.flags, flags, flagBytes), 0) << trial;
    EXPECT_EQ(std::memcmp(out.levels, levels, levelBytes), 0) << trial;
    EXPECT_EQ(std::memcmp(measured, grid, sizeof(grid)), 0) << trial;
  }
}

// Random references and measured grids within +-240: the new code is valid
// and within the stream capacity, decodes to exactly the rewritten grid,
// keeps rows 0 and 7 of the decoded reference, reads the whole reference and
// refines its tree (every output leaf lies inside one reference leaf).
TEST(GridRecoderTest, NewCodeDecodesToTheRewrittenGridAndRefinesTheReferenceTree) {
  std::mt19937 rng(12);
  for (int trial = 0; trial < 600; ++trial) {
    uint8_t flags[512] = {};
    int8_t levels[256] = {};
    int refLevels = 0;
    const int refFlags = MakeRandomGridCode(rng, flags, levels, trial % 101, 15, &refLevels);
    GainGrid reference;
    Decode(reference, flags, levels);
    GainGrid measured;
    const int spread = (trial % 4 == 0) ? 240 : (trial % 4 == 1 ? 40 : 120);
    std::uniform_int_distribution<int> noise(-spread, spread);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 32; ++c) {
        int v = reference[r][c] + noise(rng);
        measured[r][c] = v > 240 ? 240 : (v < -240 ? -240 : v);
      }
    const Recoded out = Recode(measured, flags, levels);
    ASSERT_EQ(out.refFlagBytes, refFlags) << trial;
    ASSERT_EQ(out.refLevelBytes, refLevels) << trial;
    ASSERT_LE(out.flagBytes, vosk::kGridMaxFlagBytes);
    ASSERT_LE(out.levelBytes, vosk::kGridMaxLevels);

    GainGrid decoded;
    GridCoderData coder{};
    DecodeGainGrid(coder, decoded, out.flags, out.levels);
    EXPECT_EQ(coder.flagCursor - out.flags, out.flagBytes) << trial;
    EXPECT_EQ(coder.levelCursor - out.levels, out.levelBytes) << trial;
    EXPECT_EQ(std::memcmp(decoded, measured, sizeof(decoded)), 0) << trial;
    for (int c = 0; c < 32; ++c) {
      EXPECT_EQ(measured[0][c], reference[0][c]) << trial;
      EXPECT_EQ(measured[7][c], reference[7][c]) << trial;
    }
    for (int r = 1; r < 7; ++r)
      for (int c = 0; c < 32; ++c) {
        EXPECT_LE(measured[r][c], 240);
        EXPECT_GE(measured[r][c], -240);
      }
    const GridCodeWalkRef refWalk = WalkGridCodeRef(flags, levels);
    const GridCodeWalkRef newWalk = WalkGridCodeRef(out.flags, out.levels);
    for (const GridLeafRef& leaf : newWalk.leaves) {
      bool inside = false;
      for (const GridLeafRef& ref : refWalk.leaves)
        inside |= leaf.row >= ref.row && leaf.row + leaf.rows <= ref.row + ref.rows && leaf.column >= ref.column &&
                  leaf.column + leaf.columns <= ref.column + ref.columns;
      EXPECT_TRUE(inside) << trial;
    }
  }
}

// Reference: four one-leaf tiles with level 3.
struct OneLeafTiles {
  uint8_t flags[512] = {};
  int8_t levels[256] = {3, 3, 3, 3};
};

TEST(GridRecoderTest, TileThatStillFitsItsReferenceLevelStaysOneLeaf) {
  OneLeafTiles ref;
  GainGrid measured;
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> noise(-14, 14);
  for (auto& row : measured)
    for (int32_t& cell : row) cell = 48 + noise(rng);
  const Recoded out = Recode(measured, ref.flags, ref.levels);
  ASSERT_EQ(out.flagBytes, 4);
  ASSERT_EQ(out.levelBytes, 4);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(out.flags[t], 0);
    EXPECT_EQ(out.levels[t], 3);
  }
  for (auto& row : measured)
    for (int32_t cell : row) EXPECT_EQ(cell, 48);
}

// Reference of tile 0: split by rows (D = 0) into two 4x8, the top one split
// by rows into two 2x8 leaves (rows 0-1 and 2-3); the bottom a 4x8 leaf.
// Other tiles are one leaf each. Leaf levels: rows 0-1 -> a, rows 2-3 -> b.
void TwoRowReference(uint8_t* flags, int8_t* levels, int8_t a, int8_t b) {
  const uint8_t f[] = {255, 0, 255, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(flags, f, sizeof(f));
  const int8_t l[] = {a, b, 0, 0, 0, 0};
  std::memcpy(levels, l, sizeof(l));
}

TEST(GridRecoderTest, TwoRowLeafInRowsTwoAndThreeTakesItsFreshLevel) {
  uint8_t flags[512] = {};
  int8_t levels[256] = {};
  TwoRowReference(flags, levels, 2, -9);
  GainGrid measured{};
  for (int r = 2; r < 4; ++r)
    for (int c = 0; c < 8; ++c) measured[r][c] = 100;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 8; ++c) measured[r][c] = 32 + (c % 2 ? 10 : -10);  // fits level 2
  const Recoded out = Recode(measured, flags, levels);
  // Rows 0-1 keep the reference level 2, rows 2-3 take 6 (100 / 16 rounded).
  EXPECT_EQ(out.levels[0], 2);
  EXPECT_EQ(out.levels[1], 6);
  EXPECT_EQ(measured[0][0], 32);
  EXPECT_EQ(measured[3][7], 96);
}

TEST(GridRecoderTest, TwoRowLeafInRowsZeroAndOneKeepsTheReferenceLevelOrIsSearched) {
  uint8_t flags[512] = {};
  int8_t levels[256] = {};
  TwoRowReference(flags, levels, 5, 0);
  GainGrid measured{};
  for (int c = 0; c < 8; ++c) measured[0][c] = measured[1][c] = 100;  // E_5 = 400 < 74^2
  Recoded out = Recode(measured, flags, levels);
  EXPECT_EQ(out.flags[4], 0);
  EXPECT_EQ(out.levels[0], 5);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(measured[1][c], 80);

  TwoRowReference(flags, levels, 0, 0);
  for (int c = 0; c < 8; ++c) measured[0][c] = measured[1][c] = 100;  // E_0 = 10000 >= 74^2
  out = Recode(measured, flags, levels);
  // Flags: root split, D, top 4x8 split, D, then the 2x8 half: split now.
  EXPECT_EQ(out.flags[4], 255);
  // Searched with the inherited level 0: its 2x2 blocks fit 0 (E_0 = 10000 <
  // 133^2) and no block in rows 0-1 takes a fresh level.
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(measured[0][c], 0);
    EXPECT_EQ(measured[1][c], 0);
  }
}

// Every tile split down to pairs of single cells (random directions): in
// rows 1 to 6 a cell takes clamp(floor((v + 8) / 16)), so 240 gives 15 and
// -240 gives -15; rows 0 and 7 keep their reference levels.
TEST(GridRecoderTest, ReferencePairsKeepLevelsInEdgeRowsAndTakeFreshOnesInside) {
  std::mt19937 rng(14);
  uint8_t flags[512] = {};
  int8_t levels[256] = {};
  const int flagBytes = MakeRandomGridCode(rng, flags, levels, 100, 15);
  GainGrid reference;
  Decode(reference, flags, levels);
  GainGrid measured;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 32; ++c) measured[r][c] = (c % 2 == 0) ? 240 : -240;
  const Recoded out = Recode(measured, flags, levels);
  ASSERT_EQ(out.flagBytes, flagBytes);
  ASSERT_EQ(std::memcmp(out.flags, flags, flagBytes), 0);  // fully split: the tree is the same
  for (int c = 0; c < 32; ++c) {
    EXPECT_EQ(measured[0][c], reference[0][c]);
    EXPECT_EQ(measured[7][c], reference[7][c]);
    for (int r = 1; r < 7; ++r) EXPECT_EQ(measured[r][c], c % 2 == 0 ? 240 : -240) << r << " " << c;
  }
}

TEST(GridRecoderTest, ThresholdTableRowsAreIdentical) {
  const int32_t expected[8] = {15, 25, 42, 74, 133, 245, 245, 245};
  for (int t = 0; t < 4; ++t)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(RecodeThresholdTable[t][j], expected[j]);
}

}  // namespace
