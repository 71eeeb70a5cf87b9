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


}  // namespace vosk_test
