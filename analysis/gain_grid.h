// The gain grid of a hit and the cursor context of its partition code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vosk {
constexpr int kGainGridRows = 8;       // time slots of 32 samples
constexpr int kGainGridColumns = 32;   // filterbank bands; also the row stride of a grid, in cells
constexpr int kGridFlagCapacity = 512;   // bytes of a hit's split-flag stream
constexpr int kGridLevelCapacity = 256;  // bytes of a hit's level stream
}  // namespace vosk

// Gains in steps of 0.1 dB: [row = time slot][column = filterbank band].
// Positive cells attenuate: the analysis raises the band by the gain before
// the MDCT and a decoder divides by it after the inverse transform.
typedef int32_t GainGrid[vosk::kGainGridRows][vosk::kGainGridColumns];

// Cursor context of the gain-grid partition code and of its re-encoder.
// Every member takes a pointer to the top-left cell of its block inside a
// GainGrid (row stride kGainGridColumns cells).
struct GridCoderData {
  uint8_t flagScratch[vosk::kGridFlagCapacity];   // re-encoder's copy of a record's old flag stream
  int8_t levelScratch[vosk::kGridLevelCapacity];  // re-encoder's copy of a record's old level stream
  int32_t column;       // first column (0, 8, 16, 24) of the tile the re-encoder works on
  int32_t curLevel;     // re-encoder's current level
  uint8_t* flagOut;     // re-encoder's output cursors
  int8_t* levelOut;
  uint8_t* flagCursor;  // next byte of the split-flag stream (written by the encoder, read by the decoder)
  int8_t* levelCursor;  // next byte of the level stream

  // Fresh encoder. EncodeGrid8x8 codes one 8x8 tile, its root flag included;
  // every other member codes a block whose split flag (255) its parent has
  // already written: the direction byte where the block has one, then both
  // halves. The grid is only read.
  void EncodeGrid8x8(const int32_t* tile);
  void EncodeGrid8x4(const int32_t* block);
  void EncodeGrid4x8(const int32_t* block);
  void EncodeGrid4x4(const int32_t* block);
  void EncodeGrid8x2(const int32_t* block);
  void EncodeGrid2x8(const int32_t* block);
  void EncodeGrid4x2(const int32_t* block);
  void EncodeGrid2x4(const int32_t* block);
  void EncodeGrid8x1(const int32_t* block);
  void EncodeGrid1x8(const int32_t* block);
  void EncodeGrid2x2(const int32_t* block);
  void EncodeGrid4x1(const int32_t* block);
  void EncodeGrid1x4(const int32_t* block);

  // Decoder, mirroring the encoder: DecodeGrid8x8 reads one tile's tree and
  // overwrites all 64 cells; the other members read a block whose split flag
  // the parent has read. Any byte content decodes.
  void DecodeGrid8x8(int32_t* tile);
  void DecodeGrid8x4(int32_t* block);
  void DecodeGrid4x8(int32_t* block);
  void DecodeGrid4x4(int32_t* block);
  void DecodeGrid8x2(int32_t* block);
  void DecodeGrid2x8(int32_t* block);
  void DecodeGrid4x2(int32_t* block);
  void DecodeGrid2x4(int32_t* block);
  void DecodeGrid8x1(int32_t* block);
  void DecodeGrid1x8(int32_t* block);
  void DecodeGrid2x2(int32_t* block);
  void DecodeGrid4x1(int32_t* block);
  void DecodeGrid1x4(int32_t* block);

  // Re-encoder (grid_recoder.cpp): codes a measured grid against the code it
  // arrived with, read through flagCursor / levelCursor, writing the new code
  // through flagOut / levelOut and rewriting the cells with the values the new
  // code decodes to. `row` is the grid row (0..7) of the block's top row.
  // Follow members: the reference has a node for the block. RecodeGrid8x8 is
  // the entry and reads the root flag; the others are entered for a block
  // whose reference flag was a split, after 255 was written for it.
  void RecodeGrid8x8(int32_t* tile, int32_t row);
  void RecodeGrid8x4(int32_t* block, int32_t row);
  void RecodeGrid4x8(int32_t* block, int32_t row);
  void RecodeGrid4x4(int32_t* block, int32_t row);
  void RecodeGrid8x2(int32_t* block, int32_t row);
  void RecodeGrid2x8(int32_t* block, int32_t row);
  void RecodeGrid4x2(int32_t* block, int32_t row);
  void RecodeGrid2x4(int32_t* block, int32_t row);
  void RecodeGrid8x1(int32_t* block, int32_t row);
  void RecodeGrid1x8(int32_t* block, int32_t row);
  void RecodeGrid2x2(int32_t* block, int32_t row);
  void RecodeGrid4x1(int32_t* block, int32_t row);
  void RecodeGrid1x4(int32_t* block, int32_t row);
  void RecodeGrid2x1(int32_t* block, int32_t row);
  void RecodeGrid1x2(int32_t* block, int32_t row);
  // Search members: the reference has no node below the block; entered after
  // 255 was written for it, with curLevel the inherited level.
  void SearchGrid8x8(int32_t* block, int32_t row);
  void SearchGrid8x4(int32_t* block, int32_t row);
  void SearchGrid4x8(int32_t* block, int32_t row);
  void SearchGrid4x4(int32_t* block, int32_t row);
  void SearchGrid8x2(int32_t* block, int32_t row);
  void SearchGrid2x8(int32_t* block, int32_t row);
  void SearchGrid4x2(int32_t* block, int32_t row);
  void SearchGrid2x4(int32_t* block, int32_t row);
  void SearchGrid8x1(int32_t* block, int32_t row);
  void SearchGrid1x8(int32_t* block, int32_t row);
  void SearchGrid2x2(int32_t* block, int32_t row);
  void SearchGrid4x1(int32_t* block, int32_t row);
  void SearchGrid1x4(int32_t* block, int32_t row);
  void SearchGrid2x1(int32_t* block, int32_t row);
  void SearchGrid1x2(int32_t* block, int32_t row);
};
static_assert(offsetof(GridCoderData, column) == 768, "scratch streams come first");
