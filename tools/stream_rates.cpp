// Payload bit rate of a coded stream, as a whole and per block:
//   stream_rates in.vosk [target bit/s]
// A block's rate is its payload bytes (the 12-byte payload header included)
// x 8 x 44100 / (1024 x its frames); the whole stream's is the sum of the
// payloads over the sum of the frames. Container overhead (stream magic,
// block headers, offset tables) is not counted. With a target, each line also
// shows the deviation from it in percent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "include/block_header.h"

namespace {

uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

double Rate(double payloadBytes, double frames) { return payloadBytes * 8.0 * 44100.0 / (1024.0 * frames); }

void Line(const char* label, int index, double bytes, double frames, double target) {
  const double r = Rate(bytes, frames);
  std::printf("%-6s %4d  frames %7.0f  payload %10.0f bytes  %9.1f bit/s", label, index, frames, bytes, r);
  if (target > 0.0) std::printf("  %+7.3f %%", (r / target - 1.0) * 100.0);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: stream_rates in.vosk [target bit/s]\n");
    return 1;
  }
  const double target = argc == 3 ? std::atof(argv[2]) : 0.0;
  std::vector<uint8_t> b;
  if (FILE* f = std::fopen(argv[1], "rb")) {
    for (int ch; (ch = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(ch));
    std::fclose(f);
  } else {
    std::fprintf(stderr, "stream_rates: cannot read %s\n", argv[1]);
    return 1;
  }
  if (b.size() < 4 || Word(b, 0) != vosk::kStreamMagic) {
    std::fprintf(stderr, "stream_rates: no stream magic\n");
    return 1;
  }
  double allBytes = 0.0, allFrames = 0.0;
  int blocks = 0;
  size_t at = 4;
  while (at < b.size()) {
    // Header words: 0 magic, 6 frameCount, 7 dataOffset, 8 dataSize.
    if (at + vosk::kBlockHeaderBytes + 4 > b.size() || Word(b, at) != vosk::kBlockMagic) {
      std::fprintf(stderr, "stream_rates: broken block header at byte %zu\n", at);
      return 1;
    }
    const uint32_t frames = Word(b, at + 24);
    const uint32_t offset = Word(b, at + 28);
    const uint32_t size = Word(b, at + 32);
    if (frames == 0 || at + offset + size > b.size()) {
      std::fprintf(stderr, "stream_rates: block %d runs past the end\n", blocks);
      return 1;
    }
    Line("block", blocks, size, frames, target);
    allBytes += size;
    allFrames += frames;
    ++blocks;
    at += offset + size;
  }
  Line("stream", blocks, allBytes, allFrames, target);
  return 0;
}
