// The stream encoder's input: raw interleaved stereo PCM, 16-bit little-endian,
// left sample first, read sample by sample from a stream handle.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frontend/block_writer.h"
#include "include/vosk_common.h"

namespace wendrel {

constexpr int kInputHeadBytes = vosk::kCodedStreamTestBytes;  // read ahead at most: what tells a coded stream

// The program's input record.
struct InputStreamData {
  FILE* in;               // samples are read from it, its end-of-file indicator tested
  int32_t eofFlag;        // set by the end-of-input check, never cleared
  int32_t channels;       // 2 (set, not read)
  int32_t sampleRate;     // 44100 (set, not read)
  int32_t bitsPerSample;  // 16 (set, not read)
  uint32_t fullScale[2];  // 0x7FFF0000 each (set, not read)
  int32_t inputPos;       // 0; nothing advances it, the progress line prints it
  // Reader state beyond the record:
  int32_t exhausted;      // 1 once a byte was needed and none came; later reads give 0
  int32_t readErrno;      // errno of a failed read that was not the end of the file, else 0
  int64_t bytesRead;      // input bytes delivered so far (a lone trailing byte included)
  // The input's first bytes, read ahead by PeekInputStart and delivered
  // before anything else is read from `in`:
  uint8_t head[kInputHeadBytes];
  int32_t headBytes;      // bytes read ahead
  int32_t headTaken;      // of them, delivered
  int32_t headPending;    // 1 until a read after the look ahead: the end of `in` is not yet seen
};

// The program's one input record, set before main by InitInputStream.
extern InputStreamData g_inputStream;

// Sets the record up on standard input, fills the block header template and
// switches standard input and output to binary mode.
void InitInputStream(InputStreamData& input);

// Sets the record up on `in` (what InitInputStream does for the record alone).
void OpenInputStream(InputStreamData& input, FILE* in);

// Reads the input's first bytes ahead (at most kInputHeadBytes, fewer only
// when the input ends or fails first) and returns how many there are, in
// input.head. Nothing changes for the reads that follow: they deliver these
// bytes first, and the end of the input shows as if they had not been read
// ahead. Made once, before any other read.
int PeekInputStart(InputStreamData& input);

// The end-of-input check made before each read of new samples: eofFlag = 1
// once the stream's end-of-file indicator is set. A read error that is not the
// end of the file ends the input the same way.
void CheckEndOfInput(InputStreamData& input);

// One sample: two bytes, low byte first, times 2^-15. A sample whose two
// bytes are not both delivered is 0 (a lone trailing byte is dropped).
float ReadSample(InputStreamData& input);

// Moves window positions n..8703 of both channels down to 0..8703-n, makes the
// end-of-input check and reads n new pairs into positions 8704-n..8703.
// n is 512 or 8192.
void FillWindow(InputStreamData& input, float (*window)[vosk::kWindowLength], int n);

}  // namespace wendrel
