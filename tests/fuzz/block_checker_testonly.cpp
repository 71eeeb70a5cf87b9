/*
 * Checks each block payload the kernel returns against the frame records coded into it, and
 * appends the block to one stream. Checker::Block runs the checks in order: size and tag, then the
 * header registers' byte count and CRC, then a frame-by-frame decode compared by SameCodedFields,
 * then a re-encode with its own recoder that must give the same bytes, and finally the write into
 * `stream`. Checker::Stream parses everything written so far and checks the block and frame
 * totals. CodedAsQuantised holds the record given to Take, and Check compares a coded record
 * against it. Every failed requirement goes through Fail, which aborts.
 */
#include "tests/fuzz/block_checker_testonly.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coding/crc32_testonly.h"
#include "coding/frame_decoder_testonly.h"
#include "coding/range_coder.h"
#include "frontend/block_writer.h"
#include "frontend/stream_reader_testonly.h"
#include "include/Wendrel.h"

namespace vosk_fuzz {

void Fail(const char* what, long a, long b) {
  std::fprintf(stderr, "fuzz: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

void CodedAsQuantised::Check(const FrameData& coded, int channels) const {
  const FrameData& q = *m_quantised;
  for (int ch = 0; ch < channels; ++ch) {
    for (int b = 0; b < vosk::kBandCount; ++b) {
      Require(coded.bandIndex[ch][b] == q.bandIndex[ch][b], "band index coded as quantised", b,
              q.bandIndex[ch][b]);
    }
    // A second channel without full stereo carries only kShortLines lines, so only those are
    // compared; the first channel, or both channels in full stereo, carry kCodedLines.
    const int n = (ch == 0 || coded.fullStereo != 0) ? vosk::kCodedLines : vosk::kShortLines;
    for (int l = 0; l < n; ++l) {
      Require(coded.lines[ch][l] == q.lines[ch][l], "line coded as quantised", l, q.lines[ch][l]);
    }
  }
}

void Checker::Block(const uint8_t* payload, int size, const OpenBlock& b, int coderCapacity) {
  Require(size >= vosk::kPayloadHeaderBytes && size <= coderCapacity, "payload size", size, coderCapacity);
  Require(std::memcmp(payload, vosk::kPayloadTag, 4) == 0, "payload tag");
  const uint32_t* regs = GetBlkHdr();
  // The byte count and CRC cover the payload after its first 12 bytes, so a 100-byte payload must
  // report 88.
  Require(regs[wendrel::kBlkHdrByteCount] == static_cast<uint32_t>(size - 12), "byte count", size);
  const uint32_t crc = BitwiseCrc32(payload + 12, static_cast<size_t>(size - 12));
  Require(regs[wendrel::kBlkHdrCrc] == crc, "crc");
  // 432 is also the block length given to WriteBlock below.
  Require(!b.frames.empty() && b.frames.size() <= 432u, "frames in the block", static_cast<long>(b.frames.size()));

  // Decode and compare with what was coded.
  auto decoder = std::make_unique<BlockDecoderTestonly>(payload, size, b.channels);
  auto frame = std::make_unique<FrameData>();
  std::vector<FrameData> decoded;
  uint8_t tag[32];
  for (;;) {
    // Zeroed on each pass so that fields a frame does not decode keep no values from the previous
    // frame.
    std::memset(frame.get(), 0, sizeof(FrameData));
    if (!decoder->NextFrame(*frame, tag)) break;
    const size_t x = decoded.size();
    Require(x < b.frames.size(), "more frames decoded than coded", static_cast<long>(x));
    SameCodedFields(b.frames[x], *frame, b.channels, x == 0);
    // The tag travels with the first frame only, so it is checked only there.
    if (x == 0) {
      Require((decoder->Models().userTag.tagPresentBit != 0) == b.tagged, "tag presence");
      Require(!b.tagged || std::memcmp(tag, b.tag, 32) == 0, "tag bytes");
    }
    // One channel codes no second noise word, which the noise decision
    // still compares: take it from the coded record.
    if (b.channels == 1) frame->noiseLevel[1] = b.frames[x].noiseLevel[1];
    decoded.push_back(*frame);
  }
  // The decoder must yield exactly as many frames as were coded, no more and no fewer, and must
  // stop exactly at the payload's last byte.
  Require(decoded.size() == b.frames.size(), "frames decoded", static_cast<long>(decoded.size()),
          static_cast<long>(b.frames.size()));
  Require(decoder->EndedCleanly(), "block end where the coded bytes end");

  // Code the decoded frames again.
  recoder->BeginBlock(recoded.data(), b.channels, 0, 1);
  for (FrameData& f : decoded) recoder->EncodeFrame(f, b.tagged ? b.tag : nullptr);
  FlushCoder(recoder->Coder());
  Require(recoder->Coder().outPos == size, "size coded again", recoder->Coder().outPos, size);
  // Only the bytes after the first 12 are compared, which is the same span the CRC covers.
  Require(std::memcmp(recoded.data() + 12, payload + 12, static_cast<size_t>(size - 12)) == 0,
          "bytes coded again");

  // Into the stream, as the programs write it.
  const auto put = [this](uint8_t v) { stream.push_back(v); };
  std::vector<uint8_t> copy(payload, payload + size);
  // Only the first block is written with this flag set.
  WriteBlock(put, blocks == 0, 432, static_cast<uint32_t>(b.frames.size()), copy.data(),
             static_cast<uint32_t>(size), crc);
  blocks += 1;
  frames += static_cast<int>(b.frames.size());
}

void Checker::SameCodedFields(const FrameData& want, const FrameData& got, int channels, bool first) {
  for (int ch = 0; ch < channels; ++ch) {
    Require(std::memcmp(got.bandIndex[ch], want.bandIndex[ch], sizeof(int32_t) * vosk::kBandCount) == 0,
            "band indices", ch);
    const int n = (ch == 0 || want.fullStereo != 0) ? vosk::kCodedLines : vosk::kShortLines;
    Require(std::memcmp(got.lines[ch], want.lines[ch], sizeof(int32_t) * static_cast<size_t>(n)) == 0, "lines",
            ch);
    Require(got.noiseLevel[ch] == want.noiseLevel[ch], "noise level", got.noiseLevel[ch], want.noiseLevel[ch]);
    const HitSideData& a = want.hitSide[ch];
    const HitSideData& b = got.hitSide[ch];
    Require((a.present != 0) == (b.present != 0) && (a.secondPresent != 0) == (b.secondPresent != 0),
            "hit presence", ch);
    // A hit's position is compared only when the coded record marks that hit as present.
    Require(a.present == 0 || a.position[0] == b.position[0], "first hit position", a.position[0], b.position[0]);
    Require(a.secondPresent == 0 || a.position[1] == b.position[1], "second hit position", a.position[1],
            b.position[1]);
  }
  // The full-stereo flag is only compared for two channels.
  Require(channels != 2 || got.fullStereo == want.fullStereo, "full stereo");
  Require(!first || got.blockLength == want.blockLength, "block length", got.blockLength, want.blockLength);
}

void Checker::Stream() {
  // With no blocks the stream is empty, and it is not parsed.
  if (blocks == 0) return;
  const vosk_test::ParsedStream s = vosk_test::ParseStream(stream);
  Require(s.ok, "stream reader");
  Require(static_cast<int>(s.blocks.size()) == blocks, "blocks read");
  Require(s.TotalFrames() == frames, "frames read", s.TotalFrames(), frames);
}

}  // namespace vosk_fuzz
