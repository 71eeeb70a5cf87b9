// Test-only driver of the stream encoder on byte buffers, for the tests of
// the stream encoder and for comparing its output with the batch encoder's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wendrel_test {

struct StreamRun {
  std::vector<uint8_t> out;  // everything written to the output stream
  std::string console;       // everything written to the error stream
  int exitCode = -1;
};

// Runs the stream encoder as `args` (args[0] the program name, then
// "[mode] [QMR_data]") on the bytes of `pcm`, like Wendrel < pcm > out, on the
// calling thread in flush-to-zero mode (the thread's mode is restored
// afterwards). `tick` is the millisecond clock (null: the platform's).
StreamRun RunStreamEncoderOnBytes(const std::vector<uint8_t>& pcm,
                                  const std::vector<std::string>& args = {"Wendrel", "0"},
                                  uint32_t (*tick)() = nullptr);

// The coded stream that `Wendrel 0` writes for `pcm`.
std::vector<uint8_t> EncodeWithStreamEncoder(const std::vector<uint8_t>& pcm);

// Interleaved 16-bit little-endian stereo PCM of `pairs` pairs: seeded noise
// and two sines, deterministic.
std::vector<uint8_t> MakeTestPcm(int pairs, uint32_t seed = 1);

}  // namespace wendrel_test
