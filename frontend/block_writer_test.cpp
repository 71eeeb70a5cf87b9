/*
 * Tests WriteBlock and IsCodedStreamStart through a helper that collects the written bytes in a
 * vector. One test compares a full block's header bytes and completed payload header with fixed
 * values. Another writes two blocks with edge frame counts and reads them back with the test
 * stream parser. A third changes single header words to see which of them IsCodedStreamStart
 * checks.
 */
#include "frontend/block_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "coding/range_coder.h"
#include "coding/crc32_testonly.h"
#include "frontend/stream_reader_testonly.h"

namespace {

std::vector<uint8_t> WriteOne(bool magic, uint32_t frames, std::vector<uint8_t> payload, uint32_t crc) {
  std::vector<uint8_t> out;
  // 432 frames per block, as IsCodedStreamStart requires; the payload vector is this call's own
  // copy, so CompletePayloadHeader patches only it.
  WriteBlock([&out](uint8_t b) { out.push_back(b); }, magic, 432, frames, payload.data(),
             static_cast<uint32_t>(payload.size()), crc);
  return out;
}

TEST(BlockWriter, FullBlockHeaderBytes) {
  std::vector<uint8_t> payload = {'<', 'B', 'L', '>', 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x12, 0x34};
  const std::vector<uint8_t> out = WriteOne(false, 432, payload, 0xA1B2C3D4u);
  const std::vector<uint8_t> head = {0x84, 0xC6, 0xF9, 0x11, 0x44, 0xAC, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                                     0x00, 0x04, 0x00, 0x00, 0xB0, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                     0xB0, 0x01, 0x00, 0x00, 0x34, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00,
                                     0x30, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x64, 0x31, 0x00, 0x00,
                                     0x34, 0x00, 0x00, 0x00};
  ASSERT_EQ(out.size(), head.size() + payload.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 52), head);
  // The payload header is completed with the coded size and the coder's CRC.
  const std::vector<uint8_t> payloadHead = {'<', 'B', 'L', '>', 3, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 52, out.begin() + 64), payloadHead);
}

TEST(BlockWriter, FrameCountsAndMagic) {
  // The ends of the frame range 1..432 and their neighbours; each stream carries the magic once,
  // then a second one-frame block without it.
  for (uint32_t frames : {1u, 2u, 431u, 432u}) {
    std::vector<uint8_t> payload(12, 0);
    payload[0] = '<', payload[1] = 'B', payload[2] = 'L', payload[3] = '>';
    // A 12-byte payload has no coded bytes, so the CRC of zero bytes is the one that fits it.
    std::vector<uint8_t> stream = WriteOne(true, frames, payload, BitwiseCrc32(nullptr, 0));
    const std::vector<uint8_t> second = WriteOne(false, 1, payload, BitwiseCrc32(nullptr, 0));
    stream.insert(stream.end(), second.begin(), second.end());
    const vosk_test::ParsedStream parsed = vosk_test::ParseStream(stream);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.blocks.size(), 2u);
    EXPECT_EQ(parsed.blocks[0].header.frameCount, frames);
    EXPECT_EQ(parsed.blocks[1].header.frameCount, 1u);
  }
}

TEST(BlockWriter, CodedStreamStartIsTheMagicAndAHeaderWithItsFixedFields) {
  std::vector<uint8_t> payload(12, 0);
  payload[0] = '<', payload[1] = 'B', payload[2] = 'L', payload[3] = '>';
  const std::vector<uint8_t> good = WriteOne(true, 7, payload, 0);
  ASSERT_TRUE(IsCodedStreamStart(good.data(), good.size()));
  EXPECT_TRUE(IsCodedStreamStart(good.data(), 52));
  EXPECT_FALSE(IsCodedStreamStart(good.data(), 51));  // too short to tell
  EXPECT_FALSE(IsCodedStreamStart(good.data() + 4, good.size() - 4));  // a block without the stream magic
  // Each fixed field of the header (and the frame count's range) on its own.
  struct Change {
    // Counted from the start of the stream, so each header word sits 4 bytes later than in the
    // block head: 8 is the sample rate, 28 the frame count, 36 the data size.
    int offset;  // of the word in the stream
    uint32_t value;
    // Whether the changed stream must still be accepted: the data size and the offset-table word
    // may take any value, the frame count only 1..432.
    bool coded;
  };
  const Change changes[] = {
      {0, 0x10F9C685u, false},  {4, 0x11F9C685u, false}, {8, 48000, false},   {12, 1, false},
      {16, 2048, false},        {20, 431, false},        {24, 2, false},       {28, 0, false},
      {28, 433, false},         {28, 1, true},           {28, 432, true},      {32, 56, false},
      {36, 0, true},            {36, 0xFFFFFFFFu, true}, {40, 52, false},      {44, 8, false},
      {48, 0x3264, false},      {52, 0, true},  // the offset table is not read
  };
  for (const Change& c : changes) {
    std::vector<uint8_t> bytes = good;
    // Writes the value low byte first over the word, as PutWord does.
    for (int i = 0; i < 4; ++i) bytes[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
    EXPECT_EQ(IsCodedStreamStart(bytes.data(), bytes.size()), c.coded) << "word at " << c.offset << " = " << c.value;
  }
  // A file that only starts with the stream magic.
  std::vector<uint8_t> magicOnly(4096, 0);
  SerializeStreamMagic(magicOnly.data());
  // The header words after the magic are zero, and the zero frame count alone fails the 1..432
  // check.
  EXPECT_FALSE(IsCodedStreamStart(magicOnly.data(), magicOnly.size()));
}

}  // namespace
