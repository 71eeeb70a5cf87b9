// Generated programme material: 16-bit stereo PCM at 44,100 Hz,
// the same samples on every machine (integer noise, the portable sine, plain
// double arithmetic rounded to nearest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vosk_signals {

enum class Signal {
  kSilence,
  kSine,                // two tones, a different one per channel
  kNoise,               // white noise at a quarter of full scale
  kClicksAfterSilence,  // 0.5 s silence, then a decaying click every 0.4 s, alternately left, both, right
  kStereoMix,           // chord, drum hits and hats, panned, with a pause
  kProgramme,           // sections of 1.5 s: attacks after silence, tonal chord, noise,
                        // speech-like voice, full-scale stereo, dense mix
};

// `pairs` stereo pairs, interleaved, left first.
std::vector<int16_t> MakeSignal(Signal kind, size_t pairs, uint32_t seed = 1);

// Little-endian bytes of interleaved samples.
std::vector<uint8_t> PcmBytes(const std::vector<int16_t>& samples);

// Sections of kProgramme, in order, and their length in pairs.
constexpr size_t kSectionPairs = 66150;
enum class Section { kAttacks, kTonal, kNoise, kSpeech, kFullScale, kDense };
constexpr int kSections = 6;
// First pair of each attack of the kAttacks section (offset in the
// section) and the channels it sounds in (bit 0 left, bit 1 right).
struct Attack {
  size_t at;
  int channels;
};
constexpr Attack kSectionAttacks[] = {{22050, 3}, {33075, 1}, {44100, 2}, {55125, 3}};

}  // namespace vosk_signals
