// The coded stream container: stream magic, then per block the 48-byte
// header, the one-word offset table and the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/block_header.h"

struct RangeCoderData;

namespace vosk {
constexpr int kBlockHeadBytes = 52;  // header and offset table
}

// The header of a block of `frames` frames (1..432) with a payload of `size`
// bytes, filled from the start-up template.
BlockHeaderData MakeBlockHeader(uint32_t blockFrames, uint32_t frames, uint32_t size);

// The 52 bytes of a block's header and offset table, each word low byte first.
void SerializeBlockHead(const BlockHeaderData& header, uint8_t out[vosk::kBlockHeadBytes]);

// Completes the payload header in the payload buffer with the coded size
// (size - 12) and the CRC of the coded bytes kept by the range coder.
void CompletePayloadHeader(uint8_t* payload, uint32_t size, uint32_t crc);

// The four bytes of the stream magic.
void SerializeStreamMagic(uint8_t out[4]);

namespace vosk {
constexpr int kCodedStreamTestBytes = 52;  // stream magic and the first block's header
}

// True when the first `n` bytes of a file are the start of a coded stream: at
// least 52 of them, the stream magic followed by a block header whose fixed
// fields hold their values (block magic, 44100, 2 channels, 1024, 432 frames
// per block, one offset entry, offset 52, header size 48, index size 4, "d1")
// and whose frame count is 1..432. A file that only starts with the magic is
// not a coded stream.
bool IsCodedStreamStart(const uint8_t* bytes, size_t n);

// Writes one block through `put` (a callable taking one byte): the stream
// magic first when `withMagic`, then the header, the offset table and the
// completed payload.
template <class Put>
void WriteBlock(Put&& put, bool withMagic, uint32_t blockFrames, uint32_t frames, uint8_t* payload,
                uint32_t size, uint32_t crc) {
  if (withMagic) {
    uint8_t magic[4];
    SerializeStreamMagic(magic);
    for (uint8_t b : magic) put(b);
  }
  uint8_t head[vosk::kBlockHeadBytes];
  SerializeBlockHead(MakeBlockHeader(blockFrames, frames, size), head);
  for (uint8_t b : head) put(b);
  CompletePayloadHeader(payload, size, crc);
  for (uint32_t i = 0; i < size; ++i) put(payload[i]);
}
