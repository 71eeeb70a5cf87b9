/*
 * Parses a byte vector laid out as a 4-byte stream magic followed by blocks, each a 48-byte header
 * plus a 4-byte offset table and then a payload made of a tag, a coded size, a CRC-32 and the
 * coded bytes. ParseStream walks the blocks through ParseBlock, which shares one read offset and
 * appends each block it accepts. The first broken rule is recorded through Fail, and parsing stops
 * there. WholeBlockEnds and LastWholeBlockEnd rebuild cut points from the accepted headers.
 * DecodedFrameCount runs the test-side decoder over one block's coded bytes.
 */
#include "frontend/stream_reader_testonly.h"

#include <memory>

#include "coding/crc32_testonly.h"
#include "coding/frame_decoder_testonly.h"

namespace vosk_test {

namespace {

// Little-endian word at `at`; the caller must have checked that four bytes remain.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool Fail(ParsedStream& s, std::string why) {
  s.ok = false;
  s.error = std::move(why);
  return false;
}

bool ParseBlock(const std::vector<uint8_t>& b, size_t& at, ParsedStream& s) {
  const std::string where = "block " + std::to_string(s.blocks.size()) + ": ";
  // `at` only moves past bytes already checked to exist, so this subtraction cannot underflow.
  if (b.size() - at < 52) return Fail(s, where + "truncated header");
  uint32_t w[12];
  for (int i = 0; i < 12; ++i) w[i] = Word(b, at + 4 * i);
  ParsedBlock block{};
  block.header = BlockHeaderData{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]};
  const BlockHeaderData& h = block.header;
  if (h.magic != 0x11F9C684u || h.sampleRate != 44100u || h.channels != 2u || h.frameLength != 1024u ||
      h.blockFrames != 432u || h.indexCount != 1u || h.dataOffset != 52u || h.headerSize != 48u ||
      h.indexSize != 4u || h.formatTag != 0x3164u) {
    return Fail(s, where + "constant header field");
  }
  if (h.frameCount < 1u || h.frameCount > 432u) return Fail(s, where + "frameCount");
  // The single offset-table entry must point just past itself, at byte 52.
  if (Word(b, at + 48) != 52u) return Fail(s, where + "offset table");
  at += 52;
  // Twelve bytes cover the tag, codedSize and crc, and the whole payload must lie within the
  // input.
  if (h.dataSize < 12u || b.size() - at < h.dataSize) return Fail(s, where + "payload size");
  if (b[at] != '<' || b[at + 1] != 'B' || b[at + 2] != 'L' || b[at + 3] != '>') {
    return Fail(s, where + "payload tag");
  }
  block.codedSize = Word(b, at + 4);
  block.crc = Word(b, at + 8);
  if (block.codedSize + 12u != h.dataSize) return Fail(s, where + "codedSize");
  block.coded.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 12),
                     b.begin() + static_cast<std::ptrdiff_t>(at + h.dataSize));
  if (BitwiseCrc32(block.coded.data(), block.coded.size()) != block.crc) return Fail(s, where + "crc");
  // The interval starts below 2^32, so no carry ever reaches the first byte.
  if (!block.coded.empty() && block.coded[0] != 0) return Fail(s, where + "first coded byte");
  at += h.dataSize;
  s.blocks.push_back(std::move(block));
  return true;
}

}  // namespace

std::vector<size_t> WholeBlockEnds(const ParsedStream& stream) {
  std::vector<size_t> ends = {0};
  // Block ends count from 4, after the magic. For example, one block with dataSize 112 gives {0,
  // 168}.
  size_t at = 4;
  for (const ParsedBlock& b : stream.blocks) {
    at += 52 + b.header.dataSize;
    ends.push_back(at);
  }
  return ends;
}

// The ends only grow, so this returns the last one within `reached`, or 0 when even the first
// block does not fit.
size_t LastWholeBlockEnd(const ParsedStream& stream, size_t reached) {
  size_t last = 0;
  for (size_t end : WholeBlockEnds(stream)) {
    if (end <= reached) last = end;
  }
  return last;
}

int ParsedStream::TotalFrames() const {
  int n = 0;
  for (const ParsedBlock& b : blocks) n += static_cast<int>(b.header.frameCount);
  return n;
}


int DecodedFrameCount(const ParsedBlock& block) {
  // Rebuilds the payload layout: 12 zero bytes where the payload header sits, then the coded
  // bytes.
  std::vector<uint8_t> payload(12, 0);
  payload.insert(payload.end(), block.coded.begin(), block.coded.end());
  auto decoder = std::make_unique<BlockDecoderTestonly>(payload.data(), static_cast<int32_t>(payload.size()), 2);
  auto frame = std::make_unique<FrameData>();
  while (decoder->NextFrame(*frame)) {
  }
  return decoder->EndedCleanly() ? decoder->Frames() : -1;
}

ParsedStream ParseStream(const std::vector<uint8_t>& bytes) {
  ParsedStream s;
  if (bytes.size() < 4 || Word(bytes, 0) != 0x10F9C684u) {
    Fail(s, "stream magic");
    return s;
  }
  size_t at = 4;
  // Every byte after the magic must belong to a block, so a trailing partial block fails inside
  // ParseBlock.
  while (at < bytes.size()) {
    if (!ParseBlock(bytes, at, s)) return s;
  }
  if (s.blocks.empty()) {
    Fail(s, "no block");
    return s;
  }
  s.ok = true;
  return s;
}

}  // namespace vosk_test
