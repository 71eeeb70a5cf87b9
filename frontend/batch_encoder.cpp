#include "frontend/batch_encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "frontend/block_writer.h"
#include "frontend/encoder.h"
#include "frontend/pair_worker.h"
#include "platform/platform.h"

namespace {

constexpr int kMaxPairs = 4;
constexpr int kInputChunk = 1048576;  // bytes per read
constexpr int kOutputChunk = 65536;   // bytes per write
constexpr uint32_t kProgressPeriod = 500;  // ms
constexpr uint32_t kPollSleep = 10;        // ms

enum SlotState : int { kSlotRunning = 0, kSlotFinished = 1, kSlotCounted = 2 };

// The fields that main's thread reads while the worker runs (state, the
// progress counters in io) each start a cache line of their own, so that
// main's polling never shares a line with what a worker writes at speed, nor
// one slot's figures with another's.
struct PairSlotData {
  std::thread thread;
  CEncoder* encoder;
  alignas(vosk::kCacheLine) std::atomic<int> state;
  alignas(vosk::kCacheLine) uint8_t inBuf[kInputChunk];
  uint8_t outBuf[kOutputChunk];
  PairIoData io;         // files, progress counters and outcome
  std::mutex finishing;  // held by main while it reads the encoder's figures
  bool encoderGone;      // set under `finishing` before the encoder is deleted
};

PairSlotData g_pairSlots[kMaxPairs];

// A worker that finishes wakes main's polling at once: main then visits the
// slots without sleeping until it has counted the finished one, instead of
// sleeping out the rest of its 10 ms at each slot in between. Progress lines
// keep their rule (a line when 500 ms have passed, for the slot visited).
struct FinishSignalData {
  std::mutex lock;
  std::condition_variable wake;
  int finished = 0;  // workers that have set kSlotFinished
};

FinishSignalData g_finishSignal;

void SignalFinished(PairSlotData& slot) {
  {
    std::lock_guard<std::mutex> lock(g_finishSignal.lock);
    slot.state.store(kSlotFinished, std::memory_order_release);
    g_finishSignal.finished += 1;
  }
  g_finishSignal.wake.notify_one();
}

// Sleeps kPollSleep ms, or less when a worker has finished that main has not
// yet counted (`counted` slots so far).
void PollSleep(int counted) {
  std::unique_lock<std::mutex> lock(g_finishSignal.lock);
  g_finishSignal.wake.wait_for(lock, std::chrono::milliseconds(kPollSleep),
                               [counted] { return g_finishSignal.finished > counted; });
}

// The end of a pair, on its worker or, when the worker could not be started,
// on main's thread: the encoder (also its analysis work buffers) and both
// files go, and main's polling counts the slot.
void EndPair(PairSlotData& slot) {
  delete slot.encoder;
  slot.encoder = nullptr;
  EndPairFiles(slot.io);
  SignalFinished(slot);
}

void EncoderThreadProc(PairSlotData* slotPtr) {
  // A new thread starts with its creator's floating-point mode, and main's
  // thread runs with flush-to-zero and denormals-are-zero; the encoding runs
  // in the default mode, so the worker leaves that one first.
  const vosk::FpModeGuard defaultMode(false);
  PairSlotData& slot = *slotPtr;
  CEncoder& encoder = *slot.encoder;
  const bool done = ServePairRequests(encoder, slot.io);
  {
    std::lock_guard<std::mutex> lock(slot.finishing);
    slot.encoderGone = true;
  }
  if (done) WriteRestOfWindow(encoder, slot.io);
  EndPair(slot);
}

// Starts the pair's worker; 0, or the reason it could not be started.
int StartWorker(PairSlotData& slot) {
  try {
    slot.thread = std::thread(EncoderThreadProc, &slot);
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void PrintProgress(int index, PairSlotData& slot, uint32_t now, uint32_t startTick) {
  char line[160];
  {
    std::lock_guard<std::mutex> lock(slot.finishing);
    if (slot.encoderGone) return;
    const int32_t framesCoded = slot.encoder->framesCoded.load(std::memory_order_relaxed);
    const int32_t blocks = slot.encoder->blocksWritten.load(std::memory_order_relaxed);
    // Audio time coded over time elapsed: the product in single precision,
    // the rest of the numerator in double, then rounded to single.
    const float audio = static_cast<float>(framesCoded) * 1024.0f;
    const float numerator = static_cast<float>(static_cast<double>(audio) * 1000.0 / 44100.0 + 1.0);
    const float denominator = static_cast<float>(now - startTick + 1u);
    FormatBatchProgress(line, sizeof(line), index, slot.io.inputPos.load(std::memory_order_relaxed),
                        slot.io.outputPos.load(std::memory_order_relaxed), blocks, numerator / denominator);
  }
  // Written without the lock: a console that is slow to take the line never
  // holds up the worker's end, and so the completion of its output.
  std::fputs(line, stderr);
}

// What the overwrite checks compare: device and inode of a file that exists;
// for a name that does not exist (yet), device and inode of its directory and
// the name within it, so that two spellings of one new file compare equal. A
// dangling symbolic link stands for the file it names.
struct FileIdentity {
  bool known = false;  // false when not even the directory can be found
  bool characterDevice = false;
  bool blockDevice = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string leaf;  // empty for a file that exists
};

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.leaf == b.leaf;
}

// The identity of a file that exists.
FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.known = true;
  id.characterDevice = S_ISCHR(st.st_mode);
  id.blockDevice = S_ISBLK(st.st_mode);
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

FileIdentity IdentifyFile(std::string path) {
  FileIdentity id;
  struct stat st;
  for (int links = 0; links < 16; ++links) {
    if (::stat(path.c_str(), &st) == 0) return IdentityOf(st);
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      // A link to a file that does not exist: opening it for writing creates
      // that file.
      target[n] = 0;
      path = target[0] == '/' ? std::string(target) : dir + "/" + target;
      continue;
    }
    if (::stat(dir.c_str(), &st) != 0) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return id;
  }
  return id;
}

// True when the regular file open on `fd` starts as a coded stream; read
// without moving the file's position.
bool StartsAsCodedStream(int fd) {
  uint8_t head[vosk::kCodedStreamTestBytes];
  const ssize_t n = ::pread(fd, head, sizeof(head), 0);
  return n > 0 && IsCodedStreamStart(head, static_cast<size_t>(n));
}

// Why an existing regular file must not be overwritten, or an empty string:
// it holds data other than a coded stream (a name given as an output by
// mistake, as with `encode *.pcm`), or it cannot be read, so that nothing
// shows it to be one. An empty file holds nothing to lose. Read only, never
// written.
std::string WhyNotOverwritten(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return "";
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) {
    return std::string("the output exists and cannot be read (") + std::strerror(errno) +
           "); remove it to overwrite it";
  }
  const bool stream = StartsAsCodedStream(fd);
  ::close(fd);
  return stream ? "" : "the output exists and is not a coded stream; remove it to overwrite it";
}

// Device and inode of an open descriptor.
FileIdentity IdentifyOpenFile(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? IdentityOf(st) : FileIdentity();
}

// Why pair p (arguments 2p + 1 and 2p + 2) must not be encoded, or an empty
// string: its output is the program's standard output or error (the console
// lines would land in the stream; /dev/null takes anything), the same file as
// an input named on the command line (the argument of any input place), or
// as the output of an earlier pair, a block device (a disk), or a file that
// holds something other than a coded stream or cannot be read. Another
// character device holds nothing to overwrite. Decided for all pairs before
// any file is opened for writing.
std::vector<std::string> OverwriteRefusals(int argc, char** argv) {
  std::vector<FileIdentity> ids(static_cast<size_t>(argc));
  for (int i = 1; i < argc; ++i) ids[static_cast<size_t>(i)] = IdentifyFile(argv[i]);
  const FileIdentity devNull = IdentifyFile("/dev/null");
  const struct {
    FileIdentity id;
    const char* name;
  } console[] = {{IdentifyOpenFile(1), "standard output"}, {IdentifyOpenFile(2), "standard error"}};
  std::vector<std::string> refusals;
  for (int out = 2; out < argc; out += 2) {
    std::string why;
    const FileIdentity& id = ids[static_cast<size_t>(out)];
    for (const auto& c : console) {
      if (why.empty() && SameFile(id, c.id) && !SameFile(id, devNull)) {
        why = std::string("the output is the same file as ") + c.name + "; to write a stream to a pipe, use Wendrel";
      }
    }
    if (why.empty() && id.blockDevice) why = "the output is a block device";
    if (why.empty() && !id.characterDevice) {
      for (int in = 1; in < argc && why.empty(); in += 2) {
        if (SameFile(id, ids[static_cast<size_t>(in)])) {
          why = std::string("the output is the same file as the input \"") + argv[in] + "\"";
        }
      }
      for (int earlier = 2; earlier < out && why.empty(); earlier += 2) {
        if (SameFile(id, ids[static_cast<size_t>(earlier)])) {
          why = std::string("the output is the same file as the output \"") + argv[earlier] +
                "\" of an earlier pair";
        }
      }
      if (why.empty()) why = WhyNotOverwritten(argv[out]);
    }
    refusals.push_back(why);
  }
  return refusals;
}

// The lines of one stop: a line end after a progress line, then one line
// for each output, each whole whatever its name.
char g_stopText[1 + kMaxPairs * kStopLineBytes];

// Encode's side of a stop signal (on the signal watcher's thread, with the
// stop signals held, once the stop has been taken: from then on the scan
// opens no output and no worker starts). Every output that a worker may
// still write is taken from it and, as a regular file, settled by the stop's
// rule, an output being created included; an output that a pair's end
// settled first by the same rule keeps its line. One line for each, written
// by the caller once all are settled. Outputs that are complete are left as
// they are, without a line.
size_t OnStopSignal(int, char* text, size_t size) {
  size_t length = 0;
  text[length++] = '\n';  // ends a progress line first
  for (PairSlotData& slot : g_pairSlots) {
    length += static_cast<size_t>(StopPairOutput(slot.io, text + length, size - length));
  }
  return length > 1 ? length : 0;
}

void ReportNotEncoded(int argc, char** argv, int from) {
  if (from >= argc) return;
  std::fprintf(stderr, "encode: not encoded:");
  for (int i = from; i < argc; ++i) std::fprintf(stderr, " \"%s\"", argv[i]);
  std::fprintf(stderr, "\n");
}

}  // namespace

int FormatBatchProgress(char* line, size_t size, int index, int64_t inputPos, int64_t outputPos, int blocks,
                        float speed) {
  return std::snprintf(line, size, "%i| inp=%-8" PRId64 " out=%-8" PRId64 "<%8i speed=%2.3fX\r", index, inputPos,
                       outputPos, blocks, static_cast<double>(speed));
}

int RunBatchEncoder(int argc, char** argv) {
  vosk::SetFlushToZero();
  std::fprintf(stderr, "Vosk Audio Encoder [%s:%s]\n", "10r2", "22.11.2010 18:37");
  std::fprintf(stderr, "\n Usage: encode pcmfile1 vosks1 [pcmfile2 vosks2 [...]]\n\n");

  if (const int err = vosk::WatchStopSignals(OnStopSignal, g_stopText, sizeof(g_stopText)); err != 0) {
    std::fprintf(stderr, "encode: cannot watch for stop signals: %s\n", std::strerror(err));
    return 1;
  }
  std::vector<std::string> refusals;
  try {
    refusals = OverwriteRefusals(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "encode: out of memory\n");
    return vosk::EndUnlessStopping(1);
  }
  int pairs = 0;
  int arg = 1;
  // The scan ends at a stop signal: no further output is opened or created
  // (OpenPairOutput itself settles the race with the stop).
  for (; argc - arg >= 2 && pairs < kMaxPairs && !vosk::StopSignalTaken(); arg += 2) {
    const std::string& refusal = refusals[static_cast<size_t>(arg / 2)];
    if (!refusal.empty()) {
      ReportRefusedPair(argv[arg], argv[arg + 1], refusal.c_str());
      continue;
    }
    FILE* in = std::fopen(argv[arg], "rb");
    if (in == nullptr) {
      ReportIoError("cannot open input", argv[arg], errno);
      break;
    }
    // A directory opens for reading but cannot be read: refused here, before
    // the pair's output is opened.
    struct stat inStat;
    if (::fstat(::fileno(in), &inStat) == 0 && S_ISDIR(inStat.st_mode)) {
      ReportIoError("cannot open input", argv[arg], EISDIR);
      std::fclose(in);
      break;
    }
    // A coded stream read as samples would make a stream of noise; a regular
    // file is looked at here, anything else by the worker's first read.
    if (S_ISREG(inStat.st_mode) && StartsAsCodedStream(::fileno(in))) {
      ReportRefusedPair(argv[arg], argv[arg + 1], kCodedInputRefusal);
      std::fclose(in);
      continue;
    }
    // The encoder before the output: a pair that cannot have one leaves its
    // output alone, and the other pairs go on.
    CEncoder* encoder = CreateEncoder();
    if (encoder != nullptr && !InitEncoder(*encoder)) {
      delete encoder;
      encoder = nullptr;
    }
    if (encoder == nullptr) {
      std::fprintf(stderr, "encode: out of memory for \"%s\"\n", argv[arg]);
      std::fclose(in);
      continue;
    }
    PairSlotData& slot = g_pairSlots[pairs];
    PairIoData& io = slot.io;
    if (const int err = OpenPairOutput(io, argv[arg + 1]); err != 0) {
      if (err != ECANCELED) ReportIoError("cannot open output", argv[arg + 1], err);
      delete encoder;
      std::fclose(in);
      break;
    }
    std::printf("accepted input: \"%s\"\n", argv[arg]);
    std::printf("accepted output: \"%s\"\n", argv[arg + 1]);
    io.inFile = in;
    io.inName = argv[arg];
    io.inBuf = slot.inBuf;
    io.inBytes = sizeof(slot.inBuf);
    io.outBuf = slot.outBuf;
    io.outBytes = sizeof(slot.outBuf);
    slot.state.store(kSlotRunning, std::memory_order_relaxed);
    slot.encoderGone = false;
    slot.encoder = encoder;
    StartPairIo(*encoder, io);
    pairs += 1;
  }
  std::fflush(stdout);
  // After a stop signal main's thread starts nothing and tells nothing more:
  // the watcher settles the outputs, names them and ends the program
  // (EndUnlessStopping does not return then).
  if (vosk::StopSignalTaken()) return vosk::EndUnlessStopping(1);
  const int given = (argc - 1) / 2 + (argc - 1) % 2;
  ReportNotEncoded(argc, argv, arg);
  if (pairs == 0) return vosk::EndUnlessStopping(1);

  // The workers start only now, and each truncates its output at its first
  // write: a pair whose worker cannot be started leaves its output as it was.
  for (int i = 0; i < pairs; ++i) {
    PairSlotData& slot = g_pairSlots[i];
    int err = 0;
    bool stopped;
    {
      // Each start is ordered with the stop: no worker starts once a stop
      // signal has been taken, and one that comes meanwhile is taken once
      // the thread exists.
      const vosk::StopHoldOff holdOff;
      stopped = holdOff.StopTaken();
      if (!stopped) err = StartWorker(slot);
    }
    if (stopped) return vosk::EndUnlessStopping(1);
    if (err != 0) {
      slot.io.failed = true;
      slot.encoderGone = true;
      EndPair(slot);
      ReportIoError("cannot start a worker for", slot.io.inName, err);
    }
  }
  const uint32_t startTick = vosk::TickCount();
  uint32_t nextProgressTick = startTick;

  int unfinished = pairs;
  for (int c = 0;; c = (c + 1) % pairs) {
    if (vosk::StopSignalTaken()) return vosk::EndUnlessStopping(1);
    PairSlotData& slot = g_pairSlots[c];
    if (slot.state.load(std::memory_order_acquire) == kSlotFinished) {
      slot.state.store(kSlotCounted, std::memory_order_relaxed);
      if (--unfinished == 0) break;
    } else {
      PollSleep(pairs - unfinished);
    }
    const uint32_t now = vosk::TickCount();
    if (static_cast<int32_t>(now - nextProgressTick) >= 0) {
      nextProgressTick = now + kProgressPeriod;
      if (slot.state.load(std::memory_order_acquire) == kSlotRunning) PrintProgress(c, slot, now, startTick);
    }
  }

  int encoded = 0;
  for (int i = 0; i < pairs; ++i) {
    if (g_pairSlots[i].thread.joinable()) g_pairSlots[i].thread.join();
    if (!g_pairSlots[i].io.failed) encoded += 1;
  }
  // A stop signal that came meanwhile ends the program once its outputs are
  // cut: a stopped run never exits as if its pairs were encoded.
  return vosk::EndUnlessStopping(encoded == given ? 0 : encoded == 0 ? 1 : 2);
}
