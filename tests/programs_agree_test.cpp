// The two programs share the encoder core: for an even-length input,
// `Wendrel 0` without a tag codes exactly the stream that `encode` writes.
// (An odd trailing byte is read differently by the two, and Wendrel runs in
// flush-to-zero mode while encode's workers do not; the inputs here keep
// every intermediate value far from the subnormal range.) Both end the stream
// with the frame that completes the input's last pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/pcm_testonly.h"
#include "frontend/stream_reader_testonly.h"
#include "tests/program_runs_testonly.h"

namespace {

namespace fs = std::filesystem;

using vosk_test::Shell;

TEST(ProgramsAgree, WendrelModeZeroWritesTheBatchEncodersStream) {
  const fs::path dir = fs::temp_directory_path() / ("vosk_agree_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    PcmKind kind;
    size_t pairs;
  };
  const Case cases[] = {{PcmKind::kSilence, 0},       {PcmKind::kNoise, 5000},
                        {PcmKind::kSine, 8704},       {PcmKind::kImpulses, 8704 + 3 * 8192},
                        {PcmKind::kFullScale, 40000}, {PcmKind::kNoise, 512 + 8192 * 54}};
  for (const Case& c : cases) {
    const std::string in = (dir / "in.pcm").string();
    const std::string a = (dir / "a.vosk").string();
    const std::string b = (dir / "b.vosk").string();
    WriteFileBytes(in, MakePcm(c.kind, c.pairs, 5));
    ASSERT_EQ(Shell(std::string("'") + VOSK_ENCODE_PATH + "' '" + in + "' '" + a + "' >/dev/null 2>&1"), 0);
    ASSERT_EQ(Shell(std::string("'") + WENDREL_PROGRAM + "' 0 <'" + in + "' >'" + b + "' 2>/dev/null"), 0);
    const std::vector<uint8_t> batch = ReadFileBytes(a);
    EXPECT_TRUE(vosk_test::ParseStream(batch).ok) << c.pairs;
    EXPECT_EQ(batch, ReadFileBytes(b)) << "input of " << c.pairs << " pairs";
  }
  fs::remove_all(dir);
}

TEST(ProgramsAgree, StreamsEndWithTheFrameThatCompletesTheLastPair) {
  // P pairs, a trailing partial pair counted as one: frames 0 to
  // floor((P + 1535) / 1024), one frame for an empty input.
  const fs::path dir = fs::temp_directory_path() / ("vosk_end_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    size_t bytes;
    std::vector<uint32_t> frameCounts;
  };
  const Case cases[] = {
      {0, {1}},
      {1, {2}},                       // a lone byte
      {4, {2}},                       // one pair
      {4 * 6615, {8}},                // 0.15 s
      {4 * 8703, {10}},               // one pair short of window 0
      {4 * 8704, {10}},               // ends with window 0's read
      {4 * 8704 + 1, {11}},           // one byte into window 1
      {4 * 16896, {18}},              // 67,584 bytes
      {4 * 16896 - 1, {18}},          // 67,583 bytes
      {4 * 16897, {19}},
      {4 * 44100, {45}},              // 1 s
      {4 * 440832, {432}},            // exactly one block
      {4 * 440833, {432, 1}},
      {4 * (8192 * 53 + 8704), {432, 2}},  // ends with a window's read
      {4 * (8192 * 53 + 8703), {432, 2}},  // the last frame lies two windows after the one that ran out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes");
    const std::string in = (dir / "in.pcm").string();
    const std::string a = (dir / "a.vosk").string();
    const std::string b = (dir / "b.vosk").string();
    std::vector<uint8_t> pcm = MakePcm(PcmKind::kSine, (c.bytes + 3) / 4, 3);
    pcm.resize(c.bytes);
    WriteFileBytes(in, pcm);
    ASSERT_EQ(Shell(std::string("'") + VOSK_ENCODE_PATH + "' '" + in + "' '" + a + "' >/dev/null 2>&1"), 0);
    ASSERT_EQ(Shell(std::string("'") + WENDREL_PROGRAM + "' 0 <'" + in + "' >'" + b + "' 2>/dev/null"), 0);
    for (const std::string& path : {a, b}) {
      const vosk_test::ParsedStream s = vosk_test::ParseStream(ReadFileBytes(path));
      ASSERT_TRUE(s.ok) << path << ": " << s.error;
      std::vector<uint32_t> counts;
      for (const vosk_test::ParsedBlock& block : s.blocks) {
        counts.push_back(block.header.frameCount);
        EXPECT_EQ(vosk_test::DecodedFrameCount(block), static_cast<int>(block.header.frameCount)) << path;
      }
      EXPECT_EQ(counts, c.frameCounts) << path;
    }
    if (c.bytes % 2 == 0) {
      EXPECT_EQ(ReadFileBytes(a), ReadFileBytes(b));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
