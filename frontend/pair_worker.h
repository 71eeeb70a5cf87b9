// The input/output pump of one pair of the batch encoder: it resumes the
// pair's encoder body, reads the input in large chunks for it, writes its
// output window each time the window is full, and ends the pair at the first
// write that fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "include/vosk_common.h"

struct CEncoder;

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
  // whole blocks only: where a failed output is cut back to.
  alignas(vosk::kCacheLine) int64_t wholeBytes;
  bool failed;  // an I/O error was reported
};

// Clears the counters, points the encoder's output window at io.outBuf and
// makes the output file unbuffered (before anything is written to it).
void StartPairIo(CEncoder& encoder, PairIoData& io);

// Resumes the encoder and serves its requests until it has yielded
// kRequestDone (returns true) or until a write has failed (returns false):
// the body is then left where it stopped and never resumed, and the output
// file is cut back to its whole blocks. Failed reads end the input; they and
// failed writes are reported on standard error and set io.failed.
bool ServePairRequests(CEncoder& encoder, PairIoData& io);

// After the body is done: writes what the output window still holds (a
// failure is handled as in ServePairRequests).
void WriteRestOfWindow(CEncoder& encoder, PairIoData& io);

// Names an I/O failure on standard error: encode: what "name": strerror(err).
void ReportIoError(const char* what, const char* name, int err);
