// End-to-end runs of the `encode` program on generated inputs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/pcm_testonly.h"
#include "frontend/stream_reader_testonly.h"

namespace {

namespace fs = std::filesystem;

class EncodeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("vosk_encode_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // Runs encode with the given arguments; fills m_stdout and m_stderr.
  int Run(const std::vector<std::string>& args) {
    std::string cmd = std::string("'") + VOSK_ENCODE_PATH + "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " >'" + Path("stdout.txt") + "' 2>'" + Path("stderr.txt") + "'";
    const int status = std::system(cmd.c_str());
    const std::vector<uint8_t> out = ReadFileBytes(Path("stdout.txt"));
    const std::vector<uint8_t> err = ReadFileBytes(Path("stderr.txt"));
    m_stdout.assign(out.begin(), out.end());
    m_stderr.assign(err.begin(), err.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Encodes `pcm` alone and returns the parsed output.
  vosk_test::ParsedStream EncodeBytes(const std::vector<uint8_t>& pcm, std::vector<uint8_t>* raw = nullptr) {
    WriteFileBytes(Path("in.pcm"), pcm);
    EXPECT_EQ(Run({Path("in.pcm"), Path("out.vosk")}), 0) << m_stderr;
    const std::vector<uint8_t> bytes = ReadFileBytes(Path("out.vosk"));
    if (raw != nullptr) *raw = bytes;
    return vosk_test::ParseStream(bytes);
  }

  fs::path m_dir;
  std::string m_stdout;
  std::string m_stderr;
};

const char kBanner[] =
    "Vosk Audio Encoder [10r2:22.11.2010 18:37]\n\n Usage: encode pcmfile1 vosks1 [pcmfile2 vosks2 [...]]\n\n";

TEST_F(EncodeRun, FrameCountsFollowTheEndOfInput) {
  struct Case {
    size_t bytes;  // input length in bytes
    uint32_t frames;
  };
  const Case cases[] = {
      {0, 1},                      // empty: window 0 and 1 are zeros
      {4 * 8703, 1},               // fewer than 8704 whole pairs
      {4 * 8703 + 3, 1},           // odd length inside the first window
      {4 * 8704, 9},               // ends exactly with window 0
      {4 * (8704 + 8192), 17},     // ends exactly with window 1
      {4 * (8704 + 8192) + 1, 17}, // a lone byte after it
      {4 * (8704 + 5000), 9},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pcm = MakePcm(PcmKind::kNoise, (c.bytes + 3) / 4);
    pcm.resize(c.bytes);
    const vosk_test::ParsedStream s = EncodeBytes(pcm);
    ASSERT_TRUE(s.ok) << s.error << " for " << c.bytes << " bytes";
    ASSERT_EQ(s.blocks.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(s.TotalFrames()), c.frames) << c.bytes << " bytes";
  }
}

TEST_F(EncodeRun, MultiBlockStreamSplitsAt432Frames) {
  // W = 54 windows give 8 * 54 + 1 = 433 frames: blocks of 432 and 1.
  const vosk_test::ParsedStream s = EncodeBytes(MakePcm(PcmKind::kSine, 512 + 8192 * 54));
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_EQ(s.blocks.size(), 2u);
  EXPECT_EQ(s.blocks[0].header.frameCount, 432u);
  EXPECT_EQ(s.blocks[1].header.frameCount, 1u);
}

TEST_F(EncodeRun, FourPairsMatchEachPairEncodedAlone) {
  const std::vector<std::vector<uint8_t>> inputs = {
      MakePcm(PcmKind::kNoise, 30000, 7), MakePcm(PcmKind::kSine, 20000), MakePcm(PcmKind::kImpulses, 50000),
      MakePcm(PcmKind::kFullScale, 9000)};
  std::vector<std::vector<uint8_t>> alone;
  for (const auto& pcm : inputs) {
    std::vector<uint8_t> raw;
    const vosk_test::ParsedStream s = EncodeBytes(pcm, &raw);
    EXPECT_TRUE(s.ok) << s.error;
    alone.push_back(raw);
  }
  std::vector<std::string> args;
  for (size_t i = 0; i < inputs.size(); ++i) {
    WriteFileBytes(Path("in" + std::to_string(i)), inputs[i]);
    args.push_back(Path("in" + std::to_string(i)));
    args.push_back(Path("out" + std::to_string(i)));
  }
  ASSERT_EQ(Run(args), 0) << m_stderr;
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(ReadFileBytes(Path("out" + std::to_string(i))), alone[i]) << "pair " << i;
  }
}

TEST_F(EncodeRun, CommandLineOutcomes) {
  WriteFileBytes(Path("a.pcm"), MakePcm(PcmKind::kNoise, 100));
  const std::string a = Path("a.pcm");
  const std::string missing = Path("missing.pcm");

  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(m_stderr, kBanner);
  EXPECT_EQ(m_stdout, "");

  EXPECT_EQ(Run({a, Path("o1")}), 0);
  EXPECT_EQ(m_stdout, "accepted input: \"" + a + "\"\naccepted output: \"" + Path("o1") + "\"\n");
  EXPECT_EQ(m_stderr.rfind(kBanner, 0), 0u);

  // An odd last argument is named and not encoded.
  EXPECT_EQ(Run({a, Path("o2"), Path("extra")}), 2);
  EXPECT_NE(m_stderr.find("not encoded: \"" + Path("extra") + "\""), std::string::npos) << m_stderr;
  EXPECT_TRUE(vosk_test::ParseStream(ReadFileBytes(Path("o2"))).ok);

  // A missing second input ends the scan: the first pair is still encoded.
  EXPECT_EQ(Run({a, Path("o3"), missing, Path("o4")}), 2);
  EXPECT_NE(m_stderr.find("cannot open input \"" + missing + "\""), std::string::npos) << m_stderr;
  EXPECT_EQ(m_stdout, "accepted input: \"" + a + "\"\naccepted output: \"" + Path("o3") + "\"\n");
  EXPECT_FALSE(fs::exists(Path("o4")));

  // Nothing opened at all.
  EXPECT_EQ(Run({missing, Path("o5")}), 1);
  EXPECT_EQ(Run({a, Path("no_such_dir/o6")}), 1);
  EXPECT_NE(m_stderr.find("cannot open output"), std::string::npos);

  // Five pairs: the fifth is named and not encoded.
  std::vector<std::string> ten;
  for (int i = 0; i < 5; ++i) {
    ten.push_back(a);
    ten.push_back(Path("p" + std::to_string(i)));
  }
  EXPECT_EQ(Run(ten), 2);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(Path("p" + std::to_string(i))));
  EXPECT_FALSE(fs::exists(Path("p4")));
  EXPECT_NE(m_stderr.find("not encoded: \"" + a + "\" \"" + Path("p4") + "\""), std::string::npos) << m_stderr;
}

TEST_F(EncodeRun, FailedWriteIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteFileBytes(Path("a.pcm"), MakePcm(PcmKind::kNoise, 100));
  EXPECT_EQ(Run({Path("a.pcm"), "/dev/full"}), 1);
  EXPECT_NE(m_stderr.find("\"/dev/full\""), std::string::npos) << m_stderr;
}

TEST_F(EncodeRun, ReadErrorIsReported) {
  // Reading a directory opens but fails with EISDIR.
  fs::create_directories(Path("dir"));
  EXPECT_EQ(Run({Path("dir"), Path("o")}), 1);
  EXPECT_NE(m_stderr.find("cannot read \"" + Path("dir") + "\""), std::string::npos) << m_stderr;
  EXPECT_TRUE(vosk_test::ParseStream(ReadFileBytes(Path("o"))).ok) << "the stream written stays whole";
}

}  // namespace
