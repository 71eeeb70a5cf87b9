// The stream encoder: Wendrel [mode] [QMR_data] < in.pcm > out.vosk
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "stream/stream_encoder.h"

namespace {

// What a stop signal cuts standard output back to.
wendrel::OutputCutData g_stdoutCut;
// Standard error is the stream's own file or pipe: no console text at all.
bool g_quietConsole = false;
// The stop line: the cut's figures and its wording, well below this.
char g_stopText[256];

// Runs as the signal handler; the program then exits with 128 + the signal.
size_t OnStopSignal(int, char* text, size_t size) {
  const size_t length = wendrel::CutOutputOnStop(g_stdoutCut, text, size);
  return g_quietConsole ? 0 : length;
}

ssize_t DiscardText(void*, const char*, size_t n) { return static_cast<ssize_t>(n); }

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor reads as an empty input or swallows its
  // output, instead of failing every read or write.
  if (!vosk::EnsureStandardDescriptors()) return 1;
  // A closed pipe on standard output and a write past the file-size limit
  // are write errors reported by the encoder, not signals that end the
  // program.
  vosk::IgnoreWriteSignals();
  // `Wendrel 0 < in > f 2>&1`, `... 2>&1 | consumer` and nohup (which points
  // standard error at standard output) would put the banner and the progress
  // lines into the stream: the stream is kept whole and the text dropped.
  g_quietConsole = wendrel::ConsoleSharesTheStream(1, 2);
  FILE* console = stderr;
  if (g_quietConsole) {
    const cookie_io_functions_t discard{nullptr, DiscardText, nullptr, nullptr};
    console = fopencookie(nullptr, "w", discard);
    if (console == nullptr) return 1;
  }
  vosk::HandleStopSignals(OnStopSignal, g_stopText, sizeof(g_stopText));
  const wendrel::StreamEncoderIo io{&wendrel::g_inputStream, stdout, console, vosk::TickCount, &g_stdoutCut};
  int rc = wendrel::RunStreamEncoder(argc, argv, io);
  if (std::fclose(stdout) != 0 && rc == 0) {
    std::fprintf(console, "\nWendrel: error writing standard output: %s\n", std::strerror(errno));
    rc = 1;
  }
  return rc;
}
