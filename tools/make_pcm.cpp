// Writes generated 16-bit little-endian stereo PCM at 44,100 Hz to a file:
//   make_pcm out.pcm seconds [programme|mix|clicks|sine|noise|silence]
// The default, programme, cycles through sections of 1.5 s: attacks after
// silence, a tonal chord, noise, a speech-like voice, full-scale stereo and
// a dense mix, so that every path of the encoder sees work.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/signals.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_pcm out.pcm seconds [programme|mix|clicks|sine|noise|silence]\n");
    return 1;
  }
  using vosk_signals::Signal;
  struct Kind {
    const char* name;
    Signal signal;
  };
  const Kind kinds[] = {{"programme", Signal::kProgramme}, {"mix", Signal::kStereoMix},
                        {"clicks", Signal::kClicksAfterSilence}, {"sine", Signal::kSine},
                        {"noise", Signal::kNoise}, {"silence", Signal::kSilence}};
  const Kind* kind = &kinds[0];
  if (argc == 4) {
    kind = nullptr;
    for (const Kind& k : kinds)
      if (std::strcmp(argv[3], k.name) == 0) kind = &k;
    if (kind == nullptr) {
      std::fprintf(stderr, "make_pcm: unknown kind \"%s\"\n", argv[3]);
      return 1;
    }
  }
  const double seconds = std::atof(argv[2]);
  if (!(seconds >= 0.0 && seconds < 1e5)) {
    std::fprintf(stderr, "make_pcm: seconds must be between 0 and 100000\n");
    return 1;
  }
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t pairs = static_cast<size_t>(std::lround(seconds * 44100.0));
  const std::vector<uint8_t> bytes = vosk_signals::PcmBytes(vosk_signals::MakeSignal(kind->signal, pairs));
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::perror(argv[1]);
    std::fclose(f);
    return 1;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
