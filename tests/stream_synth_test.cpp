// Coded streams turned back into PCM by the test-only synthesiser
// (tests/stream_synth_testonly.h):
// - it rebuilds the encoder's own local decode bit for bit;
// - the whole pipeline's SNR on generated material, with a floor per kind;
// - the end of the input: a tone and a click train that run to the input's
//   last pair are decoded over its last 1024 pairs about as well as in the
//   middle, and as a stream with six more frames decodes them; with one frame
//   fewer they are lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend/pcm_testonly.h"
#include "include/kernel.h"
#include "platform/portable_math.h"
#include "stream/kernel_interface.h"
#include "stream/stream_encoder_testonly.h"
#include "tests/program_runs_testonly.h"
#include "tests/stream_synth_testonly.h"
#include "tools/signals.h"

namespace {

using vosk_signals::Signal;
using vosk_test::Shell;
using vosk_test::SynthesisedStream;

constexpr size_t kFrame = vosk::kFrameLength;

class Scratch : public vosk_test::ScratchDir {
 public:
  Scratch() : ScratchDir("vosk_synth_") {}
};

enum class Program { kEncode, kWendrel };
const char* Name(Program p) { return p == Program::kEncode ? "encode" : "Wendrel 0"; }

// The stream that `encode in out` or `Wendrel 0 <in >out` writes.
std::vector<uint8_t> EncodeWith(const Scratch& dir, Program program, const std::vector<int16_t>& pcm) {
  const std::string in = dir.Path("in.pcm");
  const std::string out = dir.Path("out.vosk");
  WriteFileBytes(in, vosk_signals::PcmBytes(pcm));
  const std::string cmd = program == Program::kEncode
                              ? std::string("'") + VOSK_ENCODE_PATH + "' '" + in + "' '" + out + "' >/dev/null 2>&1"
                              : std::string("'") + WENDREL_PROGRAM + "' 0 <'" + in + "' >'" + out + "' 2>/dev/null";
  EXPECT_EQ(Shell(cmd), 0) << Name(program);
  return ReadFileBytes(out);
}

SynthesisedStream Synthesise(const std::vector<uint8_t>& stream, int frameLimit = -1) {
  SynthesisedStream s = vosk_test::SynthesiseStream(stream, frameLimit);
  EXPECT_TRUE(s.ok) << s.error;
  return s;
}

// Decoded sample i of a channel; pairs the synthesis does not reach are silence.
double Decoded(const SynthesisedStream& s, int ch, size_t i) {
  return i < s.pcm[ch].size() ? static_cast<double>(s.pcm[ch][i]) : 0.0;
}

// Input energy over decoding error energy of pairs from..to-1, both channels.
struct Energies {
  double signal = 0.0;
  double error = 0.0;
  void Add(const std::vector<int16_t>& input, const SynthesisedStream& s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      for (int ch = 0; ch < 2; ++ch) {
        const double x = input[2 * i + ch];
        const double d = x - Decoded(s, ch, i);
        signal += x * x;
        error += d * d;
      }
  }
  double SnrDb() const { return 10.0 * std::log10(signal / error); }
};

double SnrDb(const std::vector<int16_t>& input, const SynthesisedStream& s, size_t from, size_t to) {
  Energies e;
  e.Add(input, s, from, to);
  return e.SnrDb();
}

// ---------------------------------------------------------------------------
// The encoder's own local decode.

// What Wendrel's kernel holds at a reading of its clock. The stream encoder
// reads the clock once after the warm-up and then before every coded frame
// but the last; at the reading before frame F the kernel has just run frame
// F - 1: reconLines holds the dequantised spectrum of the frame quantised
// last, which is coded as frame F + 3, and decodeRing block 0 the decoded
// input frame F + 1 (the same point as the synthesiser after coded frame
// F + 3).
struct KernelSnapshot {
  std::vector<float> spectrum[2];
  std::vector<float> decoded[2];
};
std::vector<KernelSnapshot>* g_snapshots = nullptr;

uint32_t SnapshotClock() {
  const CKernel& k = wendrel::ProcessKernel();
  KernelSnapshot s;
  for (int ch = 0; ch < 2; ++ch) {
    s.spectrum[ch].assign(k.reconLines[ch], k.reconLines[ch] + kFrame);
    const float* block = k.hitChannel[ch].decodeRingPtr[0];
    s.decoded[ch].assign(block, block + kFrame);
  }
  g_snapshots->push_back(std::move(s));
  return 0;
}

// The dequantised spectrum of every coded frame and the inverse MDCT's
// decoded blocks are the kernel's, to the bit: the noise generator's reset
// for the first frame of each block and its advance frame by frame, the
// decoded band indices, lines and noise levels, mid/side, the dither and the
// high band. The programme runs past the first block into its noise section.
TEST(StreamSynth, RebuildsTheEncodersLocalDecodeBitForBit) {
  const size_t pairs = 12 * 44100 + 1234;
  std::vector<KernelSnapshot> snapshots;
  g_snapshots = &snapshots;
  const wendrel_test::StreamRun run = wendrel_test::RunStreamEncoderOnBytes(
      vosk_signals::PcmBytes(vosk_signals::MakeSignal(Signal::kProgramme, pairs)), {"Wendrel", "0"}, SnapshotClock);
  g_snapshots = nullptr;
  ASSERT_EQ(run.exitCode, 0);
  const vosk_test::DecodedFrames decoded = vosk_test::DecodeStreamFrames(run.out);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  const std::vector<FrameData>& frames = decoded.frames;
  ASSERT_GT(frames.size(), static_cast<size_t>(vosk::kFramesPerBlock + 8));
  ASSERT_EQ(snapshots.size(), frames.size());

  auto synth = std::make_unique<vosk_test::FrameSynthesiser>();
  int hits = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    synth->Push(frames[k]);
    hits += frames[k].hitSide[0].present + frames[k].hitSide[1].present;
    if (k < 3) continue;
    const KernelSnapshot& s = snapshots[k - 2];
    for (int ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(std::memcmp(synth->Spectrum(ch), s.spectrum[ch].data(), kFrame * sizeof(float)), 0)
          << "spectrum of frame " << k << ", channel " << ch;
      ASSERT_EQ(std::memcmp(synth->DecodedBlock(ch, 0), s.decoded[ch].data(), kFrame * sizeof(float)), 0)
          << "decoded block after frame " << k << ", channel " << ch;
    }
  }
  EXPECT_GT(hits, 4);  // the attacks section's hits passed through the gain path
}

// ---------------------------------------------------------------------------
// The whole pipeline's SNR.

// Voiced parts of the speech-like section's syllables (tools/signals.cpp:
// syllables of 9000 pairs, voiced for their first 6500 after a 400-pair
// onset, then a hiss that the noise fill rebuilds as noise).
constexpr size_t kSyllablePairs = 9000;
constexpr size_t kVoicedFrom = 1500;
constexpr size_t kVoicedTo = 5000;

// Figures measured with `encode` at its fixed quality (mode 0), in dB: the
// whole two-tone signal, its start and stop included, 24.9; the programme's
// tonal chord 22.4, its voiced speech-like syllables 20.3, its dense mix 9.4;
// clicks after silence 4.6 (about 1 with the hit gains left in place). The
// error of the tones is the quantisation of their own lines (the decoded
// band energies match the input's); lines 704..1023 are rebuilt from copies
// and noise, and noise-like bands are quantised under the masking
// threshold, so noisy material (hats, hiss, the clicks' noise) keeps little
// of its waveform.
TEST(PipelineSnr, GeneratedMaterialKeepsItsFloorPerKind) {
  Scratch dir;
  const size_t section = vosk_signals::kSectionPairs;
  const auto programme = vosk_signals::MakeSignal(Signal::kProgramme, vosk_signals::kSections * section);
  const auto tones = vosk_signals::MakeSignal(Signal::kSine, 3 * 44100);
  const auto clicks = vosk_signals::MakeSignal(Signal::kClicksAfterSilence, 4 * 44100);
  const SynthesisedStream p = Synthesise(EncodeWith(dir, Program::kEncode, programme));
  const SynthesisedStream t = Synthesise(EncodeWith(dir, Program::kEncode, tones));
  const SynthesisedStream c = Synthesise(EncodeWith(dir, Program::kEncode, clicks));

  auto sectionStart = [section](vosk_signals::Section s) { return static_cast<size_t>(s) * section; };
  Energies voiced;
  const size_t speech = sectionStart(vosk_signals::Section::kSpeech);
  for (size_t at = speech; at + kSyllablePairs <= speech + section; at += kSyllablePairs) {
    voiced.Add(programme, p, at + kVoicedFrom, at + kVoicedTo);
  }
  const size_t tonal = sectionStart(vosk_signals::Section::kTonal);
  const size_t dense = sectionStart(vosk_signals::Section::kDense);
  const struct {
    const char* kind;
    double snr;
    double floor;
  } rows[] = {
      {"two tones", SnrDb(tones, t, 0, tones.size() / 2), 22.5},
      {"tonal chord", SnrDb(programme, p, tonal + 2048, tonal + section), 20.0},
      {"speech-like, voiced", voiced.SnrDb(), 18.0},
      {"dense mix", SnrDb(programme, p, dense + 2048, dense + section), 7.5},
      {"clicks after silence", SnrDb(clicks, c, 0, clicks.size() / 2), 3.5},
  };
  for (const auto& r : rows) {
    std::printf("%-22s %6.2f dB (floor %.1f)\n", r.kind, r.snr, r.floor);
    EXPECT_GE(r.snr, r.floor) << r.kind;
  }
}

// ---------------------------------------------------------------------------
// The end of the input.

// A click train: every 2048 pairs a 1 kHz ping that decays by 1/e in 150
// pairs, the last one 256 pairs before the end, so that it still sounds at
// the input's last pair; the right channel at 0.7 of the left.
std::vector<int16_t> ClickTrain(size_t pairs) {
  constexpr size_t kPeriod = 2048;
  constexpr size_t kLead = 256;
  std::vector<int16_t> out(2 * pairs, 0);
  for (size_t i = 0; i < pairs; ++i) {
    const size_t n = (i + kPeriod * (pairs / kPeriod + 1) - (pairs - kLead)) % kPeriod;  // pairs since the last onset
    const double t = static_cast<double>(n);
    const double v = 16000.0 * vosk::PortableExp(-t / 150.0) * vosk::PortableSin(6.283185307179586 * 1000.0 * t / 44100.0);
    out[2 * i] = static_cast<int16_t>(std::lround(v));
    out[2 * i + 1] = static_cast<int16_t>(std::lround(0.7 * v));
  }
  return out;
}

// Decoded pairs 0..P-1 of one stream against another's: the largest
// difference in LSB (pairs that one of them lacks count as silence).
double LargestDifference(const SynthesisedStream& a, const SynthesisedStream& b, size_t pairs) {
  double most = 0.0;
  for (size_t i = 0; i < pairs; ++i)
    for (int ch = 0; ch < 2; ++ch) most = std::max(most, std::fabs(Decoded(a, ch, i) - Decoded(b, ch, i)));
  return most;
}

// How far the SNR over the input's last 1024 pairs may fall below that of
// its middle half. The click train's end is coded as well as its middle
// (measured over inputs of 8192 + 8704 + 1 to 1023 pairs: -2.5 to +3.5 dB).
// A tone that stops dead is a transient for the encoder, a hit fires at the
// stop, and its last 1024 pairs come out 3 to 9 dB below its middle (mean
// 6), in streams with more frames just the same.
constexpr double kClickEndAllowanceDb = 4.0;
constexpr double kToneEndAllowanceDb = 10.0;
// A stream with six more frames (the input followed by 6144 zero pairs)
// decodes the input's pairs this closely.
constexpr double kLongerStreamLsb = 5.0;
// One frame fewer loses pairs at the end: the decode is far off there.
constexpr double kLostLsb = 1000.0;

// Each input's stream holds floor((P + 1535) / 1024) + 1 frames, so that its
// last pair lies in the first half of the last frame and overlap-add with
// the frame before completes it. Inputs: a 0.15 s sound, 1 s, and one that
// ends 300 pairs after a window boundary (8192 + 8704 + 300), where one frame
// fewer would lose the last 300.
TEST(EndOfInput, ToneAndClickTrainReachTheLastPair) {
  Scratch dir;
  for (const size_t pairs : {size_t{6615}, size_t{44100}, size_t{8192 + 8704 + 300}}) {
    const struct {
      const char* name;
      std::vector<int16_t> pcm;
      double endAllowance;  // dB
    } signals[] = {{"tones", vosk_signals::MakeSignal(Signal::kSine, pairs), kToneEndAllowanceDb},
                   {"clicks", ClickTrain(pairs), kClickEndAllowanceDb}};
    for (const auto& sig : signals) {
      for (const Program program : {Program::kEncode, Program::kWendrel}) {
        const std::string what = std::string(sig.name) + ", " + std::to_string(pairs) + " pairs, " + Name(program);
        std::vector<int16_t> padded = sig.pcm;
        padded.resize(padded.size() + 2 * 6 * kFrame, 0);
        const std::vector<uint8_t> stream = EncodeWith(dir, program, sig.pcm);
        const SynthesisedStream all = Synthesise(stream);
        const SynthesisedStream fewer = Synthesise(stream, all.streamFrames - 1);
        const SynthesisedStream longer = Synthesise(EncodeWith(dir, program, padded));
        EXPECT_EQ(all.streamFrames, static_cast<int>((pairs + 1535) / kFrame) + 1) << what;
        EXPECT_EQ(longer.streamFrames, all.streamFrames + 6) << what;

        const double middle = SnrDb(sig.pcm, all, pairs / 4, 3 * pairs / 4);
        const double end = SnrDb(sig.pcm, all, pairs - kFrame, pairs);
        const double endFewer = SnrDb(sig.pcm, fewer, pairs - kFrame, pairs);
        const double off = LargestDifference(all, longer, pairs);
        const double offFewer = LargestDifference(fewer, longer, pairs);
        std::printf("%-36s middle %5.1f dB, end %5.1f dB (one frame fewer %5.1f dB); off a longer stream by %.2f "
                    "LSB (%.0f)\n",
                    what.c_str(), middle, end, endFewer, off, offFewer);
        EXPECT_GE(end, middle - sig.endAllowance) << what;
        EXPECT_LE(off, kLongerStreamLsb) << what;
        // The same checks on the stream without its last frame must fail.
        EXPECT_LT(endFewer, middle - sig.endAllowance) << what;
        EXPECT_GT(offFewer, kLostLsb) << what;
      }
    }
  }
}

}  // namespace
