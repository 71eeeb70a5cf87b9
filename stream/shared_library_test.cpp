// libWendrel.so and its example client: the client's stream is valid and is
// byte for byte what the same frames give through the statically linked
// kernel, and its correction round moves the bit rate towards the target;
// the library exports the kernel interface and CCodecManager with its client
// members and nothing else; the Wendrel program does not load the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/block_writer.h"
#include "include/Wendrel.h"
#include "platform/platform.h"
#include "stream/example_frames.h"
#include "coding/crc32_testonly.h"
#include "frontend/stream_reader_testonly.h"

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

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int ch; (ch = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
  }
  return bytes;
}

// The example client's frames through this binary's own (static) kernel and
// the encoder's block writer.
std::vector<uint8_t> ReferenceStream() {
  vosk::FpModeGuard mode(true);
  std::vector<uint8_t> stream;
  const auto put = [&](uint8_t b) { stream.push_back(b); };
  std::vector<uint8_t> payload(wendrel::kPayloadBufferBytes);
  auto records = std::make_unique<MdctInterfaceData[]>(8);
  KernelData kd{};
  kd.out = payload.data();
  kd.channels = 2;
  InitKernelLib(kd);
  InitNoiseGen();
  for (int k = 4; k < 8; ++k) {
    wendrel_example::MakeExampleFrame(k, records[k]);
    kd.block = &records[k];
    InitHitDetector(kd);
  }
  uint8_t tag[32];
  std::memcpy(tag, wendrel_example::kExampleTag, 32);
  uint32_t framesInBlock = 0;
  for (int frame = 0; frame < wendrel_example::kExampleFrames; ++frame) {
    wendrel_example::MakeExampleFrame(frame + 8, records[frame % 8]);
    kd.block = &records[frame % 8];
    if (frame % 432 == 428) InitNoiseGen();
    kd.startOfBlock = frame % 432 == 0;
    kd.endOfBlock = frame % 432 == 431 || frame == wendrel_example::kExampleFrames - 1;
    const int size = CallEncoder(kd, tag, 432, 0);
    GetSize();
    framesInBlock += 1;
    if (size != 0) {
      WriteBlock(put, stream.empty(), 432, framesInBlock, payload.data(), static_cast<uint32_t>(size),
                 GetBlkHdr()[wendrel::kBlkHdrCrc]);
      framesInBlock = 0;
    }
  }
  return stream;
}

TEST(SharedLibraryTest, ExampleClientWritesTheStreamOfTheStaticKernel) {
  const std::string path = ::testing::TempDir() + "example_client.vosk";
  int status = -1;
  const std::string log = Command(std::string(WENDREL_EXAMPLE_CLIENT) + " " + path + " 2>&1", &status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("quality 4.388271"), std::string::npos) << log;
  // The correction round: the stretch coded above the target at the start
  // quality; the corrector answers with a higher quality value, and the
  // stretch coded at it comes closer to the target.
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
  const std::vector<uint8_t> bytes = ReadFile(path);
  std::remove(path.c_str());
  const auto stream = vosk_test::ParseStream(bytes);
  ASSERT_TRUE(stream.ok) << stream.error;
  ASSERT_EQ(stream.blocks.size(), 2u);
  EXPECT_EQ(stream.blocks[0].header.frameCount, 432u);
  EXPECT_EQ(stream.blocks[1].header.frameCount, 8u);
  EXPECT_EQ(bytes, ReferenceStream());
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
