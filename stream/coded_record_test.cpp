// What the kernel quantises is what the stream carries: every frame record,
// as QuantizeFrame leaves it (the band indices and lines the kernel's own
// reconstruction is built from), must come back unchanged from a decode of
// the block, and a decoder's reconstruction of it must be the kernel's. Driven
// through the kernel interface with frames that CCodecManager analysed, at
// quality values far outside 1..15 (infinite and not-a-number thresholds),
// with input samples of an absurd size, and with band indices that a client
// writes itself.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "coding/frame_decoder_testonly.h"
#include "coding/quantizer_testonly.h"
#include "include/coded_limits.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"
#include "platform/platform.h"
#include "stream/kernel_client_testonly.h"
#include "stream/kernel_interface.h"
#include "tools/signals.h"

namespace {

using quant_testonly::DecodeRecord;

constexpr int kPairs = 8704;  // samples per channel of a window
constexpr int kNew = 8192;    // new samples per window
constexpr int kWindows = 3;   // window 0 (warm-up) and two coded windows: 16 frames in one block
constexpr double kStartQuality = 4.388271;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Band indices a client writes into every record (bands 0..23 of both
// channels) instead of the analysis's own.
enum class ClientBands {
  kNone,        // the analysis's indices
  kInt32Min,    // INT32_MIN everywhere
  kInt32Max,    // INT32_MAX everywhere
  kFarApart,    // +2^30 and -2^30 alternating by band, channel and frame
  kJustBeyond,  // one beyond kMaxBandIndexMagnitude either way, alternating by frame
  kWalking,     // 2^23 times the frame number: each delta within the coder's reach
};

struct Case {
  const char* name;
  bool corr;          // ProcessCorr runs on every record (as in mode 1), with
  double quality;     // this quality value
  float sampleScale;  // the PCM samples' scale (2^-15 as the programs use it)
  ClientBands bands;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

int32_t ClientIndex(ClientBands kind, int frame, int ch, int b) {
  switch (kind) {
    case ClientBands::kInt32Min:
      return INT32_MIN;
    case ClientBands::kInt32Max:
      return INT32_MAX;
    case ClientBands::kFarApart:
      return ((frame + ch + b) & 1) != 0 ? (1 << 30) : -(1 << 30);
    case ClientBands::kJustBeyond:
      return (frame & 1) != 0 ? vosk::kMaxBandIndexMagnitude + 1 : -vosk::kMaxBandIndexMagnitude - 1;
    case ClientBands::kWalking:
      return frame * (1 << 23);
    case ClientBands::kNone:
      break;
  }
  return 0;
}

// One quantised frame as the kernel left it: its record (before coding), the
// noise seed it started from and the dequantised spectrum it left for the hit
// stage.
struct Quantised {
  FrameData record;
  uint32_t seed;
  float spectrum[2][1024];
};

// The frames in quantising order (the four warm-up frames, then one per
// call) and the block the calls returned.
struct BlockRun {
  std::vector<Quantised> quantised;
  std::vector<uint8_t> payload;
};

BlockRun CodeOneBlock(const Case& c) {
  vosk::FpModeGuard fpMode(true);
  const std::vector<int16_t> pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kStereoMix,
                                                            static_cast<size_t>(kWindows) * kNew + kPairs, 7);
  wendrel_test::KernelClient client;
  client.manager->SetParam(70100, 70900);
  MdctInterfaceData* const records = client.records.get();
  CKernel& kernel = wendrel::ProcessKernel();

  BlockRun run;
  int quantisedFrames = 0;
  // Analyses window w and prepares its eight records as a client would.
  const auto analyse = [&](int w) {
    for (int ch = 0; ch < 2; ++ch) {
      for (int i = 0; i < kPairs; ++i) client.window[ch][i] = pcm[2 * (w * kNew + i) + ch] * c.sampleScale;
    }
    client.Analyse();
  };
  const auto prepare = [&](MdctInterfaceData& r) {
    if (c.corr) client.manager->ProcessCorr(&r, c.quality);
    if (c.bands != ClientBands::kNone) {
      for (int ch = 0; ch < 2; ++ch)
        for (int b = 0; b < 24; ++b) r.bandIndex[ch][b] = ClientIndex(c.bands, quantisedFrames, ch, b);
    }
    ++quantisedFrames;
  };

  // The frame just quantised: its record is at frameSlot[1] until it is coded.
  const auto keep = [&](uint32_t seed) {
    Quantised q;
    q.record = *kernel.frameSlot[1];
    q.seed = seed;
    std::memcpy(q.spectrum, kernel.reconLines, sizeof(q.spectrum));
    run.quantised.push_back(q);
  };

  KernelData kd{};
  kd.out = client.payload.data();
  kd.channels = 2;
  InitKernelLib(kd);
  analyse(0);
  for (int k = 4; k < 8; ++k) {
    prepare(records[k]);
    kd.block = &records[k];
    const uint32_t seed = kernel.noiseSeed;
    InitHitDetector(kd);
    keep(seed);
  }
  const int frames = 8 * (kWindows - 1);
  int size = 0;
  for (int w = 1; w < kWindows; ++w) {
    analyse(w);
    for (int k = 0; k < 8; ++k) {
      const int f = 8 * (w - 1) + k;
      prepare(records[k]);
      kd.block = &records[k];
      kd.startOfBlock = f == 0;
      kd.endOfBlock = f == frames - 1;
      const uint32_t seed = kernel.noiseSeed;
      size = CallEncoder(kd, nullptr, 432, 0);
      keep(seed);
      EXPECT_EQ(size != 0, f == frames - 1) << "frame " << f;
    }
  }
  run.payload.assign(client.payload.begin(), client.payload.begin() + size);
  return run;
}

class CodedRecordTest : public ::testing::TestWithParam<Case> {};

// Each decoded frame equals the record the kernel quantised (not only the
// record as the coder left it), and a decoder's reconstruction of it is the
// kernel's own, bit for bit.
TEST_P(CodedRecordTest, DecodedFramesAreTheQuantisedOnes) {
  const Case& c = GetParam();
  const BlockRun run = CodeOneBlock(c);
  ASSERT_GT(run.payload.size(), 12u);
  auto decoder =
      std::make_unique<BlockDecoderTestonly>(run.payload.data(), static_cast<int32_t>(run.payload.size()), 2);
  auto frame = std::make_unique<FrameData>();
  float rebuilt[2][1024];
  size_t f = 0;
  for (;; ++f) {
    std::memset(frame.get(), 0, sizeof(FrameData));
    if (!decoder->NextFrame(*frame)) break;
    ASSERT_LT(f, run.quantised.size());
    const Quantised& q = run.quantised[f];
    const FrameData& want = q.record;
    for (int ch = 0; ch < 2; ++ch) {
      for (int b = 0; b < vosk::kBandCount; ++b) {
        ASSERT_EQ(frame->bandIndex[ch][b], want.bandIndex[ch][b])
            << "frame " << f << " channel " << ch << " band " << b;
      }
      const int n = (ch == 0 || want.fullStereo != 0) ? vosk::kCodedLines : vosk::kShortLines;
      for (int l = 0; l < n; ++l) {
        ASSERT_EQ(frame->lines[ch][l], want.lines[ch][l]) << "frame " << f << " channel " << ch << " line " << l;
      }
      ASSERT_EQ(frame->noiseLevel[ch], want.noiseLevel[ch]) << "frame " << f;
    }
    ASSERT_EQ(frame->fullStereo, want.fullStereo) << "frame " << f;
    uint32_t seed = q.seed;
    DecodeRecord(*frame, 2, seed, rebuilt);
    for (int ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(std::memcmp(rebuilt[ch], q.spectrum[ch], sizeof(rebuilt[ch])), 0) << "frame " << f << " channel " << ch;
    }
  }
  EXPECT_EQ(f, 16u);
  EXPECT_TRUE(decoder->EndedCleanly());
}

constexpr float kScale = 3.0517578125e-05f;  // 2^-15
const Case kCases[] = {
    {"StartQuality", true, kStartQuality, kScale, ClientBands::kNone},
    {"Quality15", true, 15.0, kScale, ClientBands::kNone},
    {"Quality123", true, 123.0, kScale, ClientBands::kNone},  // bands 0..14: the scale overflows
    {"Quality200", true, 200.0, kScale, ClientBands::kNone},
    {"Quality1e6", true, 1e6, kScale, ClientBands::kNone},
    {"QualityInfinite", true, kInf, kScale, ClientBands::kNone},  // and 0 x infinity in silent bands
    {"QualityNaN", true, kNaN, kScale, ClientBands::kNone},
    {"QualityMinus1e6", true, -1e6, kScale, ClientBands::kNone},
    {"QualityMinusInfinite", true, -kInf, kScale, ClientBands::kNone},
    {"LoudSamples", false, kStartQuality, 1e12f, ClientBands::kNone},  // infinite thresholds from Process
    {"HugeSamples", false, kStartQuality, 1e33f, ClientBands::kNone},  // lines beyond 32 bits
    {"ClientInt32Min", false, kStartQuality, kScale, ClientBands::kInt32Min},
    {"ClientInt32Max", false, kStartQuality, kScale, ClientBands::kInt32Max},
    {"ClientFarApart", false, kStartQuality, kScale, ClientBands::kFarApart},
    {"ClientJustBeyond", false, kStartQuality, kScale, ClientBands::kJustBeyond},
    {"ClientWalking", false, kStartQuality, kScale, ClientBands::kWalking},
};
INSTANTIATE_TEST_SUITE_P(Cases, CodedRecordTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
