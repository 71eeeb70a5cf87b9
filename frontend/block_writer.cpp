/*
 * Builds the coded stream's block header and recognizes the start of a coded stream.
 * MakeBlockHeader fills a header from the start-up template, and SerializeBlockHead writes it as
 * 52 bytes, low byte first, through PutWord. CompletePayloadHeader patches the coded size and CRC
 * into the payload's first 12 bytes. IsCodedStreamStart reads the same layout back with GetWord
 * and compares the fixed fields.
 */
#include "frontend/block_writer.h"

#include "frontend/startup_tables.h"
#include "include/vosk_common.h"

namespace {

// Low byte first; GetWord reads the same order back, so 52 is stored as 34 00 00 00.
void PutWord(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetWord(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

}  // namespace

BlockHeaderData MakeBlockHeader(uint32_t blockFrames, uint32_t frames, uint32_t size) {
  BlockHeaderData h = g_blockHeaderTemplate;
  h.blockFrames = blockFrames;
  // In unsigned 32-bit arithmetic; with one offset entry per 432 frames both
  // counts reduce to 1 and to the frame count.
  const uint32_t bytes = 2u * h.channels * h.frameLength * frames;
  const uint32_t perIndex = 4u * h.frameLength * h.blockFrames;
  h.indexCount = (bytes + perIndex - 1u) / perIndex;
  h.frameCount = bytes / (4u * h.frameLength);
  h.channels = 2;
  h.dataSize = size;
  h.headerSize = 48;
  // One offset word follows the 48-byte header, so with one entry the payload starts at byte 52,
  // the value IsCodedStreamStart expects.
  h.dataOffset = 48u + 4u * h.indexCount;
  h.indexSize = 4u * h.indexCount;
  return h;
}

void SerializeBlockHead(const BlockHeaderData& h, uint8_t out[vosk::kBlockHeadBytes]) {
  // Twelve header words, then dataOffset again as the single offset-table entry: 13 words, 52
  // bytes.
  const uint32_t words[13] = {h.magic,      h.sampleRate, h.channels,   h.frameLength, h.blockFrames,
                              h.indexCount, h.frameCount, h.dataOffset, h.dataSize,    h.headerSize,
                              h.indexSize,  h.formatTag,  h.dataOffset};
  for (int i = 0; i < 13; ++i) PutWord(out + 4 * i, words[i]);
}

void CompletePayloadHeader(uint8_t* payload, uint32_t size, uint32_t crc) {
  // The first four payload bytes are left as they are; size - 12 is unsigned, so size must be at
  // least 12 (a 15-byte payload gives 3).
  PutWord(payload + 4, size - 12u);
  PutWord(payload + 8, crc);
}

void SerializeStreamMagic(uint8_t out[4]) { PutWord(out, vosk::kStreamMagic); }

bool IsCodedStreamStart(const uint8_t* bytes, size_t n) {
  // Only the stream magic and the 48-byte header (bytes 0..51) are read; the offset-table word at
  // 52 is not.
  if (n < static_cast<size_t>(vosk::kCodedStreamTestBytes) || GetWord(bytes) != vosk::kStreamMagic) return false;
  uint32_t w[12];
  for (int i = 0; i < 12; ++i) w[i] = GetWord(bytes + 4 + 4 * i);
  // Filled in the order SerializeBlockHead writes the fields; dataSize (w[8]) is the one field not
  // compared below.
  const BlockHeaderData h = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]};
  const uint32_t blockFrames = static_cast<uint32_t>(vosk::kFramesPerBlock);
  return h.magic == vosk::kBlockMagic && h.sampleRate == static_cast<uint32_t>(vosk::kSampleRate) &&
         h.channels == static_cast<uint32_t>(vosk::kChannels) &&
         h.frameLength == static_cast<uint32_t>(vosk::kFrameLength) && h.blockFrames == blockFrames &&
         h.indexCount == 1u && h.frameCount >= 1u && h.frameCount <= blockFrames && h.dataOffset == 52u &&
         h.headerSize == 48u && h.indexSize == 4u && h.formatTag == vosk::kFormatTag;
}
