// The frame driver run in process, resumed by a test worker that hands out
// input in chunks and takes output in windows of any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "coding/frame_coder.h"
#include "frontend/encoder.h"
#include "frontend/pcm_testonly.h"
#include "frontend/stream_reader_testonly.h"

namespace {

constexpr size_t kWorkerInputChunk = 1048576;  // the pair worker's reads
constexpr size_t kWorkerOutputWindow = 65536;  // the pair worker's writes

struct DriveOptions {
  size_t inputChunk = kWorkerInputChunk;
  size_t zeroChunk = kWorkerInputChunk;  // zeros handed out per request after the end of input
  size_t outputWindow = kWorkerOutputWindow;
  // Called at every input request with the number of bytes (zeros included)
  // handed out before it; since a request comes only when the buffer is
  // empty, that is the number of bytes the body has read.
  std::function<void(CEncoder&, size_t)> onInputRequest;
};

// Encodes `input` the way the pair worker does, with the given chunk sizes,
// and returns the stream written.
std::vector<uint8_t> Drive(const std::vector<uint8_t>& input, const DriveOptions& o) {
  CEncoder* e = CreateEncoder();
  EXPECT_NE(e, nullptr);
  if (e == nullptr) return {};
  InitEncoder(*e);
  std::vector<uint8_t> inBuf(std::max(o.inputChunk, o.zeroChunk));
  std::vector<uint8_t> outBuf(o.outputWindow);
  CoroutineData& co = e->coroutine;
  co.outWrite = co.outStart = outBuf.data();
  co.outEnd = outBuf.data() + outBuf.size();
  std::vector<uint8_t> stream;
  size_t pos = 0;
  size_t handedOut = 0;
  for (;;) {
    const int request = ResumeCoroutine(co);
    if (request == vosk::kRequestInput) {
      if (o.onInputRequest) o.onInputRequest(*e, handedOut);
      const size_t n = std::min(o.inputChunk, input.size() - pos);
      if (n > 0) {
        std::memcpy(inBuf.data(), input.data() + pos, n);
        co.inRead = inBuf.data();
        co.inEnd = inBuf.data() + n;
        pos += n;
        handedOut += n;
      } else {
        e->eofFlag = 1;
        std::memset(inBuf.data(), 0, o.zeroChunk);
        co.inRead = inBuf.data();
        co.inEnd = inBuf.data() + o.zeroChunk;
        handedOut += o.zeroChunk;
      }
    } else if (request == vosk::kRequestOutput) {
      EXPECT_EQ(co.outWrite, co.outEnd) << "the window is written only when full";
      stream.insert(stream.end(), outBuf.begin(), outBuf.end());
      co.outWrite = co.outStart = outBuf.data();
      co.outEnd = outBuf.data() + outBuf.size();
    } else {
      break;
    }
  }
  stream.insert(stream.end(), co.outStart, co.outWrite);
  delete e;
  return stream;
}

float Sample(const std::vector<uint8_t>& pcm, size_t pair, int ch) {
  const size_t at = 4 * pair + 2 * static_cast<size_t>(ch);
  const uint32_t lo = at < pcm.size() ? pcm[at] : 0;
  const uint32_t hi = at + 1 < pcm.size() ? pcm[at + 1] : 0;
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8))) / 32768.0f;
}

TEST(EncodeLoop, StreamDoesNotDependOnHowInputAndOutputAreSplit) {
  struct Case {
    size_t bytes;
    uint32_t frames;
  };
  const Case cases[] = {
      {0, 1},
      {4 * 3 + 1, 2},
      {4 * 8704, 10},               // the input ends with the read of window 0
      {4 * (8704 + 8192) + 3, 19},  // three bytes into window 2
      {4 * (512 + 8192 * 54), 434},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes");
    std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, (c.bytes + 3) / 4, 3);
    pcm.resize(c.bytes);
    const std::vector<uint8_t> reference = Drive(pcm, DriveOptions{});
    const vosk_test::ParsedStream parsed = vosk_test::ParseStream(reference);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(static_cast<uint32_t>(parsed.TotalFrames()), c.frames);

    // Input chunks that end at odd places, a window boundary among them, and
    // output windows of a few bytes, so that headers, offset tables and
    // payloads are all split between writes.
    const bool big = c.bytes > 1000000;
    for (size_t inputChunk : {big ? size_t{4093} : size_t{1}, size_t{34816}}) {
      for (size_t outputWindow : {size_t{1}, size_t{7}, size_t{52}}) {
        SCOPED_TRACE(::testing::Message() << "chunk " << inputChunk << ", window " << outputWindow);
        DriveOptions o;
        o.inputChunk = inputChunk;
        o.zeroChunk = big ? kWorkerInputChunk : 1;
        o.outputWindow = outputWindow;
        EXPECT_EQ(Drive(pcm, o), reference);
      }
    }
  }
}

TEST(EncodeLoop, FirstWindowHoldsThePairsInOrder) {
  // Window 0 is read as 512 pairs and then 8192 more; the pairs land at their
  // own positions, left samples in window 0 and right samples in window 1.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, 8704 + 100, 5);
  int checks = 0;
  DriveOptions o;
  o.inputChunk = 2048;  // a request falls at the start of each read
  o.onInputRequest = [&](CEncoder& e, size_t read) {
    if (read == 4 * 512) {
      // FillWindow(8192) has moved pairs 0..511 down and reads pair 512 next.
      for (size_t p = 0; p < 512; ++p) {
        for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(e.window[ch][p], Sample(pcm, p, ch)) << p << " " << ch;
      }
      EXPECT_EQ(e.eofFlag, 0);
      ++checks;
    } else if (read == 4 * 8704) {
      // Window 1's read has moved the look-ahead down and wants pair 8704:
      // positions 512..8703 still hold window 0.
      for (size_t p = 0; p < 8704; ++p) {
        const size_t pair = p < 512 ? 8192 + p : p;
        for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(e.window[ch][p], Sample(pcm, pair, ch)) << p << " " << ch;
      }
      ++checks;
    }
  };
  const vosk_test::ParsedStream parsed = vosk_test::ParseStream(Drive(pcm, o));
  EXPECT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(checks, 2);
}

TEST(EncodeLoop, LoneLastByteIsTheLowByteOfASample) {
  struct Case {
    size_t bytes;
    size_t pair;  // the partial pair
    int ch;       // the channel of the lone byte
  };
  const Case cases[] = {{13, 3, 0}, {15, 3, 1}, {4 * 511 + 1, 511, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes");
    std::vector<uint8_t> pcm = MakePcm(PcmKind::kFullScale, c.pair + 1, 1);
    pcm.resize(c.bytes);
    pcm.back() = 0xAB;  // a lone byte with the sign bit set
    bool checked = false;
    DriveOptions o;
    o.inputChunk = 1;
    o.zeroChunk = 1;
    o.onInputRequest = [&](CEncoder& e, size_t read) {
      if (read != 4 * 512) return;
      // The input ran out in FillWindow(512), which completed the pair with
      // zero bytes and, from the bytes before the zeros, found the last frame.
      EXPECT_EQ(e.eofFlag, 1);
      EXPECT_EQ(e.inputBytes, static_cast<int64_t>(c.bytes));
      EXPECT_EQ(e.lastFrame, 1);
      for (size_t p = 0; p < 512; ++p) {
        for (int ch = 0; ch < 2; ++ch) {
          float expected = p < c.pair ? Sample(pcm, p, ch) : 0.0f;
          if (p == c.pair && ch < c.ch) expected = Sample(pcm, p, ch);
          if (p == c.pair && ch == c.ch) expected = 0xAB * 3.0517578125e-05f;
          ASSERT_EQ(e.window[ch][p], expected) << p << " " << ch;
        }
      }
      checked = true;
    };
    const vosk_test::ParsedStream parsed = vosk_test::ParseStream(Drive(pcm, o));
    EXPECT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(static_cast<uint32_t>(parsed.TotalFrames()), 2u);
    EXPECT_TRUE(checked);
  }
}

TEST(EncodeLoop, FrameThatDoesNotFitItsBlockOpensTheNextOne) {
  // 512 + 54 * 8192 + 100 pairs: 435 frames, normally blocks of 432 and 3.
  // While window 2 is read, frames 0..7 are in the open block; the
  // payload buffer then pretends to end where the block would end if it were
  // flushed now, so that the block is full after some more frames and the
  // frame that no longer fits opens the next block, which keeps to the
  // 432-frame grid.
  const std::vector<uint8_t> pcm = MakePcm(PcmKind::kSine, 512 + 54 * 8192 + 100, 2);
  DriveOptions o;
  o.inputChunk = 2048;  // a request falls at the start of each window's read
  int32_t fakedRoom = 0;
  o.onInputRequest = [&](CEncoder& e, size_t read) {
    if (read != 4 * (8704 + 8192)) return;
    ASSERT_EQ(e.framesCoded.load(), 8);
    RangeCoderData& coder = e.kernel.frameCoder.Coder();
    RangeCoderData flushed = coder;
    FlushCoder(flushed);
    coder.capacity = fakedRoom = flushed.outPos;
  };
  const vosk_test::ParsedStream parsed = vosk_test::ParseStream(Drive(pcm, o));
  ASSERT_GT(fakedRoom, 0);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.blocks.size(), 3u);
  const vosk_test::ParsedBlock& first = parsed.blocks[0];
  EXPECT_GE(first.header.frameCount, 8u);
  EXPECT_LT(first.header.frameCount, 432u);
  EXPECT_LE(first.header.dataSize, static_cast<uint32_t>(fakedRoom));
  EXPECT_EQ(parsed.blocks[1].header.frameCount, 432u - first.header.frameCount);
  EXPECT_EQ(parsed.blocks[2].header.frameCount, 3u);
  // Every block holds the frames its header counts, and ends where its coded
  // bytes end.
  for (const vosk_test::ParsedBlock& b : parsed.blocks) {
    EXPECT_EQ(vosk_test::DecodedFrameCount(b), static_cast<int>(b.header.frameCount));
  }
}

}  // namespace
