#include "frontend/pair_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frontend/block_writer.h"
#include "frontend/encoder.h"
#include "platform/platform.h"

namespace {

// The end of the stream's last whole block at or below `reached` bytes,
// `known` being such an end. Output is written only while the body writes a
// block (or once it is done), and the body notes where that block starts and
// ends before its first byte: the bytes before its start are whole blocks,
// and so is the block itself once its last byte has been written.
int64_t WholeBlockBytes(const CEncoder& e, int64_t reached, int64_t known) {
  int64_t whole = known;
  if (e.blockStartByte <= reached && e.blockStartByte > whole) whole = e.blockStartByte;
  if (e.blockEndByte <= reached && e.blockEndByte > whole) whole = e.blockEndByte;
  return whole;
}

// Under outputLock: the output keeps the stream magic and the whole blocks
// that reached it, and nothing of a block that did not reach it whole.
// Returns 0 or errno.
int CutBackToWholeBlocks(PairIoData& io) {
  return ::ftruncate(io.outFd, static_cast<off_t>(io.wholeBytes)) == 0 ? 0 : errno;
}

// True once the run is stopping: a stop signal has been taken, or the stop
// has reached this output.
bool Stopping(const PairIoData& io) {
  return io.outputStopped.load(std::memory_order_relaxed) || vosk::StopSignalTaken();
}

// Under outputLock, once a stop has settled a regular file: the line that
// names what became of it (`state` before it was settled, `cutErr` the error
// of its cut back), kept for the stop's report.
void NameStoppedOutputLocked(PairIoData& io, int state, int cutErr) {
  int n = 0;
  if (state == kOutputUntouched) {
    n = std::snprintf(io.stopLine, sizeof(io.stopLine), "encode: interrupted: \"%s\" %s\n", io.outName,
                      io.outputCreated ? "removed: nothing was written to it" : "left as it was");
  } else if (cutErr != 0) {
    n = std::snprintf(io.stopLine, sizeof(io.stopLine),
                      "encode: interrupted: \"%s\" cannot cut back to its whole blocks: %s\n", io.outName,
                      std::strerror(cutErr));
  } else {
    n = std::snprintf(io.stopLine, sizeof(io.stopLine),
                      "encode: interrupted: \"%s\" cut back to its whole blocks: %" PRId64 " bytes\n", io.outName,
                      io.wholeBytes);
  }
  io.stopLineLength = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(io.stopLine) - 1);
}

// How a path ends an output.
enum OutputEnd {
  kEndComplete,  // the write that ends the stream succeeded
  kEndFailed,    // a write, or the truncation before the first, failed
  kEndLeft,      // nothing more is written: the pair ends, is refused, or the stop takes the output
};

// Under outputLock: the one place that makes an output final, by one rule. A
// complete output keeps its stream; any other is cut back to its whole
// blocks, or left as the run found it when nothing was written to it
// (removed when the run created it). Once the run is stopping, a regular
// file settled here is named in the stop's lines, whichever thread gets here
// first. Returns the error of a failed cut that the caller is to name (the
// stop's line names its own).
int EndOutputLocked(PairIoData& io, OutputEnd end) {
  const int state = io.outputState;
  if (state == kOutputClosed) return 0;
  io.outputState = kOutputClosed;
  if (end == kEndComplete) return 0;
  int cutErr = 0;
  if (state == kOutputUntouched) {
    if (io.outputCreated) ::unlink(io.createdPath);
  } else if (io.outputRegular) {
    cutErr = CutBackToWholeBlocks(io);
  }
  if (!io.outputRegular || !Stopping(io)) return cutErr;
  NameStoppedOutputLocked(io, state, cutErr);
  return 0;
}

// Ends the output under its lock (see EndOutputLocked) for a path that does
// not hold it.
void EndOutput(PairIoData& io, OutputEnd end) {
  std::lock_guard<std::mutex> lock(io.outputLock);
  EndOutputLocked(io, end);
}

// What a failed write leaves to tell, once its file is settled and the
// output's lock released.
struct WriteFailure {
  bool tell = false;  // the pair's first failure: name it
  int err = 0;
  int cutErr = 0;  // the cut back to the whole blocks failed too
};

// Under outputLock: writes n bytes of the output window; false when the
// write failed (the file is then cut back to its whole blocks, and
// `failure` says what to tell) or a stop signal has taken the output. After
// the window that ends the stream (`last`) the output is complete.
bool WriteWindowLocked(const CEncoder& e, PairIoData& io, size_t n, bool last, WriteFailure& failure) {
  // Once the run is stopping no write begins, also on an output that the
  // stop has not reached yet: the pair ends unfinished and does not count as
  // encoded; its end settles the output.
  if (Stopping(io)) {
    io.failed = true;
    return false;
  }
  if (io.outputState == kOutputClosed) return false;
  if (n > 0) {
    if (io.outputState == kOutputUntouched) {
      // Truncated only now, once the stream has begun: a pair that ends
      // before this leaves its output as the run found it.
      if (io.outputRegular && ::ftruncate(io.outFd, 0) != 0) {
        failure = {!io.failed, errno, 0};
        io.failed = true;
        EndOutputLocked(io, kEndFailed);
        return false;
      }
      io.outputState = kOutputWritten;
    }
    const size_t written = std::fwrite(io.outBuf, 1, n, io.outFile);
    const int err = errno;
    const int64_t reached = io.outputPos.load(std::memory_order_relaxed) + static_cast<int64_t>(written);
    io.outputPos.store(reached, std::memory_order_relaxed);
    io.wholeBytes = WholeBlockBytes(e, reached, io.wholeBytes);
    if (written != n) {
      failure = {!io.failed, err, 0};
      io.failed = true;
      failure.cutErr = EndOutputLocked(io, kEndFailed);
      return false;
    }
  }
  if (last) EndOutputLocked(io, kEndComplete);
  return true;
}

// Writes n bytes of the output window (see WriteWindowLocked); a failure is
// named only once its file has been settled.
bool WriteWindow(const CEncoder& e, PairIoData& io, size_t n, bool last) {
  WriteFailure failure;
  bool written;
  {
    std::lock_guard<std::mutex> lock(io.outputLock);
    written = WriteWindowLocked(e, io, n, last, failure);
  }
  if (failure.tell) ReportIoError("cannot write", io.outName, failure.err);
  if (failure.cutErr != 0) ReportIoError("cannot cut back to its whole blocks", io.outName, failure.cutErr);
  return written;
}

void ResetWindow(CoroutineData& co, PairIoData& io) {
  co.outWrite = co.outStart = io.outBuf;
  co.outEnd = io.outBuf + io.outBytes;
}

// Under outputLock, right after the open: what a stop signal needs to know of
// the output, then the output itself for it.
void RegisterOutput(PairIoData& io, int fd, bool created, const char* name) {
  struct stat st;
  io.outFd = fd;
  io.outputRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A creating open without O_EXCL that found something else than a regular
  // file (a FIFO made meanwhile at a dangling link's target) created nothing.
  io.outputCreated = created && io.outputRegular;
  if (io.outputCreated) {
    // Through a dangling symbolic link the file created is the one it names.
    char path[PATH_MAX];
    const char* createdPath = ::realpath(name, path) != nullptr ? path : name;
    std::snprintf(io.createdPath, sizeof(io.createdPath), "%s", createdPath);
  }
  io.outputState = kOutputUntouched;
  // Sequentially consistent, as the stop's own flag: a stop signal taken
  // after main's thread has checked that flag sees the output registered.
  io.registered.store(true);
}

// The refusal of an open once a stop signal has been taken.
int Cancelled() {
  errno = ECANCELED;
  return -1;
}

// Opens `name` for writing with `flags` and registers it, both under
// outputLock, unless a stop signal has been taken (ECANCELED): a stop signal
// that comes meanwhile waits for the lock and finds the file registered. For
// opens that create the file; O_NONBLOCK makes sure that the open never
// waits under the lock, even should a FIFO turn up at the name (it is
// cleared again for the writes).
int OpenAndRegister(PairIoData& io, const char* name, int flags, bool created) {
  std::lock_guard<std::mutex> lock(io.outputLock);
  if (vosk::StopSignalTaken()) return Cancelled();
  const int fd = ::open(name, flags | O_NONBLOCK, 0666);
  if (fd < 0) return fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  RegisterOutput(io, fd, created, name);
  return fd;
}

// Opens the existing `name` for writing, which may wait (a FIFO without a
// reader), so not under outputLock; registers it under the lock unless a
// stop signal has been taken meanwhile (the file is then closed untouched:
// ECANCELED).
int OpenExistingAndRegister(PairIoData& io, const char* name) {
  if (vosk::StopSignalTaken()) return Cancelled();
  const int fd = ::open(name, O_WRONLY);
  if (fd < 0) return fd;
  std::lock_guard<std::mutex> lock(io.outputLock);
  if (vosk::StopSignalTaken()) {
    ::close(fd);
    return Cancelled();
  }
  RegisterOutput(io, fd, false, name);
  return fd;
}

}  // namespace

void ReportIoError(const char* what, const char* name, int err) {
  std::fprintf(stderr, "encode: %s \"%s\": %s\n", what, name, std::strerror(err));
}

void ReportRefusedPair(const char* in, const char* out, const char* why) {
  std::fprintf(stderr, "encode: not encoded: \"%s\" \"%s\": %s\n", in, out, why);
}

int OpenPairOutput(PairIoData& io, const char* name) {
  io.outName = name;
  // Created only when it does not exist, so that the run knows the file is
  // its own; an existing one is opened as it is (which may wait, for a FIFO,
  // until it has a reader). A dangling symbolic link makes the file it names.
  int fd = OpenAndRegister(io, name, O_WRONLY | O_CREAT | O_EXCL, true);
  if (fd < 0 && errno == EEXIST) {
    fd = OpenExistingAndRegister(io, name);
    if (fd < 0 && errno == ENOENT) fd = OpenAndRegister(io, name, O_WRONLY | O_CREAT, true);
  }
  if (fd < 0) return errno;
  FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    const int err = errno;
    std::lock_guard<std::mutex> lock(io.outputLock);
    EndOutputLocked(io, kEndLeft);
    ::close(fd);
    return err;
  }
  io.outFile = out;
  return 0;
}

void StartPairIo(CEncoder& encoder, PairIoData& io) {
  // Whole chunks and windows go straight to the files: a failed write then
  // shows at once, with the bytes that did reach the file, and the worker
  // allocates nothing.
  std::setvbuf(io.inFile, nullptr, _IONBF, 0);
  std::setvbuf(io.outFile, nullptr, _IONBF, 0);
  io.inputPos.store(0, std::memory_order_relaxed);
  io.outputPos.store(0, std::memory_order_relaxed);
  io.wholeBytes = 0;
  io.failed = false;
  ResetWindow(encoder.coroutine, io);
}

bool ServePairRequests(CEncoder& encoder, PairIoData& io) {
  CoroutineData& co = encoder.coroutine;
  bool firstChunk = true;
  for (;;) {
    const int request = ResumeCoroutine(co);
    if (request == vosk::kRequestInput) {
      const size_t n = std::fread(io.inBuf, 1, io.inBytes, io.inFile);
      if (std::ferror(io.inFile) && !io.failed) {
        ReportIoError("cannot read", io.inName, errno);
        io.failed = true;
      }
      // An input that cannot be looked at before it is read (a pipe) is
      // checked here, before the body has seen a byte of it.
      if (firstChunk && IsCodedStreamStart(io.inBuf, n)) {
        EndOutput(io, kEndLeft);
        io.failed = true;
        ReportRefusedPair(io.inName, io.outName, kCodedInputRefusal);
        return false;
      }
      firstChunk = false;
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
      if (!WriteWindow(encoder, io, io.outBytes, false)) return false;
      ResetWindow(co, io);
    } else {
      return true;
    }
  }
}

void WriteRestOfWindow(CEncoder& encoder, PairIoData& io) {
  CoroutineData& co = encoder.coroutine;
  WriteWindow(encoder, io, static_cast<size_t>(co.outWrite - co.outStart), true);
}

void EndPairFiles(PairIoData& io) {
  // Settled before its descriptor goes: a stop never cuts a closed file.
  EndOutput(io, kEndLeft);
  std::fclose(io.inFile);
  if (std::fclose(io.outFile) != 0 && !io.failed) {
    ReportIoError("cannot close", io.outName, errno);
    io.failed = true;
  }
}

int StopPairOutput(PairIoData& io, char* line, size_t size) {
  io.outputStopped.store(true, std::memory_order_relaxed);
  // A write to a pipe or a device may wait for its reader: not waited for,
  // there is nothing to cut.
  if (io.registered.load() && !io.outputRegular) return 0;
  // A creation under way holds the lock for its open and registration, which
  // do not wait: this waits for it. None begins after it, the stop having
  // been taken.
  std::lock_guard<std::mutex> lock(io.outputLock);
  if (!io.registered.load(std::memory_order_relaxed) || !io.outputRegular) return 0;
  EndOutputLocked(io, kEndLeft);
  if (size == 0) return 0;
  const size_t n = std::min(io.stopLineLength, size - 1);
  std::memcpy(line, io.stopLine, n);
  line[n] = 0;
  return static_cast<int>(n);
}
