// The stream encoder: Wendrel [mode] [QMR_data] < in.pcm > out.vosk
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "stream/stream_encoder.h"

namespace {

// What a stop signal cuts standard output back to.
wendrel::OutputCutData g_stdoutCut;

// Runs as the signal handler; the program then exits with 128 + the signal.
void OnStopSignal(int) { wendrel::CutOutputOnStop(g_stdoutCut); }

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor reads as an empty input or swallows its
  // output, instead of failing every read or write.
  if (!vosk::EnsureStandardDescriptors()) return 1;
  // A closed pipe on standard output is a write error reported by the
  // encoder, not a signal that ends the program.
  vosk::IgnoreBrokenPipes();
  vosk::HandleStopSignals(OnStopSignal);
  const wendrel::StreamEncoderIo io{&wendrel::g_inputStream, stdout, stderr, vosk::TickCount, &g_stdoutCut};
  int rc = wendrel::RunStreamEncoder(argc, argv, io);
  if (std::fclose(stdout) != 0 && rc == 0) {
    std::fprintf(stderr, "\nWendrel: error writing standard output: %s\n", std::strerror(errno));
    rc = 1;
  }
  return rc;
}
