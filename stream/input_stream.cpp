#include "stream/input_stream.h"

#include <cerrno>
#include <cstring>

#include "frontend/startup_tables.h"
#include "include/block_header.h"
#include "platform/platform.h"

namespace wendrel {

namespace {

constexpr float kSampleScale = 3.0517578125e-05f;  // 2^-15

// Up to n of the bytes read ahead into out; how many.
size_t TakeHead(InputStreamData& input, uint8_t* out, size_t n) {
  const size_t left = static_cast<size_t>(input.headBytes - input.headTaken);
  const size_t taken = n < left ? n : left;
  std::memcpy(out, input.head + input.headTaken, taken);
  input.headTaken += static_cast<int32_t>(taken);
  input.bytesRead += static_cast<int64_t>(taken);
  if (input.headTaken == input.headBytes) input.headPending = 0;
  return taken;
}

int ReadByte(InputStreamData& input) {
  uint8_t b;
  if (TakeHead(input, &b, 1) == 1) return b;
  if (input.exhausted != 0) return -1;
  const int c = std::getc(input.in);
  if (c != EOF) {
    input.bytesRead += 1;
    return c;
  }
  input.exhausted = 1;
  if (std::ferror(input.in) != 0 && input.readErrno == 0) input.readErrno = errno != 0 ? errno : EIO;
  return -1;
}

constexpr int kReadPairs = vosk::kWindowNew;  // stereo pairs read at once

float Sample(const uint8_t* b) {
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)))) * kSampleScale;
}

// `count` pairs (at most kReadPairs) in one read: the same bytes as
// ReadSample two at a time, with the same end: a read that falls short ends
// the input as the first byte that cannot be read does, a sample whose two
// bytes are not both there is 0, and so is every sample after it.
void ReadPairs(InputStreamData& input, float* left, float* right, int count) {
  uint8_t bytes[4 * kReadPairs];
  const size_t want = 4 * static_cast<size_t>(count);
  size_t got = TakeHead(input, bytes, want);
  if (got < want && input.exhausted == 0) {
    const size_t more = std::fread(bytes + got, 1, want - got, input.in);
    got += more;
    input.bytesRead += static_cast<int64_t>(more);
    if (got < want) {
      input.exhausted = 1;
      if (std::ferror(input.in) != 0 && input.readErrno == 0) input.readErrno = errno != 0 ? errno : EIO;
    }
  }
  for (int i = 0; i < count; ++i) {
    const size_t at = 4 * static_cast<size_t>(i);
    left[i] = at + 2 <= got ? Sample(bytes + at) : 0.0f;
    right[i] = at + 4 <= got ? Sample(bytes + at + 2) : 0.0f;
  }
}

}  // namespace

InputStreamData g_inputStream;

void OpenInputStream(InputStreamData& input, FILE* in) {
  input.in = in;
  input.eofFlag = 0;
  input.channels = vosk::kChannels;
  input.sampleRate = vosk::kSampleRate;
  input.bitsPerSample = 16;
  input.fullScale[0] = 0x7FFF0000u;
  input.fullScale[1] = 0x7FFF0000u;
  input.inputPos = 0;
  input.exhausted = 0;
  input.readErrno = 0;
  input.bytesRead = 0;
  input.headBytes = 0;
  input.headTaken = 0;
  input.headPending = 0;
}

void InitInputStream(InputStreamData& input) {
  OpenInputStream(input, stdin);
  BuildBlockHeaderTemplate();
  vosk::SetBinaryStdio();
}

int PeekInputStart(InputStreamData& input) {
  const size_t n = std::fread(input.head, 1, sizeof(input.head), input.in);
  if (std::ferror(input.in) != 0 && input.readErrno == 0) input.readErrno = errno != 0 ? errno : EIO;
  input.headBytes = static_cast<int32_t>(n);
  input.headTaken = 0;
  input.headPending = 1;
  // Short only at the end of the input (or a failed read): nothing more is
  // asked of `in`, as after any read that fell short. (A terminal would wait
  // for more after its end-of-file.)
  if (n < sizeof(input.head)) input.exhausted = 1;
  return input.headBytes;
}

void CheckEndOfInput(InputStreamData& input) {
  // The look ahead may have met the end already; the check sees it only once
  // a read after it would have.
  if (input.headPending != 0) return;
  if (std::feof(input.in) != 0 || std::ferror(input.in) != 0) input.eofFlag = 1;
}

float ReadSample(InputStreamData& input) {
  const int lo = ReadByte(input);
  if (lo < 0) return 0.0f;
  const int hi = ReadByte(input);
  if (hi < 0) return 0.0f;
  const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  return static_cast<float>(v) * kSampleScale;
}

void FillWindow(InputStreamData& input, float (*window)[vosk::kWindowLength], int n) {
  const int kept = vosk::kWindowLength - n;
  for (int ch = 0; ch < 2; ++ch) std::memmove(window[ch], window[ch] + n, sizeof(float) * kept);
  CheckEndOfInput(input);
  for (int done = 0; done < n;) {
    const int count = n - done < kReadPairs ? n - done : kReadPairs;
    ReadPairs(input, window[0] + kept + done, window[1] + kept + done, count);
    done += count;
  }
}

}  // namespace wendrel
