#include "frontend/stream_reader_testonly.h"

namespace {

uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t ParsedBlock::codedSize() const { return Word(payload.data() + 4); }
uint32_t ParsedBlock::crc() const { return Word(payload.data() + 8); }

uint32_t ParsedStream::totalFrames() const {
  uint32_t n = 0;
  for (const ParsedBlock& b : blocks) n += b.frameCount();
  return n;
}

uint32_t ReferenceCrc32(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

ParsedStream ParseStream(const std::vector<uint8_t>& bytes) {
  ParsedStream s;
  auto fail = [&s](const std::string& what) {
    if (s.error.empty()) s.error = what;
    return s;
  };
  if (bytes.size() < 4 || Word(bytes.data()) != 0x10F9C684u) return fail("stream magic");
  size_t pos = 4;
  while (pos < bytes.size()) {
    const std::string at = " of block " + std::to_string(s.blocks.size());
    if (bytes.size() - pos < 52) return fail("truncated header" + at);
    ParsedBlock b;
    for (int i = 0; i < 12; ++i) b.words[i] = Word(&bytes[pos + 4 * i]);
    b.offsetEntry = Word(&bytes[pos + 48]);
    const uint32_t expected[12] = {0x11F9C684u, 44100, 2, 1024, 432, 1, b.words[6], 52, b.words[8], 48, 4, 0x3164};
    for (int i = 0; i < 12; ++i) {
      if (b.words[i] != expected[i]) return fail("header word " + std::to_string(i) + at);
    }
    if (b.frameCount() < 1 || b.frameCount() > 432) return fail("frame count" + at);
    if (b.offsetEntry != 52) return fail("offset table" + at);
    pos += 52;
    const uint32_t size = b.words[8];
    if (size < 12 || bytes.size() - pos < size) return fail("truncated payload" + at);
    b.payload.assign(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + size));
    pos += size;
    if (b.payload[0] != '<' || b.payload[1] != 'B' || b.payload[2] != 'L' || b.payload[3] != '>')
      return fail("payload tag" + at);
    if (b.codedSize() + 12 != size) return fail("coded size" + at);
    if (b.crc() != ReferenceCrc32(b.coded(), b.codedSize())) return fail("crc" + at);
    if (b.codedSize() > 0 && b.coded()[0] != 0) return fail("first coded byte" + at);
    s.blocks.push_back(std::move(b));
  }
  return s;
}
