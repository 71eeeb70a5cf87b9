// Writes generated 16-bit little-endian stereo PCM at 44,100 Hz to a file:
//   make_pcm out.pcm seconds
// Two tones with a little noise and a click every second, so that the
// encoder's tonal, noise and transient paths all see work.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_pcm out.pcm seconds\n");
    return 1;
  }
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const long pairs = std::lround(std::atof(argv[2]) * 44100.0);
  uint32_t state = 12345;
  for (long i = 0; i < pairs; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    int16_t s[2];
    for (int ch = 0; ch < 2; ++ch) {
      state = state * 1664525u + 1013904223u;
      const double noise = static_cast<double>(static_cast<int16_t>(state >> 16)) / 64.0;
      double v = 9000.0 * std::sin(2.0 * 3.141592653589793 * (440.0 + 220.0 * ch) * t) + noise;
      if (i % 44100 < 64) v += 20000.0 * (1.0 - static_cast<double>(i % 44100) / 64.0);
      s[ch] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    const uint8_t bytes[4] = {static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[0] >> 8),
                              static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[1] >> 8)};
    if (std::fwrite(bytes, 1, 4, f) != 4) {
      std::perror(argv[1]);
      return 1;
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
