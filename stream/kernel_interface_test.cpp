#include "stream/kernel_interface.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "coding/frame_coder.h"
#include "coding/frame_decoder_testonly.h"
#include "stream/example_frames.h"
#include "coding/crc32_testonly.h"
#include "frontend/stream_reader_testonly.h"

namespace {

class KernelInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }

  // A new stream: kernel reset and warm-up with frames 4..7 of window 0.
  void Restart() {
    kd.out = payload.data();
    kd.channels = 2;
    InitKernelLib(kd);
    for (int k = 4; k < 8; ++k) {
      wendrel_example::MakeExampleFrame(k, records[k]);
      kd.block = &records[k];
      InitHitDetector(kd);
    }
  }

  // Codes output frame `frame` as Code does, through the stream encoder's own
  // entry that carries a frame which does not fit its block to the next one.
  int CodeCarrying(int frame, bool start, bool end, int* carried) {
    MdctInterfaceData& r = records[frame % 8];
    wendrel_example::MakeExampleFrame(frame + 8, r);
    // A band index far beyond the coder's reach from the last one: the kernel
    // holds it to what the coder carries (were it to reach the coder, the
    // coder would saturate the delta and rewrite the index it coded).
    if (frame + 8 == hugeBandInputFrame) r.bandIndex[0][3] = 1 << 27;
    kd.block = &r;
    kd.startOfBlock = start ? 1 : 0;
    kd.endOfBlock = end ? 1 : 0;
    return wendrel::CallEncoderCarrying(kd, nullptr, 432, carried);
  }

  std::vector<uint8_t> Payload(int size) const { return {payload.begin(), payload.begin() + size}; }

  void ExpectFrameMovesOnlyWhenItDoesNotFit();

  // Codes output frame `frame` (input frame frame + 8) with the given block
  // flags; returns CallEncoder's result.
  int Code(int frame, bool start, bool end, uint8_t* tag = nullptr, int framesPerBlock = 432) {
    MdctInterfaceData& r = records[frame % 8];
    wendrel_example::MakeExampleFrame(frame + 8, r);
    kd.block = &r;
    kd.startOfBlock = start ? 1 : 0;
    kd.endOfBlock = end ? 1 : 0;
    return CallEncoder(kd, tag, framesPerBlock, 12345);
  }

  int hugeBandInputFrame = -1;
  CKernel& kernel = wendrel::ProcessKernel();
  std::vector<uint8_t> payload = std::vector<uint8_t>(wendrel::kPayloadBufferBytes);
  std::unique_ptr<MdctInterfaceData[]> records = std::make_unique<MdctInterfaceData[]>(8);
  KernelData kd{};
};

// A byte copy of the whole kernel.
std::unique_ptr<CKernel> Snapshot(const CKernel& kernel) {
  auto copy = std::make_unique<CKernel>();
  std::memcpy(copy.get(), &kernel, sizeof(CKernel));
  return copy;
}

TEST_F(KernelInterfaceTest, OneFrameBlockReturnsItsPayloadWithRegistersForTheHeader) {
  const int size = Code(0, true, true);
  const uint32_t* regs = GetBlkHdr();
  ASSERT_GT(size, 12);
  EXPECT_EQ(size, static_cast<int>(regs[wendrel::kBlkHdrOutPos]));
  EXPECT_EQ(regs[wendrel::kBlkHdrByteCount], static_cast<uint32_t>(size - 12));
  EXPECT_EQ(regs[wendrel::kBlkHdrCrc], BitwiseCrc32(payload.data() + 12, size - 12));
  // The payload header keeps its zero words for the client to fill.
  const uint8_t head[12] = {'<', 'B', 'L', '>', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(payload.data(), head, 12), 0);
  // The first frame's count includes the payload header.
  EXPECT_EQ(GetSize(), size);
  EXPECT_EQ(GetSize(), 0);
  EXPECT_EQ(GetHitSize(), static_cast<int>(regs[wendrel::kBlkHdrHitSize]));
  EXPECT_EQ(GetBlkHdr(), reinterpret_cast<uint32_t*>(&kernel.frameCoder.Coder()));
}

TEST_F(KernelInterfaceTest, GetSizeCountsEachFrameAndAddsUpToTheBlock) {
  int sum = 0;
  for (int frame = 0; frame < 10; ++frame) {
    const int size = Code(frame, frame == 0, frame == 9);
    const int d = GetSize();
    if (frame == 0) {
      EXPECT_GE(d, 12);
    }
    if (frame < 9) {
      EXPECT_EQ(size, 0) << frame;
    }
    sum += d;
    if (frame == 9) {
      EXPECT_EQ(sum, size);
    }
  }
  // A new block counts from its own start.
  const int size = Code(10, true, true);
  EXPECT_EQ(GetSize(), size);
}

TEST_F(KernelInterfaceTest, TagAndFramesPerBlockAreTakenAtTheBlockStartOnly) {
  uint8_t zeros[32] = {};
  uint8_t text[32] = {'q', 'm', 'r'};
  uint8_t other[32] = {'x'};
  const struct {
    uint8_t* tag;
    int present;
  } cases[] = {{nullptr, 0}, {zeros, 1}, {text, 1}};
  int frame = 0;
  int blockLength = 432;
  for (const auto& c : cases) {
    blockLength -= 1;
    Code(frame, true, false, c.tag, blockLength);
    frame += 1;
    EXPECT_EQ(kernel.tagPresent, c.present);
    const uint8_t* expect = c.tag != nullptr ? c.tag : zeros;
    EXPECT_EQ(std::memcmp(kernel.userTag, expect, 32), 0);
    EXPECT_EQ(kernel.framesPerBlock, blockLength);
    // The coder codes the count in units of four and leaves what it coded.
    EXPECT_EQ(kernel.frameSlot[5]->blockLength, ((blockLength >> 2) & 255) << 2);
    // Later frames of the block read neither the tag nor the count.
    Code(frame, false, true, other, 7);
    frame += 1;
    EXPECT_EQ(kernel.tagPresent, c.present);
    EXPECT_EQ(std::memcmp(kernel.userTag, expect, 32), 0);
    // Only the block's first frame codes the count; the others keep it as given.
    EXPECT_EQ(kernel.frameSlot[5]->blockLength, blockLength);
  }
}

TEST_F(KernelInterfaceTest, HitStageWritesTheRecordAboutToBeCodedOrDuringWarmUpTheOldest) {
  const auto markAll = [&] {
    for (FrameData& f : kernel.frameRecords) {
      for (HitSideData& h : f.hitSide) h.present = 7;
    }
  };
  for (int channels : {2, 1}) {
    kd.channels = channels;
    InitKernelLib(kd);
    markAll();
    kd.block = &records[4];
    InitHitDetector(kd);
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(kernel.frameSlot[0]->hitSide[ch].present != 7, ch < channels) << channels;
      for (int s = 2; s < 6; ++s) EXPECT_EQ(kernel.frameSlot[s]->hitSide[ch].present, 7);
    }
    markAll();
    Code(0, true, false);
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(kernel.frameSlot[5]->hitSide[ch].present != 7, ch < channels) << channels;
      for (int s : {0, 2, 3, 4}) EXPECT_EQ(kernel.frameSlot[s]->hitSide[ch].present, 7);
    }
  }
}

TEST_F(KernelInterfaceTest, InitKernelLibResetsTheStreamStateAndKeepsTheRingOrder) {
  for (int frame = 0; frame < 3; ++frame) Code(frame, frame == 0, false);
  kernel.noiseSeed = 99;
  kernel.bandAccum[5] = 4;
  kernel.frameRecords[2].lines[0][3] = 11;
  FrameData* order[6];
  std::memcpy(order, kernel.frameSlot, sizeof(order));
  ASSERT_NE(order[0], &kernel.frameRecords[0]);  // the ring has turned
  kd.channels = 1;
  InitKernelLib(kd);
  EXPECT_EQ(kernel.channels, 1);
  EXPECT_EQ(kernel.framesPerBlock, 0);
  EXPECT_EQ(kernel.noiseSeed, 0x12345678u);
  EXPECT_EQ(kernel.bandAccum[5], 0);
  EXPECT_EQ(kernel.frameRecords[2].lines[0][3], 0);
  EXPECT_EQ(std::memcmp(order, kernel.frameSlot, sizeof(order)), 0);
  // Counts the kernel has no room for mean two channels.
  for (int channels : {0, 3, -1, 1000}) {
    kd.channels = channels;
    InitKernelLib(kd);
    EXPECT_EQ(kernel.channels, 2) << channels;
  }
  kernel.noiseSeed = 5;
  InitNoiseGen();
  EXPECT_EQ(kernel.noiseSeed, 0x12345678u);
}

// A block start takes kd.channels for the frame coder, which has room for two
// channels: counts other than 1 code as two, as InitKernelLib takes them, and
// never run the coder's per-channel loops past its records.
TEST_F(KernelInterfaceTest, BlockStartWithACountTheCoderHasNoRoomForCodesTwoChannels) {
  std::vector<uint8_t> twoChannels;
  for (int channels : {2, 3, 0, -1, 1000}) {
    kd.channels = channels;
    InitKernelLib(kd);
    for (int k = 4; k < 8; ++k) {
      wendrel_example::MakeExampleFrame(k, records[k]);
      kd.block = &records[k];
      InitHitDetector(kd);
    }
    int size = 0;
    for (int frame = 0; frame < 6; ++frame) size = Code(frame, frame == 0, frame == 5);
    ASSERT_GT(size, 12) << channels;
    EXPECT_EQ(kernel.frameCoder.channels, 2) << channels;
    const std::vector<uint8_t> block(payload.begin(), payload.begin() + size);
    if (channels == 2) {
      twoChannels = block;
    } else {
      EXPECT_EQ(block, twoChannels) << channels;
    }
  }
}

TEST_F(KernelInterfaceTest, SlotNumbersOtherThanOneSelectSlotZero) {
  const struct {
    int number;
    int slot;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {5, 0}, {-1, 0}, {INT_MIN, 0}, {INT_MAX, 0}};
  uint32_t seed = 1000;
  for (const auto& c : cases) {
    const uint32_t otherBefore = kernel.saveSlot[1 - c.slot].noiseSeed;
    kernel.noiseSeed = ++seed;
    SaveKernelState(c.number);
    EXPECT_EQ(kernel.saveSlot[c.slot].noiseSeed, seed) << c.number;
    EXPECT_EQ(kernel.saveSlot[1 - c.slot].noiseSeed, otherBefore) << c.number;
    kernel.noiseSeed = 0;
    RestoreKernelState(c.number);
    EXPECT_EQ(kernel.noiseSeed, seed) << c.number;
  }
}

TEST_F(KernelInterfaceTest, RestoreBringsBackTheFrameStateButNotTheCoderOrBlockSettings) {
  for (int frame = 0; frame < 5; ++frame) Code(frame, frame == 0, false);
  kernel.bandAccum[7] = -3;
  kernel.hitChannel[1].flagIndex = 6;
  kernel.frameRecords[4].noiseLevel[1] = 17;
  auto saved = Snapshot(kernel);
  SaveKernelState(1);

  uint8_t tag[32] = {'t'};
  Code(5, true, false, tag, 300);
  Code(6, false, false);
  kernel.bandAccum[7] = 9;
  kernel.hitChannel[1].flagIndex = 1;
  kernel.noiseSeed = 3;
  kernel.channels = 1;
  auto before = Snapshot(kernel);
  RestoreKernelState(1);

  EXPECT_EQ(kernel.noiseSeed, saved->noiseSeed);
  EXPECT_EQ(kernel.channels, saved->channels);
  EXPECT_EQ(std::memcmp(kernel.bandAccum, saved->bandAccum, sizeof(kernel.bandAccum)), 0);
  EXPECT_EQ(std::memcmp(kernel.hitChannel, saved->hitChannel, sizeof(kernel.hitChannel)), 0);
  EXPECT_EQ(std::memcmp(kernel.frameRecords, saved->frameRecords, sizeof(kernel.frameRecords)), 0);
  EXPECT_EQ(std::memcmp(kernel.frameSlot, saved->frameSlot, sizeof(kernel.frameSlot)), 0);
  // Untouched: the frame coder with its registers, the block settings, the tag.
  EXPECT_EQ(std::memcmp(&kernel.frameCoder, &before->frameCoder, sizeof(CFrameCoder)), 0);
  EXPECT_EQ(kernel.framesPerBlock, 300);
  EXPECT_EQ(kernel.tagPresent, 1);
  EXPECT_EQ(std::memcmp(kernel.userTag, tag, 32), 0);
}

TEST_F(KernelInterfaceTest, BlockCodedAgainFromARestoredStateIsTheSame) {
  for (int frame = 0; frame < 6; ++frame) Code(frame, frame == 0, frame == 5);
  SaveKernelState(0);
  std::vector<uint8_t> first;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) RestoreKernelState(0);
    int size = 0;
    for (int frame = 6; frame < 16; ++frame) size = Code(frame, frame == 6, frame == 15);
    ASSERT_GT(size, 12);
    std::vector<uint8_t> block(payload.begin(), payload.begin() + size);
    if (pass == 0) {
      first = block;
    } else {
      EXPECT_EQ(block, first);
    }
  }
}

TEST_F(KernelInterfaceTest, RestoringASlotNeverSavedLeavesTheKernelAsItIs) {
  std::memset(&kernel.saveSlot[0], 0, sizeof(KernelSlotData));  // as constructed
  Code(0, true, false);
  auto before = Snapshot(kernel);
  RestoreKernelState(0);
  EXPECT_EQ(std::memcmp(before.get(), &kernel, sizeof(CKernel)), 0);
  Code(1, false, true);  // the ring still works
}

TEST_F(KernelInterfaceTest, BlockNearTheEndOfTheBufferEndsEarlyAndTheNextCallOpensABlock) {
  Code(0, true, false);
  // Pretend the block has filled the buffer up to less than one frame's room.
  RangeCoderData& coder = kernel.frameCoder.Coder();
  coder.outPos = wendrel::kPayloadBufferBytes - vosk::kMaxFrameBytes + 1;
  const int size = Code(1, false, false);
  EXPECT_GT(size, wendrel::kPayloadBufferBytes - vosk::kMaxFrameBytes);
  EXPECT_LE(size, wendrel::kPayloadBufferBytes);
  GetSize();
  // Not flagged as a block start, yet the next frame opens a new block.
  EXPECT_EQ(Code(2, false, false), 0);
  EXPECT_LT(coder.outPos, vosk::kMaxFrameBytes);
  EXPECT_EQ(GetSize(), coder.outPos);
  EXPECT_EQ(std::memcmp(payload.data(), "<BL>", 4), 0);
  const int last = Code(3, false, true);
  EXPECT_EQ(static_cast<uint32_t>(last - 12), GetBlkHdr()[wendrel::kBlkHdrByteCount]);
}

// A hit side record from a client may name any slot; a hit outside slots
// 0..31 cannot be placed and is dropped (the second hit with the first), so
// the block is that of the record without it.
TEST_F(KernelInterfaceTest, HitsAtSlotsOutsideTheFrameAreDropped) {
  struct Hits {
    int32_t present, secondPresent, first, second;
  };
  // Codes 16 frames, input frame 9 carrying the given hits on channel 0.
  const auto block = [&](const Hits& h) {
    Restart();
    int size = 0;
    for (int frame = 0; frame < 16; ++frame) {
      MdctInterfaceData& r = records[frame % 8];
      wendrel_example::MakeExampleFrame(frame + 8, r);
      if (frame + 8 == 9) {
        HitSideData& side = r.hitSide[0];
        side.present = h.present;
        side.secondPresent = h.secondPresent;
        side.position[0] = h.first;
        side.position[1] = h.second;
        for (int i = 0; i < 64; ++i) side.levelsA[i] = side.levelsB[i] = static_cast<int8_t>(i % 7 - 3);
      }
      kd.block = &r;
      kd.startOfBlock = frame == 0;
      kd.endOfBlock = frame == 15;
      size = CallEncoder(kd, nullptr, 432, 0);
    }
    return Payload(size);
  };
  const std::vector<uint8_t> none = block({0, 0, 0, 0});
  const std::vector<uint8_t> firstAt5 = block({1, 0, 5, 0});
  const std::vector<uint8_t> bothValid = block({1, 1, 5, 20});
  ASSERT_NE(firstAt5, none) << "a hit reaches the stream";
  ASSERT_NE(bothValid, firstAt5);
  const struct {
    Hits hits;
    const std::vector<uint8_t>* like;
  } cases[] = {
      {{1, 0, 32, 0}, &none},           {{1, 0, -1, 0}, &none},       {{7, 1, 60, 5}, &none},
      {{1, 0, INT32_MIN, 0}, &none},    {{1, 1, 5, 32}, &firstAt5},   {{1, 1, 5, -28}, &firstAt5},
      {{1, 0, 5, 1000}, &firstAt5},     {{1, -4, 5, 99}, &firstAt5},  {{1, 1, 5, 20}, &bothValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hits.present << " " << c.hits.secondPresent << " " << c.hits.first << " "
                                      << c.hits.second);
    EXPECT_EQ(block(c.hits), *c.like);
  }
}

// A frame that finds no block open opens one, whatever its startOfBlock:
// the first frame after InitKernelLib, and the first after a block end. The
// blocks are those that startOfBlock would have given.
TEST_F(KernelInterfaceTest, FrameWithoutABlockOpenOpensOne) {
  const auto run = [&](bool flagStarts) {
    Restart();
    std::vector<std::vector<uint8_t>> blocks;
    for (int frame = 0; frame < 6; ++frame) {
      const bool start = flagStarts && (frame == 0 || frame == 3);
      const int size = Code(frame, start, frame == 2 || frame == 5);
      if (size != 0) blocks.push_back(Payload(size));
    }
    return blocks;
  };
  const std::vector<std::vector<uint8_t>> flagged = run(true);
  ASSERT_EQ(flagged.size(), 2u);
  EXPECT_EQ(run(false), flagged);
  for (const std::vector<uint8_t>& b : flagged) {
    auto decoder = std::make_unique<BlockDecoderTestonly>(b.data(), static_cast<int32_t>(b.size()), 2);
    auto frame = std::make_unique<FrameData>();
    int frames = 0;
    while (decoder->NextFrame(*frame)) ++frames;
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(decoder->EndedCleanly());
  }
}

// The exported CallEncoder ends a block after the frame that leaves less
// room than the largest frame could need, bytes held back by the coder
// counted as written: with room for exactly kMaxFrameBytes after frame 1 the
// block goes on, with one byte less it ends there and frame 2 opens the next.
TEST_F(KernelInterfaceTest, CallEncoderEndsTheBlockOnceAWorstCaseFrameMightNotFit) {
  Code(0, true, false);
  Code(1, false, false);
  const int32_t afterFrame1 = kernel.frameCoder.CommittedBytes();
  const struct {
    int32_t room;  // bytes left after frame 1
    bool ends;
  } cases[] = {{vosk::kMaxFrameBytes, false}, {vosk::kMaxFrameBytes - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    Restart();
    Code(0, true, false);
    kernel.frameCoder.Coder().capacity = afterFrame1 + c.room;
    const int size = Code(1, false, false);
    EXPECT_EQ(kernel.frameCoder.CommittedBytes(), c.ends ? size : afterFrame1);
    EXPECT_EQ(size != 0, c.ends);
    // Frame 2 opens the next block, or goes on in the first one and, with
    // less room left after it, ends it.
    EXPECT_EQ(Code(2, false, false) != 0, !c.ends);
    EXPECT_EQ(kernel.frameCoder.Coder().outPos < afterFrame1, c.ends);
  }
}

// Near the end of the payload buffer a frame is coded and kept when its block,
// flushed after it, still fits the buffer; one byte less and it opens the next
// block. The buffer's end is faked by the coder's capacity, set after the
// block's first frame to the size the block reaches when it ends with frame
// 5 (found by coding it so with a full buffer).
TEST_F(KernelInterfaceTest, FrameThatFitsExactlyStaysInItsBlockAndOneByteMoreMovesIt) {
  // The example frames, and once more with frame 5 (quantised from input
  // frame 9) carrying a band index beyond the coder's reach: a frame taken
  // back must be coded afresh in the next block, not as the first try left
  // it (the kernel saturates the index, so both tries code the same value).
  for (int huge : {-1, 9}) {
    SCOPED_TRACE(huge < 0 ? "example frames" : "a band index beyond reach in frame 5");
    hugeBandInputFrame = huge;
    ExpectFrameMovesOnlyWhenItDoesNotFit();
  }
}

void KernelInterfaceTest::ExpectFrameMovesOnlyWhenItDoesNotFit() {
  // Reference blocks with a full buffer: frames 0..5 and 0..4, and blocks that
  // start at frame 5 or 6 and end with frame 7.
  const auto block = [&](int first, int last) {
    Restart();
    int size = 0;
    int carried = 0;
    for (int frame = 0; frame <= last; ++frame) {
      size = CodeCarrying(frame, frame == 0 || frame == first, frame == last || frame == first - 1, &carried);
      EXPECT_EQ(carried, 0);
    }
    return Payload(size);
  };
  const std::vector<uint8_t> upTo5 = block(0, 5);
  const std::vector<uint8_t> upTo4 = block(0, 4);
  const std::vector<uint8_t> from5 = block(5, 7);
  const std::vector<uint8_t> from6 = block(6, 7);
  const std::vector<uint8_t> only5 = block(5, 5);
  ASSERT_GT(upTo5.size(), upTo4.size());

  const struct {
    const char* what;
    int room;       // faked payload buffer: bytes
    int lastFrame;  // the last frame coded; it ends the stream
    int carriedAt;  // the frame taken back from its block, or -1
    // Expected: per frame, the blocks returned (by the call and by
    // CallCarriedFrame after it).
    std::vector<std::vector<const std::vector<uint8_t>*>> returned;
  } cases[] = {
      {"frame 5 fits exactly and ends the block", static_cast<int>(upTo5.size()), 5, -1,
       {{}, {}, {}, {}, {}, {&upTo5}}},
      {"one byte short: frame 5 ends a block of its own", static_cast<int>(upTo5.size()) - 1, 5, 5,
       {{}, {}, {}, {}, {}, {&upTo4, &only5}}},
      {"frame 5 fits exactly, frame 6 opens the next block", static_cast<int>(upTo5.size()), 7, 6,
       {{}, {}, {}, {}, {}, {}, {&upTo5}, {&from6}}},
      {"one byte short: frame 5 opens the next block", static_cast<int>(upTo5.size()) - 1, 7, 5,
       {{}, {}, {}, {}, {}, {&upTo4}, {}, {&from5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    for (int frame = 0; frame <= c.lastFrame; ++frame) {
      int carried = -1;
      const int size = CodeCarrying(frame, frame == 0, frame == c.lastFrame, &carried);
      if (frame == 0) kernel.frameCoder.Coder().capacity = c.room;
      std::vector<std::vector<uint8_t>> blocks;
      if (size != 0) blocks.push_back(Payload(size));
      EXPECT_EQ(carried, frame == c.carriedAt ? 1 : 0) << "frame " << frame;
      const int carriedSize = wendrel::CallCarriedFrame(kd);
      if (carriedSize != 0) blocks.push_back(Payload(carriedSize));
      ASSERT_EQ(blocks.size(), c.returned[frame].size()) << "frame " << frame;
      for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], *c.returned[frame][i]) << "frame " << frame;
      EXPECT_EQ(kernel.frameCoder.Coder().overflow, 0);
    }
  }
}

}  // namespace
