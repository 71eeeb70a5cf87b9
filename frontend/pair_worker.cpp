#include "frontend/pair_worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend/encoder.h"

namespace {

// A block boundary of the stream at or below `reached` bytes, `known` being
// one. Output is written only while the body writes a block (or once it is
// done), so the start of that block is the last boundary before the bytes
// being written; with windows shorter than a block it is the last boundary
// at or below `reached`.
int64_t WholeBlockBytes(const CEncoder& e, int64_t reached, int64_t known) {
  return e.blockStartByte <= reached && e.blockStartByte > known ? e.blockStartByte : known;
}

// After a failed write: the file keeps the stream magic and the whole blocks
// that reached it, and nothing of a block that did not reach it whole.
void CutBackToWholeBlocks(const CEncoder& e, PairIoData& io, int64_t reached) {
  const int fd = ::fileno(io.outFile);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;  // nothing to cut
  const int64_t keep = WholeBlockBytes(e, reached, io.wholeBytes);
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
    ReportIoError("cannot cut back to its whole blocks", io.outName, errno);
  }
}

// Writes n bytes of the output window; false when the write failed.
bool WriteWindow(const CEncoder& e, PairIoData& io, size_t n) {
  if (n == 0) return true;
  const size_t written = std::fwrite(io.outBuf, 1, n, io.outFile);
  const int err = errno;
  const int64_t reached = io.outputPos.load(std::memory_order_relaxed) + static_cast<int64_t>(written);
  io.outputPos.store(reached, std::memory_order_relaxed);
  if (written != n) {
    if (!io.failed) ReportIoError("cannot write", io.outName, err);
    io.failed = true;
    CutBackToWholeBlocks(e, io, reached);
    return false;
  }
  io.wholeBytes = WholeBlockBytes(e, reached, io.wholeBytes);
  return true;
}

void ResetWindow(CoroutineData& co, PairIoData& io) {
  co.outWrite = co.outStart = io.outBuf;
  co.outEnd = io.outBuf + io.outBytes;
}

}  // namespace

void ReportIoError(const char* what, const char* name, int err) {
  std::fprintf(stderr, "encode: %s \"%s\": %s\n", what, name, std::strerror(err));
}

void StartPairIo(CEncoder& encoder, PairIoData& io) {
  // Whole windows go straight to the file: a failed write then shows at once,
  // with the bytes that did reach the file.
  std::setvbuf(io.outFile, nullptr, _IONBF, 0);
  io.inputPos.store(0, std::memory_order_relaxed);
  io.outputPos.store(0, std::memory_order_relaxed);
  io.wholeBytes = 0;
  io.failed = false;
  ResetWindow(encoder.coroutine, io);
}

bool ServePairRequests(CEncoder& encoder, PairIoData& io) {
  CoroutineData& co = encoder.coroutine;
  for (;;) {
    const int request = ResumeCoroutine(co);
    if (request == vosk::kRequestInput) {
      const size_t n = std::fread(io.inBuf, 1, io.inBytes, io.inFile);
      if (std::ferror(io.inFile) && !io.failed) {
        ReportIoError("cannot read", io.inName, errno);
        io.failed = true;
      }
      if (n > 0) {
        co.inRead = io.inBuf;
        co.inEnd = io.inBuf + n;
        io.inputPos.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      } else {
        // End of input (or a read error): the body completes its windows with zeros.
        encoder.eofFlag = 1;
        std::memset(io.inBuf, 0, io.inBytes);
        co.inRead = io.inBuf;
        co.inEnd = io.inBuf + io.inBytes;
      }
    } else if (request == vosk::kRequestOutput) {
      // A failed write ends the pair: encoding the rest would be for nothing.
      if (!WriteWindow(encoder, io, io.outBytes)) return false;
      ResetWindow(co, io);
    } else {
      return true;
    }
  }
}

void WriteRestOfWindow(CEncoder& encoder, PairIoData& io) {
  CoroutineData& co = encoder.coroutine;
  WriteWindow(encoder, io, static_cast<size_t>(co.outWrite - co.outStart));
}
