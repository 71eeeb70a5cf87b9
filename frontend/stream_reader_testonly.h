// Test-only reader of the coded stream container: splits a stream into its
// blocks and checks every container rule on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ParsedBlock {
  uint32_t words[12];            // the header, as read
  uint32_t offsetEntry;          // the offset table's single entry
  std::vector<uint8_t> payload;  // dataSize bytes, payload header included
  uint32_t frameCount() const { return words[6]; }
  uint32_t codedSize() const;
  uint32_t crc() const;
  const uint8_t* coded() const { return payload.data() + 12; }
};

struct ParsedStream {
  std::vector<ParsedBlock> blocks;
  std::string error;  // empty when every rule held
  uint32_t totalFrames() const;
};

ParsedStream ParseStream(const std::vector<uint8_t>& bytes);

// Standard CRC-32 computed bit by bit, independent of the encoder's table.
uint32_t ReferenceCrc32(const uint8_t* data, size_t n);
