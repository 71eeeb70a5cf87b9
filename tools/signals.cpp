/*
 * Generates repeatable stereo test signals as interleaved 16-bit samples. MakeSignal steps one
 * generator per sample pair, rounds and clamps each channel through ToSample, and PcmBytes
 * serialises the result little-endian. The small generators (a congruential noise source, a
 * rotation oscillator, a two-pole resonator, a decaying hit and a harmonic chord) each advance
 * only when their Next is called, so their output depends on how often they have been called.
 * Programme picks a section from the pair index, and its generators keep their state from one
 * visit of a section to the next.
 */
#include "tools/signals.h"

#include <cmath>

#include "platform/portable_math.h"

namespace vosk_signals {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kRate = 44100.0;

class Noise {
 public:
  // The seed is scrambled by a multiply and add mod 2^32, so nearby seeds such as seed and seed +
  // 1 in MakeSignal start from different states.
  explicit Noise(uint32_t seed) : m_state(seed * 2654435761u + 12345u) {}
  // Uniform in [-1, 1).
  double Next() {
    m_state = m_state * 1664525u + 1013904223u;
    // Reinterpreting the state as int32 and dividing by 2^31 maps it into [-1, 1): 0x80000000
    // gives -1.0, and 0x7FFFFFFF gives just under 1.
    return static_cast<double>(static_cast<int32_t>(m_state)) / 2147483648.0;
  }

 private:
  uint32_t m_state;
};

// A sine oscillator by rotation: each step turns (cos, sin) by the step
// angle, whose sine and cosine come from the portable routines once.
class Tone {
 public:
  // A default Tone has a zero step angle and returns 0 forever; Chord relies on assigning a
  // constructed Tone to give each used slot its frequency.
  Tone() = default;
  explicit Tone(double hz) { SetHz(hz); }
  void SetHz(double hz) {
    const double w = kTwoPi * hz / kRate;
    m_cosStep = vosk::PortableCos(w);
    m_sinStep = vosk::PortableSin(w);
  }
  double Next() {
    // The sine is returned before the rotation, so the first sample of every tone is 0.
    const double v = m_sin;
    const double c = m_cos * m_cosStep - m_sin * m_sinStep;
    m_sin = m_sin * m_cosStep + m_cos * m_sinStep;
    m_cos = c;
    return v;
  }

 private:
  double m_cosStep = 1.0, m_sinStep = 0.0;
  double m_cos = 1.0, m_sin = 0.0;
};

// Two-pole resonator at hz with pole radius r, for formants.
class Resonator {
 public:
  void Set(double hz, double r) {
    // The poles sit at radius r and angle w = 2*pi*hz/44100, giving a1 = 2r cos w and a2 = -r^2,
    // and the input is scaled by 1 - r, e.g. 0.005 for r = 0.995.
    m_a1 = 2.0 * r * vosk::PortableCos(kTwoPi * hz / kRate);
    m_a2 = -r * r;
    m_gain = 1.0 - r;
  }
  double Next(double x) {
    const double y = m_gain * x + m_a1 * m_y1 + m_a2 * m_y2;
    m_y2 = m_y1;
    m_y1 = y;
    return y;
  }

 private:
  double m_a1 = 0.0, m_a2 = 0.0, m_gain = 0.0, m_y1 = 0.0, m_y2 = 0.0;
};

// A decaying hit: noise and a low thump under an envelope that falls by
// `decay` per sample and stops at 1/500.
class Hit {
 public:
  Hit(double decay, double thumpHz) : m_decay(decay), m_thump(thumpHz) {}
  void Strike(double level) { m_env = level; }
  double Next(Noise& noise) {
    // An idle hit returns 0 without drawing noise or advancing its thump, so idle hits leave the
    // shared noise sequence untouched.
    if (m_env == 0.0) return 0.0;
    const double v = m_env * (0.6 * noise.Next() + 0.4 * m_thump.Next());
    m_env *= m_decay;
    // With decay 0.998 and a strike of 25000, the cut-off comes after about ln(25000/0.002)/0.002,
    // roughly 8160 samples.
    if (m_env < 0.002) m_env = 0.0;
    return v;
  }

 private:
  double m_decay;
  Tone m_thump;
  double m_env = 0.0;
};

// A chord of harmonic tones, amplitude 1/h per harmonic.
class Chord {
 public:
  Chord(const double* hz, int notes, int harmonics) : m_count(0) {
    // Tones are filled note by note, harmonics 1..harmonics for each; once kMax tones are used the
    // rest are skipped. The chord's 3 notes x 40 harmonics need 120 slots.
    for (int n = 0; n < notes; ++n)
      for (int h = 1; h <= harmonics && m_count < kMax; ++h) {
        m_tones[m_count] = Tone(hz[n] * h);
        m_amp[m_count] = 1.0 / h;
        ++m_count;
      }
  }
  double Next() {
    double s = 0.0;
    for (int i = 0; i < m_count; ++i) s += m_amp[i] * m_tones[i].Next();
    return s;
  }

 private:
  static constexpr int kMax = 160;
  Tone m_tones[kMax] = {};
  double m_amp[kMax] = {};
  int m_count;
};

int16_t ToSample(double v) {
  // nearbyint follows the current rounding mode, and the result is then saturated, so FullScale's
  // 40000 peaks become 32767 and -32768.
  const double r = std::nearbyint(v);
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return static_cast<int16_t>(r);
}

constexpr double kChordHz[3] = {220.0, 277.1826, 329.6276};
constexpr double kBassHz[2] = {110.0, 164.8138};

// The programme's sections one after the other.
class Programme {
 public:
  explicit Programme(uint32_t seed)
      : m_noise(seed), m_chord(kChordHz, 3, 40), m_bass(kBassHz, 2, 8), m_kick(0.9992, 60.0),
        m_snare(0.9985, 190.0), m_hat(0.995, 9000.0), m_hitL(0.9995, 80.0), m_hitR(0.9995, 95.0),
        m_saw(150.0) {}

  void Next(size_t i, double out[2]) {
    // Each section lasts kSectionPairs pairs; the Section value is (i / kSectionPairs) mod
    // kSections, and at is the offset within the section used for event timing.
    const size_t at = i % kSectionPairs;
    switch (static_cast<Section>((i / kSectionPairs) % kSections)) {
      case Section::kAttacks: Attacks(at, out); break;
      case Section::kTonal: Tonal(out); break;
      case Section::kNoise: NoiseSection(out); break;
      case Section::kSpeech: Speech(at, out); break;
      case Section::kFullScale: FullScale(out); break;
      case Section::kDense: Dense(at, out); break;
    }
  }

 private:
  void Attacks(size_t at, double out[2]) {
    for (const Attack& a : kSectionAttacks) {
      // A strike fires only when at matches a scheduled offset exactly, so the same strikes repeat
      // on every visit; channels bit 1 is left and bit 2 is right.
      if (at != a.at) continue;
      if (a.channels & 1) m_hitL.Strike(22000.0);
      if (a.channels & 2) m_hitR.Strike(22000.0);
    }
    out[0] = m_hitL.Next(m_noise);
    out[1] = m_hitR.Next(m_noise);
  }

  void Tonal(double out[2]) {
    const double c = m_chord.Next();
    out[0] = 1800.0 * c;
    out[1] = 1500.0 * c + 60.0 * m_noise.Next();
  }

  void NoiseSection(double out[2]) {
    for (int ch = 0; ch < 2; ++ch) {
      const double w = m_noise.Next();
      // A one-pole low-pass of white noise per channel, amplified 4 times and mixed with a quarter
      // of the raw white noise, tilts the spectrum toward low frequencies.
      m_pink[ch] = 0.97 * m_pink[ch] + 0.03 * w;
      out[ch] = 7000.0 * (m_pink[ch] * 4.0 + 0.25 * w);
    }
  }

  // A pulse train at a gliding pitch through two formants that move per
  // syllable, with pauses and a hiss between syllables.
  void Speech(size_t at, double out[2]) {
    static constexpr double kF1[5] = {730.0, 530.0, 270.0, 570.0, 300.0};
    static constexpr double kF2[5] = {1090.0, 1840.0, 2290.0, 840.0, 870.0};
    // Each 9000-pair syllable is voiced for pairs 0..6499 (with a 400-pair fade-in), hiss for
    // 6500..7599 and silence after that; the formants change at each syllable start and cycle
    // through five pairs.
    const size_t syllable = at / 9000;
    const size_t inSyllable = at % 9000;
    if (inSyllable == 0) {
      m_f1.Set(kF1[syllable % 5], 0.995);
      m_f2.Set(kF2[syllable % 5], 0.99);
    }
    // Pitch is 110 Hz plus or minus 25 Hz from a 3 Hz vibrato, and a unit pulse fires each time
    // the phase passes 1, even outside the voiced part.
    m_pitchPhase += (110.0 + 25.0 * m_vibrato.Next()) / kRate;
    double pulse = 0.0;
    if (m_pitchPhase >= 1.0) {
      m_pitchPhase -= 1.0;
      pulse = 1.0;
    }
    double v = 0.0;
    if (inSyllable < 6500) {
      const double env = inSyllable < 400 ? static_cast<double>(inSyllable) / 400.0 : 1.0;
      v = env * 2500.0 * (m_f1.Next(pulse) + 0.6 * m_f2.Next(pulse));
    } else if (inSyllable < 7600) {
      const double w = m_noise.Next();
      v = 900.0 * (w - m_hissPrev);  // high-passed noise
      m_hissPrev = w;
    }
    out[0] = v;
    out[1] = 0.9 * v;
  }

  void FullScale(double out[2]) {
    const double s = m_saw.Next();
    // The square wave is the sign of the 150 Hz tone; mixed with the tone and scaled to 40000, it
    // overshoots the int16 range. The right channel is the inverse plus noise.
    const double sq = s >= 0.0 ? 1.0 : -1.0;
    out[0] = 40000.0 * (0.7 * sq + 0.3 * s);
    out[1] = -40000.0 * (0.7 * sq + 0.3 * s) + 2000.0 * m_noise.Next();
  }

  void Dense(size_t at, double out[2]) {
    // Kick every 11025 pairs, snare 5512 pairs later, hat every 2756 pairs, all counted from the
    // section offset, so the pattern restarts on each visit.
    if (at % 11025 == 0) m_kick.Strike(16000.0);
    if (at % 11025 == 5512) m_snare.Strike(9000.0);
    if (at % 2756 == 0) m_hat.Strike(3000.0);
    const double chord = 900.0 * m_chord.Next();
    const double bass = 2000.0 * m_bass.Next();
    const double drums = m_kick.Next(m_noise) + m_snare.Next(m_noise);
    const double w = m_noise.Next();
    // The hat is multiplied by a first difference of white noise, which favours high frequencies.
    const double hat = m_hat.Next(m_noise) * (w - m_hatPrev);
    m_hatPrev = w;
    out[0] = chord + bass + drums + 0.7 * hat + 150.0 * m_noise.Next();
    out[1] = 0.6 * chord + bass + drums + 1.3 * hat + 150.0 * m_noise.Next();
  }

  Noise m_noise;
  Chord m_chord;
  Chord m_bass;
  Hit m_kick, m_snare, m_hat, m_hitL, m_hitR;
  Tone m_saw;
  Tone m_vibrato{3.0};
  Resonator m_f1, m_f2;
  double m_pink[2] = {0.0, 0.0};
  double m_pitchPhase = 0.0;
  double m_hissPrev = 0.0;
  double m_hatPrev = 0.0;
};

}  // namespace

std::vector<int16_t> MakeSignal(Signal kind, size_t pairs, uint32_t seed) {
  // The samples are interleaved: index 2i is left and 2i + 1 is right.
  std::vector<int16_t> out(2 * pairs, 0);
  Noise noise(seed);
  Tone left(440.0), right(550.0);
  Hit clickL(0.998, 70.0), clickR(0.998, 70.0);
  Programme programme(seed);
  // The mix uses seed + 1 so its noise differs from the programme's; both objects are built for
  // every kind, but only one of them advances.
  Programme mix(seed + 1);
  for (size_t i = 0; i < pairs; ++i) {
    double v[2] = {0.0, 0.0};
    switch (kind) {
      case Signal::kSilence:
        break;
      case Signal::kSine:
        v[0] = 8000.0 * left.Next();
        v[1] = 8000.0 * right.Next();
        break;
      case Signal::kNoise:
        v[0] = 8192.0 * noise.Next();
        v[1] = 8192.0 * noise.Next();
        break;
      case Signal::kClicksAfterSilence:
        // Strikes come at 22050 pairs and then every 17640 pairs; strike n is left-only when n mod
        // 3 is 0, both channels when it is 1, and right-only when it is 2.
        if (i >= 22050 && (i - 22050) % 17640 == 0) {
          const size_t n = (i - 22050) / 17640;
          if (n % 3 != 2) clickL.Strike(25000.0);
          if (n % 3 != 0) clickR.Strike(25000.0);
        }
        v[0] = clickL.Next(noise);
        v[1] = clickR.Next(noise);
        break;
      case Signal::kStereoMix: {
        // The dense section panned, with 0.3 s of digital silence every 2 s.
        const size_t at = i % 88200;
        mix.Next(static_cast<size_t>(Section::kDense) * kSectionPairs + at % kSectionPairs, v);
        // Silence is applied after mix.Next has run, so the generators keep advancing through
        // pairs 70000..83229 of each 88200-pair cycle.
        if (at >= 70000 && at < 83230) v[0] = v[1] = 0.0;
        break;
      }
      case Signal::kProgramme:
        programme.Next(i, v);
        break;
    }
    out[2 * i] = ToSample(v[0]);
    out[2 * i + 1] = ToSample(v[1]);
  }
  return out;
}

std::vector<uint8_t> PcmBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // The cast to uint16 keeps the two's-complement bits and the low byte goes first, e.g. -2
    // becomes 0xFE, 0xFF.
    const uint16_t u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace vosk_signals
