// The stream encoder: raw PCM from an input stream to the coded stream on an
// output stream, driven through the kernel interface on the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "stream/input_stream.h"

namespace wendrel {

constexpr char kVersion[] = "10r4";
constexpr char kBuildStamp[] = "24.11.2010 17:46";
constexpr int kBitrateLo = 70100;  // bit/s
constexpr int kBitrateHi = 70900;  // bit/s
constexpr int kTargetBitrate = 70500;  // bit/s, mode 1's average: the middle of the two bounds
constexpr int kTagBytes = 32;      // bytes of the user tag
constexpr uint32_t kProgressIntervalMs = 500;

// What the command line "[mode] [QMR_data]" selects.
struct StreamArguments {
  int32_t mode;           // 0: fixed quality, 1: average bit rate
  int32_t tagPresent;     // 1 when a second argument was given
  uint8_t userTag[kTagBytes];  // its first 32 bytes, zero-filled
};

// The mode of an argument: 1 when its leading decimal value (as strtol reads
// it: white space, a sign, digits) is exactly 1, else 0.
int ParseMode(const char* arg);
StreamArguments ParseStreamArguments(int argc, char* const* argv);

// Speed of the progress line: audio time coded over elapsed time, each plus
// one millisecond.
float ProgressSpeed(int framesCoded, uint32_t startTick, uint32_t lastTick);

// The progress line into line[size]: "inp=%-8i out=%-8i<%8i speed=%2.3fX\r"
// with the output position as a 64-bit count (the same layout below 2^31).
// Returns what snprintf returns.
int FormatStreamProgress(char* line, size_t size, int inputPos, int framesCoded, int64_t outputPos, float speed);

// Where a stop signal cuts the output back to, kept by the encoder while it
// writes: lock-free figures that a signal handler may read. A block's end is
// published as pending before its first byte is written and as whole once
// the block has been flushed; a cut keeps the pending block when the file
// already holds it whole.
struct OutputCutData {
  std::atomic<int> fd{-1};             // a regular file's descriptor while the run writes it, else -1
  std::atomic<int64_t> start{0};       // file offset of the stream's first byte
  std::atomic<int64_t> wholeEnd{0};    // file offset after the last whole block that reached the file
  std::atomic<int64_t> pendingEnd{0};  // file offset after the block being written, else wholeEnd
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "read by a signal handler");

struct StreamEncoderIo {
  InputStreamData* input;  // set up on the input stream (OpenInputStream)
  FILE* out;               // coded stream
  FILE* err;               // banner, usage, progress and error reports
  uint32_t (*tick)();      // millisecond clock
  OutputCutData* cut;      // kept up to date when not null
};

// For a stop signal's handler (async-signal-safe): a regular-file output
// that the run is writing is cut back to its last whole block, and the line
// that says so goes into text[size]; returns its length, 0 when there is
// nothing to cut (any other output, or a run that has ended).
size_t CutOutputOnStop(const OutputCutData& cut, char* text, size_t size);

// True when standard error (errFd) is the same open file as standard output
// (outFd): the same regular file, pipe or socket. Console text there would
// land in the stream.
bool ConsoleSharesTheStream(int outFd, int errFd);

// Runs the whole program on one input: switches the thread to flush-to-zero,
// prints the banner and usage, reads the input's first bytes, writes the
// stream magic, encodes every window and flushes the output; then a stop
// signal no longer cuts it (io.cut). Returns the exit
// code: 0, or 1 when the output is a terminal or the input is a coded stream
// (nothing is written for either), the input could not be read to its end,
// the output could not be written (a regular file is cut back to its whole
// blocks) or memory ran out (each reported on io.err). An input that is a
// terminal gets a hint on io.err.
int RunStreamEncoder(int argc, char* const* argv, const StreamEncoderIo& io);

}  // namespace wendrel
