// Mode 1 of the stream encoder, the average-bit-rate control in the running
// program: its stream against a driver of the kernel interface written here
// from the calling order (the rate control started after the first window,
// ProcessCorr before every warm-up frame and every CallEncoder with the value
// of the previous frame's update, the update on GetSize's count), bit for
// bit; the per-frame quality values that the driver records (start value for
// the warm-up and the first frame, the ring of 430 frames wrapping, the value
// pinned at 1 by a sparse input); every block of mode 1 decodes cleanly and
// its frames' byte counts add up to the payload; runs repeat.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "analysis/codec_manager.h"
#include "coding/frame_decoder_testonly.h"
#include "frontend/block_writer.h"
#include "frontend/stream_reader_testonly.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"
#include "platform/platform.h"
#include "stream/kernel_client_testonly.h"
#include "stream/kernel_interface.h"
#include "stream/rate_control.h"
#include "stream/stream_encoder_testonly.h"
#include "tools/signals.h"

namespace {

constexpr int kPairs = 8704;     // samples per channel of a window
constexpr int kNew = 8192;       // new samples per window
constexpr int kBlock = 432;      // frames per block

struct FrameTrace {
  double quality;  // the value handed to ProcessCorr before the frame's CallEncoder
  int bytes;       // GetSize after it
};

struct DriverRun {
  std::vector<uint8_t> stream;
  std::vector<double> warmUp;      // the values of the four warm-up frames
  std::vector<FrameTrace> frames;  // every coded frame
};

// The stream's last frame: the one in whose first half (input pairs
// 1024 L - 1536 to 1024 L - 513) the input's last pair lies; frame 0 for an
// empty input.
int LastFrame(size_t bytes) {
  const size_t pairs = (bytes + 3) / 4;
  return pairs == 0 ? 0 : static_cast<int>((pairs + 1535) / 1024);
}

// The stream encoder's main as a client of the kernel interface would write
// it, in mode 1 unless `mode` is 0. With `lag` > 0 every frame is quantised
// at the value of the update `lag` frames earlier than the right one (a
// misreading, to show that the stream tells it apart).
DriverRun DriveKernel(const std::vector<uint8_t>& pcm, int mode = 1, int lag = 0) {
  vosk::FpModeGuard fpMode(true);
  const size_t pairs = pcm.size() / 4;
  const int lastFrame = LastFrame(pcm.size());

  wendrel_test::KernelClient client;
  CCodecManager* const manager = client.manager.get();
  MdctInterfaceData* const records = client.records.get();
  std::vector<float>* const window = client.window;
  // Window w holds input pairs 8192 w .. 8192 w + 8703; zero past the end.
  const auto load = [&](size_t w) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < kPairs; ++i) {
        const size_t at = w * kNew + static_cast<size_t>(i);
        int16_t v = 0;
        if (at < pairs) v = static_cast<int16_t>(pcm[4 * at + 2 * c] | pcm[4 * at + 2 * c + 1] << 8);
        window[c][i] = static_cast<float>(v) * 3.0517578125e-05f;
      }
  };

  DriverRun run;
  manager->SetParam(70100, 70900);
  double quality = 4.388271;
  std::deque<double> history;  // the values of the updates, newest last
  wendrel::RateControlData rc{};
  load(0);
  if (mode == 1) quality = wendrel::InitRateControl(rc, 70500);
  KernelData kd{};
  kd.out = client.payload.data();
  kd.channels = 2;
  InitKernelLib(kd);
  client.Analyse();
  InitNoiseGen();
  for (int k = 4; k < 8; ++k) {
    kd.block = &records[k];
    if (mode == 1) manager->ProcessCorr(&records[k], quality);
    run.warmUp.push_back(quality);
    InitHitDetector(kd);
  }

  const auto put = [&](uint8_t b) { run.stream.push_back(b); };
  int frame = 0;
  uint32_t inBlock = 0;
  for (size_t w = 1;; ++w) {
    load(w);
    client.Analyse();
    for (int k = 0; k < 8; ++k) {
      const bool last = frame == lastFrame;
      const int f = frame % kBlock;
      if (f == 428) InitNoiseGen();
      kd.block = &records[k];
      kd.startOfBlock = f == 0;
      kd.endOfBlock = f == kBlock - 1 || last;
      double applied = quality;
      if (lag > 0) applied = static_cast<int>(history.size()) > lag ? history[history.size() - 1 - lag] : 4.388271;
      if (mode == 1) manager->ProcessCorr(&records[k], applied);
      const int size = CallEncoder(kd, nullptr, kBlock, 0);
      const int d = GetSize();
      if (mode == 1) {
        quality = wendrel::UpdateRateControl(rc, d);
        history.push_back(quality);
      }
      run.frames.push_back({applied, d});
      inBlock += 1;
      if (size != 0) {
        WriteBlock(put, run.stream.empty(), kBlock, inBlock, client.payload.data(), static_cast<uint32_t>(size),
                   GetBlkHdr()[wendrel::kBlkHdrCrc]);
        inBlock = 0;
      }
      if (last) return run;
      ++frame;
    }
  }
}

std::vector<uint8_t> Programme(double seconds) {
  return vosk_signals::PcmBytes(vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme,
                                                         static_cast<size_t>(seconds * 44100)));
}

std::vector<uint8_t> ModeOne(const std::vector<uint8_t>& pcm, const std::string& tag = "") {
  std::vector<std::string> args = {"Wendrel", "1"};
  if (!tag.empty()) args.push_back(tag);
  return wendrel_test::RunStreamEncoderOnBytes(pcm, args).out;
}

// Every frame of every block through the test-side decoder; false when a
// block does not end cleanly where its bytes end or holds another number of
// frames than its header says.
bool DecodesCleanly(const std::vector<uint8_t>& bytes, std::vector<FrameData>* frames) {
  const vosk_test::ParsedStream parsed = vosk_test::ParseStream(bytes);
  if (!parsed.ok) return false;
  for (const vosk_test::ParsedBlock& block : parsed.blocks) {
    std::vector<uint8_t> payload(vosk::kPayloadHeaderBytes, 0);
    payload.insert(payload.end(), block.coded.begin(), block.coded.end());
    auto dec = std::make_unique<BlockDecoderTestonly>(payload.data(), static_cast<int32_t>(payload.size()), 2);
    auto frame = std::make_unique<FrameData>();
    uint32_t n = 0;
    while (true) {
      std::memset(frame.get(), 0, sizeof(FrameData));
      if (!dec->NextFrame(*frame)) break;
      frames->push_back(*frame);
      ++n;
    }
    if (!dec->EndedCleanly() || n != block.header.frameCount) return false;
  }
  return true;
}

// Eleven seconds: past the ring of 430 frames and the first block of 432.
class ModeOneProgramme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pcm = new std::vector<uint8_t>(Programme(11.0));
    driver = new DriverRun(DriveKernel(*pcm));
    stream = new std::vector<uint8_t>(ModeOne(*pcm));
  }
  static void TearDownTestSuite() {
    delete pcm;
    delete driver;
    delete stream;
  }
  static std::vector<uint8_t>* pcm;
  static DriverRun* driver;
  static std::vector<uint8_t>* stream;
};
std::vector<uint8_t>* ModeOneProgramme::pcm = nullptr;
DriverRun* ModeOneProgramme::driver = nullptr;
std::vector<uint8_t>* ModeOneProgramme::stream = nullptr;

TEST_F(ModeOneProgramme, StreamIsTheDriversBitForBit) {
  ASSERT_EQ(driver->frames.size(), static_cast<size_t>(LastFrame(pcm->size())) + 1);
  ASSERT_GT(driver->frames.size(), 432u);
  EXPECT_EQ(*stream, driver->stream);
  // The stream tells the right value from the one of a frame earlier, and
  // mode 1 from mode 0.
  EXPECT_NE(*stream, DriveKernel(*pcm, 1, 1).stream);
  EXPECT_NE(*stream, DriveKernel(*pcm, 0).stream);
  EXPECT_EQ(DriveKernel(*pcm, 0).stream, wendrel_test::EncodeWithStreamEncoder(*pcm));
}

TEST_F(ModeOneProgramme, QualityValuesFollowTheUpdatesOfTheFramesBefore) {
  // The warm-up and the first coded frame use the start value; every later
  // frame the update on the bytes of the frame before it, recomputed here on
  // a control of our own from the recorded byte counts.
  for (double q : driver->warmUp) EXPECT_EQ(q, 4.388271);
  wendrel::RateControlData rc{};
  double q = wendrel::InitRateControl(rc, 70500);
  bool moved = false;
  for (size_t f = 0; f < driver->frames.size(); ++f) {
    ASSERT_EQ(driver->frames[f].quality, q) << f;
    q = wendrel::UpdateRateControl(rc, driver->frames[f].bytes);
    ASSERT_GE(q, 1.0);
    ASSERT_LE(q, 15.0);
    moved = moved || q != 4.388271;
  }
  EXPECT_TRUE(moved);
  // The ring of the last 430 frames has wrapped: the next slot is the one
  // after this many frames, and the ring holds the last 430 counts.
  const size_t n = driver->frames.size();
  EXPECT_EQ(rc.recentIndex, static_cast<int>(n % 430));
  double recent = 0.0;
  for (size_t f = n - 430; f < n; ++f) recent += driver->frames[f].bytes;
  EXPECT_EQ(rc.recentSum, recent);
  EXPECT_EQ(rc.recentBytes[(n - 1) % 430], driver->frames[n - 1].bytes);
}

TEST_F(ModeOneProgramme, ByteCountsAddUpToEachBlocksPayload) {
  const vosk_test::ParsedStream parsed = vosk_test::ParseStream(*stream);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  ASSERT_EQ(parsed.blocks.size(), 2u);
  size_t f = 0;
  for (const vosk_test::ParsedBlock& block : parsed.blocks) {
    long sum = 0;
    for (uint32_t i = 0; i < block.header.frameCount; ++i) sum += driver->frames[f++].bytes;
    // The 12-byte payload header in the first frame's count, the flush in
    // the last one's.
    EXPECT_EQ(sum, static_cast<long>(block.header.dataSize));
  }
  EXPECT_EQ(f, driver->frames.size());
  EXPECT_GE(driver->frames[0].bytes, 12);
  EXPECT_GE(driver->frames[432].bytes, 12);
}

TEST_F(ModeOneProgramme, StreamsDecodeCleanlyRepeatAndMoveTheBandIndices) {
  std::vector<FrameData> one, zero;
  ASSERT_TRUE(DecodesCleanly(*stream, &one));
  ASSERT_TRUE(DecodesCleanly(wendrel_test::EncodeWithStreamEncoder(*pcm), &zero));
  ASSERT_EQ(one.size(), zero.size());
  int differ = 0;
  for (size_t f = 0; f < one.size(); ++f)
    differ += std::memcmp(one[f].bandIndex, zero[f].bandIndex, sizeof(one[f].bandIndex)) != 0;
  EXPECT_GT(differ, static_cast<int>(one.size()) / 2);
  EXPECT_EQ(ModeOne(*pcm), *stream);
  // With a tag: every block carries it and still decodes.
  const std::vector<uint8_t> tagged = ModeOne(*pcm, "mode one");
  std::vector<FrameData> t;
  EXPECT_TRUE(DecodesCleanly(tagged, &t));
  EXPECT_EQ(t.size(), one.size());
  EXPECT_EQ(tagged, ModeOne(*pcm, "mode one"));
}

TEST(ModeOneSparse, SilencePinsTheQualityAtOne) {
  const std::vector<uint8_t> pcm(static_cast<size_t>(4 * 44100 * 6), 0);
  const DriverRun run = DriveKernel(pcm);
  EXPECT_EQ(ModeOne(pcm), run.stream);
  ASSERT_GT(run.frames.size(), 200u);
  // Frames far below the target drive the value down to 1 and no further.
  size_t pinned = run.frames.size();
  for (size_t f = 0; f < run.frames.size(); ++f)
    if (run.frames[f].quality == 1.0) {
      pinned = f;
      break;
    }
  ASSERT_LT(pinned, run.frames.size() / 2);
  for (size_t f = pinned; f < run.frames.size(); ++f) ASSERT_EQ(run.frames[f].quality, 1.0) << f;
  std::vector<FrameData> frames;
  EXPECT_TRUE(DecodesCleanly(run.stream, &frames));
}

}  // namespace
