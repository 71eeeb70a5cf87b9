// libWendrel.so and its example client: the client codes a PCM file into
// the stream that `Wendrel 0` writes, byte for byte, and its correction round
// moves the bit rate towards the target; the library exports the kernel
// interface and CCodecManager with its client members and nothing else; the
// Wendrel program does not load the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "frontend/pcm_testonly.h"
#include "frontend/stream_reader_testonly.h"
#include "tools/signals.h"

namespace {

std::string Command(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::vector<uint32_t> FrameCounts(const vosk_test::ParsedStream& stream) {
  std::vector<uint32_t> counts;
  for (const vosk_test::ParsedBlock& block : stream.blocks) counts.push_back(block.header.frameCount);
  return counts;
}

// Inputs that end at the places where the stream's last frame moves: empty,
// a partial pair, the last pair of the first window's read and the first of
// the next, a partial pair after a window boundary, and the end of a full
// block's input with the last frame in the second window after it. All
// are cut from one recording of drums, chord and hats, so that hits (and
// with them the held input) reach the kernel. A lone trailing byte is 0xFF,
// which would reach the stream if it were read as a sample's low byte
// (Wendrel drops it).
TEST(SharedLibraryTest, ExampleClientWritesTheStreamOfWendrelZero) {
  struct Case {
    size_t bytes;
    std::vector<uint32_t> frameCounts;
  };
  const Case cases[] = {{0, {1}},
                        {3, {2}},
                        {4 * 8703, {10}},
                        {4 * 8704 + 1, {11}},
                        {4 * 16896 + 2, {19}},
                        {4 * (8192 * 53 + 8704), {432, 2}}};
  const std::vector<uint8_t> recording = vosk_signals::PcmBytes(
      vosk_signals::MakeSignal(vosk_signals::Signal::kStereoMix, 8192 * 53 + 8704));
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "example_client.pcm";
  const std::string client = dir + "example_client.vosk";
  const std::string wendrel = dir + "example_client_wendrel.vosk";
  for (const Case& c : cases) {
    std::vector<uint8_t> pcm(recording.begin(), recording.begin() + static_cast<long>(c.bytes));
    if (c.bytes % 2 == 1) pcm.back() = 0xFF;
    WriteFileBytes(in, pcm);
    int status = -1;
    const std::string log =
        Command(std::string(WENDREL_EXAMPLE_CLIENT) + " '" + in + "' '" + client + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    Command(std::string(WENDREL_PROGRAM) + " 0 <'" + in + "' >'" + wendrel + "' 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    const std::vector<uint8_t> bytes = ReadFileBytes(client);
    const vosk_test::ParsedStream stream = vosk_test::ParseStream(bytes);
    ASSERT_TRUE(stream.ok) << stream.error;
    EXPECT_EQ(FrameCounts(stream), c.frameCounts) << c.bytes << " bytes";
    EXPECT_EQ(bytes, ReadFileBytes(wendrel)) << c.bytes << " bytes";
  }
  std::remove(in.c_str());
  std::remove(client.c_str());
  std::remove(wendrel.c_str());
}

// The correction round: the stretch coded above the target at the start
// quality; the corrector answers with a higher quality value, and the
// stretch coded at it comes closer to the target.
TEST(SharedLibraryTest, ExampleClientsCorrectionRoundMovesTowardsTheTarget) {
  const std::string out = ::testing::TempDir() + "example_client_empty.vosk";
  int status = -1;
  const std::string log = Command(std::string(WENDREL_EXAMPLE_CLIENT) + " /dev/null '" + out + "' 2>&1", &status);
  std::remove(out.c_str());
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("quality 4.388271"), std::string::npos) << log;
  double rate = 0, q = 0, corrected = 0, rate2 = 0;
  int result = -1;
  const size_t at = log.find("correction: ");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "correction: %lf bit/s at %lf -> CorrBitr %d -> %lf -> %lf bit/s", &rate, &q,
                        &result, &corrected, &rate2),
            5)
      << log;
  EXPECT_EQ(q, 4.388271);
  EXPECT_EQ(result, 0);
  EXPECT_GT(rate, 70900.0);
  EXPECT_GT(corrected, q);
  EXPECT_LT(std::fabs(rate2 - 70500.0), std::fabs(rate - 70500.0));
}

TEST(SharedLibraryTest, ExportsTheKernelInterfaceAndCCodecManagerOnly) {
  int status = -1;
  const std::string symbols =
      Command(std::string("nm -D --defined-only -C ") + WENDREL_SHARED_LIBRARY + " 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "nm not available";
  std::set<std::string> exported;
  size_t at = 0;
  for (size_t end; (end = symbols.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = symbols.substr(at, end - at);
    // "<address> <type> <name>"
    const size_t type = line.find(' ');
    if (type == std::string::npos || line.size() < type + 3) continue;
    exported.insert(line.substr(type + 3));
  }
  const std::set<std::string> kernel = {
      "InitKernelLib(KernelData&)",     "InitNoiseGen()", "InitHitDetector(KernelData&)",
      "CallEncoder(KernelData&, unsigned char*, int, int)",
      "GetSize()", "GetHitSize()", "GetBlkHdr()", "SaveKernelState(int)", "RestoreKernelState(int)"};
  for (const std::string& name : kernel) EXPECT_EQ(exported.count(name), 1u) << name;
  for (const char* member : {"CCodecManager::CCodecManager(int, int)",
                             "CCodecManager::CCodecManager(CCodecManager const&)",
                             "CCodecManager::~CCodecManager()",
                             "CCodecManager::operator=(CCodecManager const&)",
                             "CCodecManager::Process(float* const*, MdctInterfaceData*)",
                             "CCodecManager::ProcessCorr(MdctInterfaceData*, double)",
                             "CCodecManager::SetParam(int, int)",
                             "CCodecManager::SetRange(int, int)",
                             "CCodecManager::ResetBitrCorr(int, int)",
                             "CCodecManager::CorrBitr(double)",
                             "CCodecManager::CorrBitr(double, double)",
                             "CCodecManager::GetM_Corrquant() const",
                             "CCodecManager::Ret_man(int) const",
                             "CCodecManager::GetOldMan(int*, int) const",
                             "CCodecManager::CalcOldQuants(double, float*) const"}) {
    EXPECT_EQ(exported.count(member), 1u) << member;
  }
  for (const std::string& name : exported) {
    const bool allowed = kernel.count(name) != 0 || name.rfind("CCodecManager::", 0) == 0 ||
                         name.rfind("_init", 0) == 0 || name.rfind("_fini", 0) == 0;
    EXPECT_TRUE(allowed) << "also exported: " << name;
  }
}

TEST(SharedLibraryTest, WendrelProgramLoadsNoLibraryOfTheProject) {
  int status = -1;
  const std::string needed = Command(std::string("readelf -d ") + WENDREL_PROGRAM + " 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "readelf not available";
  EXPECT_NE(needed.find("NEEDED"), std::string::npos);
  EXPECT_EQ(needed.find("libWendrel"), std::string::npos) << needed;
}

}  // namespace
