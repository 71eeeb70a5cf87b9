// Test-only synthesiser: a coded stream back to stereo PCM, from the
// encoder's own pieces. Per coded frame and in coded order:
//
// - the kernel's local reconstruction of the decoded lines (the high-band
//   copies, the dither of lines 256..703, the dequantisation with the decoded
//   band indices, mid/side back to left and right, the rebuilt high band
//   704..1023), with the noise generator as the encoder runs it: reset for
//   every coded frame whose index is a multiple of 432 (the first frame of
//   each block of the 432-frame grid) and advanced frame by frame;
// - per channel, the hit stage's inverse MDCT with overlap-add into its ring
//   of decoded blocks;
// - the hit gains undone: the frame's side record is decoded into the hit
//   ring and the records are applied by the hit stage's refinement path, as
//   a decoder applies them (without the encoder's measurement, which needs
//   the input).
//
// Timing: coded frame k spans input pairs 1024k - 1536 .. 1024k + 511, and
// the refinement path works one frame behind the inverse MDCT and writes its
// processed block half a frame behind the first half that the overlap-add
// completes. The PCM is aligned to the input: sample i is input pair i. After
// the last coded frame K one more step with a silent spectrum and no hits
// lets the refinement path through the pairs that the overlap-add completed,
// so the PCM holds pairs 0 .. 1024K - 513 (1024 N - 1536 pairs for N frames).
// In the last 256 of them, gains still in effect are applied to filterbank
// slots that reach into the last frame's unmatched second half, where the
// missing next frame counts as silence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/frame_data.h"

struct CKernel;

namespace vosk_test {

constexpr float kPcmScale = 32768.0f;  // decoded sample (input scale 2^-15) -> 16-bit units

// One coded frame at a time.
class FrameSynthesiser {
 public:
  FrameSynthesiser();
  ~FrameSynthesiser();
  FrameSynthesiser(const FrameSynthesiser&) = delete;
  FrameSynthesiser& operator=(const FrameSynthesiser&) = delete;

  // The next coded frame of the stream, as the frame decoder rebuilds it.
  // Appends the pairs it completes.
  void Push(const FrameData& frame);
  // After the last frame: appends the pairs that the last overlap-add
  // completed. Nothing may be pushed afterwards.
  void Finish();

  int Frames() const { return m_frames; }
  // The dequantised spectrum of the last frame pushed (1024 lines, in the
  // scale of the analysed MDCT lines).
  const float* Spectrum(int channel) const;
  // Block k (0..2) of the channel's ring of inverse-MDCT output, as the hit
  // stage keeps it: after frame k was pushed, block 0 is input frame k - 2.
  const float* DecodedBlock(int channel, int block) const;
  // Per channel, in 16-bit units (one LSB = 1.0).
  const std::vector<float>& Pcm(int channel) const { return m_pcm[channel]; }

 private:
  void Dequantize(const FrameData& frame);
  void Synthesise(const bool hits[2]);
  void Append(int samples);

  std::unique_ptr<CKernel> m_kernel;
  int m_frames = 0;
  bool m_finished = false;
  std::vector<float> m_pcm[2];
};

struct DecodedFrames {
  bool ok = false;
  std::string error;  // the container rule broken, or the block that did not decode to its end
  std::vector<FrameData> frames;
};

// Reads the stream's blocks and decodes every frame (two channels), each
// into a record that was all zero before.
DecodedFrames DecodeStreamFrames(const std::vector<uint8_t>& stream);

struct SynthesisedStream {
  bool ok = false;
  std::string error;     // the container rule broken, or the block that did not decode to its end
  int frames = 0;        // coded frames synthesised
  int streamFrames = 0;  // coded frames in the stream
  std::vector<float> pcm[2];  // per channel, 16-bit units, sample i = input pair i
};

// Reads the stream's blocks, decodes their frames and synthesises frames
// 0 .. frameLimit - 1 (all of them when frameLimit is negative or beyond the
// stream), then finishes.
SynthesisedStream SynthesiseStream(const std::vector<uint8_t>& stream, int frameLimit = -1);

}  // namespace vosk_test
