#include "coding/hit_side_coder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "coding/decision_trace_testonly.h"

namespace {

// ---------------------------------------------------------------------------
// Block geometry of the partition code: the two halves of a split block of
// rows x cols for direction byte d (0 or 1). Squares: 1 cuts the columns, 0
// the rows; other blocks of two or more rows and columns: 1 halves the longer
// side, 0 the shorter; one-cell-thick blocks halve their long side.
void HalfShape(int rows, int cols, int d, int& halfRows, int& halfCols) {
  halfRows = rows;
  halfCols = cols;
  bool cutRows;
  if (rows >= 2 && cols >= 2) {
    if (rows == cols) {
      cutRows = d == 0;
    } else {
      const bool rowsLonger = rows > cols;
      cutRows = d ? rowsLonger : !rowsLonger;
    }
  } else {
    cutRows = rows > 1;
  }
  if (cutRows) {
    halfRows /= 2;
  } else {
    halfCols /= 2;
  }
}

struct StreamLengths {
  int flags;
  int levels;
};

// Writes random but well-formed partition-code streams, as the partition
// writers would: flags 0 or 255, direction bytes 0 or 255, levels -15..15.
// Every node of two or more cells splits with probability splitProb.
class TreeGenerator {
 public:
  explicit TreeGenerator(uint32_t seed) : m_rng(seed) {}

  StreamLengths FillGrid(uint8_t* flags, int8_t* levels, double splitProb) {
    m_flags = flags;
    m_levels = levels;
    m_split = splitProb;
    m_nf = m_nl = 0;
    for (int tile = 0; tile < vosk::kHitTilesPerGrid; ++tile) Node(8, 8);
    return {m_nf, m_nl};
  }

  int Level() {
    if (std::uniform_int_distribution<int>(0, 3)(m_rng) == 0) return 0;
    return std::uniform_int_distribution<int>(-15, 15)(m_rng);
  }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  double Unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(m_rng); }

 private:
  void Flag(int set) { m_flags[m_nf++] = set ? 255 : 0; }
  void PutLevel() { m_levels[m_nl++] = static_cast<int8_t>(Level()); }
  void Node(int rows, int cols) {
    const bool split = Unit() < m_split;
    Flag(split);
    if (!split) {
      PutLevel();
      return;
    }
    if (rows * cols == 2) {
      PutLevel();
      PutLevel();
      return;
    }
    int d = 0;
    if (rows >= 2 && cols >= 2) {
      d = Uniform(0, 1);
      Flag(d);
    }
    int hr, hc;
    HalfShape(rows, cols, d, hr, hc);
    Node(hr, hc);
    Node(hr, hc);
  }

  std::mt19937 m_rng;
  uint8_t* m_flags = nullptr;
  int8_t* m_levels = nullptr;
  double m_split = 0.0;
  int m_nf = 0;
  int m_nl = 0;
};

// ---------------------------------------------------------------------------
// A second model of the coder, written as one walk over rows x cols driven by
// a table of the node shapes, with the block geometry above. It yields the
// decisions (bit, probability) and raw fields that the coder must produce.
struct ShapeInfo {
  int longSide, shortSide;
  int dirSlot;  // -1: no direction flag
  int halfSlot;
  int set;
};
constexpr ShapeInfo kShapes[] = {
    {8, 8, 0, 1, 0},   {8, 4, 2, 3, 2},   {4, 4, 8, 9, 8},   {8, 2, 4, 5, 4},
    {4, 2, 10, 11, 10}, {8, 1, -1, 6, 6}, {2, 2, 14, 15, 14}, {4, 1, -1, 12, 12},
};

class ReferenceHitCoder {
 public:
  ReferenceHitCoder() { Reset(); }

  void Reset() {
    const BitModelData init = {16384, 1};
    for (auto& m : presence) m = init;
    for (auto& a : flags)
      for (auto& m : a) m = init;
    for (auto& a : zero)
      for (auto& b : a)
        for (auto& m : b) m = init;
    for (auto& a : sign)
      for (auto& b : a)
        for (auto& c : b)
          for (auto& m : c) m = init;
    std::memset(prevFlag, 0, sizeof(prevFlag));
    std::memset(prevBit, 0, sizeof(prevBit));
    prevSign = prevClass = 0;
    presenceHist[0] = presenceHist[1] = stereoHist[0] = stereoHist[1] = 0;
  }

  void Mono(const HitSideData& side) {
    Presence(side.present);
    if (side.present) Hit(side.position[0], side.flagsA, side.levelsA);
    Presence(side.secondPresent);
    if (side.secondPresent) Hit(side.position[1], side.flagsB, side.levelsB);
  }

  void Stereo(const HitSideData& s0, const HitSideData& s1, int fullStereo) {
    Decide(presence[4 + 2 * stereoHist[1] + stereoHist[0]], fullStereo, 16, 114);
    stereoHist[1] = stereoHist[0];
    stereoHist[0] = fullStereo;
    Presence(s0.present);
    Presence(s0.secondPresent);
    Presence(s1.present);
    Presence(s1.secondPresent);
    if (s0.present) Hit(s0.position[0], s0.flagsA, s0.levelsA);
    if (s0.secondPresent) Hit(s0.position[1], s0.flagsB, s0.levelsB);
    if (s1.present) Hit(s1.position[0], s1.flagsA, s1.levelsA);
    if (s1.secondPresent) Hit(s1.position[1], s1.flagsB, s1.levelsB);
  }

  std::vector<DecisionTraceEntry> trace;

 private:
  void Decide(BitModelData& m, int bit, int table, int k) {
    trace.push_back({0, static_cast<uint32_t>(bit), m.prob});
    AdaptModel(m, bit, RateTable(table), k);
  }
  void Presence(int bit) {
    Decide(presence[2 * presenceHist[1] + presenceHist[0]], bit, 16, 114);
    presenceHist[1] = presenceHist[0];
    presenceHist[0] = bit;
  }
  void Hit(int position, const uint8_t* f, const int8_t* l) {
    trace.push_back({1, static_cast<uint32_t>(position), 5});
    m_f = f;
    m_l = l;
    for (int tile = 0; tile < 4; ++tile) {
      if (Flag(0)) {
        Split(8, 8);
      } else {
        LevelOf(*m_l++, 0);
      }
    }
  }
  int Flag(int slot) {
    const int bit = *m_f++ != 0;
    Decide(flags[slot][prevFlag[slot]], bit, 5, 432);
    prevFlag[slot] = bit;
    return bit;
  }
  void Split(int rows, int cols) {
    if (rows * cols == 2) {
      LevelOf(*m_l++, 14);
      LevelOf(*m_l++, 14);
      return;
    }
    const int lo = rows < cols ? rows : cols;
    const int hi = rows < cols ? cols : rows;
    const ShapeInfo* info = nullptr;
    for (const ShapeInfo& s : kShapes) {
      if (s.longSide == hi && s.shortSide == lo) info = &s;
    }
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->dirSlot >= 0, lo >= 2);
    const int d = info->dirSlot >= 0 ? Flag(info->dirSlot) : 0;
    int hr, hc;
    HalfShape(rows, cols, d, hr, hc);
    for (int half = 0; half < 2; ++half) {
      if (Flag(info->halfSlot)) {
        Split(hr, hc);
      } else {
        LevelOf(*m_l++, info->set);
      }
    }
  }
  void LevelOf(int level, int set) {
    const int m = level < 0 ? -level : level;
    const int cls0 = prevClass;
    Decide(zero[set][cls0][0], m != 0, 3, 136);
    if (m == 0) {
      prevClass = 0;
      std::memset(prevBit, 0, sizeof(prevBit));
      prevSign = 0;
      return;
    }
    int cls = 0;
    for (int v = m; v != 0; v >>= 1) ++cls;  // position of the leading digit
    for (int j = 1; j <= (cls < 3 ? cls : 3); ++j) Decide(zero[set][cls0][j], j < cls, 8, 960);
    const int neg = level < 0;
    Decide(sign[set][cls - 1][prevSign][7], neg, 16, 1056);
    prevSign = neg;
    for (int j = cls; j < 7; ++j) prevBit[j] = 0;
    prevBit[cls - 1] = 1;
    for (int j = cls - 2; j >= 0; --j) {
      const int bit = (m >> j) & 1;
      Decide(sign[set][cls - 1][prevBit[j]][j], bit, 2, 5792);
      prevBit[j] = bit;
    }
    prevClass = cls;
  }

  BitModelData presence[8];
  BitModelData flags[16][2];
  BitModelData zero[16][8][8];
  BitModelData sign[16][4][2][8];
  int prevFlag[16];
  int prevBit[7];
  int prevSign, prevClass;
  int presenceHist[2], stereoHist[2];
  const uint8_t* m_f = nullptr;
  const int8_t* m_l = nullptr;
};

// ---------------------------------------------------------------------------
// Frames of random side records.

struct SideCase {
  HitSideData side;
  StreamLengths a, b;
};

void FillSide(TreeGenerator& gen, SideCase& c, int present, int secondPresent, double splitA, double splitB) {
  std::memset(&c.side, 0x5A, sizeof(c.side));  // bytes behind the streams are never read
  c.side.present = present;
  c.side.secondPresent = secondPresent;
  c.side.position[0] = gen.Uniform(0, 31);
  c.side.position[1] = gen.Uniform(0, 31);
  c.a = present ? gen.FillGrid(c.side.flagsA, c.side.levelsA, splitA) : StreamLengths{0, 0};
  c.b = secondPresent ? gen.FillGrid(c.side.flagsB, c.side.levelsB, splitB) : StreamLengths{0, 0};
}

double RandomSplit(TreeGenerator& gen) {
  static const double kSplits[] = {0.0, 0.2, 0.5, 0.8, 0.95, 1.0};
  return kSplits[gen.Uniform(0, 5)];
}

struct FrameCase {
  SideCase side[2];
  int fullStereo;
};

std::vector<FrameCase> MakeFrames(uint32_t seed, int count) {
  TreeGenerator gen(seed);
  std::vector<FrameCase> frames(count);
  for (FrameCase& f : frames) {
    for (SideCase& s : f.side) {
      // none, first only, second only, both
      const int kind = gen.Uniform(0, 3);
      FillSide(gen, s, kind & 1, kind >> 1, RandomSplit(gen), RandomSplit(gen));
    }
    f.fullStereo = gen.Uniform(0, 1);
  }
  return frames;
}

// Everything of the state but the cursors.
void ExpectSameModels(const HitSideCoderState& a, const HitSideCoderState& b) {
  const size_t from = offsetof(HitSideCoderState, prevFlag);
  const size_t to = offsetof(HitSideCoderState, stereoHistory) + sizeof(a.stereoHistory);  // no tail padding
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<const char*>(&a) + from, reinterpret_cast<const char*>(&b) + from,
                           to - from));
}

// The decoded record equals the coded one in every field that was coded, and
// the decoder wrote nothing behind the streams' ends.
void ExpectSameSide(const SideCase& want, const HitSideData& got, uint8_t garbage) {
  const HitSideData& w = want.side;
  ASSERT_EQ(w.present, got.present);
  ASSERT_EQ(w.secondPresent, got.secondPresent);
  auto check = [&](int hit, const uint8_t* wf, const int8_t* wl, const uint8_t* gf, const int8_t* gl,
                   StreamLengths n) {
    EXPECT_EQ(w.position[hit], got.position[hit]);
    EXPECT_EQ(0, std::memcmp(wf, gf, n.flags));
    EXPECT_EQ(0, std::memcmp(wl, gl, n.levels));
    if (n.flags < 512) {
      EXPECT_EQ(garbage, gf[n.flags]);
    }
    if (n.levels < 256) {
      EXPECT_EQ(garbage, static_cast<uint8_t>(gl[n.levels]));
    }
  };
  if (w.present) check(0, w.flagsA, w.levelsA, got.flagsA, got.levelsA, want.a);
  if (w.secondPresent) check(1, w.flagsB, w.levelsB, got.flagsB, got.levelsB, want.b);
}

class HitSideCoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHitSideCoder(enc);
    ResetHitSideCoder(dec);
  }
  HitSideCoderState enc;
  HitSideCoderState dec;
};

// ---------------------------------------------------------------------------

TEST_F(HitSideCoderTest, ResetGivesBlockStartValues) {
  std::memset(&enc, 0x77, sizeof(enc));
  ResetHitSideCoder(enc);
  for (int s = 0; s < 16; ++s) {
    EXPECT_EQ(0, enc.prevFlag[s]);
    for (int c = 0; c < 8; ++c)
      for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(16384, enc.levelZeroModels[s][c][j].prob);
        EXPECT_EQ(1, enc.levelZeroModels[s][c][j].count);
      }
    for (int c = 0; c < 4; ++c)
      for (int d = 0; d < 2; ++d)
        for (int j = 0; j < 8; ++j) EXPECT_EQ(16384, enc.levelSignModels[s][c][d][j].prob);
    EXPECT_EQ(16384, enc.nodeFlagModels[s][1].prob);
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(0, enc.prevBit[i]);
  for (const BitModelData& m : enc.presenceModels) EXPECT_EQ(1, m.count);
  EXPECT_EQ(0, enc.prevSign + enc.prevClass + enc.presenceHistory[0] + enc.presenceHistory[1] +
                   enc.stereoHistory[0] + enc.stereoHistory[1]);
}

// m = 9 = 1001b: class 4 (three 1s, no terminator), sign 1, digits below the
// leading one 0, 0, 1; the state then holds the digits and the sign, and the
// next level takes its models from them.
TEST_F(HitSideCoderTest, LevelMinusNineAndTheContextsItLeaves) {
  RecordingCoder rec;
  int8_t level = -9;
  EncodeHitLevel(rec, enc, level, 6);
  const uint32_t bits[] = {1, 1, 1, 1, 1, 0, 0, 1};
  ASSERT_EQ(8u, rec.trace.size());
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bits[i], rec.trace[i].value) << i;
    EXPECT_EQ(16384u, rec.trace[i].param) << i;  // every model was fresh
  }
  EXPECT_EQ(-9, level);
  EXPECT_EQ(4, enc.prevClass);
  EXPECT_EQ(1, enc.prevSign);
  const int32_t digits[7] = {1, 0, 0, 1, 0, 0, 0};
  for (int j = 0; j < 7; ++j) EXPECT_EQ(digits[j], enc.prevBit[j]) << j;
  for (int j = 0; j < 4; ++j) EXPECT_EQ(2, enc.levelZeroModels[6][0][j].count) << j;
  EXPECT_EQ(2, enc.levelSignModels[6][3][0][7].count);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(2, enc.levelSignModels[6][3][0][j].count) << j;

  // A second -9: zero and class models of previous class 4, the sign model of
  // previous sign 1, digit 0 from the model of previous digit 1.
  rec.trace.clear();
  EncodeHitLevel(rec, enc, level, 6);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(2, enc.levelZeroModels[6][4][j].count) << j;
  EXPECT_EQ(2, enc.levelSignModels[6][3][1][7].count);
  EXPECT_EQ(3, enc.levelSignModels[6][3][0][2].count);
  EXPECT_EQ(3, enc.levelSignModels[6][3][0][1].count);
  EXPECT_EQ(2, enc.levelSignModels[6][3][1][0].count);
  EXPECT_EQ(2, enc.levelSignModels[6][3][0][0].count);
  // Another set learns nothing from it.
  EXPECT_EQ(1, enc.levelZeroModels[8][0][0].count);

  // A zero level: one decision 0, and the history is cleared.
  rec.trace.clear();
  level = 0;
  EncodeHitLevel(rec, enc, level, 6);
  ASSERT_EQ(1u, rec.trace.size());
  EXPECT_EQ(0u, rec.trace[0].value);
  EXPECT_EQ(0, enc.prevClass);
  EXPECT_EQ(0, enc.prevSign);
  for (int j = 0; j < 7; ++j) EXPECT_EQ(0, enc.prevBit[j]);
}

// Every level from -15 to 15, after every previous level: the decoder
// rebuilds it from the bits alone.
TEST_F(HitSideCoderTest, EveryLevelRoundTripsAfterEveryLevel) {
  RecordingCoder rec;
  std::vector<int8_t> sent;
  for (int a = -15; a <= 15; ++a) {
    for (int b = -15; b <= 15; ++b) {
      sent.push_back(static_cast<int8_t>(a));
      sent.push_back(static_cast<int8_t>(b));
    }
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    int8_t v = sent[i];
    EncodeHitLevel(rec, enc, v, static_cast<int>(2 * (i % 8)));
    ASSERT_EQ(sent[i], v);
  }
  ReplayCoder replay(rec.trace);
  for (size_t i = 0; i < sent.size(); ++i) {
    int8_t v = 99;
    EncodeHitLevel(replay, dec, v, static_cast<int>(2 * (i % 8)));
    ASSERT_EQ(sent[i], v) << i;
  }
  EXPECT_EQ(-1, replay.FirstMismatch());
  EXPECT_EQ(rec.trace.size(), replay.Position());
  ExpectSameModels(enc, dec);
}

TEST_F(HitSideCoderTest, FramesWithoutHitsCodePresenceOnly) {
  HitSideData side0, side1;
  std::memset(&side0, 0, sizeof(side0));
  std::memset(&side1, 0, sizeof(side1));
  RecordingCoder rec;
  EncodeHitsMono(rec, enc, side0);
  ASSERT_EQ(2u, rec.trace.size());
  for (const auto& e : rec.trace) EXPECT_EQ((DecisionTraceEntry{0, 0, e.param}), e);
  EXPECT_EQ(16384u, rec.trace[0].param);
  EXPECT_EQ(3, enc.presenceModels[0].count);  // both with history (0, 0)

  rec.trace.clear();
  EXPECT_EQ(1, EncodeHitsStereo(rec, enc, side0, side1, 1));
  ASSERT_EQ(5u, rec.trace.size());
  EXPECT_EQ((DecisionTraceEntry{0, 1, 16384}), rec.trace[0]);  // fullStereo, fresh model 4
  for (int i = 1; i < 5; ++i) EXPECT_EQ(0u, rec.trace[i].value);
  EXPECT_EQ(2, enc.presenceModels[4].count);
  EXPECT_EQ(1, enc.stereoHistory[0]);
  // The next fullStereo decision takes model 4 + 1.
  rec.trace.clear();
  EncodeHitsStereo(rec, enc, side0, side1, 0);
  EXPECT_EQ(2, enc.presenceModels[5].count);
  EXPECT_EQ(0, enc.stereoHistory[0]);
  EXPECT_EQ(1, enc.stereoHistory[1]);
}

// A one-leaf tile codes its split flag (slot 0) and one level with set 0.
TEST_F(HitSideCoderTest, LeafTilesAndPosition) {
  HitSideData side;
  std::memset(&side, 0, sizeof(side));
  side.present = 1;
  side.position[0] = 17;
  side.levelsA[0] = 3;
  RecordingCoder rec;
  EncodeHitsMono(rec, enc, side);
  // presence, raw position, tile 0: flag and level 3 (zero, class 1 0, sign,
  // one digit), tiles 1..3: flag and zero decision, second presence
  ASSERT_EQ(1u + 1u + 6u + 3u * 2u + 1u, rec.trace.size());
  EXPECT_EQ((DecisionTraceEntry{1, 17, 5}), rec.trace[1]);
  EXPECT_EQ(5, enc.nodeFlagModels[0][0].count);      // four flags 0 in slot 0
  EXPECT_EQ(4, enc.levelZeroModels[0][0][0].count);  // tiles 0, 2, 3 after class 0
  EXPECT_EQ(2, enc.levelZeroModels[0][2][0].count);  // tile 1 after the class-2 level
  EXPECT_EQ(enc.levelCursor, side.levelsA + 4);
  EXPECT_EQ(enc.flagCursor, side.flagsA + 4);
}

// A tile split to single cells along 8x8, 8x4, 4x4, 4x2, 2x2, 2x1 uses the
// most bytes a tile can: 94 flag bytes and 64 levels.
TEST_F(HitSideCoderTest, FullySplitTileConsumesMaximum) {
  HitSideData side;
  std::memset(&side, 0x5A, sizeof(side));
  std::memset(side.flagsA, 255, sizeof(side.flagsA));
  for (int i = 0; i < 256; ++i) side.levelsA[i] = static_cast<int8_t>(i % 31 - 15);
  enc.flagCursor = side.flagsA;
  enc.levelCursor = side.levelsA;
  RecordingCoder rec;
  EncodeHitTree8x8(rec, enc);
  EXPECT_EQ(94, enc.flagCursor - side.flagsA);
  EXPECT_EQ(64, enc.levelCursor - side.levelsA);
  // 32 pairs, both levels with set 14; no flags below the 2x1 nodes.
  int set14 = 0;
  for (const auto& row : enc.levelZeroModels[14]) set14 += row[0].count - 1;
  EXPECT_EQ(64, set14);
  EXPECT_EQ(1, enc.levelZeroModels[0][0][0].count);
  EXPECT_EQ(1, enc.levelZeroModels[10][0][0].count);
  // 32 half flags 1 in slot 15: the first with the fresh history 0, the others after a 1.
  EXPECT_EQ(2, enc.nodeFlagModels[15][0].count);
  EXPECT_EQ(32, enc.nodeFlagModels[15][1].count);
}

// All four presence bits of a two-channel frame come before any position; a
// second hit is coded when the first is absent.
TEST_F(HitSideCoderTest, StereoOrderAndLoneSecondHit) {
  TreeGenerator gen(7);
  SideCase s0, s1;
  FillSide(gen, s0, 0, 1, 0.5, 0.5);
  FillSide(gen, s1, 1, 1, 0.5, 0.5);
  RecordingCoder rec;
  EncodeHitsStereo(rec, enc, s0.side, s1.side, 0);
  ASSERT_GT(rec.trace.size(), 8u);
  const uint32_t firstBits[5] = {0, 0, 1, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ((DecisionTraceEntry{0, firstBits[i], rec.trace[i].param}), rec.trace[i]);
  std::vector<uint32_t> positions;
  for (const auto& e : rec.trace)
    if (e.raw) positions.push_back(e.value);
  ASSERT_EQ(3u, positions.size());
  EXPECT_EQ(static_cast<uint32_t>(s0.side.position[1]), positions[0]);
  EXPECT_EQ(static_cast<uint32_t>(s1.side.position[0]), positions[1]);
  EXPECT_EQ(static_cast<uint32_t>(s1.side.position[1]), positions[2]);
  EXPECT_EQ(1u, rec.trace[5].raw);
}

// A split written as 1 instead of 255 (which the partition reader also takes
// as a split) codes the same bits and is rewritten as 255.
TEST_F(HitSideCoderTest, FlagBytesAreCodedByTheirLowestBitAndRewritten) {
  TreeGenerator gen(11);
  SideCase c;
  FillSide(gen, c, 1, 0, 0.7, 0.0);
  HitSideData odd = c.side;
  int changed = 0;
  for (int i = 0; i < c.a.flags; ++i) {
    if (odd.flagsA[i] == 255 && (i % 2) == 0) {
      odd.flagsA[i] = 1;
      ++changed;
    }
  }
  ASSERT_GT(changed, 0);
  HitSideCoderState other;
  ResetHitSideCoder(other);
  RecordingCoder a, b;
  EncodeHitsMono(a, enc, c.side);
  EncodeHitsMono(b, other, odd);
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(0, std::memcmp(c.side.flagsA, odd.flagsA, c.a.flags));
}

// The coder against the shape-table walk, over blocks of random frames with
// the state carried from frame to frame, mono and stereo.
TEST_F(HitSideCoderTest, MatchesShapeTableWalk) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const bool stereo = seed % 2 == 0;
    const std::vector<FrameCase> frames = MakeFrames(seed, 24);
    ResetHitSideCoder(enc);
    ReferenceHitCoder ref;
    RecordingCoder rec;
    for (FrameCase f : frames) {
      if (stereo) {
        ref.Stereo(f.side[0].side, f.side[1].side, f.fullStereo);
        EncodeHitsStereo(rec, enc, f.side[0].side, f.side[1].side, f.fullStereo);
      } else {
        ref.Mono(f.side[0].side);
        EncodeHitsMono(rec, enc, f.side[0].side);
      }
    }
    ASSERT_EQ(ref.trace.size(), rec.trace.size()) << "seed " << seed;
    for (size_t i = 0; i < rec.trace.size(); ++i) {
      ASSERT_EQ(ref.trace[i], rec.trace[i]) << "seed " << seed << " decision " << i;
    }
  }
}

// Encoding leaves a well-formed record as it was; a decoder fed the coded
// bits rebuilds every coded field and ends with the same models.
TEST_F(HitSideCoderTest, RandomFramesRoundTrip) {
  for (uint32_t seed = 100; seed < 110; ++seed) {
    for (int stereo = 0; stereo < 2; ++stereo) {
      const std::vector<FrameCase> frames = MakeFrames(seed, 30);
      ResetHitSideCoder(enc);
      ResetHitSideCoder(dec);
      RecordingCoder rec;
      for (const FrameCase& f0 : frames) {
        FrameCase f = f0;
        if (stereo) {
          EXPECT_EQ(f.fullStereo, EncodeHitsStereo(rec, enc, f.side[0].side, f.side[1].side, f.fullStereo));
        } else {
          EncodeHitsMono(rec, enc, f.side[0].side);
        }
        // Encoding does not change a well-formed record.
        for (int ch = 0; ch <= stereo; ++ch) {
          ASSERT_EQ(0, std::memcmp(&f.side[ch].side, &f0.side[ch].side, sizeof(HitSideData)));
        }
      }

      ReplayCoder replay(rec.trace);
      const uint8_t garbage = 0xA5;
      for (size_t i = 0; i < frames.size(); ++i) {
        HitSideData got[2];
        std::memset(got, garbage, sizeof(got));
        if (stereo) {
          EXPECT_EQ(frames[i].fullStereo, EncodeHitsStereo(replay, dec, got[0], got[1], 0));
        } else {
          EncodeHitsMono(replay, dec, got[0]);
        }
        for (int ch = 0; ch <= stereo; ++ch) ExpectSameSide(frames[i].side[ch], got[ch], garbage);
      }
      EXPECT_EQ(-1, replay.FirstMismatch());
      EXPECT_EQ(rec.trace.size(), replay.Position());
      ExpectSameModels(enc, dec);
    }
  }
}

}  // namespace
