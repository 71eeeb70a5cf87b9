// The two programs share the encoder core: for an even-length input,
// `Wendrel 0` without a tag codes exactly the stream that `encode` writes.
// (An odd trailing byte is read differently by the two, and Wendrel runs in
// flush-to-zero mode while encode's workers do not; the inputs here keep
// every intermediate value far from the subnormal range.)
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

int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

}  // namespace
