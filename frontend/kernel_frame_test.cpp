// The per-frame kernel step: block start and end, and the payload room guard.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "coding/range_coder.h"
#include "include/kernel.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace {

constexpr uint8_t kCanary = 0x5A;

class KernelFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    m_kernel = std::make_unique<CKernel>();
    ConstructKernel(*m_kernel);
    ResetKernelForStream(*m_kernel, 2);
    m_block = std::make_unique<MdctInterfaceData>();
    m_payload.assign(vosk::kPayloadCapacity + 64, kCanary);
    m_kd = KernelData{m_payload.data(), m_block.get(), 2, 0, 0};
    for (int i = 0; i < 4; ++i) WarmUpKernelFrame(*m_kernel, m_kd);
  }

  int Frame(int start, int end, const uint8_t* tag = nullptr) {
    m_kd.startOfBlock = start;
    m_kd.endOfBlock = end;
    return EncodeKernelFrame(*m_kernel, m_kd, tag, 432);
  }

  RangeCoderData& Coder() { return m_kernel->frameCoder.Coder(); }

  std::unique_ptr<CKernel> m_kernel;
  std::unique_ptr<MdctInterfaceData> m_block;
  std::vector<uint8_t> m_payload;
  KernelData m_kd;
};

TEST_F(KernelFrame, BlockStartAndEnd) {
  const uint8_t tag[32] = {1, 2, 3};
  EXPECT_EQ(Frame(1, 0, tag), 0);
  EXPECT_EQ(m_kernel->framesPerBlock, 432);
  EXPECT_EQ(m_kernel->frameSlot[5]->blockLength, 432);
  EXPECT_EQ(m_kernel->tagPresent, 1);
  EXPECT_EQ(std::memcmp(m_kernel->userTag, tag, 32), 0);
  EXPECT_EQ(std::memcmp(m_payload.data(), "<BL>", 4), 0);
  EXPECT_EQ(Frame(0, 0), 0);
  EXPECT_EQ(m_kernel->tagPresent, 1) << "the tag is taken only at a block start";
  const int size = Frame(0, 1);
  EXPECT_EQ(size, Coder().outPos);
  EXPECT_EQ(static_cast<uint32_t>(size - 12), Coder().byteCount);

  // A frame that both starts and ends a block; without a tag the tag is cleared.
  const int one = Frame(1, 1);
  EXPECT_GT(one, 12);
  EXPECT_EQ(m_kernel->tagPresent, 0);
  EXPECT_EQ(m_kernel->userTag[0], 0);
  EXPECT_EQ(m_kernel->framesPerBlock, 432);
}

TEST_F(KernelFrame, BlockEndsEarlyWhenThePayloadBufferRunsShort) {
  ASSERT_EQ(Frame(1, 0), 0);
  // Pretend the block has grown to where less than one frame's bound is left.
  Coder().outPos = Coder().capacity - vosk::kMaxFrameBytes + 1;
  const int size = Frame(0, 0);
  EXPECT_EQ(size, Coder().outPos) << "the block is flushed and its size returned";
  EXPECT_LE(size, vosk::kPayloadCapacity);
  EXPECT_EQ(m_kernel->blockEndedEarly, 1);
  // The next frame opens a block although the driver did not ask for one.
  EXPECT_EQ(Frame(0, 0), 0);
  EXPECT_EQ(m_kernel->blockEndedEarly, 0);
  EXPECT_LT(Coder().outPos, 12 + vosk::kMaxFrameBytes);
  EXPECT_EQ(std::memcmp(m_payload.data(), "<BL>", 4), 0);
  EXPECT_GT(Frame(0, 1), 12);
  for (size_t i = vosk::kPayloadCapacity; i < m_payload.size(); ++i) {
    ASSERT_EQ(m_payload[i], kCanary) << "byte " << i << " written past the payload buffer";
  }
}

}  // namespace
