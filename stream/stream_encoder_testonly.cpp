/*
 * Runs the stream encoder in process on byte buffers: the PCM goes into a temporary file read
 * through the input stream, output and error text go to temporary files, and both are read back
 * whole after the run. A seeded generator makes deterministic stereo PCM to feed it.
 */
#include "stream/stream_encoder_testonly.h"

#include <cmath>
#include <cstdio>

#include "platform/platform.h"
#include "stream/input_stream.h"
#include "stream/stream_encoder.h"

namespace wendrel_test {

namespace {

std::vector<uint8_t> ReadAll(FILE* f) {
  std::vector<uint8_t> bytes;
  // Pending writes must reach the file before it is read from the start.
  std::fflush(f);
  std::rewind(f);
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  return bytes;
}

}  // namespace

StreamRun RunStreamEncoderOnBytes(const std::vector<uint8_t>& pcm, const std::vector<std::string>& args,
                                  uint32_t (*tick)()) {
  StreamRun run;
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  // On any failed temporary file the run comes back empty with exit code -1.
  if (in == nullptr || out == nullptr || err == nullptr) return run;
  if (!pcm.empty()) std::fwrite(pcm.data(), 1, pcm.size(), in);
  std::rewind(in);

  // A mutable copy gives argv writable, null-terminated char pointers, as main receives.
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  wendrel::InputStreamData input;
  wendrel::OpenInputStream(input, in);
  const wendrel::StreamEncoderIo io{&input, out, err, tick != nullptr ? tick : vosk::TickCount, nullptr};
  {
    // The block limits flush-to-zero mode to the encoder call.
    vosk::FpModeGuard mode(true);
    run.exitCode = wendrel::RunStreamEncoder(static_cast<int>(argStore.size()), argv.data(), io);
  }
  run.out = ReadAll(out);
  const std::vector<uint8_t> console = ReadAll(err);
  run.console.assign(console.begin(), console.end());
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return run;
}

std::vector<uint8_t> EncodeWithStreamEncoder(const std::vector<uint8_t>& pcm) {
  return RunStreamEncoderOnBytes(pcm, {"Wendrel", "0"}).out;
}

std::vector<uint8_t> MakeTestPcm(int pairs, uint32_t seed) {
  std::vector<uint8_t> pcm;
  pcm.reserve(static_cast<size_t>(pairs) * 4);
  // For example, seed 1 starts at 2654448106.
  uint32_t state = seed * 2654435761u + 12345u;
  for (int i = 0; i < pairs; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      state = state * 1664525u + 1013904223u;
      // The top 12 bits, signed and doubled, give noise from -4096 to 4094.
      const double noise = static_cast<double>(static_cast<int32_t>(state) >> 20) * 2.0;
      const double tone = 9000.0 * std::sin(0.031 * i * (ch + 1)) + 3000.0 * std::sin(0.0007 * i);
      // At most 12000 + 4094 = 16094, so the value fits int16.
      const auto v = static_cast<int16_t>(std::lrint(tone + noise));
      // Low byte first: little-endian.
      pcm.push_back(static_cast<uint8_t>(v));
      pcm.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
  }
  return pcm;
}

}  // namespace wendrel_test
