// Test-only frame decoder. It runs the frame syntax's own steps (frame_coder.h)
// with a decoder of the Bit/Raw interface, so every context, binarisation and
// model update is the encoder's code; the steps follow the decoded bits and
// rebuild each FrameData from them.
//
//   auto d = std::make_unique<BlockDecoderTestonly>(payload, size, channels);
//   FrameData f{};
//   while (d->NextFrame(f, tag)) { ... }   // false at the block end
//   EXPECT_TRUE(d->EndedCleanly());
//
// DecodeFrameTestonly can also be driven by any other decoder (a ReplayCoder
// of coding/decision_trace_testonly.h, for instance).
#pragma once

#include <cstdint>

#include "coding/frame_coder.h"
#include "coding/range_decoder_testonly.h"
#include "coding/user_tag_coder.h"
#include "include/block_header.h"
#include "include/frame_data.h"

// Decodes one frame whose continue decision was decoded as 1. Rebuilds the
// coded fields of `frame`: hitSide (presence, positions and the streams the
// trees read), fullStereo (two channels), blockLength (first frame of the
// block only), bandIndex[ch][0..28], lines[ch][0..n-1] and noiseLevel[ch] of
// each coded channel. When tag is not null it receives the 32 tag bytes if
// this frame carried a present tag; e.userTag.tagPresentBit tells.
template <class Decoder>
void DecodeFrameTestonly(Decoder& d, CEntropyCoder& e, int channels, FrameData& frame, uint8_t* tag) {
  using namespace frame_syntax;
  EncodeHitSide(d, e, channels, frame);
  EncodeBlockLength(d, e, frame);
  CodeUserTag(d, e.userTag, e.headerPending, nullptr, tag);
  for (int ch = 0; ch < channels; ++ch) {
    EncodeChannelBands(d, e, frame, ch);
    EncodeChannelLines(d, e, frame, ch);
  }
  EncodeNoiseLevels(d, e, frame, channels);
}

// Decodes the frames of one block's payload (the 12-byte payload header
// included, `size` bytes in all, as the flush leaves it).
class BlockDecoderTestonly {
 public:
  BlockDecoderTestonly(const uint8_t* payload, int32_t size, int channels)
      : m_decoder(payload + vosk::kPayloadHeaderBytes, size - vosk::kPayloadHeaderBytes), m_channels(channels) {
    ResetFrameModels(m_models);
  }

  // Decodes the next continue decision and, when it is 1, the frame. False at
  // the block end.
  bool NextFrame(FrameData& frame, uint8_t* tag = nullptr) {
    if (m_ended) return false;
    if (m_decoder.Bit(0, 1) == 0) {
      m_ended = true;
      return false;
    }
    DecodeFrameTestonly(m_decoder, m_models, m_channels, frame, tag);
    ++m_frames;
    return true;
  }

  // True when the block-end decision was decoded exactly where the coded
  // bytes run out and the decoder saw nothing inconsistent.
  bool EndedCleanly() const { return m_ended && m_decoder.AllBytesRead() && !m_decoder.Error(); }
  int Frames() const { return m_frames; }
  const CEntropyCoder& Models() const { return m_models; }
  const RangeDecoder& Decoder() const { return m_decoder; }

 private:
  RangeDecoder m_decoder;
  CEntropyCoder m_models;
  int m_channels;
  int m_frames = 0;
  bool m_ended = false;
};
