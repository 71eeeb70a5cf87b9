#include "analysis/grid_recoder.h"

#include "analysis/grid_partition_code.h"

namespace {
constexpr int kW = vosk::kGainGridColumns;

// T * T for a block of `cells` cells of the current tile.
int32_t LimitSquared(const GridCoderData& c, int cells) {
  const int32_t t = RecodeThresholdTable[c.column >> 3][6 - vosk::GridLog2(cells)];
  return t * t;
}

int32_t ClampLevel(int32_t m) {
  return m < vosk::kRecodeLevelMin ? vosk::kRecodeLevelMin : m > vosk::kRecodeLevelMax ? vosk::kRecodeLevelMax : m;
}

// May a half of `rows` rows whose top row is `row` take its own fresh level?
// Two-row halves in rows 2-3 and 4-5; one-row halves in rows 1 to 6 (follow
// mode) or 1 to 5 (search mode); taller halves never.
bool MayTakeFresh(int rows, int32_t row, bool search) {
  if (rows == 1) return row >= 1 && row <= (search ? 5 : 6);
  if (rows == 2) return row == 2 || row == 4;
  return false;
}

int32_t ReadLevel(GridCoderData& c) { return static_cast<int32_t>(*c.levelCursor++); }

template <int R, int C>
void WriteLeaf(GridCoderData& c, int32_t* block, int32_t level) {
  *c.flagOut++ = vosk::kGridLeafFlag;
  *c.levelOut++ = static_cast<int8_t>(level);
  for (int r = 0; r < R; ++r)
    for (int k = 0; k < C; ++k) block[r * kW + k] = vosk::kGridLevelUnit * level;
}

void WriteSplit(GridCoderData& c) { *c.flagOut++ = vosk::kGridSplitByte; }

// A split two-cell block: inner-row cells (1..6) take their fresh single-cell
// level (in follow mode the reference level is skipped); cells of rows 0 and 7
// take the reference level (follow) or the inherited one (search).
template <int R, int C>
void RecodePair(GridCoderData& c, int32_t* block, int32_t row, bool follow) {
  static_assert(R * C == 2, "two-cell block");
  for (int i = 0; i < 2; ++i) {
    int32_t* cell = i == 0 ? block : (R == 2 ? block + kW : block + 1);
    const int32_t cellRow = R == 2 ? row + i : row;
    int32_t level;
    if (cellRow >= 1 && cellRow <= 6) {
      level = ClampLevel(GridCellLevel(*cell));
      if (follow) ++c.levelCursor;
    } else {
      level = follow ? ReadLevel(c) : c.curLevel;
    }
    *c.levelOut++ = static_cast<int8_t>(level);
    *cell = vosk::kGridLevelUnit * level;
  }
}

template <int R, int C>
void FollowSplit(GridCoderData& c, int32_t* block, int32_t row);
template <int R, int C>
void SearchSplit(GridCoderData& c, int32_t* block, int32_t row);

// One half of a followed split: its reference flag decides.
template <int R, int C>
void FollowHalf(GridCoderData& c, int32_t* half, int32_t row) {
  if (*c.flagCursor++ != 0) {
    WriteSplit(c);
    FollowSplit<R, C>(c, half, row);
    return;
  }
  const int32_t t2 = LimitSquared(c, R * C);
  const int32_t m = GridBlockLevel<R, C>(half);
  const int32_t e = GridBlockError<R, C>(half, m);
  if (e >= t2) {
    WriteSplit(c);
    c.curLevel = ReadLevel(c);
    SearchSplit<R, C>(c, half, row);
    return;
  }
  if (MayTakeFresh(R, row, false)) {
    WriteLeaf<R, C>(c, half, ClampLevel(m));
    ++c.levelCursor;  // the reference level is skipped unread
    return;
  }
  c.curLevel = ReadLevel(c);
  if (GridBlockError<R, C>(half, c.curLevel) < t2) {
    WriteLeaf<R, C>(c, half, c.curLevel);
  } else {
    WriteSplit(c);
    SearchSplit<R, C>(c, half, row);
  }
}

// One half of a searched split, inheriting curLevel.
template <int R, int C>
void SearchHalf(GridCoderData& c, int32_t* half, int32_t row) {
  const int32_t t2 = LimitSquared(c, R * C);
  const int32_t m = GridBlockLevel<R, C>(half);
  const int32_t e = GridBlockError<R, C>(half, m);
  if (e >= t2) {
    WriteSplit(c);
    SearchSplit<R, C>(c, half, row);
  } else if (MayTakeFresh(R, row, true)) {
    WriteLeaf<R, C>(c, half, ClampLevel(m));
  } else if (GridBlockError<R, C>(half, c.curLevel) < t2) {
    WriteLeaf<R, C>(c, half, c.curLevel);
  } else {
    WriteSplit(c);
    SearchSplit<R, C>(c, half, row);
  }
}

// Geometry of the halves of an R x C block cut through its columns (Cols)
// or its rows.
template <int R, int C, bool Cols>
struct Halves {
  static constexpr int kRows = Cols ? R : R / 2;
  static constexpr int kColumns = Cols ? C / 2 : C;
  static constexpr int kOffset = Cols ? C / 2 : (R / 2) * kW;
  static constexpr int kRowStep = Cols ? 0 : R / 2;
};

template <int R, int C, bool Cols>
void FollowHalves(GridCoderData& c, int32_t* block, int32_t row) {
  using H = Halves<R, C, Cols>;
  FollowHalf<H::kRows, H::kColumns>(c, block, row);
  FollowHalf<H::kRows, H::kColumns>(c, block + H::kOffset, row + H::kRowStep);
}

template <int R, int C, bool Cols>
void SearchHalves(GridCoderData& c, int32_t* block, int32_t row) {
  using H = Halves<R, C, Cols>;
  SearchHalf<H::kRows, H::kColumns>(c, block, row);
  SearchHalf<H::kRows, H::kColumns>(c, block + H::kOffset, row + H::kRowStep);
}

// Look-ahead form: each half split and searched without tests.
template <int R, int C, bool Cols>
void SearchHalvesSplit(GridCoderData& c, int32_t* block, int32_t row) {
  using H = Halves<R, C, Cols>;
  WriteSplit(c);
  SearchSplit<H::kRows, H::kColumns>(c, block, row);
  WriteSplit(c);
  SearchSplit<H::kRows, H::kColumns>(c, block + H::kOffset, row + H::kRowStep);
}

// Smaller own error of the two halves of a cut.
template <int R, int C, bool Cols>
int32_t PairOwnError(const int32_t* block) {
  using H = Halves<R, C, Cols>;
  const int32_t a = GridBlockOwnError<H::kRows, H::kColumns>(block);
  const int32_t b = GridBlockOwnError<H::kRows, H::kColumns>(block + H::kOffset);
  return a < b ? a : b;
}

// Follow a block whose reference node is a split (255 already written).
template <int R, int C>
void FollowSplit(GridCoderData& c, int32_t* block, int32_t row) {
  if constexpr (R * C == 2) {
    RecodePair<R, C>(c, block, row, true);
  } else if constexpr (R >= 2 && C >= 2) {
    const uint8_t d = *c.flagCursor++;
    *c.flagOut++ = d;
    if (GridCutsColumns<R, C>(d != 0))
      FollowHalves<R, C, true>(c, block, row);
    else
      FollowHalves<R, C, false>(c, block, row);
  } else {
    FollowHalves<R, C, (C > R)>(c, block, row);
  }
}

// Search a block below the reference tree (255 already written, curLevel
// inherited).
template <int R, int C>
void SearchSplit(GridCoderData& c, int32_t* block, int32_t row) {
  if constexpr (R * C == 2) {
    RecodePair<R, C>(c, block, row, false);
  } else if constexpr (R >= 2 && C >= 2) {
    const int32_t t2 = LimitSquared(c, R * C / 2);
    const int32_t eCols = PairOwnError<R, C, true>(block);
    const int32_t eRows = PairOwnError<R, C, false>(block);
    const bool lookAhead = (R == C && R >= 4) && (eCols < eRows ? eCols : eRows) >= t2;
    // The look-ahead choice of the fresh encoder; without look-ahead the
    // choice by the halves' errors (255 on a tie).
    const uint8_t d = GridSplitDirection<R, C>(block, t2);
    *c.flagOut++ = d;
    const bool cols = GridCutsColumns<R, C>(d != 0);
    if (lookAhead) {
      if (cols)
        SearchHalvesSplit<R, C, true>(c, block, row);
      else
        SearchHalvesSplit<R, C, false>(c, block, row);
    } else if (cols) {
      SearchHalves<R, C, true>(c, block, row);
    } else {
      SearchHalves<R, C, false>(c, block, row);
    }
  } else {
    SearchHalves<R, C, (C > R)>(c, block, row);
  }
}
}  // namespace

void GridCoderData::RecodeGrid8x8(int32_t* tile, int32_t row) {
  if (*flagCursor++ == 0) {
    curLevel = ReadLevel(*this);
    if (GridBlockError<8, 8>(tile, curLevel) < LimitSquared(*this, 64)) {
      WriteLeaf<8, 8>(*this, tile, curLevel);
    } else {
      WriteSplit(*this);
      SearchSplit<8, 8>(*this, tile, row);
    }
    return;
  }
  WriteSplit(*this);
  FollowSplit<8, 8>(*this, tile, row);
}

#define VOSK_SEARCH_MEMBER(R, C)                                                                      \
  void GridCoderData::SearchGrid##R##x##C(int32_t* block, int32_t row) { SearchSplit<R, C>(*this, block, row); }
#define VOSK_FOLLOW_MEMBER(R, C)                                                                       \
  void GridCoderData::RecodeGrid##R##x##C(int32_t* block, int32_t row) { FollowSplit<R, C>(*this, block, row); }

VOSK_SEARCH_MEMBER(8, 8)
VOSK_SEARCH_MEMBER(8, 4)
VOSK_SEARCH_MEMBER(4, 8)
VOSK_SEARCH_MEMBER(4, 4)
VOSK_SEARCH_MEMBER(8, 2)
VOSK_SEARCH_MEMBER(2, 8)
VOSK_SEARCH_MEMBER(4, 2)
VOSK_SEARCH_MEMBER(2, 4)
VOSK_SEARCH_MEMBER(8, 1)
VOSK_SEARCH_MEMBER(1, 8)
VOSK_SEARCH_MEMBER(2, 2)
VOSK_SEARCH_MEMBER(4, 1)
VOSK_SEARCH_MEMBER(1, 4)
VOSK_SEARCH_MEMBER(2, 1)
VOSK_SEARCH_MEMBER(1, 2)
VOSK_FOLLOW_MEMBER(8, 4)
VOSK_FOLLOW_MEMBER(4, 8)
VOSK_FOLLOW_MEMBER(4, 4)
VOSK_FOLLOW_MEMBER(8, 2)
VOSK_FOLLOW_MEMBER(2, 8)
VOSK_FOLLOW_MEMBER(4, 2)
VOSK_FOLLOW_MEMBER(2, 4)
VOSK_FOLLOW_MEMBER(8, 1)
VOSK_FOLLOW_MEMBER(1, 8)
VOSK_FOLLOW_MEMBER(2, 2)
VOSK_FOLLOW_MEMBER(4, 1)
VOSK_FOLLOW_MEMBER(1, 4)
VOSK_FOLLOW_MEMBER(2, 1)
VOSK_FOLLOW_MEMBER(1, 2)
