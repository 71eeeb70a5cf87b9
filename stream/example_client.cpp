// Example client of libWendrel.so: drives the exported kernel with synthetic
// analysed frames and writes a complete coded stream, then runs one bit-rate
// correction round with CCodecManager on generated PCM.
//
//   example_client out.vosk
//
// The stream: what the stream encoder's own main does around the kernel:
// reset, warm-up with frames 4 to 7 of the first window, one CallEncoder per
// frame with the block boundaries of 432-frame blocks, and the block
// container (48-byte header, one-word offset table, payload with its size and
// CRC).
//
// The correction round: a manager analyses a stretch of PCM and the kernel
// codes it at the current quality value; the stretch's bit rate goes to
// CorrBitr, and the stretch is analysed and coded once more with the answer
// applied to every frame by ProcessCorr. Both passes start from a copy of the
// same manager (assignment). It prints
//   correction: <rate> bit/s at <q> -> CorrBitr <result> -> <q'> -> <rate'> bit/s
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <Wendrel.h>
#include "example_frames.h"

namespace {

constexpr int kFramesPerBlock = 432;

class Output {
 public:
  explicit Output(FILE* f) : m_f(f) {}
  void Word(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    Bytes(b, 4);
  }
  void Bytes(const void* p, size_t n) {
    if (std::fwrite(p, 1, n, m_f) != n) m_ok = false;
  }
  bool Ok() const { return m_ok; }

 private:
  FILE* m_f;
  bool m_ok = true;
};

// ---------------------------------------------------------------------------
// The correction round.

constexpr int kWindowSamples = 8704;  // per channel: 512 carried, 8192 new
constexpr int kWindowNew = 8192;
constexpr int kStretchWindows = 16;   // about three seconds

// Stereo PCM as the window of analysis wants it (sample / 32768): integer
// tones, a little seeded noise and a drum-like burst every 0.4 s, so that the
// analysis sees tonality, noise and hits.
float GeneratedSample(int ch, long i) {
  uint32_t h = static_cast<uint32_t>(i) * 2654435761u + static_cast<uint32_t>(ch) * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  const int noise = static_cast<int>(h & 1023u) - 512;
  const long p1 = ch == 0 ? 100 : 84;            // periods in samples
  const int saw = static_cast<int>((i % p1) * 6000 / p1) - 3000;
  const long p2 = ch == 0 ? 37 : 45;
  const int tri = static_cast<int>(std::labs((i % p2) * 4000 / p2 - 2000)) - 1000;
  const long beat = i % 17640;
  const int burst = beat < 2000 ? static_cast<int>((2000 - beat) * (noise * 12) / 2000) : 0;
  return static_cast<float>(saw + tri + noise + burst) * (1.0f / 32768.0f);
}

// The input three frames back, copied into a record's heldInput in the
// frame of a channel's hit and the two after it, as the stream encoder does.
struct HeldInput {
  float frames[4][2][1024] = {};
  int newest = 3;
  int countdown[2] = {0, 0};

  void Hold(const float* const window[2], int k, MdctInterfaceData& record) {
    newest = (newest + 1) & 3;
    for (int c = 0; c < 2; ++c) std::memcpy(frames[newest][c], window[c] + 1024 * k, sizeof(frames[0][0]));
    const int oldest = (newest + 1) & 3;
    for (int c = 0; c < 2; ++c) {
      if (record.hitSide[c].present != 0) countdown[c] = 3;
      if (countdown[c] > 0) {
        std::memcpy(record.heldInput[c], frames[oldest][c], sizeof(record.heldInput[c]));
        countdown[c] -= 1;
      }
    }
  }
};

// Analyses the stretch with `manager` and codes it (the payloads are only
// measured); with apply, every frame's band indices are first set for the
// quality value q. Returns the payload bit rate.
double CodeStretch(CCodecManager& manager, MdctInterfaceData* records, uint8_t* payload, bool apply, double q) {
  auto window = std::make_unique<float[][kWindowSamples]>(2);
  auto held = std::make_unique<HeldInput>();
  float* const ptr[2] = {window[0], window[1]};
  std::memset(records, 0, 8 * sizeof(MdctInterfaceData));
  const auto load = [&](int w) {
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < kWindowSamples; ++i) window[c][i] = GeneratedSample(c, static_cast<long>(w) * kWindowNew + i);
  };
  KernelData kd{};
  kd.out = payload;
  kd.channels = 2;
  InitKernelLib(kd);
  load(0);
  manager.Process(ptr, records);
  for (int k = 0; k < 8; ++k) held->Hold(ptr, k, records[k]);
  InitNoiseGen();
  for (int k = 4; k < 8; ++k) {
    kd.block = &records[k];
    if (apply) manager.ProcessCorr(&records[k], q);
    InitHitDetector(kd);
  }
  long bytes = 0;
  int frame = 0;
  const int frames = 8 * (kStretchWindows - 1);
  for (int w = 1; w < kStretchWindows; ++w) {
    load(w);
    manager.Process(ptr, records);
    for (int k = 0; k < 8; ++k) held->Hold(ptr, k, records[k]);
    for (int k = 0; k < 8; ++k, ++frame) {
      kd.block = &records[k];
      kd.startOfBlock = frame == 0;
      kd.endOfBlock = frame == frames - 1;
      if (apply) manager.ProcessCorr(&records[k], q);
      CallEncoder(kd, nullptr, kFramesPerBlock, 0);
      bytes += GetSize();
    }
  }
  return static_cast<double>(bytes) * 8.0 * 44100.0 / (1024.0 * frames);
}

void CorrectionRound(const CCodecManager& start, MdctInterfaceData* records, uint8_t* payload) {
  auto pass = std::make_unique<CCodecManager>(70100, 70900);
  *pass = start;
  const double q = pass->GetM_Corrquant();
  const double rate = CodeStretch(*pass, records, payload, false, q);
  // The corrector takes the mean masking decision of the stretch's windows
  // as its side value and answers with the quality value for the target.
  const int result = pass->CorrBitr(rate);
  const double corrected = pass->GetM_Corrquant();
  // The second pass analyses the same stretch from the same start state.
  auto again = std::make_unique<CCodecManager>(70100, 70900);
  *again = start;
  const double rate2 = CodeStretch(*again, records, payload, true, corrected);
  std::fprintf(stderr, "correction: %.1f bit/s at %.6f -> CorrBitr %d -> %.6f -> %.1f bit/s\n", rate, q, result,
               corrected, rate2);
}

void PutWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One block: header, offset table, payload completed with its coded size and
// the CRC of the range coder.
void WriteBlock(Output& out, uint8_t* payload, uint32_t size, uint32_t frames) {
  const uint32_t* regs = GetBlkHdr();
  PutWord(payload + 4, size - 12u);
  PutWord(payload + 8, regs[wendrel::kBlkHdrCrc]);
  const uint32_t header[12] = {0x11F9C684u, 44100u, 2u,    1024u, kFramesPerBlock, 1u, frames, 52u,
                               size,        48u,    4u,    0x3164u};
  for (uint32_t w : header) out.Word(w);
  out.Word(52u);
  out.Bytes(payload, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s out.vosk\n", argv[0]);
    return 2;
  }
  // The kernel runs in the floating-point mode of the stream encoder's thread.
  _mm_setcsr(_mm_getcsr() | 0x8040u);

  // The analysis object comes from the library too: it shows its start
  // quality here, and serves the correction round after the stream.
  auto manager = std::make_unique<CCodecManager>(70100, 70900);
  manager->SetParam(70100, 70900);
  std::fprintf(stderr, "quality %.6f\n", manager->GetM_Corrquant());

  auto* records = static_cast<MdctInterfaceData*>(std::calloc(8, sizeof(MdctInterfaceData)));
  auto* payload = static_cast<uint8_t*>(std::malloc(wendrel::kPayloadBufferBytes));
  FILE* f = std::fopen(argv[1], "wb");
  if (records == nullptr || payload == nullptr || f == nullptr) {
    std::fprintf(stderr, "example_client: cannot set up\n");
    return 1;
  }
  Output out(f);
  out.Word(0x10F9C684u);

  KernelData kd{};
  kd.out = payload;
  kd.channels = 2;
  InitKernelLib(kd);
  InitNoiseGen();
  for (int k = 4; k < 8; ++k) {
    wendrel_example::MakeExampleFrame(k, records[k]);
    kd.block = &records[k];
    InitHitDetector(kd);
  }

  uint8_t tag[32];
  std::memcpy(tag, wendrel_example::kExampleTag, sizeof(tag));
  uint32_t framesInBlock = 0;
  int blocks = 0;
  long bytes = 0;
  for (int frame = 0; frame < wendrel_example::kExampleFrames; ++frame) {
    // Output frame F is coded while input frame F + 8 is handed in.
    MdctInterfaceData& record = records[frame % 8];
    wendrel_example::MakeExampleFrame(frame + 8, record);
    kd.block = &record;
    const int f432 = frame % kFramesPerBlock;
    if (f432 == kFramesPerBlock - 4) InitNoiseGen();
    kd.startOfBlock = f432 == 0;
    kd.endOfBlock = f432 == kFramesPerBlock - 1 || frame == wendrel_example::kExampleFrames - 1;
    const int size = CallEncoder(kd, tag, kFramesPerBlock, 0);
    bytes += GetSize();
    framesInBlock += 1;
    if (size != 0) {
      WriteBlock(out, payload, static_cast<uint32_t>(size), framesInBlock);
      framesInBlock = 0;
      blocks += 1;
    }
  }
  const bool ok = out.Ok() && std::fclose(f) == 0;
  std::fprintf(stderr, "%d frames, %d blocks, %ld payload bytes\n", wendrel_example::kExampleFrames, blocks, bytes);
  if (!ok) {
    std::fprintf(stderr, "example_client: cannot write %s\n", argv[1]);
    std::free(payload);
    std::free(records);
    return 1;
  }

  CorrectionRound(*manager, records, payload);
  std::free(payload);
  std::free(records);
  return 0;
}
