// Fuzz target of the whole encoder: arbitrary bytes as 16-bit stereo PCM
// through CCodecManager::Process and the kernel, driven as the Wendrel
// program drives them: a manager constructed with 70100/70900 and SetParam,
// the first window read as 512 + 8192 pairs, the kernel reset, the window
// analysed, the noise seed reset and frames 4 to 7 warmed up; then per window
// 8192 new pairs, the analysis, the held input, and one CallEncoder per frame
// with the block flags, up to the frame that completes the input's last pair
// (windows of zeros after the input's end). The samples are read by the program's own reader from
// a memory stream, so the end of the input and a lone trailing byte behave as
// on standard input.
//
// What the input chooses beyond the samples: the floating-point mode (the
// program's flush-to-zero, or the default mode of a client's thread), the
// quality of each frame (none as mode 0, mode 1's rate control, or values
// from the input given to ProcessCorr, the extremes among them), a tag, a
// block period shorter than 432 frames, and the program's carrying entry in
// place of CallEncoder.
//
// Every block the kernel returns must fit the payload buffer, carry the byte
// count and CRC of the registers, add up the bytes that GetSize gave for its
// frames, decode with the test-side frame decoder to exactly the frames coded
// into it (their band indices and lines as the kernel quantised them, at
// every quality) and end where its bytes end, code again to the same bytes, and,
// all blocks together, pass the test-side stream reader. Nothing may read or
// write outside a buffer: both channel windows, the records and the payload
// are allocated at their exact sizes (the sanitizers watch).
//
// Input layout (missing bytes read as 0):
//   byte 0   options: bit 0 the default floating-point mode (else
//            flush-to-zero), bits 1-2 the quality (0 none, 1 the rate control,
//            2 the list per frame, 3 the list per window), bit 3 a tag,
//            bit 4 the PCM bytes repeated to the length (else zeros after
//            them), bit 5 the short block period, bit 6 the carrying entry,
//            bit 7 one byte more (a lone trailing byte)
//   bytes 1, 2   the PCM length in units of two bytes (up to four windows)
//   byte 3   the short block period, 1 + byte % 16 frames
//   the quality list: kQualities selector bytes; a selector with bit 7 set
//            is followed by the 8 bytes of a double (a NaN becomes the
//            largest double of its sign), else it picks kSpecialQualities
//   32 bytes the tag, when there is one
//   the rest: the PCM bytes, interleaved, low byte first, left first
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "analysis/codec_manager.h"
#include "frontend/held_input.h"
#include "frontend/stream_end.h"
#include "include/Wendrel.h"
#include "include/kernel.h"
#include "platform/platform.h"
#include "stream/input_stream.h"
#include "stream/kernel_interface.h"
#include "stream/rate_control.h"
#include "stream/stream_encoder.h"
#include "tests/fuzz/block_checker_testonly.h"

namespace {

using vosk_fuzz::Checker;
using vosk_fuzz::OpenBlock;
using vosk_fuzz::Reader;
using vosk_fuzz::Require;

constexpr int kQualities = 8;
constexpr double kSpecialQualities[16] = {-2.0,
                                          15.0,
                                          1.0,
                                          10.0,
                                          vosk::kStartQuality,
                                          0.0,
                                          -0.0,
                                          -10.0,
                                          25.0,
                                          1e3,
                                          -1e3,
                                          1e300,
                                          DBL_MAX,
                                          -DBL_MAX,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity()};

enum QualitySource { kNoQuality = 0, kRateControl = 1, kListPerFrame = 2, kListPerWindow = 3 };

double ReadQuality(Reader& in) {
  const uint8_t selector = in.Byte();
  if ((selector & 0x80) == 0) return kSpecialQualities[selector % 16];
  uint64_t bits = in.Word();
  bits |= static_cast<uint64_t>(in.Word()) << 32;
  double q;
  std::memcpy(&q, &bits, sizeof(q));
  return std::isnan(q) ? std::copysign(DBL_MAX, q) : q;
}

// The PCM the program reads: the input's bytes, repeated or followed by
// zeros up to the chosen length.
std::vector<uint8_t> MakePcm(const uint8_t* bytes, size_t n, size_t length, bool repeat) {
  std::vector<uint8_t> pcm(length, 0);
  for (size_t i = 0; i < length && n > 0 && (repeat || i < n); ++i) pcm[i] = bytes[i % n];
  return pcm;
}

// The run's buffers at their exact sizes: the windows as the reader fills
// them, and a copy of each channel for the analysis and the held input, so
// that a read or write past a channel is caught.
struct Buffers {
  std::unique_ptr<float[][vosk::kWindowLength]> window = std::make_unique<float[][vosk::kWindowLength]>(2);
  std::unique_ptr<float[]> channel[2] = {std::make_unique<float[]>(vosk::kWindowLength),
                                         std::make_unique<float[]>(vosk::kWindowLength)};
  std::unique_ptr<FrameRingData> ring = std::make_unique<FrameRingData>();
  std::unique_ptr<MdctInterfaceData[]> records = std::make_unique<MdctInterfaceData[]>(vosk::kWindowFrames);
  std::vector<uint8_t> payload = std::vector<uint8_t>(wendrel::kPayloadBufferBytes);
};

class EncoderRun {
 public:
  // tag: 32 bytes, or null for none.
  EncoderRun(FILE* pcm, uint8_t options, int period, const double (&qualities)[kQualities], const uint8_t* tag)
      : m_quality(static_cast<QualitySource>((options >> 1) & 3)),
        m_carrying((options & 64) != 0),
        m_period(period),
        m_qualities(qualities),
        m_tagged(tag != nullptr),
        m_manager(std::make_unique<CCodecManager>(wendrel::kBitrateLo, wendrel::kBitrateHi)) {
    if (m_tagged) std::memcpy(m_tag, tag, sizeof(m_tag));
    wendrel::OpenInputStream(m_input, pcm);
    ResetFrameRing(*m_buf.ring);
    for (int ch = 0; ch < 2; ++ch) m_windowPtr[ch] = m_buf.channel[ch].get();
  }

  void Run() {
    Start();
    while (EncodeWindow()) {
    }
    Require(!m_open, "the last frame ended its block");
    m_check.Stream();
  }

 private:
  void Start() {
    m_manager->SetParam(wendrel::kBitrateLo, wendrel::kBitrateHi);
    m_kd.out = m_buf.payload.data();
    m_kd.channels = vosk::kChannels;
    ReadWindow(vosk::kWindowCarry);
    ReadWindow(vosk::kWindowNew);
    if (m_quality == kRateControl) m_frameQuality = wendrel::InitRateControl(m_rate, wendrel::kTargetBitrate);
    InitKernelLib(m_kd);
    AnalyseWindow();
    InitNoiseGen();
    for (int k = 4; k < vosk::kWindowFrames; ++k) {
      m_kd.block = &m_buf.records[k];
      ApplyQuality(m_buf.records[k], k - 4);
      InitHitDetector(m_kd);
    }
  }

  void ReadWindow(int n) {
    wendrel::FillWindow(m_input, m_buf.window.get(), n);
    if (m_input.eofFlag != 0 && m_lastFrame < 0) m_lastFrame = LastCodedFrame(m_input.bytesRead);
  }

  void AnalyseWindow() {
    for (int ch = 0; ch < 2; ++ch) {
      std::memcpy(m_buf.channel[ch].get(), m_buf.window[ch], sizeof(float) * vosk::kWindowLength);
    }
    m_manager->Process(m_windowPtr, m_buf.records.get());
    for (int k = 0; k < vosk::kWindowFrames; ++k) HoldHitInput(*m_buf.ring, m_windowPtr, k, m_buf.records[k]);
  }

  bool EncodeWindow() {
    ReadWindow(vosk::kWindowNew);
    AnalyseWindow();
    m_windows += 1;
    for (int k = 0; k < vosk::kWindowFrames; ++k) {
      const bool last = m_framesCoded == m_lastFrame;
      EncodeFrame(m_buf.records[k], last);
      if (last) return false;
      m_framesCoded += 1;
    }
    return true;
  }

  void EncodeFrame(MdctInterfaceData& record, bool last) {
    m_kd.block = &record;
    const int f = m_framesCoded % m_period;
    if (f == m_period - 4) InitNoiseGen();
    m_kd.startOfBlock = f == 0 ? 1 : 0;
    m_kd.endOfBlock = (f == m_period - 1 || last) ? 1 : 0;
    ApplyQuality(record, m_framesCoded + 4);
    uint8_t* tag = m_tagged ? m_tag : nullptr;
    const bool opens = !m_open;
    if (opens) {
      m_block.frames.clear();
      m_block.tagged = m_tagged;
      std::memcpy(m_block.tag, m_tag, sizeof(m_block.tag));
      m_blockBytes = 0;
    }
    int carried = 0;
    CKernel& kernel = wendrel::ProcessKernel();
    m_asQuantised.Take(*kernel.frameSlot[4]);
    const int size = m_carrying ? wendrel::CallEncoderCarrying(m_kd, tag, vosk::kFramesPerBlock, &carried)
                                : CallEncoder(m_kd, tag, vosk::kFramesPerBlock, 0);
    Require(kernel.frameCoder.Coder().overflow == 0, "payload overflow");
    if (opens) m_block.channels = kernel.frameCoder.channels;
    if (carried == 0) {
      m_block.frames.push_back(*kernel.frameSlot[5]);
      m_asQuantised.Check(*kernel.frameSlot[5], kernel.frameCoder.channels);
    }
    m_open = true;
    const int bytes = GetSize();
    m_blockBytes += bytes;
    GetHitSize();
    if (m_quality == kRateControl) m_frameQuality = wendrel::UpdateRateControl(m_rate, bytes);
    m_framesInBlock += 1;
    if (size == 0) return;
    // The block as the program writes it: the frames of its calls, one fewer
    // when this call's frame was carried to the next block.
    Require(m_blockBytes == size, "bytes of the calls", m_blockBytes, size);
    Require(m_framesInBlock - carried == static_cast<int>(m_block.frames.size()), "frames of the block",
            m_framesInBlock - carried, static_cast<long>(m_block.frames.size()));
    m_check.Block(m_buf.payload.data(), size, m_block, kernel.frameCoder.Coder().capacity);
    m_open = false;
    m_framesInBlock = carried;
    if (carried == 0) return;
    const int carriedSize = wendrel::CallCarriedFrame(m_kd);
    m_block.frames.assign(1, *kernel.frameSlot[5]);
    m_asQuantised.Check(*kernel.frameSlot[5], kernel.frameCoder.channels);
    m_block.channels = kernel.frameCoder.channels;
    m_blockBytes = GetSize();
    m_open = true;
    if (carriedSize != 0) {
      Require(m_blockBytes == carriedSize, "bytes of the carried frame", m_blockBytes, carriedSize);
      m_check.Block(m_buf.payload.data(), carriedSize, m_block, kernel.frameCoder.Coder().capacity);
      m_open = false;
      m_framesInBlock = 0;
    }
  }

  // The quality of input frame n (counted from frame 4 of the first window).
  void ApplyQuality(MdctInterfaceData& record, int n) {
    switch (m_quality) {
      case kNoQuality:
        return;
      case kRateControl:
        m_manager->ProcessCorr(&record, m_frameQuality);
        return;
      case kListPerFrame:
        m_manager->ProcessCorr(&record, m_qualities[n % kQualities]);
        return;
      case kListPerWindow:
        m_manager->ProcessCorr(&record, m_qualities[m_windows % kQualities]);
        return;
    }
  }

  const QualitySource m_quality;
  const bool m_carrying;
  const int m_period;
  const double (&m_qualities)[kQualities];
  const bool m_tagged;
  uint8_t m_tag[32] = {};  // zeros when there is no tag
  std::unique_ptr<CCodecManager> m_manager;
  wendrel::InputStreamData m_input{};
  Buffers m_buf;
  float* m_windowPtr[2] = {nullptr, nullptr};
  KernelData m_kd{};
  double m_frameQuality = vosk::kStartQuality;
  wendrel::RateControlData m_rate{};
  int m_framesCoded = 0;
  int64_t m_lastFrame = -1;
  int m_framesInBlock = 0;
  int m_windows = 0;
  int m_blockBytes = 0;
  bool m_open = false;
  OpenBlock m_block;
  Checker m_check;
  vosk_fuzz::CodedAsQuantised m_asQuantised;
};

void Run(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint8_t options = in.Byte();
  const vosk::FpModeGuard mode((options & 1) == 0);
  const size_t length = 2 * static_cast<size_t>(in.Half()) + ((options & 128) != 0 ? 1 : 0);
  const uint8_t periodByte = in.Byte();
  const int period = (options & 32) != 0 ? 1 + periodByte % 16 : vosk::kFramesPerBlock;
  double qualities[kQualities];
  for (double& q : qualities) q = ReadQuality(in);
  uint8_t tag[32] = {};
  const bool tagged = (options & 8) != 0;
  if (tagged) {
    for (uint8_t& b : tag) b = in.Byte();
  }
  std::vector<uint8_t> pcm = MakePcm(in.Rest(), in.RestSize(), length, (options & 16) != 0);
  // A memory stream of no bytes is an empty input; fmemopen wants a buffer.
  uint8_t none = 0;
  FILE* f = fmemopen(pcm.empty() ? &none : pcm.data(), pcm.size(), "rb");
  Require(f != nullptr, "fmemopen");
  {
    auto run = std::make_unique<EncoderRun>(f, options, period, qualities, tagged ? tag : nullptr);
    run->Run();
  }
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size);
  return 0;
}
