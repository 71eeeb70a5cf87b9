// Test-only reader of the coded stream container: checks every container
// rule (magic, header fields, offset table, payload header, CRC-32) and
// returns the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "include/block_header.h"

namespace vosk_test {

struct ParsedBlock {
  BlockHeaderData header;
  uint32_t codedSize;
  uint32_t crc;
  std::vector<uint8_t> coded;  // the range-coded bytes after the payload header
};

struct ParsedStream {
  bool ok = false;
  std::string error;  // the first rule broken
  std::vector<ParsedBlock> blocks;
  int TotalFrames() const;
};

ParsedStream ParseStream(const std::vector<uint8_t>& bytes);

// Where a stream cut back to its whole blocks may end: 0 (nothing, not even
// the magic), then the offset after each block of `stream`.
std::vector<size_t> WholeBlockEnds(const ParsedStream& stream);

// The longest such cut of `stream` within its first `reached` bytes.
size_t LastWholeBlockEnd(const ParsedStream& stream, size_t reached);

// Decodes the frames of a block (two channels) with the test-side frame
// decoder: their number, or -1 when the block-end decision does not fall
// where the coded bytes end.
int DecodedFrameCount(const ParsedBlock& block);


}  // namespace vosk_test
