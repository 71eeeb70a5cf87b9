// Example client of libWendrel.so: codes a PCM file into the stream that
// `Wendrel 0 < in.pcm` writes, byte for byte, then runs one bit-rate
// correction round with CCodecManager on generated PCM.
//
//   example_client in.pcm out.vosk
//
// It uses only what <Wendrel.h> declares and the library exports. The steps
// the library leaves to its client are written out here: the window reads,
// the hit-input hold, the end of the input and the block container.
//
// The stream, in the order of <Wendrel.h>: the thread's floating-point mode,
// the manager on the heap and SetParam, the stream magic, the first window
// (512 then 8192 pairs), the kernel reset, the analysis with the hit-input
// hold, the warm-up with frames 4 to 7 of the first window, then per window
// one read of 8192 pairs, its analysis and one CallEncoder per frame on the
// 432-frame block grid, each block written when CallEncoder returns its
// size, up to the last frame that the input's length gives.
//
// The correction round: a manager analyses a stretch of PCM and the kernel
// codes it at the current quality value; the stretch's bit rate goes to
// CorrBitr, and the stretch is analysed and coded once more with the answer
// applied to every frame by ProcessCorr. Both passes start from a copy of the
// same manager (assignment). It prints
//   correction: <rate> bit/s at <q> -> CorrBitr <result> -> <q'> -> <rate'> bit/s
#include <xmmintrin.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <Wendrel.h>

namespace {

constexpr int kBitrateLo = 70100;     // bit/s, the bounds Wendrel sets
constexpr int kBitrateHi = 70900;     // bit/s
constexpr int kFrameLength = 1024;    // pairs of a frame
constexpr int kWindowFrames = 8;      // frames analysed per window
constexpr int kWindowCarry = 512;     // pairs a window keeps from the one before
constexpr int kWindowNew = 8192;      // pairs read per window
constexpr int kWindowPairs = kWindowCarry + kWindowNew;
constexpr int kFramesPerBlock = 432;
constexpr int kNoiseResetFrame = kFramesPerBlock - 4;  // InitNoiseGen before this frame of each block period
constexpr float kSampleScale = 3.0517578125e-05f;     // 2^-15

// Stores n new pairs of the input: left samples at left[0..n-1], right ones
// at right[0..n-1].
using PairReader = std::function<void(float* left, float* right, int n)>;

// Everything of a stream besides the manager and the payload buffer, zeroed
// at the start: the input before the stream is silence.
struct StreamState {
  float window[2][kWindowPairs];
  MdctInterfaceData records[kWindowFrames];
  // The hit-input hold: the input of the last four frames and, per channel,
  // the frames left in which a hit's input is held.
  float heldFrames[4][2][kFrameLength];
  int newestHeld;
  int hitCountdown[2];
  KernelData kd;
  int frame;               // output frames coded so far
  uint32_t framesInBlock;  // frames coded since the last block was written
};

// The window read: moves positions n..8703 of both channels down to
// 0..8703-n and reads n new pairs into 8704-n..8703.
void FillWindow(StreamState& s, const PairReader& read, int n) {
  for (float* ch : s.window) std::memmove(ch, ch + n, sizeof(float) * (kWindowPairs - n));
  read(s.window[0] + kWindowPairs - n, s.window[1] + kWindowPairs - n, n);
}

// The hit-input hold, for frame k of the window just analysed: the ring
// keeps the input of the last four frames; while a channel's countdown runs
// (a hit in this frame restarts it at 3) the record's heldInput gets the
// input of three frames back, else it keeps what it held. The kernel's hit
// stage measures the hit's gains against it: without it the stream differs.
void HoldHitInput(StreamState& s, int k) {
  MdctInterfaceData& record = s.records[k];
  s.newestHeld = (s.newestHeld + 1) & 3;
  for (int c = 0; c < 2; ++c) {
    std::memcpy(s.heldFrames[s.newestHeld][c], s.window[c] + kFrameLength * k, sizeof(s.heldFrames[0][0]));
  }
  const int oldest = (s.newestHeld + 1) & 3;
  for (int c = 0; c < 2; ++c) {
    if (record.hitSide[c].present != 0) s.hitCountdown[c] = 3;
    if (s.hitCountdown[c] > 0) {
      std::memcpy(record.heldInput[c], s.heldFrames[oldest][c], sizeof(record.heldInput[c]));
      s.hitCountdown[c] -= 1;
    }
  }
}

void AnalyseWindow(StreamState& s, CCodecManager& manager) {
  float* const window[2] = {s.window[0], s.window[1]};
  manager.Process(window, s.records);
  for (int k = 0; k < kWindowFrames; ++k) HoldHitInput(s, k);
}

// The stream start: the first window (FillWindow(512) then FillWindow(8192):
// pairs 0..8703), the kernel reset, the window's analysis and the warm-up
// with its frames 4 to 7; frames 0 to 3 only prime the analysis. With a
// quality value, every record is quantised at it (ProcessCorr), as Wendrel's
// mode 1 does with its own values.
std::unique_ptr<StreamState> StartStream(CCodecManager& manager, uint8_t* payload, const PairReader& read,
                                         const double* quality) {
  auto s = std::make_unique<StreamState>();  // value-initialised: all zero
  s->newestHeld = 3;
  s->kd.out = payload;
  s->kd.channels = 2;
  FillWindow(*s, read, kWindowCarry);
  FillWindow(*s, read, kWindowNew);
  InitKernelLib(s->kd);
  AnalyseWindow(*s, manager);
  InitNoiseGen();
  for (int k = 4; k < kWindowFrames; ++k) {
    s->kd.block = &s->records[k];
    if (quality != nullptr) manager.ProcessCorr(&s->records[k], *quality);
    InitHitDetector(s->kd);
  }
  return s;
}

// Codes record k of the window as output frame s.frame, on the block grid
// of 432 frames; `last` ends the last block. Returns CallEncoder's result:
// the payload size when the block ends, else 0.
int CodeFrame(StreamState& s, CCodecManager& manager, int k, bool last, const double* quality) {
  const int f = s.frame % kFramesPerBlock;
  if (f == kNoiseResetFrame) InitNoiseGen();
  s.kd.block = &s.records[k];
  s.kd.startOfBlock = f == 0 ? 1 : 0;
  s.kd.endOfBlock = (f == kFramesPerBlock - 1 || last) ? 1 : 0;
  if (quality != nullptr) manager.ProcessCorr(&s.records[k], *quality);
  const int size = CallEncoder(s.kd, nullptr, kFramesPerBlock, 0);
  s.framesInBlock += 1;
  return size;
}

// ---------------------------------------------------------------------------
// The PCM file and the stream.

// Raw PCM, 16-bit little-endian, left sample first, read as Wendrel reads it:
// a sample whose two bytes are not both there is 0, and once the file has
// ended every further sample is 0.
class PcmInput {
 public:
  explicit PcmInput(FILE* f) : m_f(f) {}

  void Read(float* left, float* right, int n) {
    size_t got = 0;
    if (!m_ended) {
      got = std::fread(m_bytes, 1, 4 * static_cast<size_t>(n), m_f);
      m_bytesRead += static_cast<int64_t>(got);
      if (got < 4 * static_cast<size_t>(n)) {
        m_ended = true;
        if (std::ferror(m_f) != 0) m_errno = errno != 0 ? errno : EIO;
      }
    }
    for (int i = 0; i < n; ++i) {
      const size_t at = 4 * static_cast<size_t>(i);
      left[i] = at + 2 <= got ? Sample(m_bytes + at) : 0.0f;
      right[i] = at + 4 <= got ? Sample(m_bytes + at + 2) : 0.0f;
    }
  }
  bool Ended() const { return m_ended; }
  int Errno() const { return m_errno; }
  // The input's pairs, a trailing partial pair counted as one.
  int64_t Pairs() const { return (m_bytesRead + 3) / 4; }

 private:
  static float Sample(const uint8_t* b) {
    return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8))) * kSampleScale;
  }

  FILE* m_f;
  uint8_t m_bytes[4 * kWindowNew];
  int64_t m_bytesRead = 0;
  bool m_ended = false;
  int m_errno = 0;
};

// The end of input: an input of P pairs is coded in frames 0 to
// floor((P + 1535) / 1024), so that its last pair lies in the first half of
// the last frame's span; an empty input keeps its one frame.
int64_t LastFrame(int64_t pairs) { return pairs == 0 ? 0 : (pairs + 1535) / 1024; }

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

// One block: the 48-byte header, the offset table (one word: the payload's
// offset, 52) and the payload, whose 12-byte header the kernel leaves with
// "<BL>" and two zero words: codedSize = size - 12 and the range coder's CRC
// of the coded bytes complete it.
void WriteBlock(Output& out, uint8_t* payload, uint32_t size, uint32_t frames) {
  PutWord(payload + 4, size - 12u);
  PutWord(payload + 8, GetBlkHdr()[wendrel::kBlkHdrCrc]);
  const uint32_t header[12] = {0x11F9C684u,  // block magic
                               44100u,       // sample rate
                               2u,           // channels
                               1024u,        // frame length
                               kFramesPerBlock,
                               1u,           // offset table entries
                               frames,       // frames of this block
                               52u,          // payload offset
                               size,         // payload bytes
                               48u,          // header bytes
                               4u,           // offset table bytes
                               0x3164u};     // format tag "d1"
  for (uint32_t w : header) out.Word(w);
  out.Word(52u);
  out.Bytes(payload, size);
}

// The PCM of `in` into the coded stream on `out`. Returns 0, or the errno of
// a failed read (the stream is then completed as at the end of the input).
int EncodeFile(FILE* in, Output& out, CCodecManager& manager, uint8_t* payload) {
  out.Word(0x10F9C684u);  // stream magic, before any input is read
  auto pcm = std::make_unique<PcmInput>(in);
  const PairReader read = [&pcm](float* left, float* right, int n) { pcm->Read(left, right, n); };
  std::unique_ptr<StreamState> s = StartStream(manager, payload, read, nullptr);
  for (;;) {
    FillWindow(*s, read, kWindowNew);
    AnalyseWindow(*s, manager);
    // Until the input has ended, its last frame lies beyond this window's.
    const int64_t last = pcm->Ended() ? LastFrame(pcm->Pairs()) : std::numeric_limits<int64_t>::max();
    for (int k = 0; k < kWindowFrames; ++k) {
      const bool isLast = s->frame >= last;
      const int size = CodeFrame(*s, manager, k, isLast, nullptr);
      GetSize();  // the frame's payload bytes (what Wendrel's mode 1 steers by)
      if (size != 0) {
        WriteBlock(out, payload, static_cast<uint32_t>(size), s->framesInBlock);
        s->framesInBlock = 0;
      }
      if (isLast) return pcm->Errno();
      s->frame += 1;
    }
  }
}

// ---------------------------------------------------------------------------
// The correction round.

constexpr int kStretchWindows = 16;  // the first window and 15 coded ones: about three seconds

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

// Analyses the stretch with `manager` and codes it (the payloads are only
// measured); with a quality value, every frame's band indices are first set
// for it. Returns the payload bit rate.
double CodeStretch(CCodecManager& manager, uint8_t* payload, const double* quality) {
  long next = 0;
  const PairReader read = [&next](float* left, float* right, int n) {
    for (int i = 0; i < n; ++i, ++next) {
      left[i] = GeneratedSample(0, next);
      right[i] = GeneratedSample(1, next);
    }
  };
  std::unique_ptr<StreamState> s = StartStream(manager, payload, read, quality);
  long bytes = 0;
  const int frames = kWindowFrames * (kStretchWindows - 1);
  for (int w = 1; w < kStretchWindows; ++w) {
    FillWindow(*s, read, kWindowNew);
    AnalyseWindow(*s, manager);
    for (int k = 0; k < kWindowFrames; ++k, ++s->frame) {
      CodeFrame(*s, manager, k, s->frame == frames - 1, quality);
      bytes += GetSize();
    }
  }
  return static_cast<double>(bytes) * 8.0 * 44100.0 / (1024.0 * frames);
}

void CorrectionRound(const CCodecManager& start, uint8_t* payload) {
  auto pass = std::make_unique<CCodecManager>(kBitrateLo, kBitrateHi);
  *pass = start;
  const double q = pass->GetM_Corrquant();
  const double rate = CodeStretch(*pass, payload, nullptr);
  // The corrector takes the mean masking decision of the stretch's windows
  // as its side value and answers with the quality value for the target.
  const int result = pass->CorrBitr(rate);
  const double corrected = pass->GetM_Corrquant();
  // The second pass analyses the same stretch from the same start state.
  auto again = std::make_unique<CCodecManager>(kBitrateLo, kBitrateHi);
  *again = start;
  const double rate2 = CodeStretch(*again, payload, &corrected);
  std::fprintf(stderr, "correction: %.1f bit/s at %.6f -> CorrBitr %d -> %.6f -> %.1f bit/s\n", rate, q, result,
               corrected, rate2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s in.pcm out.vosk\n", argv[0]);
    return 2;
  }
  // The kernel and the analysis run in flush-to-zero and denormals-are-zero
  // mode, as on Wendrel's thread.
  _mm_setcsr(_mm_getcsr() | 0x8040u);

  // About 810 KB: on the heap, not on the stack.
  auto manager = std::make_unique<CCodecManager>(kBitrateLo, kBitrateHi);
  manager->SetParam(kBitrateLo, kBitrateHi);
  if (!manager->AllocateWorkBuffers()) {
    std::fprintf(stderr, "example_client: not enough memory\n");
    return 1;
  }
  // The correction round starts from a manager in this state.
  auto start = std::make_unique<CCodecManager>(kBitrateLo, kBitrateHi);
  *start = *manager;
  std::fprintf(stderr, "quality %.6f\n", manager->GetM_Corrquant());

  auto payload = std::make_unique<uint8_t[]>(wendrel::kPayloadBufferBytes);
  FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "example_client: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "example_client: cannot open %s: %s\n", argv[2], std::strerror(errno));
    std::fclose(in);
    return 1;
  }
  Output out(f);
  const int readErrno = EncodeFile(in, out, *manager, payload.get());
  std::fclose(in);
  const bool written = out.Ok() && std::fclose(f) == 0;
  if (readErrno != 0) std::fprintf(stderr, "example_client: cannot read %s: %s\n", argv[1], std::strerror(readErrno));
  if (!written) std::fprintf(stderr, "example_client: cannot write %s\n", argv[2]);
  if (readErrno != 0 || !written) return 1;

  CorrectionRound(*start, payload.get());
  return 0;
}
