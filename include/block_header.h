// Container records of the coded stream. All words are little-endian u32.
#pragma once

#include <cstdint>

namespace vosk {
constexpr uint32_t kStreamMagic = 0x10F9C684;  // once, at the start of the stream
constexpr uint32_t kBlockMagic = 0x11F9C684;   // first word of every block header
constexpr uint32_t kFormatTag = 0x00003164;    // "d1" and two zero bytes
constexpr uint8_t kPayloadTag[4] = {'<', 'B', 'L', '>'};
constexpr int kBlockHeaderBytes = 48;
constexpr int kPayloadHeaderBytes = 12;
}  // namespace vosk

struct BlockHeaderData {
  uint32_t magic;
  uint32_t sampleRate;
  uint32_t channels;
  uint32_t frameLength;
  uint32_t blockFrames;
  uint32_t indexCount;
  uint32_t frameCount;
  uint32_t dataOffset;
  uint32_t dataSize;
  uint32_t headerSize;
  uint32_t indexSize;
  uint32_t formatTag;
};
static_assert(sizeof(BlockHeaderData) == 48, "block header is 12 words");

struct PayloadHeaderData {
  uint8_t tag[4];      // "<BL>"
  uint32_t codedSize;  // dataSize - 12
  uint32_t crc;        // CRC-32 of the coded bytes
};
static_assert(sizeof(PayloadHeaderData) == 12, "payload header is 12 bytes");
