// Example client of libWendrel.so: drives the exported kernel with synthetic
// analysed frames and writes a complete coded stream.
//
//   example_client out.vosk
//
// It does what the stream encoder's own main does around the kernel: reset,
// warm-up with frames 4 to 7 of the first window, one CallEncoder per frame
// with the block boundaries of 432-frame blocks, and the block container
// (48-byte header, one-word offset table, payload with its size and CRC).
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "include/Wendrel.h"
#include "stream/example_frames.h"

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

  // The analysis object comes from the library too; here it only shows its
  // start quality, the frames are synthetic.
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
  std::free(payload);
  std::free(records);
  if (!ok) {
    std::fprintf(stderr, "example_client: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
