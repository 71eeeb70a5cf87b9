// The input/output pump of one pair of the batch encoder: it resumes the
// pair's encoder body, reads the input in large chunks for it, writes its
// output window each time the window is full, and ends the pair at the first
// write that fails. It also keeps the pair's output as the run found it until
// the first write, and lets a stop signal cut it back to its whole blocks.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "include/vosk_common.h"

struct CEncoder;

// What has become of a pair's output file.
enum PairOutputState : int {
  kOutputUntouched = 0,  // opened, nothing written: the file is as the run found it
  kOutputWritten = 1,    // truncated and written to by the worker
  kOutputClosed = 2,     // final: complete (its last write succeeded), cut back, restored or stopped
};

// The longest line that names an output settled by a stop: its fixed words,
// the output's name (a name that opens is shorter than PATH_MAX), an error
// text and a 64-bit byte count.
constexpr size_t kStopLineBytes = PATH_MAX + 192;

struct PairIoData {
  FILE* inFile;
  FILE* outFile;
  const char* inName;
  const char* outName;
  uint8_t* inBuf;  // input chunk buffer, inBytes long
  size_t inBytes;
  uint8_t* outBuf;  // the encoder's output window, outBytes long
  size_t outBytes;
  // Published for the progress line, read by main's thread (on a cache line
  // of their own).
  alignas(vosk::kCacheLine) std::atomic<int64_t> inputPos;  // input bytes read so far
  std::atomic<int64_t> outputPos;                           // bytes written to the output file so far
  // Bytes at the start of the output file that hold the stream magic and
  // whole blocks only: where a failed or stopped output is cut back to
  // (under outputLock).
  alignas(vosk::kCacheLine) int64_t wholeBytes;
  bool failed;  // an I/O error was reported, the pair was refused or stopped
  // The output, once OpenPairOutput has it: a stop signal sees to every
  // registered output. outFd, outputRegular, outputCreated and createdPath
  // are set before `registered` and never change afterwards; the open that
  // creates the file and its registration happen together under outputLock.
  std::atomic<bool> registered{false};
  int outFd = -1;
  bool outputRegular = false;  // a regular file: writes can be taken back
  bool outputCreated = false;  // the run created the file
  char createdPath[PATH_MAX] = "";  // that file, removed again when nothing was written to it
  // The worker holds outputLock for each write to the output, a stop signal
  // for its cut: a cut is never followed by a write. Nobody writes to the
  // console while holding it.
  std::mutex outputLock;
  int outputState = kOutputUntouched;  // under outputLock
  // A stop signal came: no further write begins (set before the cut, and
  // read under outputLock before each write).
  std::atomic<bool> outputStopped{false};
  // The line that names the output once the stop has settled it, whichever
  // thread did (under outputLock; empty when there is nothing to tell).
  char stopLine[kStopLineBytes] = "";
  size_t stopLineLength = 0;
};

// The reason given when a pair's input is a coded stream.
constexpr char kCodedInputRefusal[] = "the input is a coded stream, not PCM";

// Opens `name` as the pair's output (io.outFile, io.outName) for writing
// without truncating it: an existing file keeps its bytes until the worker's
// first write. Registers the output for a stop signal as soon as it is open,
// a file that the run creates together with its creation: a signal from then
// on removes it again. Once a stop signal has been taken nothing is opened
// or created: returns ECANCELED. Returns 0 or errno (an output that was
// opened all the same is then final, and a file it created is removed).
int OpenPairOutput(PairIoData& io, const char* name);

// Clears the counters, points the encoder's output window at io.outBuf and
// makes both files unbuffered (before anything is read or written; the
// output's state is that of OpenPairOutput).
void StartPairIo(CEncoder& encoder, PairIoData& io);

// Resumes the encoder and serves its requests until it has yielded
// kRequestDone (returns true), or returns false: when a write has failed
// (the output file is then cut back to its whole blocks), when the input
// turns out to be a coded stream (its first chunk starts as one; the output
// is not touched), or when a stop signal has taken the output. The body is
// then left where it stopped and never resumed. Failed reads end the input;
// they, failed writes and a coded input are reported on standard error and
// set io.failed. A failed write is reported once its file is cut back and
// its lock released: a console that takes no text holds up nothing else.
bool ServePairRequests(CEncoder& encoder, PairIoData& io);

// After the body is done: writes what the output window still holds (a
// failure is handled as in ServePairRequests). Once that has succeeded the
// output is complete: a stop signal leaves it as it is.
void WriteRestOfWindow(CEncoder& encoder, PairIoData& io);

// The pair's end: an output that nothing was written to is left as the run
// found it (a file the run created is removed again), one that a stop took
// is settled by the stop's rule (see StopPairOutput), then both files are
// closed (a failed close of the output is reported, after the close, and
// sets io.failed).
void EndPairFiles(PairIoData& io);

// On a stop signal, for every pair slot: no further write reaches the
// output, and a regular file that is not complete is settled by the stop's
// rule: cut back to its whole blocks, left as the run found it when nothing
// was written to it, or removed when the run created it. Once the stop has
// been taken, every other path that ends an output (a pair's end, a refused
// or failed write) settles it by the same rule, so an output is settled and
// named whichever thread reaches it first. An output that is being created
// is seen to once its creation is complete. Puts the line that names the
// output into line[size] and returns its length; 0 when there is nothing to
// tell (no output, not a regular file, or complete or final before the stop).
// Waits for a creation or a write to a regular file in progress, never for a
// write to anything else.
int StopPairOutput(PairIoData& io, char* line, size_t size);

// Names an I/O failure on standard error: encode: what "name": strerror(err).
void ReportIoError(const char* what, const char* name, int err);

// Names a pair that is not encoded: encode: not encoded: "in" "out": why.
void ReportRefusedPair(const char* in, const char* out, const char* why);
