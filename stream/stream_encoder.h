// The stream encoder: raw PCM from an input stream to the coded stream on an
// output stream, driven through the kernel interface on the calling thread.
#pragma once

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

// The mode of an argument: its leading decimal value when that is 0 or 1,
// else 0.
int ParseMode(const char* arg);
StreamArguments ParseStreamArguments(int argc, char* const* argv);

// Speed of the progress line: audio time coded over elapsed time, each plus
// one millisecond.
float ProgressSpeed(int framesCoded, uint32_t startTick, uint32_t lastTick);

// The progress line into line[size]: "inp=%-8i out=%-8i<%8i speed=%2.3fX\r"
// with the output position as a 64-bit count (the same layout below 2^31).
// Returns what snprintf returns.
int FormatStreamProgress(char* line, size_t size, int inputPos, int framesCoded, int64_t outputPos, float speed);

struct StreamEncoderIo {
  InputStreamData* input;  // set up on the input stream (OpenInputStream)
  FILE* out;               // coded stream
  FILE* err;               // banner, usage, progress and error reports
  uint32_t (*tick)();      // millisecond clock
};

// Runs the whole program on one input: switches the thread to flush-to-zero,
// prints the banner and usage, writes the stream magic, encodes every window
// and flushes the output. Returns the exit code: 0, or 1 when the output is a
// terminal (nothing is written to it), the input could not be read to its
// end, the output could not be written or memory ran out (each reported on
// io.err). An input that is a terminal gets a hint on io.err.
int RunStreamEncoder(int argc, char* const* argv, const StreamEncoderIo& io);

}  // namespace wendrel
