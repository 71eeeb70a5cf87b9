#include "analysis/grid_recoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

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

// One member of the re-encoder run on a single block at column 0 of a zero
// grid, as its parent enters it (255 already written for the block): the
// block's inner-row limits and, for blocks of 4x4 and 8x8 cells, the
// look-ahead. The expected streams were worked out from the rules by hand.
using RecodeMember = void (GridCoderData::*)(int32_t*, int32_t);

struct MemberCase {
  const char* name;
  RecodeMember member;
  int row, rows, columns;             // the block: top row, shape (column 0)
  std::vector<int32_t> cells;         // measured, row by row
  std::vector<uint8_t> refFlags;      // follow mode: the reference below the block
  std::vector<int8_t> refLevels;
  int32_t curLevel;                   // search mode: the inherited level
  std::vector<uint8_t> wantFlags;
  std::vector<int8_t> wantLevels;
  std::vector<int32_t> wantCells;
};

TEST(GridRecoderTest, InnerRowLimitsAndLookAheadOfSingleMembers) {
  // A 1x4 block whose pairs each fit their own level (240, 240: level 15,
  // error 0; -100, 240: level 4, error 28936 < 245^2) but not the inherited
  // level -15 (errors 230400 and 125000), while the block as a whole does not
  // fit one level (error 21700 >= 133^2).
  const std::vector<int32_t> pairs = {240, 240, -100, 240};
  // A 2x2 block of two columns (200 over 200, -100 over -100): cut into its
  // columns (errors 64 and 16 against 22504 for the rows); the left column
  // does not fit level -5 (error 78400 >= 245^2), the right one does (400).
  const std::vector<int32_t> columns = {200, -100, 200, -100};
  const MemberCase cases[] = {
      // Search mode: one-row halves take fresh levels in rows 1 to 5 only.
      {"search 1x4 in row 5", &GridCoderData::SearchGrid1x4, 5, 1, 4, pairs, {}, {}, -15,
       {0, 0}, {15, 4}, {240, 240, 64, 64}},
      {"search 1x4 in row 6", &GridCoderData::SearchGrid1x4, 6, 1, 4, pairs, {}, {}, -15,
       // Both pairs split down to single cells, which take fresh levels:
       // floor((240 + 8) / 16) = 15, floor((-100 + 8) / 16) = -6.
       {255, 255}, {15, 15, -6, 15}, {240, 240, -96, 240}},
      // Row 0: no fresh levels; the single cells take the inherited -15.
      {"search 1x4 in row 0", &GridCoderData::SearchGrid1x4, 0, 1, 4, pairs, {}, {}, -15,
       {255, 255}, {-15, -15, -15, -15}, {-240, -240, -240, -240}},
      // A 2x4 block of two flat rows is cut into its rows (D = 0), each of
      // which fits its own level; with the inherited level 10 (160) the
      // -100 row would not fit (error 67600 >= 133^2), the 240 row would.
      {"search 2x4 in rows 4-5", &GridCoderData::SearchGrid2x4, 4, 2, 4,
       {240, 240, 240, 240, -100, -100, -100, -100}, {}, {}, 10,
       {0, 0, 0}, {15, -6}, {240, 240, 240, 240, -96, -96, -96, -96}},
      {"search 2x4 in rows 0-1", &GridCoderData::SearchGrid2x4, 0, 2, 4,
       {240, 240, 240, 240, -100, -100, -100, -100}, {}, {}, 10,
       {0, 0, 0}, {10, -6}, {160, 160, 160, 160, -96, -96, -96, -96}},
      // Follow mode: one-row halves take fresh levels in rows 1 to 6; the
      // reference levels (-15) are skipped.
      {"follow 1x4 in row 1", &GridCoderData::RecodeGrid1x4, 1, 1, 4, pairs, {0, 0}, {-15, -15}, 0,
       {0, 0}, {15, 4}, {240, 240, 64, 64}},
      {"follow 1x4 in row 5", &GridCoderData::RecodeGrid1x4, 5, 1, 4, pairs, {0, 0}, {-15, -15}, 0,
       {0, 0}, {15, 4}, {240, 240, 64, 64}},
      {"follow 1x4 in row 6", &GridCoderData::RecodeGrid1x4, 6, 1, 4, pairs, {0, 0}, {-15, -15}, 0,
       {0, 0}, {15, 4}, {240, 240, 64, 64}},
      // Row 7 keeps the reference level: neither pair fits -15, so both are
      // split and their cells, still in row 7, take the inherited -15.
      {"follow 1x4 in row 7", &GridCoderData::RecodeGrid1x4, 7, 1, 4, pairs, {0, 0}, {-15, -15}, 0,
       {255, 255}, {-15, -15, -15, -15}, {-240, -240, -240, -240}},
      // Two-row halves take fresh levels in rows 2-3 and 4-5 only. Follow
      // mode: reference D = 255 and two leaves of levels -5 and -6.
      {"follow 2x2 in rows 0-1", &GridCoderData::RecodeGrid2x2, 0, 2, 2, columns, {255, 0, 0}, {-5, -6}, 0,
       // The left column is split: row 0 keeps -5, row 1 takes 13.
       {255, 255, 0}, {-5, 13, -6}, {-80, -96, 208, -96}},
      {"follow 2x2 in rows 2-3", &GridCoderData::RecodeGrid2x2, 2, 2, 2, columns, {255, 0, 0}, {-5, -6}, 0,
       {255, 0, 0}, {13, -6}, {208, -96, 208, -96}},
      {"follow 2x2 in rows 4-5", &GridCoderData::RecodeGrid2x2, 4, 2, 2, columns, {255, 0, 0}, {-5, -6}, 0,
       {255, 0, 0}, {13, -6}, {208, -96, 208, -96}},
      // A reference direction byte other than 0 and 255 cuts like 255 and is
      // passed on as it is.
      {"follow 2x2, direction byte 128", &GridCoderData::RecodeGrid2x2, 4, 2, 2, columns, {128, 0, 0}, {-5, -6}, 0,
       {128, 0, 0}, {13, -6}, {208, -96, 208, -96}},
      {"follow 2x2 in rows 6-7", &GridCoderData::RecodeGrid2x2, 6, 2, 2, columns, {255, 0, 0}, {-5, -6}, 0,
       // The left column is split: row 6 takes 13, row 7 keeps -5.
       {255, 255, 0}, {13, -5, -6}, {208, -96, -80, -96}},
      // Search mode, inherited level -5: the same, but a half that keeps a
      // level keeps the inherited one.
      {"search 2x2 in rows 2-3", &GridCoderData::SearchGrid2x2, 2, 2, 2, columns, {}, {}, -5,
       {255, 0, 0}, {13, -6}, {208, -96, 208, -96}},
      {"search 2x2 in rows 6-7", &GridCoderData::SearchGrid2x2, 6, 2, 2, columns, {}, {}, -5,
       {255, 255, 0}, {13, -5, -5}, {208, -80, -80, -80}},
      // Limits are strict: an own error of exactly 133^2 (cells 133, 133,
      // -133, -133 around level 0) does not fit, even where a fresh level
      // would be allowed; the half is searched (inheriting 5 in follow mode).
      {"follow 1x8, a half at its limit", &GridCoderData::RecodeGrid1x8, 3, 1, 8,
       {133, 133, -133, -133, 16, 16, 16, 16}, {0, 0}, {5, 5}, 0,
       {255, 0, 0, 0}, {8, -8, 1}, {128, 128, -128, -128, 16, 16, 16, 16}},
      {"search 1x8, a half at its limit", &GridCoderData::SearchGrid1x8, 3, 1, 8,
       {133, 133, -133, -133, 16, 16, 16, 16}, {}, {}, 5,
       {255, 0, 0, 0}, {8, -8, 1}, {128, 128, -128, -128, 16, 16, 16, 16}},
      // An error of exactly 245^2 against the kept level (229 against -16)
      // does not fit either: the pair is split.
      {"follow 1x4, a pair at its limit against the reference", &GridCoderData::RecodeGrid1x4, 7, 1, 4,
       {229, 229, -16, -16}, {0, 0}, {-1, -1}, 0,
       {255, 0}, {-1, -1, -1}, {-16, -16, -16, -16}},
      {"search 1x4, a pair at its limit against the inherited level", &GridCoderData::SearchGrid1x4, 6, 1, 4,
       {229, 229, -16, -16}, {}, {}, -1,
       {255, 0}, {14, 14, -1}, {224, 224, -16, -16}},
      // Fresh levels are held to -15..15 (cells beyond +-240).
      // floor((400 + 8) / 16) = 25 and floor((-250 + 8) / 16) = -16.
      {"follow 1x2 beyond the cell range", &GridCoderData::RecodeGrid1x2, 3, 1, 2, {400, -250}, {}, {0, 0}, 0,
       {}, {15, -15}, {240, -240}},
      {"follow 1x4 beyond the cell range", &GridCoderData::RecodeGrid1x4, 3, 1, 4, {300, 300, -300, -300},
       {0, 0}, {0, 0}, 0,
       {0, 0}, {15, -15}, {240, 240, -240, -240}},
      // Look-ahead of a 4x4 block in rows 2-5. Halves: rows 2-3 / 4-5 errors
      // 13536 and 10816, columns 0-1 / 2-3 errors 9504 and 12416: e0 = 10816,
      // e255 = 9504, both >= 74^2 = 5476, so the quarters decide: row 2 alone
      // has error 0 (q0 = 0), the best column 1216 (q255): D = 0, where the
      // halves would have chosen 255. Both halves are then split and searched.
      {"search 4x4 with look-ahead", &GridCoderData::SearchGrid4x4, 2, 4, 4,
       {-80, -80, -80, -80, 160, 160, 160, -80, 0, 160, -160, -80, 0, 80, 160, 0}, {}, {}, 0,
       {0, 255, 0, 0, 0, 255, 255, 0, 0}, {-5, 6, 4, -1},
       {-80, -80, -80, -80, 96, 96, 96, 96, 64, 64, -16, -16, 64, 64, -16, -16}},
      // The look-ahead starts at the limit itself: rows 2-3 (+-74 around 0)
      // have error exactly 5476 = e0 < e255 = 18171; the quarters choose
      // column 0 (error 36, the best row 5476): D = 255.
      {"search 4x4, look-ahead at the limit", &GridCoderData::SearchGrid4x4, 2, 4, 4,
       {74, -74, 74, -74, 74, -74, -74, 74, 74, -240, 240, -240, 74, 240, -240, 240}, {}, {}, 0,
       {255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 255, 0, 0}, {0, -5, 0, 0, 0, 0},
       {0, -80, 0, 0, 0, -80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // e0 = 10336 < e255 = 12416; the quarters tie (4416 both): D = 255.
      {"search 4x4, look-ahead tie", &GridCoderData::SearchGrid4x4, 2, 4, 4,
       {-80, 80, 80, 0, 80, -160, -80, 160, -240, 240, -80, 80, 160, 160, -160, 160}, {}, {}, 0,
       {255, 255, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0}, {-1, 0, 10, 0, 0},
       {-16, -16, 0, 0, -16, -16, 0, 0, 0, 0, 0, 0, 160, 160, 0, 0}},
      // e0 = 12800 < e255 = 16736; the best column (4416) beats the best row
      // (8064): D = 255.
      {"search 4x4, look-ahead to the columns", &GridCoderData::SearchGrid4x4, 2, 4, 4,
       {-160, 80, 80, -160, -80, 80, 0, 160, 80, -240, 80, -240, 240, 0, -80, 80}, {}, {}, 0,
       {255, 255, 255, 0, 255, 255, 0, 0, 255, 0, 0, 255, 0, 0}, {-1, 10, -8, 0, 0, -5},
       {-16, -16, 0, 0, -16, -16, 0, 0, 160, -128, 0, -80, 160, -128, 0, -80}},
      // No look-ahead below the limit of the halves: e0 = 4416 < e255 = 4704,
      // both below 5476 (though above the block's own 42^2 = 1764): D = 0,
      // where the quarters (q0 = q255 = 1216) would have chosen 255. Both
      // halves fit and lie in rows 2-3 and 4-5: fresh levels.
      {"search 4x4 without look-ahead", &GridCoderData::SearchGrid4x4, 2, 4, 4,
       {0, 0, 160, -80, 80, 0, 0, 0, 0, -80, -80, -80, -160, -80, -240, -80}, {}, {}, 0,
       {0, 0, 0}, {1, -6}, {16, 16, 16, 16, 16, 16, 16, 16, -96, -96, -96, -96, -96, -96, -96, -96}},
      // The same with e0 = 1504 (below 1764, above the fresh encoder's 37^2 =
      // 1369) and e255 = 6016; the quarters (q0 = 1216, q255 = 0) would choose 255.
      {"search 4x4 just above the fresh encoder's limit", &GridCoderData::SearchGrid4x4, 2, 4, 4,
       {80, 80, 0, 0, 80, 0, 80, 80, 80, 240, 240, 80, 80, 240, 160, 160}, {}, {}, 0,
       {0, 0, 0}, {3, 10}, {48, 48, 48, 48, 48, 48, 48, 48, 160, 160, 160, 160, 160, 160, 160, 160}},
  };
  for (const MemberCase& c : cases) {
    GainGrid grid{};
    for (int r = 0; r < c.rows; ++r)
      for (int k = 0; k < c.columns; ++k) grid[c.row + r][k] = c.cells[r * c.columns + k];
    GridCoderData coder{};
    std::memset(coder.flagScratch, 0xEE, sizeof(coder.flagScratch));
    std::memset(coder.levelScratch, 0x6E, sizeof(coder.levelScratch));
    std::copy(c.refFlags.begin(), c.refFlags.end(), coder.flagScratch);
    std::copy(c.refLevels.begin(), c.refLevels.end(), coder.levelScratch);
    coder.flagCursor = coder.flagScratch;
    coder.levelCursor = coder.levelScratch;
    uint8_t flags[64];
    int8_t levels[64];
    coder.flagOut = flags;
    coder.levelOut = levels;
    coder.column = 0;
    coder.curLevel = c.curLevel;
    (coder.*c.member)(&grid[c.row][0], c.row);
    EXPECT_EQ(std::vector<uint8_t>(flags, coder.flagOut), c.wantFlags) << c.name;
    EXPECT_EQ(std::vector<int8_t>(levels, coder.levelOut), c.wantLevels) << c.name;
    EXPECT_EQ(coder.flagCursor - coder.flagScratch, static_cast<long>(c.refFlags.size())) << c.name;
    EXPECT_EQ(coder.levelCursor - coder.levelScratch, static_cast<long>(c.refLevels.size())) << c.name;
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 32; ++k) {
        const bool inside = r >= c.row && r < c.row + c.rows && k < c.columns;
        const int32_t want = inside ? c.wantCells[(r - c.row) * c.columns + k] : 0;
        EXPECT_EQ(grid[r][k], want) << c.name << ", row " << r << ", column " << k;
      }
  }
}

// The same limits reached through the entry, which hands each member the
// grid row of its block: tile 0's reference cuts rows (4x8 over 4x8), the
// lower 4x8 into 2x8 halves, the 2x8 in rows 6-7 into its rows, the row-6
// 1x8 into 1x4 halves, the left one split into two 1x2 leaves (levels 7, 7).
// Measured cells fit the reference everywhere except there: the split 1x4
// lies in row 6, so its pairs take their fresh levels 15 and 4. In search
// mode the whole tile, a leaf of level 0 that no longer fits, is searched
// from the top with the look-ahead of the 8x8 block.
TEST(GridRecoderTest, EntryHandsEachMemberItsRow) {
  {
    const uint8_t refFlags[] = {255, 0, 0, 255, 0, 0, 255, 0, 255, 255, 0, 0, 0, 0, /* tiles 1-3 */ 0, 0, 0};
    const int8_t refLevels[] = {2, -3, 7, 7, 1, -2, /* tiles 1-3 */ 0, 0, 0};
    uint8_t flags[512] = {};
    int8_t levels[256] = {};
    std::memcpy(flags, refFlags, sizeof(refFlags));
    std::memcpy(levels, refLevels, sizeof(refLevels));
    GainGrid measured{};
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) measured[r][k] = r < 4 ? 32 : (r < 6 ? -48 : -32);
    const int32_t row6[8] = {240, 240, -100, 240, 16, 16, 16, 16};
    std::memcpy(measured[6], row6, sizeof(row6));
    const Recoded out = Recode(measured, flags, levels);
    const std::vector<uint8_t> wantFlags = {255, 0, 0, 255, 0, 0, 255, 0, 255, 255, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<int8_t> wantLevels = {2, -3, 15, 4, 1, -2, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(out.flags, out.flags + out.flagBytes), wantFlags);
    EXPECT_EQ(std::vector<int8_t>(out.levels, out.levels + out.levelBytes), wantLevels);
    const int32_t wantRow6[8] = {240, 240, 64, 64, 16, 16, 16, 16};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(measured[6][k], wantRow6[k]) << k;
  }
  // Cells constant over 2x2 blocks, the tile a leaf of level 0 in the
  // reference: searched from the top. The halves' errors are all >= 25^2 =
  // 625, so the quarters decide: a row pair or a column pair of zeros has
  // error 0, against which the halves would have chosen the other way.
  const struct {
    const char* name;
    int32_t q[4][4];
    std::vector<uint8_t> wantFlags;
    std::vector<int8_t> wantLevels;
  } tiles[] = {
      // Halves: rows 3200, columns 2336; rows 6-7 zero: D = 0.
      {"rows 6-7 zero",
       {{-80, 0, 0, 0}, {0, -80, 80, 80}, {-160, 80, 0, -80}, {0, 0, 0, 0}},
       {255, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 255, 255, 255, 0, 0, 0, 0, /* tiles 1-3 */ 0, 0, 0},
       {0, -3, 5, -10, 5, -3, 0, /* tiles 1-3 */ 0, 0, 0}},
      // The same transposed: halves rows 2336, columns 3200; columns 6-7
      // zero: D = 255.
      {"columns 6-7 zero",
       {{-80, 0, -160, 0}, {0, -80, 80, 0}, {0, 80, 0, 0}, {0, 80, -80, 0}},
       {255, 255, 255, 0, 0, 255, 255, 0, 255, 255, 0, 0, 255, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0,
        /* tiles 1-3 */ 0, 0, 0},
       {0, 0, 5, 0, 0, 0, 5, 0, 0, /* tiles 1-3 */ 0, 0, 0}},
      // Halves rows 3264, columns 4704; the best column pair (columns 6-7,
      // error 1216) beats the best row pairs (1664): D = 255.
      {"column pair 6-7 best",
       {{0, -80, 0, -80}, {0, 0, -160, 0}, {-80, -160, -80, 0}, {80, 0, 80, 0}},
       {255, 255, 255, 255, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0, 0,
        /* tiles 1-3 */ 0, 0, 0},
       {0, -8, 0, 0, -10, -5, 0, 0, /* tiles 1-3 */ 0, 0, 0}},
  };
  for (const auto& t : tiles) {
    uint8_t flags[512] = {};
    int8_t levels[256] = {};
    GainGrid measured{};
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) measured[r][k] = t.q[r / 2][k / 2];
    const Recoded out = Recode(measured, flags, levels);
    EXPECT_EQ(std::vector<uint8_t>(out.flags, out.flags + out.flagBytes), t.wantFlags) << t.name;
    EXPECT_EQ(std::vector<int8_t>(out.levels, out.levels + out.levelBytes), t.wantLevels) << t.name;
  }
}

// A tile whose reference is one leaf (level 2) stays one leaf only while
// the cells' error against that level is below 15^2: a checkerboard of 46
// and 18 (error 196) does, one of 47 and 17 (error exactly 225) is searched:
// every half ties at error 225 < 25^2, so D = 255 and both 8x4 halves keep
// the inherited level.
TEST(GridRecoderTest, TileLeafStaysALeafOnlyBelowTheTileLimit) {
  const struct {
    int32_t high, low;
    std::vector<uint8_t> wantFlags;
    std::vector<int8_t> wantLevels;
  } cases[] = {
      {46, 18, {0, 0, 0, 0}, {2, 0, 0, 0}},
      {47, 17, {255, 255, 0, 0, 0, 0, 0}, {2, 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    uint8_t flags[512] = {};
    int8_t levels[256] = {2};
    GainGrid measured{};
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) measured[r][k] = (r + k) % 2 == 0 ? c.high : c.low;
    const Recoded out = Recode(measured, flags, levels);
    EXPECT_EQ(std::vector<uint8_t>(out.flags, out.flags + out.flagBytes), c.wantFlags) << c.high;
    EXPECT_EQ(std::vector<int8_t>(out.levels, out.levels + out.levelBytes), c.wantLevels) << c.high;
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k) EXPECT_EQ(measured[r][k], 32) << c.high;
  }
}

TEST(GridRecoderTest, ThresholdTableRowsAreIdentical) {
  const int32_t expected[8] = {15, 25, 42, 74, 133, 245, 245, 245};
  for (int t = 0; t < 4; ++t)
    for (int j = 0; j < 8; ++j) EXPECT_EQ(RecodeThresholdTable[t][j], expected[j]);
}

}  // namespace
