#include "analysis/grid_partition_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "analysis/grid_partition_code_testonly.h"

namespace {

constexpr int32_t kUnwritten = 0x12345677;  // not a multiple of 16: no decoder output looks like it
constexpr uint8_t kFlagPad = 0xA5;
constexpr int8_t kLevelPad = 0x5A;

// ---------------------------------------------------------------------------
// Reference encoder: one recursive routine over rows and columns in 64-bit
// arithmetic, with the halves and strips laid out from the geometry rather
// than from the per-shape members.

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Rect {
  int row, column, rows, columns;
};

class RefEncoder {
 public:
  explicit RefEncoder(const GainGrid& grid) : g_(grid) {}

  void EncodeGrid() {
    for (int k = 0; k < 4; ++k) {
      const Rect tile{0, 8 * k, 8, 8};
      Node(tile);
    }
  }

  std::vector<uint8_t> flags;
  std::vector<int8_t> levels;

 private:
  static int64_t Limit(int cells) {
    switch (cells) {
      case 64: return 10 * 10;
      case 32: return 16 * 16;
      case 16: return 23 * 23;
      case 8: return 37 * 37;
      case 4: return 59 * 59;
      default: return 94 * 94;
    }
  }

  int64_t Level(const Rect& b) const {
    const int64_t n = b.rows * b.columns;
    int64_t s = 0;
    for (int r = 0; r < b.rows; ++r)
      for (int c = 0; c < b.columns; ++c) s += g_[b.row + r][b.column + c];
    return s >= 0 ? FloorDiv(s + 8 * n, 16 * n) : -FloorDiv(8 * n - s, 16 * n);
  }

  int64_t Error(const Rect& b) const {
    const int64_t m = Level(b);
    int64_t q = 0;
    for (int r = 0; r < b.rows; ++r)
      for (int c = 0; c < b.columns; ++c) {
        const int64_t d = g_[b.row + r][b.column + c] - 16 * m;
        q += d * d;
      }
    return FloorDiv(q, b.rows * b.columns);
  }

  static void Halves(const Rect& b, bool cutColumns, Rect* h) {
    if (cutColumns) {
      h[0] = {b.row, b.column, b.rows, b.columns / 2};
      h[1] = {b.row, b.column + b.columns / 2, b.rows, b.columns / 2};
    } else {
      h[0] = {b.row, b.column, b.rows / 2, b.columns};
      h[1] = {b.row + b.rows / 2, b.column, b.rows / 2, b.columns};
    }
  }

  // Whether direction 255 cuts the columns: squares cut the columns, other
  // blocks halve their longer side.
  static bool D255CutsColumns(const Rect& b) { return b.rows == b.columns || b.columns > b.rows; }

  int64_t MinError(const Rect* h, int count) const {
    int64_t e = Error(h[0]);
    for (int i = 1; i < count; ++i) e = std::min(e, Error(h[i]));
    return e;
  }

  // A node with its own flag.
  void Node(const Rect& b) {
    const int n = b.rows * b.columns;
    if (Error(b) < Limit(n)) {
      flags.push_back(0);
      levels.push_back(static_cast<int8_t>(Level(b)));
      return;
    }
    flags.push_back(255);
    Split(b);
  }

  void Split(const Rect& b) {
    const int n = b.rows * b.columns;
    if (n == 2) {
      const int dr = b.rows == 2 ? 1 : 0;
      const int dc = 1 - dr;
      levels.push_back(static_cast<int8_t>(FloorDiv(g_[b.row][b.column] + 8, 16)));
      levels.push_back(static_cast<int8_t>(FloorDiv(g_[b.row + dr][b.column + dc] + 8, 16)));
      return;
    }
    Rect h[2];
    if (b.rows >= 2 && b.columns >= 2) {
      Rect h0[2], h255[2];
      Halves(b, !D255CutsColumns(b), h0);
      Halves(b, D255CutsColumns(b), h255);
      const int64_t e0 = MinError(h0, 2);
      const int64_t e255 = MinError(h255, 2);
      bool d255 = !(e0 < e255);
      if (b.rows == b.columns && b.rows >= 4 && std::min(e0, e255) >= Limit(n / 2)) {
        Rect rowsStrips[4], columnStrips[4];
        for (int k = 0; k < 4; ++k) {
          rowsStrips[k] = {b.row + k * b.rows / 4, b.column, b.rows / 4, b.columns};
          columnStrips[k] = {b.row, b.column + k * b.columns / 4, b.rows, b.columns / 4};
        }
        d255 = !(MinError(rowsStrips, 4) < MinError(columnStrips, 4));
      }
      flags.push_back(d255 ? 255 : 0);
      Halves(b, d255 ? D255CutsColumns(b) : !D255CutsColumns(b), h);
    } else {
      Halves(b, b.columns > b.rows, h);
    }
    Node(h[0]);
    Node(h[1]);
  }

  const GainGrid& g_;
};

// ---------------------------------------------------------------------------
// Grid generators.

enum class Style { kUniform, kMultiples16, kBlocky, kSmooth, kSpikes, kExtremes, kSmallNoise, kWide };

void MakeGrid(std::mt19937& rng, Style style, int32_t amplitude, GainGrid& g) {
  std::uniform_int_distribution<int32_t> any(-amplitude, amplitude);
  std::uniform_int_distribution<int> percent(0, 99);
  switch (style) {
    case Style::kUniform:
    case Style::kWide:
      for (auto& row : g)
        for (int32_t& v : row) v = any(rng);
      break;
    case Style::kMultiples16: {
      std::uniform_int_distribution<int32_t> level(-amplitude / 16, amplitude / 16);
      for (auto& row : g)
        for (int32_t& v : row) v = 16 * level(rng);
      break;
    }
    case Style::kBlocky: {
      // Random partition into constant blocks (via a random code), values
      // multiples of 16.
      uint8_t flags[512];
      int8_t levels[256];
      MakeRandomGridCode(rng, flags, levels, percent(rng), amplitude / 16);
      RenderGridCodeRef(WalkGridCodeRef(flags, levels), g);
      break;
    }
    case Style::kSmooth: {
      std::uniform_real_distribution<double> slope(-8.0, 8.0);
      const double a = slope(rng), b = slope(rng);
      std::uniform_int_distribution<int32_t> noise(-4, 4);
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) {
          const double v = a * (r - 3.5) * 4.0 + b * (c - 15.5);
          g[r][c] = std::max(-amplitude, std::min(amplitude, static_cast<int32_t>(v) + noise(rng)));
        }
      break;
    }
    case Style::kSpikes:
      for (auto& row : g)
        for (int32_t& v : row) v = percent(rng) < 8 ? any(rng) : 0;
      break;
    case Style::kExtremes:
      for (auto& row : g)
        for (int32_t& v : row) v = (rng() & 1) ? amplitude : -amplitude;
      break;
    case Style::kSmallNoise: {
      std::uniform_int_distribution<int32_t> base(-amplitude, amplitude);
      std::uniform_int_distribution<int32_t> noise(-12, 12);
      const int32_t b = base(rng);
      for (auto& row : g)
        for (int32_t& v : row) v = b + noise(rng);
      break;
    }
  }
}

struct CodedGrid {
  uint8_t flags[512];
  int8_t levels[256];
  int flagBytes;
  int levelBytes;
};

CodedGrid Encode(const GainGrid& g) {
  CodedGrid code;
  std::memset(code.flags, kFlagPad, sizeof(code.flags));
  std::memset(code.levels, kLevelPad, sizeof(code.levels));
  GridCoderData coder{};
  EncodeGainGrid(coder, g, code.flags, code.levels);
  code.flagBytes = static_cast<int>(coder.flagCursor - code.flags);
  code.levelBytes = static_cast<int>(coder.levelCursor - code.levels);
  return code;
}

void FillGrid(GainGrid& g, int32_t v) {
  for (auto& row : g)
    for (int32_t& cell : row) cell = v;
}

::testing::AssertionResult GridsEqual(const GainGrid& a, const GainGrid& b) {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 32; ++c)
      if (a[r][c] != b[r][c])
        return ::testing::AssertionFailure()
               << "cell [" << r << "][" << c << "]: " << a[r][c] << " vs " << b[r][c];
  return ::testing::AssertionSuccess();
}

struct StyleCase {
  Style style;
  int32_t amplitude;
  const char* name;
};

constexpr StyleCase kStyles[] = {
    {Style::kUniform, 240, "uniform240"},   {Style::kUniform, 200, "uniform200"},
    {Style::kUniform, 40, "uniform40"},     {Style::kMultiples16, 240, "multiples16"},
    {Style::kBlocky, 240, "blocky"},        {Style::kSmooth, 240, "smooth"},
    {Style::kSpikes, 240, "spikes"},        {Style::kExtremes, 240, "extremes240"},
    {Style::kExtremes, 200, "extremes200"}, {Style::kSmallNoise, 240, "smallNoise"},
    // Beyond the analysis' range the code still round-trips while every level
    // fits a signed byte (|cell| <= 2039).
    {Style::kWide, 2039, "wide2039"},
};

// ---------------------------------------------------------------------------

TEST(GridPartitionCode, EncoderMatchesReferenceOnRandomGrids) {
  std::mt19937 rng(20261215);
  for (const StyleCase& sc : kStyles) {
    for (int trial = 0; trial < 300; ++trial) {
      GainGrid g;
      MakeGrid(rng, sc.style, sc.amplitude, g);
      const CodedGrid code = Encode(g);
      RefEncoder ref(g);
      ref.EncodeGrid();
      SCOPED_TRACE(::testing::Message() << sc.name << " trial " << trial);
      ASSERT_EQ(code.flagBytes, static_cast<int>(ref.flags.size()));
      ASSERT_EQ(code.levelBytes, static_cast<int>(ref.levels.size()));
      ASSERT_EQ(0, std::memcmp(code.flags, ref.flags.data(), ref.flags.size()));
      ASSERT_EQ(0, std::memcmp(code.levels, ref.levels.data(), ref.levels.size()));
      ASSERT_LE(code.flagBytes, vosk::kGridMaxFlagBytes);
      ASSERT_LE(code.levelBytes, vosk::kGridMaxLevels);
      // Nothing is written behind the code.
      for (int i = code.flagBytes; i < 512; ++i) ASSERT_EQ(code.flags[i], kFlagPad);
      for (int i = code.levelBytes; i < 256; ++i) ASSERT_EQ(code.levels[i], kLevelPad);
      // Writers write only 0 and 255 into the flag stream.
      for (int i = 0; i < code.flagBytes; ++i) ASSERT_TRUE(code.flags[i] == 0 || code.flags[i] == 255);
    }
  }
}

// What decoding the encoder's streams guarantees, checked against the input:
// - every cell is 16 x the level of the leaf (or single cell) that covers it,
//   the leaves tiling the grid exactly once;
// - a leaf of n >= 2 cells carries the rounded mean of its input cells, and
//   its mean squared error is below the leaf limit for n;
// - a single cell of a split pair carries floor((v + 8) / 16), so it is
//   within -8..+7 of its input;
// - hence a leaf whose input cells are all one multiple of 16 decodes to the
//   input exactly;
// - decoder and encoder consume the same bytes, which a plain tree walk
//   counts as one flag per node of two or more cells, one direction byte per
//   split node of two or more rows and columns, one level per leaf.
TEST(GridPartitionCode, DecodingTheEncoderGivesTheLeafLevels) {
  std::mt19937 rng(7);
  for (const StyleCase& sc : kStyles) {
    for (int trial = 0; trial < 300; ++trial) {
      GainGrid g;
      MakeGrid(rng, sc.style, sc.amplitude, g);
      const CodedGrid code = Encode(g);
      SCOPED_TRACE(::testing::Message() << sc.name << " trial " << trial);

      GainGrid decoded;
      FillGrid(decoded, kUnwritten);
      GridCoderData coder{};
      DecodeGainGrid(coder, decoded, code.flags, code.levels);
      ASSERT_EQ(coder.flagCursor - code.flags, code.flagBytes);
      ASSERT_EQ(coder.levelCursor - code.levels, code.levelBytes);

      const GridCodeWalkRef walk = WalkGridCodeRef(code.flags, code.levels);
      ASSERT_EQ(walk.flagBytes, code.flagBytes);
      ASSERT_EQ(walk.levelBytes, code.levelBytes);
      ASSERT_EQ(walk.flagBytes, walk.splitFlags + walk.directionBytes);
      ASSERT_EQ(walk.levelBytes, static_cast<int>(walk.leaves.size()));

      int covered[8][32] = {};
      for (const GridLeafRef& leaf : walk.leaves) {
        const int n = leaf.rows * leaf.columns;
        int64_t sum = 0, squares = 0;
        bool constant = true;
        for (int r = 0; r < leaf.rows; ++r)
          for (int c = 0; c < leaf.columns; ++c) {
            const int32_t v = g[leaf.row + r][leaf.column + c];
            ++covered[leaf.row + r][leaf.column + c];
            ASSERT_EQ(decoded[leaf.row + r][leaf.column + c], 16 * leaf.level);
            sum += v;
            squares += (v - 16 * int64_t{leaf.level}) * (v - 16 * int64_t{leaf.level});
            constant = constant && v == g[leaf.row][leaf.column];
          }
        if (n == 1) {
          const int32_t v = g[leaf.row][leaf.column];
          ASSERT_EQ(leaf.level, FloorDiv(v + 8, 16)) << "cell " << v;
          ASSERT_LE(v - 16 * leaf.level, 7);
          ASSERT_GE(v - 16 * leaf.level, -8);
        } else {
          // Rounded mean: 16 L is within half a unit of the mean, halves away from zero.
          const int64_t twice = 2 * sum - 32 * int64_t{leaf.level} * n;  // 2 n (mean - 16 L)
          ASSERT_LE(twice, 16 * n);
          ASSERT_GE(twice, -16 * n);
          if (twice == 16 * n) {
            ASSERT_LT(sum, 0);
          }
          if (twice == -16 * n) {
            ASSERT_GE(sum, 0);
          }
          ASSERT_LT(squares / n, vosk::GridLeafLimit(n)) << n << " cells";
        }
        if (constant && g[leaf.row][leaf.column] % 16 == 0) {
          ASSERT_EQ(16 * leaf.level, g[leaf.row][leaf.column]);
        }
      }
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) ASSERT_EQ(covered[r][c], 1) << r << "," << c;
    }
  }
}

TEST(GridPartitionCode, LevelsStayWithinTheCodableRange) {
  // Cells within +-240 give levels within +-15, within +-200 within +-13.
  std::mt19937 rng(99);
  const struct {
    int32_t amplitude;
    int limit;
  } cases[] = {{240, 15}, {200, 13}};
  for (const auto& tc : cases) {
    for (Style style : {Style::kUniform, Style::kExtremes, Style::kSpikes, Style::kSmallNoise}) {
      for (int trial = 0; trial < 300; ++trial) {
        GainGrid g;
        MakeGrid(rng, style, tc.amplitude, g);
        const CodedGrid code = Encode(g);
        for (int i = 0; i < code.levelBytes; ++i) {
          ASSERT_LE(code.levels[i], tc.limit);
          ASSERT_GE(code.levels[i], -tc.limit);
        }
      }
    }
    // The extreme cells themselves, alone and as split pairs.
    for (int32_t v : {tc.amplitude, -tc.amplitude}) {
      GainGrid g;
      FillGrid(g, v);
      EXPECT_EQ(Encode(g).levels[0], v > 0 ? tc.limit : -tc.limit);
      EXPECT_LE(std::abs(GridCellLevel(v)), tc.limit);
    }
  }
}

TEST(GridPartitionCode, ConstantTilesAreOneLeaf) {
  const struct {
    int32_t value;
    int8_t level;
  } cases[] = {{0, 0},     {8, 1},    {-8, -1},   {7, 0},     {-7, 0},     {9, 1},     {-9, -1},
               {24, 2},    {-24, -2}, {23, 1},    {-23, -1},  {16, 1},     {-16, -1},  {200, 13},
               {-200, -13}, {232, 15}, {240, 15}, {-240, -15}, {2039, 127}, {-2039, -127}};
  for (const auto& tc : cases) {
    GainGrid g;
    FillGrid(g, tc.value);
    const CodedGrid code = Encode(g);
    SCOPED_TRACE(tc.value);
    ASSERT_EQ(code.flagBytes, 4);
    ASSERT_EQ(code.levelBytes, 4);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(code.flags[k], 0);
      EXPECT_EQ(code.levels[k], tc.level);
    }
    GainGrid decoded;
    GridCoderData coder{};
    DecodeGainGrid(coder, decoded, code.flags, code.levels);
    GainGrid expected;
    FillGrid(expected, 16 * tc.level);
    EXPECT_TRUE(GridsEqual(decoded, expected));
  }
  // Four different constant tiles: one leaf each, in tile order.
  GainGrid g;
  const int32_t tileValue[4] = {-40, 0, 100, 240};
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 32; ++c) g[r][c] = tileValue[c / 8];
  const CodedGrid code = Encode(g);
  ASSERT_EQ(code.flagBytes, 4);
  ASSERT_EQ(code.levelBytes, 4);
  const int8_t expectedLevels[4] = {-3, 0, 6, 15};  // -2.5 -> -3, 6.25 -> 6
  for (int k = 0; k < 4; ++k) EXPECT_EQ(code.levels[k], expectedLevels[k]);
}

TEST(GridPartitionCode, BlockAndCellRounding) {
  // Block level: halves away from zero; single cells: halves upwards.
  const struct {
    int32_t a, b;
    int32_t level;
  } pairs[] = {{-8, -8, -1}, {8, 8, 1}, {7, 8, 0}, {-8, -7, 0}, {-8, 8, 0}, {200, -8, 6}, {240, 240, 15}};
  for (const auto& tc : pairs) {
    const int32_t cells[2] = {tc.a, tc.b};
    EXPECT_EQ((GridBlockLevel<1, 2>(cells)), tc.level) << tc.a << "," << tc.b;
  }
  const struct {
    int32_t v, level;
  } singles[] = {{-8, 0}, {8, 1}, {7, 0}, {-9, -1}, {-24, -1}, {-25, -2}, {200, 13}, {-200, -12},
                 {240, 15}, {-240, -15}, {-232, -14}};
  for (const auto& tc : singles) EXPECT_EQ(GridCellLevel(tc.v), tc.level) << tc.v;
}

// Checkerboard of +-120: every pair, horizontal or vertical, has error 14400,
// both directions tie everywhere (255), so the tree runs 8x8, 8x4, 4x4, 4x2,
// 2x2, pairs: the largest tile code there is.
TEST(GridPartitionCode, CheckerboardUsesTheLargestCode) {
  GainGrid g;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 32; ++c) g[r][c] = ((r + c) & 1) ? -120 : 120;
  const CodedGrid code = Encode(g);
  ASSERT_EQ(code.flagBytes, 376);
  ASSERT_EQ(code.levelBytes, 256);
  for (int i = 0; i < 376; ++i) ASSERT_EQ(code.flags[i], 255) << i;
  // Per tile, too.
  GridCoderData coder{};
  uint8_t flags[512];
  int8_t levels[256];
  coder.flagCursor = flags;
  coder.levelCursor = levels;
  for (int k = 0; k < 4; ++k) {
    coder.EncodeGrid8x8(&g[0][8 * k]);
    EXPECT_EQ(coder.flagCursor - flags, 94 * (k + 1));
    EXPECT_EQ(coder.levelCursor - levels, 64 * (k + 1));
  }
  GainGrid decoded;
  DecodeGainGrid(coder, decoded, code.flags, code.levels);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 32; ++c) ASSERT_EQ(decoded[r][c], ((r + c) & 1) ? -112 : 128);  // s(-120) = -7, s(120) = 8
  const GridCodeWalkRef walk = WalkGridCodeRef(code.flags, code.levels);
  EXPECT_EQ(walk.splitFlags, 4 * 63);
  EXPECT_EQ(walk.directionBytes, 4 * 31);
}

TEST(GridPartitionCode, TwoByTwoBlocks) {
  // Each case: a 2x2 block entered as split, its expected flag bytes (the
  // direction first) and levels, and its decoded cells.
  const struct {
    const char* name;
    int32_t cells[2][2];
    std::vector<uint8_t> flags;
    std::vector<int8_t> levels;
    int32_t decoded[2][2];
  } cases[] = {
      // Checkerboard: equal errors in both directions give 255 (columns);
      // each column (0, 200) has level 6 and error 10016 >= 8836: split.
      {"checkerboard", {{0, 200}, {200, 0}}, {255, 255, 255}, {0, 13, 13, 0}, {{0, 208}, {208, 0}}},
      // Left column (-8, 200): level 6, error 10816, split into 0 and 13.
      {"pair -8 200", {{-8, 0}, {200, 0}}, {255, 255, 0}, {0, 13, 0}, {{0, 0}, {208, 0}}},
      // Rows fit better: top (16, 16) error 0, bottom (-8, -8) level -1.
      {"rows", {{16, 16}, {-8, -8}}, {0, 0, 0}, {1, -1}, {{16, 16}, {-16, -16}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    GainGrid g;
    FillGrid(g, 0);
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) g[3 + r][5 + c] = tc.cells[r][c];
    uint8_t flags[16];
    int8_t levels[16];
    GridCoderData coder{};
    coder.flagCursor = flags;
    coder.levelCursor = levels;
    coder.EncodeGrid2x2(&g[3][5]);
    ASSERT_EQ(coder.flagCursor - flags, static_cast<long>(tc.flags.size()));
    ASSERT_EQ(coder.levelCursor - levels, static_cast<long>(tc.levels.size()));
    EXPECT_EQ(0, std::memcmp(flags, tc.flags.data(), tc.flags.size()));
    EXPECT_EQ(0, std::memcmp(levels, tc.levels.data(), tc.levels.size()));

    GainGrid decoded;
    FillGrid(decoded, kUnwritten);
    coder.flagCursor = flags;
    coder.levelCursor = levels;
    coder.DecodeGrid2x2(&decoded[3][5]);
    EXPECT_EQ(coder.flagCursor - flags, static_cast<long>(tc.flags.size()));
    EXPECT_EQ(coder.levelCursor - levels, static_cast<long>(tc.levels.size()));
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 32; ++c) {
        const bool inside = r >= 3 && r < 5 && c >= 5 && c < 7;
        EXPECT_EQ(decoded[r][c], inside ? tc.decoded[r - 3][c - 5] : kUnwritten) << r << "," << c;
      }
  }
}

// The halves of every shape and direction (the first half is top or left):
// a split block whose two halves are leaves with levels 1 and 2.
TEST(GridPartitionCode, HalvesOfEveryShape) {
  using Enc = void (GridCoderData::*)(const int32_t*);
  using Dec = void (GridCoderData::*)(int32_t*);
  struct HalfCase {
    const char* name;
    Enc encode;
    Dec decode;
    int rows, columns;
    bool hasDirection;
    uint8_t direction;
    Rect first;  // first half relative to the block; the second is the rest
  };
  const HalfCase cases[] = {
      {"8x8 D0", &GridCoderData::EncodeGrid8x8, &GridCoderData::DecodeGrid8x8, 8, 8, true, 0, {0, 0, 4, 8}},
      {"8x8 D255", &GridCoderData::EncodeGrid8x8, &GridCoderData::DecodeGrid8x8, 8, 8, true, 255, {0, 0, 8, 4}},
      {"8x4 D0", &GridCoderData::EncodeGrid8x4, &GridCoderData::DecodeGrid8x4, 8, 4, true, 0, {0, 0, 8, 2}},
      {"8x4 D255", &GridCoderData::EncodeGrid8x4, &GridCoderData::DecodeGrid8x4, 8, 4, true, 255, {0, 0, 4, 4}},
      {"4x8 D0", &GridCoderData::EncodeGrid4x8, &GridCoderData::DecodeGrid4x8, 4, 8, true, 0, {0, 0, 2, 8}},
      {"4x8 D255", &GridCoderData::EncodeGrid4x8, &GridCoderData::DecodeGrid4x8, 4, 8, true, 255, {0, 0, 4, 4}},
      {"4x4 D0", &GridCoderData::EncodeGrid4x4, &GridCoderData::DecodeGrid4x4, 4, 4, true, 0, {0, 0, 2, 4}},
      {"4x4 D255", &GridCoderData::EncodeGrid4x4, &GridCoderData::DecodeGrid4x4, 4, 4, true, 255, {0, 0, 4, 2}},
      {"8x2 D0", &GridCoderData::EncodeGrid8x2, &GridCoderData::DecodeGrid8x2, 8, 2, true, 0, {0, 0, 8, 1}},
      {"8x2 D255", &GridCoderData::EncodeGrid8x2, &GridCoderData::DecodeGrid8x2, 8, 2, true, 255, {0, 0, 4, 2}},
      {"2x8 D0", &GridCoderData::EncodeGrid2x8, &GridCoderData::DecodeGrid2x8, 2, 8, true, 0, {0, 0, 1, 8}},
      {"2x8 D255", &GridCoderData::EncodeGrid2x8, &GridCoderData::DecodeGrid2x8, 2, 8, true, 255, {0, 0, 2, 4}},
      {"4x2 D0", &GridCoderData::EncodeGrid4x2, &GridCoderData::DecodeGrid4x2, 4, 2, true, 0, {0, 0, 4, 1}},
      {"4x2 D255", &GridCoderData::EncodeGrid4x2, &GridCoderData::DecodeGrid4x2, 4, 2, true, 255, {0, 0, 2, 2}},
      {"2x4 D0", &GridCoderData::EncodeGrid2x4, &GridCoderData::DecodeGrid2x4, 2, 4, true, 0, {0, 0, 1, 4}},
      {"2x4 D255", &GridCoderData::EncodeGrid2x4, &GridCoderData::DecodeGrid2x4, 2, 4, true, 255, {0, 0, 2, 2}},
      {"2x2 D0", &GridCoderData::EncodeGrid2x2, &GridCoderData::DecodeGrid2x2, 2, 2, true, 0, {0, 0, 1, 2}},
      {"2x2 D255", &GridCoderData::EncodeGrid2x2, &GridCoderData::DecodeGrid2x2, 2, 2, true, 255, {0, 0, 2, 1}},
      {"8x1", &GridCoderData::EncodeGrid8x1, &GridCoderData::DecodeGrid8x1, 8, 1, false, 0, {0, 0, 4, 1}},
      {"1x8", &GridCoderData::EncodeGrid1x8, &GridCoderData::DecodeGrid1x8, 1, 8, false, 0, {0, 0, 1, 4}},
      {"4x1", &GridCoderData::EncodeGrid4x1, &GridCoderData::DecodeGrid4x1, 4, 1, false, 0, {0, 0, 2, 1}},
      {"1x4", &GridCoderData::EncodeGrid1x4, &GridCoderData::DecodeGrid1x4, 1, 4, false, 0, {0, 0, 1, 2}},
  };
  for (const HalfCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool entry = tc.rows == 8 && tc.columns == 8;
    std::vector<uint8_t> flags;
    if (entry) flags.push_back(255);  // the entry reads its own root flag
    if (tc.hasDirection) flags.push_back(tc.direction);
    flags.push_back(0);
    flags.push_back(0);
    const int8_t levels[2] = {1, 2};
    // Place the block at a tile origin (so the entry works on a whole tile).
    const int row0 = 0, col0 = 8;

    GainGrid decoded;
    FillGrid(decoded, kUnwritten);
    GridCoderData coder{};
    coder.flagCursor = flags.data();
    coder.levelCursor = const_cast<int8_t*>(levels);
    (coder.*tc.decode)(&decoded[row0][col0]);
    EXPECT_EQ(coder.flagCursor - flags.data(), static_cast<long>(flags.size()));
    EXPECT_EQ(coder.levelCursor - levels, 2);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 32; ++c) {
        const int br = r - row0, bc = c - col0;
        int32_t want = kUnwritten;
        if (br >= 0 && br < tc.rows && bc >= 0 && bc < tc.columns) {
          const bool inFirst = br < tc.first.rows && bc < tc.first.columns;
          want = inFirst ? 16 : 32;
        }
        ASSERT_EQ(decoded[r][c], want) << r << "," << c;
      }

    // The encoder member codes that block back into the same bytes: the
    // halves of the true direction have error 0, the other direction's mix
    // both values.
    GainGrid g;
    FillGrid(g, 0);
    for (int r = 0; r < tc.rows; ++r)
      for (int c = 0; c < tc.columns; ++c) g[row0 + r][col0 + c] = decoded[row0 + r][col0 + c];
    uint8_t outFlags[8];
    int8_t outLevels[8];
    coder.flagCursor = outFlags;
    coder.levelCursor = outLevels;
    (coder.*tc.encode)(&g[row0][col0]);
    ASSERT_EQ(coder.flagCursor - outFlags, static_cast<long>(flags.size()));
    ASSERT_EQ(coder.levelCursor - outLevels, 2);
    EXPECT_EQ(0, std::memcmp(outFlags, flags.data(), flags.size()));
    EXPECT_EQ(outLevels[0], 1);
    EXPECT_EQ(outLevels[1], 2);
  }
}

// A 4x4 whose column 0 is constant and whose rows 0-1 vary by +-a while rows
// 2-3 vary by +-240: the row halves fit better (D = 0), but once no half fits
// (a = 80: 3200 >= 1369) the constant column strip wins the look-ahead (255).
// The 8x8 form is the same pattern with every cell doubled to 2x2.
TEST(GridPartitionCode, LookAheadOfSquares) {
  auto pattern = [](int32_t a, int r, int c) -> int32_t {
    static const int sign[4][4] = {{0, 1, 0, -1}, {0, -1, 0, 1}, {0, 1, -1, 1}, {0, -1, 1, -1}};
    return sign[r][c] * (r < 2 ? a : 240);
  };
  const struct {
    int size;
    int32_t a;
    uint8_t direction;
    uint8_t firstHalfFlag;
  } cases[] = {
      {4, 80, 255, 255},  // look-ahead: columns; both 4x2 halves split
      {4, 40, 0, 0},      // rows 0-1 fit (800 < 1369): plain choice, first half a leaf
      {8, 80, 255, 255},
      {8, 8, 0, 0},  // rows 0-3 error 64 < 256
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.size << "x" << tc.size << " a=" << tc.a);
    GainGrid g;
    FillGrid(g, 0);
    const int scale = tc.size / 4;
    for (int r = 0; r < tc.size; ++r)
      for (int c = 0; c < tc.size; ++c) g[r][16 + c] = pattern(tc.a, r / scale, c / scale);
    uint8_t flags[512];
    int8_t levels[256];
    GridCoderData coder{};
    coder.flagCursor = flags;
    coder.levelCursor = levels;
    int at = 0;
    if (tc.size == 8) {
      coder.EncodeGrid8x8(&g[0][16]);
      ASSERT_EQ(flags[at++], 255);  // root
    } else {
      coder.EncodeGrid4x4(&g[0][16]);
    }
    EXPECT_EQ(flags[at], tc.direction);
    EXPECT_EQ(flags[at + 1], tc.firstHalfFlag);
  }
}

// The look-ahead starts when the better pair of halves has an error of
// exactly the halves' limit (E = T(n/2) is not acceptable, so no half can be a
// leaf). 4x4: rows 0-1 are +-37 around 0 (E = 1369 = 37^2), rows 2-3 and both
// column halves far worse, so the plain choice would cut the rows (0); the
// constant column 0 (E = 25) beats every row (1369 and more) in the
// look-ahead, which cuts the columns (255). 8x8: the same with rows 0-3 at
// +-16 (E = 256) and the constant column pair 0-1 (E = 0). One step below
// the limit (and 10 below it for the 4x4) the plain choice stands.
TEST(GridPartitionCode, LookAheadStartsAtTheHalvesLimit) {
  auto square4 = [](int32_t corner, GainGrid& g) {
    static const int32_t kCells[4][4] = {
        {37, 37, -37, -37}, {37, -37, 37, -37}, {37, 240, -240, 100}, {37, -240, 240, -100}};
    FillGrid(g, 0);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) g[r][8 + c] = kCells[r][c];
    g[0][8 + 3] = corner;
  };
  auto square8 = [](int32_t corner, GainGrid& g) {
    FillGrid(g, 0);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        int32_t v = 16;
        if (c >= 2) v = r < 4 ? ((r + c) % 3 == 0 ? 16 : -16) : (((r + c) & 1) ? 200 : -200);
        g[r][8 + c] = v;
      }
    g[0][8 + 3] = corner;
  };
  const struct {
    const char* name;
    int size;
    int32_t corner;  // cell (0, 3) of the block
    int32_t halfError;
    uint8_t direction;
  } kCases[] = {
      {"4x4 at 1369: look ahead", 4, -37, 1369, 255},
      {"4x4 at 1359: plain", 4, -36, 1359, 0},
      {"8x8 at 256: look ahead", 8, -16, 256, 255},
      {"8x8 at 255: plain", 8, -15, 255, 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    GainGrid g;
    if (k.size == 4)
      square4(k.corner, g);
    else
      square8(k.corner, g);
    // The fixture: the top half is the better pair's better half, at the
    // stated error.
    const int32_t top = k.size == 4 ? GridBlockOwnError<2, 4>(&g[0][8]) : GridBlockOwnError<4, 8>(&g[0][8]);
    ASSERT_EQ(top, k.halfError);
    uint8_t flags[512];
    int8_t levels[256];
    GridCoderData coder{};
    coder.flagCursor = flags;
    coder.levelCursor = levels;
    int at = 0;
    if (k.size == 8) {
      coder.EncodeGrid8x8(&g[0][8]);
      ASSERT_EQ(flags[at++], 255);  // root
    } else {
      coder.EncodeGrid4x4(&g[0][8]);
    }
    EXPECT_EQ(flags[at], k.direction);
    // The whole tile agrees with the reference encoder.
    if (k.size == 8) {
      GainGrid tile;
      FillGrid(tile, 0);
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) tile[r][c] = g[r][8 + c];
      const CodedGrid code = Encode(tile);
      RefEncoder ref(tile);
      ref.EncodeGrid();
      ASSERT_EQ(code.flagBytes, static_cast<int>(ref.flags.size()));
      EXPECT_EQ(0, std::memcmp(code.flags, ref.flags.data(), ref.flags.size()));
      EXPECT_EQ(code.flags[1], k.direction);
    }
  }
}

TEST(GridPartitionCode, AnyBytesDecodeWithinBounds) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> percent(0, 99);
  const uint8_t telling[4] = {0, 1, 128, 255};
  enum Fill { kZeros, kOnes255, kRandom, kTelling, kMostlySplit };
  for (Fill fill : {kZeros, kOnes255, kRandom, kTelling, kMostlySplit}) {
    for (int trial = 0; trial < (fill <= kOnes255 ? 1 : 2000); ++trial) {
      SCOPED_TRACE(::testing::Message() << "fill " << fill << " trial " << trial);
      // Streams exactly as long as the largest code: any read past them is a
      // fault the address sanitizer reports.
      std::vector<uint8_t> flags(vosk::kGridMaxFlagBytes);
      std::vector<int8_t> levels(vosk::kGridMaxLevels);
      for (uint8_t& f : flags) {
        switch (fill) {
          case kZeros: f = 0; break;
          case kOnes255: f = 255; break;
          case kRandom: f = static_cast<uint8_t>(byte(rng)); break;
          case kTelling: f = telling[byte(rng) & 3]; break;
          case kMostlySplit: f = percent(rng) < 90 ? static_cast<uint8_t>(1 + byte(rng) % 255) : 0; break;
        }
      }
      for (int8_t& l : levels) l = static_cast<int8_t>(fill == kOnes255 ? -1 : byte(rng));

      GainGrid decoded;
      FillGrid(decoded, kUnwritten);
      GridCoderData coder{};
      coder.flagCursor = flags.data();
      coder.levelCursor = levels.data();
      for (int k = 0; k < 4; ++k) {
        const uint8_t* flagStart = coder.flagCursor;
        const int8_t* levelStart = coder.levelCursor;
        coder.DecodeGrid8x8(&decoded[0][8 * k]);
        const long flagUsed = coder.flagCursor - flagStart;
        const long levelUsed = coder.levelCursor - levelStart;
        ASSERT_GE(flagUsed, 1);
        ASSERT_LE(flagUsed, vosk::kTileMaxFlagBytes);
        ASSERT_GE(levelUsed, 1);
        ASSERT_LE(levelUsed, vosk::kTileMaxLevels);
        if (fill == kZeros) {
          ASSERT_EQ(flagUsed, 1);
          ASSERT_EQ(levelUsed, 1);
        }
        if (fill == kOnes255) {
          ASSERT_EQ(flagUsed, vosk::kTileMaxFlagBytes);
          ASSERT_EQ(levelUsed, vosk::kTileMaxLevels);
        }
        // This tile is written whole; the tiles to its right not yet.
        for (int r = 0; r < 8; ++r)
          for (int c = 0; c < 32; ++c) {
            if (c < 8 * (k + 1)) {
              ASSERT_NE(decoded[r][c], kUnwritten) << r << "," << c;
              ASSERT_EQ(decoded[r][c] % 16, 0);
            } else {
              ASSERT_EQ(decoded[r][c], kUnwritten) << r << "," << c;
            }
          }
      }
      // The plain walk reads the same bytes and gives the same grid.
      const GridCodeWalkRef walk = WalkGridCodeRef(flags.data(), levels.data());
      ASSERT_EQ(coder.flagCursor - flags.data(), walk.flagBytes);
      ASSERT_EQ(coder.levelCursor - levels.data(), walk.levelBytes);
      GainGrid rendered;
      RenderGridCodeRef(walk, rendered);
      ASSERT_TRUE(GridsEqual(decoded, rendered));
    }
  }
}

// Split flags and direction bytes count as split / 255 for any non-zero value.
TEST(GridPartitionCode, DecoderReadsAnyNonZeroByteAsSplit) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> nonZero(1, 255);
  const int replacement[] = {1, 128, -1};  // -1: random non-zero per byte
  for (int rep : replacement) {
    for (int trial = 0; trial < 200; ++trial) {
      GainGrid g;
      MakeGrid(rng, Style::kUniform, 240, g);
      const CodedGrid code = Encode(g);
      uint8_t altered[512];
      std::memcpy(altered, code.flags, sizeof(altered));
      for (int i = 0; i < code.flagBytes; ++i)
        if (altered[i] != 0) altered[i] = static_cast<uint8_t>(rep < 0 ? nonZero(rng) : rep);
      GainGrid a, b;
      GridCoderData coder{};
      DecodeGainGrid(coder, a, code.flags, code.levels);
      DecodeGainGrid(coder, b, altered, code.levels);
      ASSERT_EQ(coder.flagCursor - altered, code.flagBytes);
      ASSERT_EQ(coder.levelCursor - code.levels, code.levelBytes);
      ASSERT_TRUE(GridsEqual(a, b)) << "replacement " << rep;
    }
  }
  // Root flag 1, direction byte 1 = 255 (left and right halves), two leaves.
  const uint8_t flags[] = {1, 1, 0, 0, 0, 0, 0, 0};
  const int8_t levels[] = {3, -2, 0, 0, 0, 0};
  GainGrid decoded;
  GridCoderData coder{};
  DecodeGainGrid(coder, decoded, flags, levels);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) ASSERT_EQ(decoded[r][c], c < 4 ? 48 : -32);
}

// Two-valued grids whose values are multiples of 16 and at least 192 apart:
// any block that mixes them has an error above its leaf limit (at least
// 192^2 (n - 1) / n^2), so every leaf is constant and the grid comes back
// exactly, whatever the edge's position and direction.
TEST(GridPartitionCode, SharpEdgesComeBackExactly) {
  const struct {
    int32_t a, b;
  } values[] = {{0, 192}, {-240, 0}, {-96, 96}, {240, -240}, {-240, -48}, {48, 240}};
  std::vector<std::function<bool(int, int)>> shapes;
  for (int e = 1; e < 8; ++e) shapes.push_back([e](int r, int) { return r >= e; });   // row edges
  for (int e = 1; e < 32; ++e) shapes.push_back([e](int, int c) { return c >= e; });  // column edges
  for (int e = 0; e < 40; e += 3) shapes.push_back([e](int r, int c) { return r + c >= e; });   // diagonals
  for (int e = -8; e < 32; e += 3) shapes.push_back([e](int r, int c) { return c - r >= e; });
  shapes.push_back([](int r, int c) { return r == 3 && c == 13; });             // one cell
  shapes.push_back([](int r, int c) { return (r == 0 || r == 7) && c % 5 == 0; });  // scattered cells
  shapes.push_back([](int r, int c) { return ((r / 2) + (c / 3)) % 2 == 0; });  // patches
  for (const auto& v : values) {
    for (size_t s = 0; s < shapes.size(); ++s) {
      GainGrid g;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 32; ++c) g[r][c] = shapes[s](r, c) ? v.b : v.a;
      const CodedGrid code = Encode(g);
      GainGrid decoded;
      GridCoderData coder{};
      DecodeGainGrid(coder, decoded, code.flags, code.levels);
      ASSERT_TRUE(GridsEqual(decoded, g)) << "values " << v.a << "/" << v.b << " shape " << s;
    }
  }
}

// An edge through the middle of a tile is found at the root: a row edge at
// row 4 splits top/bottom (0), a column edge at column 4 left/right (255),
// both halves one leaf.
TEST(GridPartitionCode, EdgeThroughTheTileMiddlePicksItsDirection) {
  for (bool columns : {false, true}) {
    GainGrid g;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 32; ++c) g[r][c] = (columns ? (c % 8) >= 4 : r >= 4) ? 160 : -32;
    const CodedGrid code = Encode(g);
    ASSERT_EQ(code.flagBytes, 16);
    ASSERT_EQ(code.levelBytes, 8);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(code.flags[4 * k], 255);
      EXPECT_EQ(code.flags[4 * k + 1], columns ? 255 : 0);
      EXPECT_EQ(code.flags[4 * k + 2], 0);
      EXPECT_EQ(code.flags[4 * k + 3], 0);
      EXPECT_EQ(code.levels[2 * k], -2);
      EXPECT_EQ(code.levels[2 * k + 1], 10);
    }
  }
}

TEST(GridPartitionCode, TestOnlyGeneratorWritesValidCodes) {
  std::mt19937 rng(3);
  for (int splitPercent : {0, 25, 50, 75, 100}) {
    for (int trial = 0; trial < 200; ++trial) {
      uint8_t flags[512];
      int8_t levels[256];
      int levelBytes = 0;
      const int flagBytes = MakeRandomGridCode(rng, flags, levels, splitPercent, 15, &levelBytes);
      GainGrid decoded;
      GridCoderData coder{};
      DecodeGainGrid(coder, decoded, flags, levels);
      ASSERT_EQ(coder.flagCursor - flags, flagBytes);
      ASSERT_EQ(coder.levelCursor - levels, levelBytes);
      if (splitPercent == 0) {
        ASSERT_EQ(flagBytes, 4);
      }
      if (splitPercent == 100) {
        ASSERT_EQ(levelBytes, 256);
      }
      for (int i = 0; i < flagBytes; ++i) ASSERT_TRUE(flags[i] == 0 || flags[i] == 255);
      for (int i = 0; i < levelBytes; ++i) ASSERT_LE(std::abs(levels[i]), 15);
    }
  }
  HitSideData side;
  FillRandomHitSide(rng, side);
  EXPECT_TRUE(side.present == 0 || side.present == 1);
  EXPECT_GE(side.position[1], 0);
  EXPECT_LE(side.position[1], 31);
}

}  // namespace
