#include "stream/stream_encoder.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/codec_manager.h"
#include "frontend/block_writer.h"
#include "include/block_header.h"
#include "include/kernel_data.h"
#include "include/mdct_interface_data.h"
#include "frontend/held_input.h"
#include "frontend/stream_end.h"
#include "platform/platform.h"
#include "stream/kernel_interface.h"
#include "stream/rate_control.h"

namespace wendrel {

namespace {

// The buffers of a run, allocated once, zeroed: input before the stream is
// silence.
struct StreamBuffers {
  float window[2][vosk::kWindowLength];
  FrameRingData ring;
  MdctInterfaceData blocks[vosk::kWindowFrames];
  uint8_t payload[kPayloadBufferBytes];
};

// Standard output with its results checked: the first failed write stops
// all further output and is reported at the end of the run. A regular file
// holds nothing but whole blocks when the run ends early: each block is
// flushed to it once it is complete, and after a failed write the file is cut
// back to the stream's whole blocks (the stream magic goes with the first).
// The figures a stop signal cuts by are published in `cut` (when given):
// a block's end as pending before its first byte, as whole once it is
// flushed.
class StreamOutput {
 public:
  StreamOutput(FILE* out, OutputCutData* cut) : m_out(out), m_cut(cut) {}

  bool Write(const void* data, size_t n) {
    if (m_errno != 0) return false;
    if (!m_begun) Begin();
    if (std::fwrite(data, 1, n, m_out) != n || std::ferror(m_out) != 0) {
      Fail();
      return false;
    }
    m_written += n;
    return true;
  }
  // Before the first byte of a block of `bytes` bytes (with the stream magic
  // before the first block, which has been handed over already).
  void BeginBlock(size_t bytes) {
    if (m_errno != 0 || m_fd < 0 || m_cut == nullptr) return;
    m_cut->pendingEnd.store(m_start + static_cast<int64_t>(m_written + bytes), std::memory_order_seq_cst);
  }
  // After the last byte of a block: in a regular file, it is whole.
  void EndBlock() {
    if (m_errno != 0 || m_fd < 0) return;
    if (std::fflush(m_out) != 0) {
      Fail();
      return;
    }
    m_wholeEnd = m_start + static_cast<int64_t>(m_written);
    if (m_cut != nullptr) m_cut->wholeEnd.store(m_wholeEnd, std::memory_order_seq_cst);
  }
  bool Flush() {
    if (m_errno == 0 && std::fflush(m_out) != 0) Fail();
    return m_errno == 0;
  }
  // The run is over: what it wrote stays as it is, whatever signal comes.
  void Finish() {
    if (m_cut != nullptr) m_cut->fd.store(-1, std::memory_order_seq_cst);
  }
  bool Failed() const { return m_errno != 0; }
  int Errno() const { return m_errno; }
  int CutErrno() const { return m_cutErrno; }
  // The stream's position (ftell); for a stream without one (a pipe), the
  // bytes handed to it.
  int64_t Position() const {
    const long pos = std::ftell(m_out);
    return pos >= 0 ? static_cast<int64_t>(pos) : static_cast<int64_t>(m_written);
  }

 private:
  // Before the first byte: where the stream starts in a regular file (at its
  // end when it is open for appending).
  void Begin() {
    m_begun = true;
    const int fd = ::fileno(m_out);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int flags = ::fcntl(fd, F_GETFL);
    const int64_t start = flags >= 0 && (flags & O_APPEND) != 0 ? static_cast<int64_t>(st.st_size)
                                                                  : static_cast<int64_t>(::ftello(m_out));
    if (start < 0) return;
    m_fd = fd;
    m_start = m_wholeEnd = start;
    if (m_cut != nullptr) {
      m_cut->start.store(start, std::memory_order_seq_cst);
      m_cut->wholeEnd.store(start, std::memory_order_seq_cst);
      m_cut->pendingEnd.store(start, std::memory_order_seq_cst);
      m_cut->fd.store(fd, std::memory_order_seq_cst);
    }
  }
  void Fail() {
    m_errno = errno != 0 ? errno : EIO;
    if (m_fd < 0) return;
    // What the stream still buffers must not reach the file after the cut,
    // and a stop signal from now on cuts to the same end.
    __fpurge(m_out);
    if (m_cut != nullptr) m_cut->pendingEnd.store(m_wholeEnd, std::memory_order_seq_cst);
    if (::ftruncate(m_fd, static_cast<off_t>(m_wholeEnd)) != 0) m_cutErrno = errno;
  }

  FILE* m_out;
  OutputCutData* m_cut;
  bool m_begun = false;
  int m_fd = -1;           // a regular file's descriptor, else -1
  int64_t m_start = 0;     // file offset of the stream's first byte
  int64_t m_wholeEnd = 0;  // file offset after the stream's last whole block
  size_t m_written = 0;
  int m_errno = 0;
  int m_cutErrno = 0;
};

// Appends text to line[size] at *length (async-signal-safe).
void Append(char* line, size_t size, size_t* length, const char* text) {
  for (; *text != 0 && *length + 1 < size; ++text) line[(*length)++] = *text;
  line[*length] = 0;
}

void AppendDecimal(char* line, size_t size, size_t* length, int64_t v) {
  char digits[24];
  int n = 0;
  uint64_t u = v < 0 ? 0u : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10u);
    u /= 10u;
  } while (u != 0);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = 0;
  Append(line, size, length, text);
}

class CStreamEncoder {
 public:
  CStreamEncoder(const StreamArguments& args, const StreamEncoderIo& io, StreamBuffers& buffers,
                 CCodecManager& manager)
      : m_args(args),
        m_io(io),
        m_input(*io.input),
        m_output(io.out, io.cut),
        m_buf(buffers),
        m_manager(manager) {}

  int Run() {
    Start();
    if (!m_output.Failed()) {
      while (EncodeWindow()) {
      }
    }
    m_output.Flush();
    m_output.Finish();
    return Report();
  }

 private:
  // Start-up: buffers, manager, stream magic, first window, kernel reset and
  // warm-up.
  void Start() {
    ResetFrameRing(m_buf.ring);
    m_windowPtr[0] = m_buf.window[0];
    m_windowPtr[1] = m_buf.window[1];
    uint8_t magic[4];
    SerializeStreamMagic(magic);
    m_output.Write(magic, sizeof(magic));
    m_manager.SetParam(kBitrateLo, kBitrateHi);
    m_kd.out = m_buf.payload;
    m_kd.channels = vosk::kChannels;
    ReadWindow(vosk::kWindowCarry);
    ReadWindow(vosk::kWindowNew);
    StartRateControl();
    InitKernelLib(m_kd);
    AnalyseWindow();
    InitNoiseGen();
    // Frames 0..3 of the first window only prime the analysis.
    for (int k = 4; k < vosk::kWindowFrames; ++k) {
      m_kd.block = &m_buf.blocks[k];
      ApplyFrameQuality(m_buf.blocks[k]);
      InitHitDetector(m_kd);
    }
    m_startTick = m_nextProgressTick = m_lastTick = m_io.tick();
    m_framesCoded = 0;
    m_framesInBlock = 0;
  }

  // FillWindow; once its end-of-input check has found the input's end, the
  // bytes read so far tell which frame ends the stream. That check comes in
  // time: at the latest before the frame loop that codes frame 8W, W being the
  // window during whose read the input ran out, and the last frame is 8W + 1
  // or later.
  void ReadWindow(int n) {
    FillWindow(m_input, m_buf.window, n);
    if (m_input.eofFlag != 0 && m_lastFrame < 0) m_lastFrame = LastCodedFrame(m_input.bytesRead);
  }

  void AnalyseWindow() {
    m_manager.Process(m_windowPtr, m_buf.blocks);
    for (int k = 0; k < vosk::kWindowFrames; ++k) HoldHitInput(m_buf.ring, m_windowPtr, k, m_buf.blocks[k]);
  }

  // One window; false when the run has ended.
  bool EncodeWindow() {
    ReadWindow(vosk::kWindowNew);
    AnalyseWindow();
    for (int k = 0; k < vosk::kWindowFrames; ++k) {
      const bool last = m_framesCoded == m_lastFrame;
      PrintProgress(last);
      EncodeFrame(m_buf.blocks[k], last);
      if (last || m_output.Failed()) return false;
      m_framesCoded += 1;
    }
    return true;
  }

  // Mode 1 quantises each frame at the quality value of the rate control
  // and hands the frame's payload bytes back to it; mode 0 codes the band
  // indices of the analysis as they are.
  void EncodeFrame(MdctInterfaceData& record, bool last) {
    m_kd.block = &record;
    const int f = m_framesCoded % vosk::kFramesPerBlock;
    if (f == vosk::kFramesPerBlock - 4) InitNoiseGen();
    m_kd.startOfBlock = f == 0 ? 1 : 0;
    m_kd.endOfBlock = (f == vosk::kFramesPerBlock - 1 || last) ? 1 : 0;
    ApplyFrameQuality(record);
    uint8_t* tag = m_args.tagPresent != 0 ? m_args.userTag : nullptr;
    int carried = 0;
    const int size = CallEncoderCarrying(m_kd, tag, vosk::kFramesPerBlock, &carried);
    UpdateFrameQuality(GetSize());
    m_framesInBlock += 1;
    if (size != 0) {
      // A frame that did not fit its block opens the next one.
      WriteBlock(static_cast<uint32_t>(size), m_framesInBlock - carried);
      m_framesInBlock = carried;
      const int carriedSize = CallCarriedFrame(m_kd);
      if (carriedSize != 0) {
        WriteBlock(static_cast<uint32_t>(carriedSize), 1);
        m_framesInBlock = 0;
      }
    }
  }

  // Mode 1: the rate control starts once the first window is read; its first
  // value serves the warm-up and the first coded frame.
  void StartRateControl() {
    if (m_args.mode == 1) m_frameQuality = InitRateControl(m_rate, kTargetBitrate);
  }
  // Mode 1: the record's band indices for the current quality value.
  void ApplyFrameQuality(MdctInterfaceData& record) {
    if (m_args.mode == 1) m_manager.ProcessCorr(&record, m_frameQuality);
  }
  // Mode 1: the payload bytes of the frame just coded give the quality value
  // of the next one.
  void UpdateFrameQuality(int frameBytes) {
    if (m_args.mode == 1) m_frameQuality = UpdateRateControl(m_rate, frameBytes);
  }

  // Header, offset table and payload as three writes; the payload header is
  // completed with the coded size and the CRC of the kernel's range coder.
  void WriteBlock(uint32_t size, int frames) {
    uint8_t head[vosk::kBlockHeadBytes];
    SerializeBlockHead(MakeBlockHeader(vosk::kFramesPerBlock, static_cast<uint32_t>(frames), size), head);
    CompletePayloadHeader(m_buf.payload, size, GetBlkHdr()[kBlkHdrCrc]);
    m_output.BeginBlock(vosk::kBlockHeadBytes + size);
    if (!m_output.Write(head, vosk::kBlockHeaderBytes)) return;
    if (!m_output.Write(head + vosk::kBlockHeaderBytes, vosk::kBlockHeadBytes - vosk::kBlockHeaderBytes)) return;
    if (m_output.Write(m_buf.payload, size)) m_output.EndBlock();
  }

  // Every 500 ms, and always for the last frame (which takes no new tick).
  void PrintProgress(bool last) {
    if (!last) {
      const uint32_t t = m_io.tick();
      m_lastTick = t;
      // "Below" on the wrapping 32-bit clock, so that a wrap does not stall the line.
      if (static_cast<int32_t>(t - m_nextProgressTick) < 0) return;
      m_nextProgressTick = t + kProgressIntervalMs;
    }
    const float speed = ProgressSpeed(m_framesCoded, m_startTick, m_lastTick);
    char line[160];
    FormatStreamProgress(line, sizeof(line), m_input.inputPos, m_framesCoded, m_output.Position(), speed);
    std::fputs(line, m_io.err);
  }

  int Report() {
    int rc = 0;
    if (m_input.readErrno != 0) {
      std::fprintf(m_io.err, "\nWendrel: error reading standard input: %s\n", std::strerror(m_input.readErrno));
      rc = 1;
    }
    if (m_output.Failed()) {
      std::fprintf(m_io.err, "\nWendrel: error writing standard output: %s\n", std::strerror(m_output.Errno()));
      if (m_output.CutErrno() != 0) {
        std::fprintf(m_io.err, "Wendrel: cannot cut standard output back to its whole blocks: %s\n",
                     std::strerror(m_output.CutErrno()));
      }
      rc = 1;
    }
    return rc;
  }

  StreamArguments m_args;  // a copy: CallEncoder takes the tag as a plain pointer
  const StreamEncoderIo& m_io;
  InputStreamData& m_input;
  StreamOutput m_output;
  StreamBuffers& m_buf;
  CCodecManager& m_manager;
  float* m_windowPtr[2] = {nullptr, nullptr};
  KernelData m_kd{};
  double m_frameQuality = vosk::kStartQuality;  // mode 1: the value the next frame is quantised at
  RateControlData m_rate{};                     // mode 1 only
  int m_framesCoded = 0;
  int m_framesInBlock = 0;
  int64_t m_lastFrame = -1;  // the frame that ends the stream, once the input has run out
  uint32_t m_startTick = 0;
  uint32_t m_nextProgressTick = 0;
  uint32_t m_lastTick = 0;
};

void PrintBanner(FILE* err, const char* programName) {
  std::fprintf(err, "Vosk Audio Encoder [%s:%s]\n", kVersion, kBuildStamp);
  std::fprintf(err, "\n Usage: %s [mode] [QMR_data]", programName);
  std::fprintf(err, "\n\t mode - Compression mode: 0- first pass only, 1- one-pass mode\n");
}

// A coded stream is of no use on a terminal (and its bytes can upset it):
// refused, as compressors do. PCM typed at a terminal is most likely a
// forgotten redirection: a hint, and the run goes on.
bool CheckTerminals(const StreamEncoderIo& io) {
  if (::isatty(::fileno(io.out)) != 0) {
    std::fprintf(io.err, "Wendrel: standard output is a terminal; redirect it to a file or a pipe\n");
    return false;
  }
  if (::isatty(::fileno(io.input->in)) != 0) {
    std::fprintf(io.err, "Wendrel: reading PCM from a terminal; redirect standard input from a file or a pipe\n");
  }
  return true;
}

}  // namespace

size_t CutOutputOnStop(const OutputCutData& cut, char* text, size_t size) {
  const int fd = cut.fd.load(std::memory_order_seq_cst);
  if (fd < 0) return 0;
  int64_t end = cut.wholeEnd.load(std::memory_order_seq_cst);
  // A block whose bytes have all reached the file is whole, published or
  // not: the file's offset has passed its end.
  const int64_t pending = cut.pendingEnd.load(std::memory_order_seq_cst);
  if (pending > end && ::lseek(fd, 0, SEEK_CUR) >= pending) end = pending;
  size_t length = 0;
  if (::ftruncate(fd, static_cast<off_t>(end)) == 0) {
    Append(text, size, &length, "\nWendrel: interrupted: standard output cut back to its whole blocks: ");
    AppendDecimal(text, size, &length, end - cut.start.load(std::memory_order_seq_cst));
    Append(text, size, &length, " bytes\n");
  } else {
    Append(text, size, &length, "\nWendrel: interrupted: cannot cut standard output back to its whole blocks\n");
  }
  return length;
}

bool ConsoleSharesTheStream(int outFd, int errFd) {
  struct stat out, err;
  if (::fstat(outFd, &out) != 0 || ::fstat(errFd, &err) != 0) return false;
  const bool streamFile = S_ISREG(out.st_mode) || S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode);
  return streamFile && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

int ParseMode(const char* arg) {
  // The leading decimal value, as a long: one that does not fit an int is
  // neither 0 nor 1 (atoi would wrap 4294967297 to 1).
  const long v = std::strtol(arg, nullptr, 10);
  return v == 1 ? 1 : 0;
}

StreamArguments ParseStreamArguments(int argc, char* const* argv) {
  StreamArguments args{};
  if (argc > 1) args.mode = ParseMode(argv[1]);
  if (argc > 2) {
    const size_t n = std::strlen(argv[2]);
    std::memcpy(args.userTag, argv[2], n < sizeof(args.userTag) ? n : sizeof(args.userTag));
    args.tagPresent = 1;
  }
  return args;
}

int FormatStreamProgress(char* line, size_t size, int inputPos, int framesCoded, int64_t outputPos, float speed) {
  return std::snprintf(line, size, "inp=%-8i out=%-8i<%8" PRId64 " speed=%2.3fX\r", inputPos, framesCoded,
                       outputPos, static_cast<double>(speed));
}

float ProgressSpeed(int framesCoded, uint32_t startTick, uint32_t lastTick) {
  const float samples = static_cast<float>(framesCoded) * 1024.0f;
  const float audioMs = static_cast<float>(static_cast<double>(samples) * 1000.0 / 44100.0 + 1.0);
  // The tick difference wraps in 32 bits; the added millisecond does not.
  const float elapsedMs = static_cast<float>(static_cast<uint64_t>(lastTick - startTick) + 1u);
  return audioMs / elapsedMs;
}

int RunStreamEncoder(int argc, char* const* argv, const StreamEncoderIo& io) {
  vosk::SetFlushToZero();
  PrintBanner(io.err, argc > 0 && argv[0] != nullptr ? argv[0] : "Wendrel");
  if (!CheckTerminals(io)) return 1;
  // Decided from the input's first bytes before anything is written; when it
  // is PCM, those bytes are coded as samples all the same.
  const int headBytes = PeekInputStart(*io.input);
  if (IsCodedStreamStart(io.input->head, static_cast<size_t>(headBytes))) {
    std::fprintf(io.err, "Wendrel: standard input is a coded stream, not PCM\n");
    return 1;
  }
  const StreamArguments args = ParseStreamArguments(argc, argv);
  auto* buffers = static_cast<StreamBuffers*>(std::calloc(1, sizeof(StreamBuffers)));
  auto* manager = new (std::nothrow) CCodecManager(kBitrateLo, kBitrateHi);
  int rc = 1;
  // Every work buffer before the first byte: an analysis without one would
  // code another stream.
  if (buffers != nullptr && manager != nullptr && manager->AllocateWorkBuffers()) {
    CStreamEncoder encoder(args, io, *buffers, *manager);
    rc = encoder.Run();
  } else {
    std::fprintf(io.err, "\nWendrel: not enough memory\n");
  }
  delete manager;
  std::free(buffers);
  return rc;
}

}  // namespace wendrel
