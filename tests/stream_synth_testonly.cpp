/*
 * Turns a coded stream back into PCM using the kernel's own reconstruction and hit-stage routines.
 * DecodeStreamFrames parses the container and decodes every block's frames, and SynthesiseStream
 * feeds them one by one to a FrameSynthesiser, then calls Finish. Each Push dequantises the frame
 * into the kernel, loads any present hit side records into each channel's hit ring, runs the
 * inverse MDCT and refinement path, and from the third frame on appends a frame of refined output
 * per channel. The kernel's state carries from one step to the next, so frames must be pushed in
 * coded order.
 */
#include "tests/stream_synth_testonly.h"

#include <cstring>

#include "coding/frame_decoder_testonly.h"
#include "coding/quantizer.h"
#include "coding/reconstruction.h"
#include "frontend/stream_reader_testonly.h"
#include "hit/gain_refinement.h"
#include "hit/hit_detector.h"
#include "hit/hit_ring.h"
#include "include/kernel.h"
#include "include/vosk_common.h"

namespace vosk_test {

namespace {
constexpr int kLines = vosk::kFrameLength;
constexpr int kHalf = kLines / 2;
// The refinement path's processed block after the step for coded frame k is
// input frame k - 2.
constexpr int kProcessedLag = 2;
}  // namespace

// The kernel is heap-allocated and reset for vosk::kChannels here, once, before the first Push;
// Dequantize reads the noise seed and channel count it leaves.
FrameSynthesiser::FrameSynthesiser() : m_kernel(std::make_unique<CKernel>()) {
  ConstructKernel(*m_kernel);
  ResetKernelForStream(*m_kernel, vosk::kChannels);
}

FrameSynthesiser::~FrameSynthesiser() = default;

const float* FrameSynthesiser::Spectrum(int channel) const { return m_kernel->reconLines[channel]; }

const float* FrameSynthesiser::DecodedBlock(int channel, int block) const {
  // The ring's pointer array is rotated on every Synthesise, so the same block index names a
  // different buffer after each step.
  return m_kernel->hitChannel[channel].decodeRingPtr[block];
}

// The quantiser's final reconstruction (its steps after the band-index
// correction) on the decoded lines and indices.
void FrameSynthesiser::Dequantize(const FrameData& frame) {
  CKernel& k = *m_kernel;
  // m_frames still holds this frame's index because Push increments it only afterwards, so frames
  // 0, kFramesPerBlock, 2*kFramesPerBlock, and so on restart the noise generator; other frames
  // carry the seed on from the previous one.
  if (m_frames % vosk::kFramesPerBlock == 0) k.noiseSeed = vosk::kNoiseSeedReset;
  // Row 0 mid (or side, where the encoder kept it there), row 1 side; the
  // second channel's lines 256..703 are coded only in full stereo.
  const int sideLines = frame.fullStereo != 0 ? vosk::kCodedLines : vosk::kShortLines;
  for (int l = 0; l < vosk::kCodedLines; ++l) {
    k.quantLines[0][l] = frame.lines[0][l];
    // Lines of row 1 past sideLines are written as zero rather than left alone, so lines from an
    // earlier full-stereo frame can't leak into this one.
    k.quantLines[1][l] = l < sideLines ? frame.lines[1][l] : 0;
  }
  // These calls share kernel state and run in this fixed order; Synthesise then reads each
  // channel's spectrum from reconLines.
  CopyHighBand(k);
  BuildNoiseContext(k);
  FillCodedNoise(k);
  SetLineSteps(k, frame.bandIndex, k.channels, 0);
  DequantizeFinal(k);
  RebuildHighBand(k, frame);
  StoreSpectrum(k);
}

// The hit stage's inverse MDCT and refinement path on the spectrum in
// reconLines, per channel.
void FrameSynthesiser::Synthesise(const bool hits[2]) {
  for (int ch = 0; ch < vosk::kChannels; ++ch) {
    CHitChannel& c = m_kernel->hitChannel[ch];
    // Rotation comes before the inverse MDCT, so after frame k block 0 is input frame k - 2.
    RotateBlockRing(c.decodeRingPtr, vosk::kDecodeRingBlocks);
    InverseMdctToRing(c, m_kernel->reconLines[ch]);
    RunRefinementPath(c, hits[ch]);
  }
}

void FrameSynthesiser::Append(int samples) {
  for (int ch = 0; ch < vosk::kChannels; ++ch) {
    // refRingPtr[1] is read as the processed block; its first samples values are scaled from input
    // units to 16-bit units.
    const float* block = m_kernel->hitChannel[ch].refRingPtr[1];
    for (int n = 0; n < samples; ++n) m_pcm[ch].push_back(block[n] * kPcmScale);
  }
}

void FrameSynthesiser::Push(const FrameData& frame) {
  Dequantize(frame);
  bool hits[2];
  for (int ch = 0; ch < vosk::kChannels; ++ch) {
    hits[ch] = frame.hitSide[ch].present != 0;
    if (hits[ch]) InsertHits(m_kernel->hitChannel[ch].hitRing, frame.hitSide[ch]);
  }
  Synthesise(hits);
  // The first kProcessedLag pushes append nothing. After that, each push appends kLines pairs, so
  // 5 pushes give 3 * kLines samples per channel.
  if (m_frames >= kProcessedLag) Append(kLines);
  ++m_frames;
}

void FrameSynthesiser::Finish() {
  if (m_finished) return;
  m_finished = true;
  // A zeroed spectrum with no hits makes this extra step synthesise silence, so the last frame's
  // overlap-add completes against a silent next frame.
  std::memset(m_kernel->reconLines, 0, sizeof(m_kernel->reconLines));
  const bool none[2] = {false, false};
  Synthesise(none);
  // Input frame Frames() - 2: its first half is complete.
  if (m_frames >= kProcessedLag) Append(kHalf);
}

DecodedFrames DecodeStreamFrames(const std::vector<uint8_t>& stream) {
  DecodedFrames out;
  const ParsedStream parsed = ParseStream(stream);
  if (!parsed.ok) {
    out.error = parsed.error;
    return out;
  }
  auto frame = std::make_unique<FrameData>();
  for (size_t b = 0; b < parsed.blocks.size(); ++b) {
    const ParsedBlock& block = parsed.blocks[b];
    // kPayloadHeaderBytes zero bytes go in front of each block's coded bytes before the decoder is
    // built on the combined buffer.
    std::vector<uint8_t> payload(vosk::kPayloadHeaderBytes, 0);
    payload.insert(payload.end(), block.coded.begin(), block.coded.end());
    auto decoder =
        std::make_unique<BlockDecoderTestonly>(payload.data(), static_cast<int32_t>(payload.size()), vosk::kChannels);
    for (;;) {
      // The single heap record is cleared before each call and copied into out.frames, so every
      // decoded frame starts from all zeros.
      std::memset(frame.get(), 0, sizeof(FrameData));
      if (!decoder->NextFrame(*frame)) break;
      out.frames.push_back(*frame);
    }
    // The first block that doesn't end cleanly or yields a count other than its header's
    // frameCount stops decoding; ok stays false, and frames from earlier blocks remain in
    // out.frames.
    if (!decoder->EndedCleanly() || decoder->Frames() != static_cast<int>(block.header.frameCount)) {
      out.error = "block " + std::to_string(b) + " does not decode to its frameCount";
      return out;
    }
  }
  out.ok = true;
  return out;
}

SynthesisedStream SynthesiseStream(const std::vector<uint8_t>& stream, int frameLimit) {
  SynthesisedStream out;
  const DecodedFrames decoded = DecodeStreamFrames(stream);
  if (!decoded.ok) {
    out.error = decoded.error;
    return out;
  }
  out.streamFrames = static_cast<int>(decoded.frames.size());
  // frameLimit 0 pushes nothing, and Finish then appends nothing because m_frames is below
  // kProcessedLag.
  const int limit = (frameLimit < 0 || frameLimit > out.streamFrames) ? out.streamFrames : frameLimit;
  auto synth = std::make_unique<FrameSynthesiser>();
  for (int k = 0; k < limit; ++k) synth->Push(decoded.frames[static_cast<size_t>(k)]);
  synth->Finish();
  out.ok = true;
  out.frames = synth->Frames();
  for (int ch = 0; ch < vosk::kChannels; ++ch) out.pcm[ch] = synth->Pcm(ch);
  return out;
}

}  // namespace vosk_test
