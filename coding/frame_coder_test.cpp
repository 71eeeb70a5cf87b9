#include "coding/frame_coder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coding/bit_coder.h"
#include "coding/crc32_testonly.h"
#include "coding/decision_trace_testonly.h"
#include "coding/frame_decoder_testonly.h"
#include "include/block_header.h"
#include "include/vosk_common.h"

namespace {

using vosk::kBandCount;
using vosk::kCodedLines;

constexpr int32_t kBias = vosk::kBandIndexBias;

// ---------------------------------------------------------------------------
// Random frames.

struct FrameOptions {
  bool extremes = false;  // values the syntax cannot carry
};

void RandomHitSide(std::mt19937& rng, HitSideData& side) {
  side.present = (rng() % 3) == 0;
  side.secondPresent = (rng() % 5) == 0;
  side.position[0] = static_cast<int32_t>(rng() % 32);
  side.position[1] = static_cast<int32_t>(rng() % 32);
  // Any flag stream is a well-formed walk: only the low bit of a byte counts,
  // and four trees read at most 4 x 94 flags and 4 x 64 levels. How deep the
  // trees go depends on how often the bytes say "split".
  const uint32_t splitPercent = rng() % 101;
  for (uint8_t& f : side.flagsA) f = static_cast<uint8_t>((rng() % 100 < splitPercent ? 1 : 0) | (rng() & 0xFE));
  for (uint8_t& f : side.flagsB) f = static_cast<uint8_t>((rng() % 100 < splitPercent ? 1 : 0) | (rng() & 0xFE));
  for (int8_t& l : side.levelsA) l = static_cast<int8_t>(static_cast<int>(rng() % 31) - 15);
  for (int8_t& l : side.levelsB) l = static_cast<int8_t>(static_cast<int>(rng() % 31) - 15);
}

int32_t RandomLine(std::mt19937& rng, int i, bool extremes) {
  const uint32_t r = rng() % 1000;
  const int density = i < 128 ? 400 : (i < 400 ? 150 : 40);
  if (static_cast<int>(r) >= density) return 0;
  int32_t v;
  const uint32_t kind = rng() % 100;
  if (kind < 70) {
    v = static_cast<int32_t>(rng() % 4) + 1;
  } else if (kind < 95) {
    v = static_cast<int32_t>(rng() % 200) + 5;
  } else {
    const int bits = static_cast<int>(rng() % 25) + 1;
    v = static_cast<int32_t>((rng() & ((1u << bits) - 1u)) | (1u << (bits - 1))) + 3;
  }
  if (extremes && rng() % 50 == 0) {
    const int32_t wild[] = {INT32_MIN, INT32_MAX, (1 << 25) + 3, -((1 << 25) + 3), (1 << 25) + 2};
    return wild[rng() % 5];
  }
  return (rng() & 1) ? -v : v;
}

// A frame that moves on from `prev` (band indices, noise levels) in every way
// the syntax distinguishes.
void RandomFrame(std::mt19937& rng, const FrameData& prev, FrameData& f, int channels, const FrameOptions& opt) {
  std::memset(&f, 0, sizeof(f));
  for (int ch = 0; ch < 2; ++ch) {
    const uint32_t how = rng() % 10;
    for (int k = 0; k < kBandCount; ++k) {
      int32_t v = prev.bandIndex[ch][k];
      if (how >= 3) {  // changed: deltas of every size
        const uint32_t size = rng() % 100;
        int32_t d = 0;
        if (size >= 95) {
          d = static_cast<int32_t>(rng() % 8001) - 4000;
        } else if (size >= 80) {
          d = static_cast<int32_t>(rng() % 201) - 100;
        } else if (size >= 50) {
          d = static_cast<int32_t>(rng() % 7) - 3;
        }
        v = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(int64_t{v} + d, kBias), kBias + 8191));
      }
      f.bandIndex[ch][k] = v;
    }
  }
  if (rng() % 4 == 0) std::memcpy(f.bandIndex[1], f.bandIndex[0], sizeof(f.bandIndex[0]));
  if (opt.extremes && rng() % 3 == 0) {
    f.bandIndex[rng() % 2][rng() % kBandCount] = (rng() & 1) ? INT32_MIN : INT32_MAX;
  }
  f.fullStereo = static_cast<int32_t>(rng() % 2);
  for (int ch = 0; ch < 2; ++ch) {
    const uint32_t how = rng() % 8;
    if (how == 0) continue;  // no line
    for (int i = 0; i < kCodedLines; ++i) f.lines[ch][i] = RandomLine(rng, i, opt.extremes);
    if (how == 1) {  // a single line, possibly beyond what a short channel codes
      std::memset(f.lines[ch], 0, sizeof(f.lines[ch]));
      f.lines[ch][rng() % kCodedLines] = 1;
    }
  }
  for (int ch = 0; ch < 2; ++ch) {
    f.noiseLevel[ch] = rng() % 3 == 0 ? prev.noiseLevel[ch] : static_cast<int32_t>(rng() % 32);
    if (opt.extremes && rng() % 10 == 0) f.noiseLevel[ch] = (rng() & 1) ? -7 : 99;
  }
  if (rng() % 2 == 0) {
    f.noiseLevel[0] = prev.noiseLevel[0];
    f.noiseLevel[1] = prev.noiseLevel[1];
  }
  RandomHitSide(rng, f.hitSide[0]);
  RandomHitSide(rng, f.hitSide[1]);
  f.blockLength = rng() % 2 ? 432 : static_cast<int32_t>(rng() % 1024);
  (void)channels;
}

// ---------------------------------------------------------------------------
// Block encoding and decoding.

struct Block {
  std::vector<FrameData> frames;  // as EncodeFrame left them
  std::vector<int> tagged;        // the tag given to each frame (1) or none (0)
  std::vector<uint8_t> payload;   // the payload as the flush leaves it
};

class FrameCoderTest : public ::testing::Test {
 public:
  void SetUp() override {
    coder.reset(new CFrameCoder());
    buffer.assign(vosk::kPayloadCapacity, 0xEE);
  }

  void Begin(int channels) { coder->BeginBlock(buffer.data(), channels, 0, 1); }

  std::vector<uint8_t> Flush() {
    FlushCoder(coder->Coder());
    const int32_t size = coder->Coder().outPos;
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + size);
  }

  // Codes `input` as one block; the tag, when given, goes to every frame (it
  // is coded in the first only).
  Block EncodeBlock(const std::vector<FrameData>& input, int channels, const uint8_t* tag) {
    Block b;
    Begin(channels);
    for (const FrameData& f : input) {
      b.frames.push_back(f);
      coder->EncodeFrame(b.frames.back(), tag);
      b.tagged.push_back(tag != nullptr);
    }
    b.payload = Flush();
    return b;
  }

  std::unique_ptr<CFrameCoder> coder;
  std::vector<uint8_t> buffer;
};

const uint8_t kTag[32] = {'V', 'o', 's', 'k', ' ', 't', 'a', 'g', 0, 1, 2, 3, 255, 254, 128, 127,
                          9, 9, 9, 9, 0, 0, 0, 0, 'e', 'n', 'd', '.', 1, 0, 1, 0};

// The fields a decoder rebuilds, compared against the record as EncodeFrame
// left it. (The gain-grid streams are compared by coding the decoded frames
// again; see RoundTrip.)
void ExpectSameCodedFields(const FrameData& want, const FrameData& got, int channels, bool first,
                           const std::string& where) {
  for (int ch = 0; ch < channels; ++ch) {
    for (int k = 0; k < kBandCount; ++k) {
      ASSERT_EQ(got.bandIndex[ch][k], want.bandIndex[ch][k]) << where << " ch " << ch << " band " << k;
    }
    const int n = (ch == 0 || want.fullStereo) ? kCodedLines : vosk::kShortLines;
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(got.lines[ch][i], want.lines[ch][i]) << where << " ch " << ch << " line " << i;
    }
    ASSERT_EQ(got.noiseLevel[ch], want.noiseLevel[ch]) << where << " ch " << ch;
    const HitSideData& a = want.hitSide[ch];
    const HitSideData& b = got.hitSide[ch];
    ASSERT_EQ(b.present != 0, a.present != 0) << where;
    ASSERT_EQ(b.secondPresent != 0, a.secondPresent != 0) << where;
    if (a.present) {
      ASSERT_EQ(b.position[0], a.position[0]) << where;
    }
    if (a.secondPresent) {
      ASSERT_EQ(b.position[1], a.position[1]) << where;
    }
  }
  if (channels == 2) {
    ASSERT_EQ(got.fullStereo, want.fullStereo) << where;
  }
  if (first) {
    ASSERT_EQ(got.blockLength, want.blockLength) << where;
  }
}

// Decodes `b`, compares every frame, checks that the block ends where the
// flush put its end, and codes the decoded frames again, which must give the
// same payload.
void RoundTrip(FrameCoderTest& t, const Block& b, int channels, const std::string& where) {
  auto dec = std::make_unique<BlockDecoderTestonly>(b.payload.data(), static_cast<int32_t>(b.payload.size()),
                                                    channels);
  std::vector<FrameData> decoded;
  std::unique_ptr<FrameData> f(new FrameData());
  uint8_t tag[32];
  while (true) {
    std::memset(f.get(), 0, sizeof(FrameData));
    std::memset(tag, 0xCC, sizeof(tag));
    if (!dec->NextFrame(*f, tag)) break;
    const size_t x = decoded.size();
    ASSERT_LT(x, b.frames.size()) << where << ": more frames decoded than coded";
    ExpectSameCodedFields(b.frames[x], *f, channels, x == 0, where + " frame " + std::to_string(x));
    if (::testing::Test::HasFatalFailure()) return;
    if (x == 0) {
      ASSERT_EQ(dec->Models().userTag.tagPresentBit, b.tagged[0]) << where;
      if (b.tagged[0]) {
        ASSERT_EQ(std::memcmp(tag, kTag, 32), 0) << where;
      }
    }
    // A one-channel frame does not code the second noise word, which the
    // noise-same decision still compares: take it from the coded record.
    if (channels == 1) f->noiseLevel[1] = b.frames[x].noiseLevel[1];
    decoded.push_back(*f);
  }
  ASSERT_EQ(decoded.size(), b.frames.size()) << where;
  ASSERT_TRUE(dec->EndedCleanly()) << where << ": read " << dec->Decoder().BytesRead() << " of "
                                   << b.payload.size() - 12 << " coded bytes";

  const Block again = t.EncodeBlock(decoded, channels, b.tagged[0] ? kTag : nullptr);
  ASSERT_EQ(again.payload, b.payload) << where << ": the decoded frames code differently";
}

TEST_F(FrameCoderTest, RandomBlocksRoundTrip) {
  for (int channels = 1; channels <= 2; ++channels) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(channels));
      std::unique_ptr<FrameData> prev(new FrameData());
      for (int ch = 0; ch < 2; ++ch) {
        for (int k = 0; k < kBandCount; ++k) prev->bandIndex[ch][k] = 4146;
        prev->noiseLevel[ch] = 31;
      }
      // Several blocks on the same coder: each must decode on its own.
      for (int blk = 0; blk < 3; ++blk) {
        const int count = 1 + static_cast<int>(rng() % 24);
        std::vector<FrameData> input(static_cast<size_t>(count));
        FrameOptions opt;
        opt.extremes = seed % 4 == 0;
        for (FrameData& f : input) {
          RandomFrame(rng, *prev, f, channels, opt);
          *prev = f;
        }
        const bool tagged = rng() % 2;
        const Block b = EncodeBlock(input, channels, tagged ? kTag : nullptr);
        const std::string where = "channels " + std::to_string(channels) + " seed " + std::to_string(seed) +
                                  " block " + std::to_string(blk);
        RoundTrip(*this, b, channels, where);
        if (HasFatalFailure()) return;
        // Values the syntax carries pass unchanged.
        if (!opt.extremes) {
          for (int x = 0; x < count; ++x) {
            for (int ch = 0; ch < channels; ++ch) {
              ASSERT_EQ(std::memcmp(b.frames[static_cast<size_t>(x)].lines[ch], input[static_cast<size_t>(x)].lines[ch],
                                    sizeof(int32_t) * kCodedLines),
                        0);
              ASSERT_EQ(std::memcmp(b.frames[static_cast<size_t>(x)].bandIndex[ch],
                                    input[static_cast<size_t>(x)].bandIndex[ch], sizeof(int32_t) * kBandCount),
                        0);
              ASSERT_EQ(b.frames[static_cast<size_t>(x)].noiseLevel[ch], input[static_cast<size_t>(x)].noiseLevel[ch]);
            }
          }
        }
      }
    }
  }
}

// Values beyond what the syntax carries are coded saturated, the record
// holds what was coded, and the block stays decodable around them.
TEST_F(FrameCoderTest, UnrepresentableValuesAreSaturated) {
  std::vector<FrameData> input(3);
  for (FrameData& f : input) std::memset(&f, 0, sizeof(f));
  const int32_t top = vosk::kMaxCodedMagnitude;
  input[0].lines[0][0] = INT32_MIN;
  input[0].lines[0][1] = INT32_MAX;
  input[0].lines[0][2] = top + 1;
  input[0].lines[0][3] = -top;
  input[0].lines[0][4] = 7;
  input[0].lines[1][703] = INT32_MIN;
  input[0].fullStereo = 1;
  for (int k = 0; k < kBandCount; ++k) input[0].bandIndex[0][k] = input[0].bandIndex[1][k] = 4146;
  input[0].bandIndex[0][3] = INT32_MIN;  // delta wraps to a large positive value
  input[0].bandIndex[1][5] = INT32_MAX;
  input[0].noiseLevel[0] = -3;
  input[0].noiseLevel[1] = 1000;
  input[1] = input[0];
  input[1].lines[0][0] = 5;  // ordinary values after the saturated ones
  input[1].noiseLevel[0] = 12;
  input[1].noiseLevel[1] = 1000;  // never equal to the last coded level: coded again, saturated
  input[2] = input[1];

  const Block b = EncodeBlock(input, 2, nullptr);
  const FrameData& f0 = b.frames[0];
  EXPECT_EQ(f0.lines[0][0], -top);
  EXPECT_EQ(f0.lines[0][1], top);
  EXPECT_EQ(f0.lines[0][2], top);
  EXPECT_EQ(f0.lines[0][3], -top);
  EXPECT_EQ(f0.lines[0][4], 7);
  EXPECT_EQ(f0.lines[1][703], -top);
  // INT32_MIN - 4146 wraps to 2^31 - 4146, beyond the limit: the delta is
  // coded as +top, so the band index becomes 4146 + top.
  EXPECT_EQ(f0.bandIndex[0][3], 4146 + top);
  EXPECT_EQ(f0.bandIndex[1][5], 4146 + top);
  EXPECT_EQ(f0.noiseLevel[0], 0);
  EXPECT_EQ(f0.noiseLevel[1], 31);
  EXPECT_EQ(b.frames[1].lines[0][0], 5);
  EXPECT_EQ(b.frames[1].noiseLevel[0], 12);
  EXPECT_EQ(b.frames[1].noiseLevel[1], 31);
  RoundTrip(*this, b, 2, "saturated");
}

// The second channel's differs decision looks at the indices its deltas would
// code, saturated like the first channel's: a record coded again as the coder
// left it codes the same bytes, also when both channels held the same index
// beyond the syntax (an infinite masking threshold gives INT32_MIN). Each case
// codes two frames: the second starts from the saturated history.
struct SecondChannelBandCase {
  const char* name;
  int32_t first;   // band index of channel 0 in bands 0, 1 and 25..28
  int32_t second;  // of channel 1 in the same bands
};

class SecondChannelBandsTest : public FrameCoderTest,
                               public ::testing::WithParamInterface<SecondChannelBandCase> {};

TEST_P(SecondChannelBandsTest, CompareAsCoded) {
  const SecondChannelBandCase& c = GetParam();
  std::vector<FrameData> input(2);
  for (FrameData& f : input) {
    std::memset(&f, 0, sizeof(f));
    for (int k = 0; k < kBandCount; ++k) f.bandIndex[0][k] = f.bandIndex[1][k] = vosk::kBandHistoryInit + 5;
    for (int k : {0, 1, 25, 26, 27, 28}) {
      f.bandIndex[0][k] = c.first;
      f.bandIndex[1][k] = c.second;
    }
    f.lines[0][3] = 9;
    f.fullStereo = 1;
  }
  input[1].bandIndex[1][7] = vosk::kBandHistoryInit + 6;  // the second frame changes a band of its own
  const Block b = EncodeBlock(input, 2, nullptr);
  RoundTrip(*this, b, 2, c.name);
}

constexpr int32_t kHistory = vosk::kBandHistoryInit;
const SecondChannelBandCase kSecondChannelBandCases[] = {
    {"SameBeyondTheSyntax", INT32_MIN + 4090, INT32_MIN + 4090},
    {"BeyondSaturatingAlike", kHistory + (1 << 30), kHistory + (1 << 29)},
    {"SecondAtTheFirstsSaturatedValue", kHistory + (1 << 30), kHistory + vosk::kMaxCodedMagnitude},
    {"BeyondSaturatingApart", kHistory + (1 << 30), kHistory - (1 << 30)},
    {"SameWithinTheSyntax", kHistory + 40, kHistory + 40},
    {"ApartWithinTheSyntax", kHistory + 40, kHistory + 41},
};
INSTANTIATE_TEST_SUITE_P(Cases, SecondChannelBandsTest, ::testing::ValuesIn(kSecondChannelBandCases),
                         [](const ::testing::TestParamInfo<SecondChannelBandCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Decision counts and telling bits, from a recording of the frame's steps.

// The frame's steps one by one on a recording coder that also feeds the range
// encoder, so each step's decisions can be counted.
struct StepTraces {
  std::vector<DecisionTraceEntry> cont, hits, length, tag, bands[2], lines[2], noise;
};

StepTraces RecordFrame(CFrameCoder& fc, FrameData& frame, const uint8_t* tag) {
  using namespace frame_syntax;
  RangeEncoderPort port(fc.Coder());
  CEntropyCoder& e = fc.entropy;
  StepTraces t;
  auto step = [&](std::vector<DecisionTraceEntry>& into, auto body) {
    RecordingCoder rec(&port);
    body(rec);
    into = rec.trace;
  };
  step(t.cont, [&](RecordingCoder& c) { EncodeContinue(c); });
  step(t.hits, [&](RecordingCoder& c) { EncodeHitSide(c, e, fc.channels, frame); });
  step(t.length, [&](RecordingCoder& c) { EncodeBlockLength(c, e, frame); });
  step(t.tag, [&](RecordingCoder& c) { EncodeUserTag(c, e.userTag, e.headerPending, tag); });
  for (int ch = 0; ch < fc.channels; ++ch) {
    step(t.bands[ch], [&](RecordingCoder& c) { EncodeChannelBands(c, e, frame, ch); });
    step(t.lines[ch], [&](RecordingCoder& c) { EncodeChannelLines(c, e, frame, ch); });
  }
  step(t.noise, [&](RecordingCoder& c) { EncodeNoiseLevels(c, e, frame, fc.channels); });
  return t;
}

std::vector<uint32_t> Bits(const std::vector<DecisionTraceEntry>& t) {
  std::vector<uint32_t> bits;
  for (const DecisionTraceEntry& e : t) bits.push_back(e.value);
  return bits;
}

std::unique_ptr<FrameData> QuietFrame() {
  std::unique_ptr<FrameData> f(new FrameData());
  std::memset(f.get(), 0, sizeof(FrameData));
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < kBandCount; ++k) f->bandIndex[ch][k] = 4146;
    f->noiseLevel[ch] = 31;
  }
  f->blockLength = 432;
  f->fullStereo = 1;
  return f;
}

// The recorded steps are EncodeFrame: same bytes, same hit bookkeeping.
TEST_F(FrameCoderTest, RecordedStepsAreEncodeFrame) {
  std::unique_ptr<CFrameCoder> other(new CFrameCoder());
  std::vector<uint8_t> otherBuffer(vosk::kPayloadCapacity, 0xEE);
  std::mt19937 rng(5);
  std::unique_ptr<FrameData> prev = QuietFrame();
  std::unique_ptr<FrameData> a(new FrameData()), b(new FrameData());
  Begin(2);
  other->BeginBlock(otherBuffer.data(), 2, 0, 1);
  for (int x = 0; x < 12; ++x) {
    RandomFrame(rng, *prev, *a, 2, FrameOptions());
    *prev = *a;
    *b = *a;
    const int32_t before = coder->Coder().outPos;
    coder->EncodeFrame(*a, kTag);
    ASSERT_GE(coder->Coder().hitMark, before);
    ASSERT_GE(coder->Coder().hitSize, 0);
    ASSERT_LE(coder->Coder().hitMark + coder->Coder().hitSize, coder->Coder().outPos);

    // The same frame through the steps, measuring outPos around the hit side
    // records, the block length and the tag.
    using namespace frame_syntax;
    RangeEncoderPort port(other->Coder());
    EncodeContinue(port);
    const int32_t mark = other->Coder().outPos;
    EncodeHitSide(port, other->entropy, 2, *b);
    EncodeBlockLength(port, other->entropy, *b);
    EncodeUserTag(port, other->entropy.userTag, other->entropy.headerPending, kTag);
    const int32_t size = other->Coder().outPos - mark;
    for (int ch = 0; ch < 2; ++ch) {
      EncodeChannelBands(port, other->entropy, *b, ch);
      EncodeChannelLines(port, other->entropy, *b, ch);
    }
    EncodeNoiseLevels(port, other->entropy, *b, 2);
    ASSERT_EQ(coder->Coder().hitMark, mark) << x;
    ASSERT_EQ(coder->Coder().hitSize, size) << x;
  }
  FlushCoder(coder->Coder());
  FlushCoder(other->Coder());
  ASSERT_EQ(coder->Coder().outPos, other->Coder().outPos);
  EXPECT_EQ(std::memcmp(buffer.data(), otherBuffer.data(), static_cast<size_t>(coder->Coder().outPos)), 0);
}

TEST_F(FrameCoderTest, BlockLengthAndTagOnlyInTheFirstFrame) {
  Begin(2);
  std::unique_ptr<FrameData> f = QuietFrame();
  StepTraces first = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(Bits(first.cont), std::vector<uint32_t>({1}));
  EXPECT_EQ(first.cont[0].param, 1u);
  // 432 / 4 = 108, least significant bit first.
  EXPECT_EQ(Bits(first.length), std::vector<uint32_t>({0, 0, 1, 1, 0, 1, 1, 0}));
  EXPECT_EQ(first.length[0].param, 16384u);  // headerModel starts at 1/2
  EXPECT_EQ(f->blockLength, 432);
  // No tag: one decision 0 at probability 1/2.
  ASSERT_EQ(first.tag.size(), 1u);
  EXPECT_EQ(first.tag[0].value, 0u);
  EXPECT_EQ(first.tag[0].param, 16384u);
  EXPECT_EQ(coder->entropy.headerPending, 0);

  StepTraces second = RecordFrame(*coder, *f, kTag);
  EXPECT_TRUE(second.length.empty());
  EXPECT_TRUE(second.tag.empty());

  // A block length is carried as (blockLength >> 2) AND 255, times 4.
  Begin(2);
  f->blockLength = 1030;
  RecordFrame(*coder, *f, kTag);
  EXPECT_EQ(f->blockLength, (1030 >> 2 & 255) << 2);
}

TEST_F(FrameCoderTest, DecisionCountsOfTheFrameElements) {
  Begin(2);
  std::unique_ptr<FrameData> f = QuietFrame();
  // First frame of a block: indices equal to 4146 and noise levels equal to 31
  // cost one decision each; empty lines one decision per channel; a frame
  // without hits codes fullStereo and four presence decisions.
  StepTraces t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(t.hits.size(), 5u);
  EXPECT_EQ(Bits(t.bands[0]), std::vector<uint32_t>({0}));
  EXPECT_EQ(Bits(t.bands[1]), std::vector<uint32_t>({0}));
  EXPECT_EQ(Bits(t.lines[0]), std::vector<uint32_t>({0}));
  EXPECT_EQ(Bits(t.lines[1]), std::vector<uint32_t>({0}));
  EXPECT_EQ(Bits(t.noise), std::vector<uint32_t>({1}));

  // Channel 0 changes; channel 1 takes channel 0's new indices: changed and
  // not differing, no deltas.
  for (int k = 0; k < kBandCount; ++k) f->bandIndex[0][k] = f->bandIndex[1][k] = 4146 + k;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(t.bands[0][0].value, 1u);
  EXPECT_GT(t.bands[0].size(), 1u + kBandCount);
  EXPECT_EQ(Bits(t.bands[1]), std::vector<uint32_t>({1, 0}));
  // Both channels' histories took the new indices: the same indices again
  // cost one decision each.
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(Bits(t.bands[0]), std::vector<uint32_t>({0}));
  EXPECT_EQ(Bits(t.bands[1]), std::vector<uint32_t>({0}));
  // Channel 1 differs from channel 0: changed, differs, 29 deltas.
  f->bandIndex[1][28] += 1;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(t.bands[1].size(), 2u + kBandCount + 2u);  // 28 zero deltas, then zero, sign and m = 1
  EXPECT_EQ(t.bands[1][0].value, 1u);
  EXPECT_EQ(t.bands[1][1].value, 1u);

  // One channel's noise level changes: both channels are coded, five bits each.
  f->noiseLevel[1] = 6;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(Bits(t.noise), std::vector<uint32_t>({0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0}));
  f->noiseLevel[1] = 6;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(Bits(t.noise), std::vector<uint32_t>({1}));

  // Not full stereo: the second channel codes lines 0..255 only. A line
  // above 255 alone makes no line present; line 0 makes 256 values.
  f->fullStereo = 0;
  f->lines[1][300] = 9;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(Bits(t.lines[1]), std::vector<uint32_t>({0}));
  f->lines[1][0] = 1;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(t.lines[1].size(), 1u + 256u + 2u);  // present, 256 zero decisions, sign and m = 1
  f->fullStereo = 1;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_GT(t.lines[1].size(), 1u + 704u);
}

// Each frame-level model adapts with its own rate table and floor.
TEST_F(FrameCoderTest, FrameModelsUseTheirRatesAndFloors) {
  auto adapted = [](std::initializer_list<int> bits, int table, int k) {
    BitModelData m = {16384, 1};
    for (int bit : bits) AdaptModel(m, bit, RateTable(table), k);
    return m;
  };
  auto same = [](const BitModelData& a, const BitModelData& b) { return a.prob == b.prob && a.count == b.count; };
  Begin(2);
  std::unique_ptr<FrameData> f = QuietFrame();
  for (int k = 0; k < kBandCount; ++k) f->bandIndex[1][k] = 4000;  // channel 1 changed and differs
  f->lines[0][0] = 1;                                              // channel 0 has lines
  f->noiseLevel[0] = 2;                                            // noise changed
  RecordFrame(*coder, *f, nullptr);
  const CEntropyCoder& e = coder->entropy;
  // Block length 108: bits 0, 0, 1, 1, 0, 1, 1, 0, table 8 (350, 2050), K 960.
  EXPECT_TRUE(same(e.headerModel, adapted({0, 0, 1, 1, 0, 1, 1, 0}, 8, 960)));
  // Bands changed: channel 0 no, channel 1 yes; table 31 (2, 100), K 10.
  EXPECT_TRUE(same(e.frameFlagModels[2], adapted({0, 1}, 31, 10)));
  EXPECT_TRUE(same(e.frameFlagModels[3], adapted({1}, 31, 35)));
  EXPECT_TRUE(same(e.frameFlagModels[1], adapted({1, 0}, 31, 18)));
  EXPECT_TRUE(same(e.frameFlagModels[0], adapted({}, 31, 0)));
  // Noise: not same (context 0), table 4 (550, 4096), K 4; then channel 0's
  // level 2 = 00010 down the tree of previous level 31, table 2 (700, 4096),
  // K 5792, and channel 1's 31 = 11111.
  EXPECT_TRUE(same(e.noiseSameModels[0], adapted({0}, 4, 4)));
  const int nodes0[5] = {1, 2, 4, 8, 17};
  const int bits0[5] = {0, 0, 0, 1, 0};
  const int nodes1[5] = {1, 3, 7, 15, 31};
  for (int b = 0; b < 5; ++b) {
    EXPECT_TRUE(same(e.noiseTreeModels[0][31][nodes0[b]], adapted({bits0[b]}, 2, 5792))) << b;
    EXPECT_TRUE(same(e.noiseTreeModels[1][31][nodes1[b]], adapted({1}, 2, 5792))) << b;
  }
  EXPECT_EQ(e.prevNoise[0], 2);
  EXPECT_EQ(e.prevNoise[1], 31);
  EXPECT_EQ(e.noiseSameHistory[0], 0);
  // The next frame's noise-same decision takes context 0 + 2 * 0 again, the
  // one after that context 1 + 2 * 0 once a same decision was 1.
  RecordFrame(*coder, *f, nullptr);
  EXPECT_TRUE(same(e.noiseSameModels[0], adapted({0, 1}, 4, 4)));
  RecordFrame(*coder, *f, nullptr);
  EXPECT_TRUE(same(e.noiseSameModels[1], adapted({1}, 4, 4)));
  RecordFrame(*coder, *f, nullptr);
  EXPECT_TRUE(same(e.noiseSameModels[3], adapted({1}, 4, 4)));
}

TEST_F(FrameCoderTest, MonoFrameCodesOneChannel) {
  Begin(1);
  std::unique_ptr<FrameData> f = QuietFrame();
  f->lines[1][5] = 3;  // not coded in a one-channel frame
  StepTraces t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(t.hits.size(), 2u);  // two presence decisions, no fullStereo
  EXPECT_TRUE(t.bands[1].empty());
  EXPECT_TRUE(t.lines[1].empty());
  EXPECT_EQ(Bits(t.noise), std::vector<uint32_t>({1}));
  // Both noise words are compared: the unused second one must still equal
  // its last coded value (31 at the block start) for "same".
  f->noiseLevel[1] = 4;
  t = RecordFrame(*coder, *f, nullptr);
  EXPECT_EQ(t.noise.size(), 6u);
  EXPECT_EQ(t.noise[0].value, 0u);
}

// ---------------------------------------------------------------------------
// Block reset.

TEST_F(FrameCoderTest, BeginBlockWritesHeaderAndResetsCoder) {
  coder->noFlush = 5;
  Begin(2);
  const uint8_t header[12] = {0x3C, 0x42, 0x4C, 0x3E, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buffer.data(), header, 12), 0);
  EXPECT_EQ(coder->Coder().outPos, 12);
  EXPECT_EQ(coder->Coder().outPosAtLastFrame, 0);
  EXPECT_EQ(coder->Coder().byteCount, 0u);
  EXPECT_EQ(coder->Coder().crc, 0u);
  EXPECT_EQ(coder->noFlush, 0);
  EXPECT_EQ(coder->channels, 2);
  EXPECT_EQ(coder->out, buffer.data());
  EXPECT_EQ(coder->entropy.headerPending, 1);
  std::unique_ptr<FrameData> f = QuietFrame();
  coder->EncodeFrame(*f, nullptr);
  const std::vector<uint8_t> p = Flush();
  EXPECT_EQ(p[12], 0x00);  // the first coded byte of a block
  EXPECT_EQ(coder->Coder().byteCount, p.size() - 12);
  EXPECT_EQ(coder->Coder().crc, BitwiseCrc32(p.data() + 12, p.size() - 12));
}

// Every model group, history and context restarts: a block codes the same
// whatever blocks came before it.
TEST_F(FrameCoderTest, BlocksAreIndependent) {
  for (int channels = 1; channels <= 2; ++channels) {
    std::mt19937 rng(77u + static_cast<uint32_t>(channels));
    std::unique_ptr<FrameData> prev = QuietFrame();
    std::vector<FrameData> a(10), junk(10);
    for (FrameData& f : a) {
      RandomFrame(rng, *prev, f, channels, FrameOptions());
      *prev = f;
    }
    FrameOptions wild;
    wild.extremes = true;
    for (FrameData& f : junk) {
      RandomFrame(rng, *prev, f, channels, wild);
      *prev = f;
    }
    const Block first = EncodeBlock(a, channels, kTag);
    EncodeBlock(junk, channels, nullptr);
    const Block again = EncodeBlock(a, channels, kTag);
    EXPECT_EQ(first.payload, again.payload) << channels;
  }
}

// ---------------------------------------------------------------------------
// The payload bound.

// Frames that cost as much as the syntax allows: every value at the limit of
// the escape with random signs, band deltas at the limit, all four hits split
// to single cells with levels of 8..15, a tag, and noise levels that change.
void WorstFrame(std::mt19937& rng, FrameData& f, int x, bool mixed) {
  std::memset(&f, 0, sizeof(f));
  const int32_t top = vosk::kMaxCodedMagnitude;
  for (int ch = 0; ch < 2; ++ch) {
    for (int k = 0; k < kBandCount; ++k) {
      f.bandIndex[ch][k] = ((x + k + ch) & 1) ? INT32_MIN / 2 : INT32_MAX / 2;
      if (mixed && rng() % 3 == 0) f.bandIndex[ch][k] = static_cast<int32_t>(rng());
    }
    for (int i = 0; i < kCodedLines; ++i) {
      int32_t v = (rng() & 1) ? top : -top;
      if (mixed) {
        const uint32_t r = rng() % 4;
        if (r == 0) {
          v = 0;
        } else if (r == 1) {
          v = static_cast<int32_t>(rng() % 9) - 4;
        } else if (r == 2) {
          v = static_cast<int32_t>(rng());
        }
      }
      f.lines[ch][i] = v;
    }
    f.noiseLevel[ch] = static_cast<int32_t>((x * 13 + ch * 7 + static_cast<int>(rng() % 3)) & 31);
    HitSideData& h = f.hitSide[ch];
    h.present = h.secondPresent = 1;
    h.position[0] = static_cast<int32_t>(rng() % 32);
    h.position[1] = static_cast<int32_t>(rng() % 32);
    for (uint8_t& b : h.flagsA) b = static_cast<uint8_t>(mixed ? rng() : 255);
    for (uint8_t& b : h.flagsB) b = static_cast<uint8_t>(mixed ? rng() : 255);
    for (int8_t& l : h.levelsA) l = static_cast<int8_t>(static_cast<int>(rng() % 8 + 8) * ((rng() & 1) ? -1 : 1));
    for (int8_t& l : h.levelsB) l = static_cast<int8_t>(static_cast<int>(rng() % 8 + 8) * ((rng() & 1) ? -1 : 1));
  }
  f.fullStereo = 1;
  f.blockLength = 1020;
}

TEST_F(FrameCoderTest, WorstFramesStayWithinTheBound) {
  int32_t largest = 0;
  for (int mixed = 0; mixed < 2; ++mixed) {
    std::mt19937 rng(1234u + static_cast<uint32_t>(mixed));
    std::unique_ptr<FrameData> f(new FrameData());
    // Blocks of 1 to 5 frames; the last frame of each is followed by the flush.
    for (int frames = 1; frames <= 5; ++frames) {
      Begin(2);
      for (int x = 0; x < frames; ++x) {
        WorstFrame(rng, *f, x, mixed != 0);
        const int32_t before = coder->CommittedBytes();
        coder->EncodeFrame(*f, kTag);
        int32_t grown = coder->CommittedBytes() - before;
        if (x == frames - 1) {
          FlushCoder(coder->Coder());
          grown = coder->Coder().outPos - before;
        }
        largest = std::max(largest, grown);
        ASSERT_LE(grown, vosk::kMaxFrameBytes) << "mixed " << mixed << " frame " << x;
      }
      ASSERT_EQ(coder->Coder().overflow, 0);
    }
  }
  RecordProperty("LargestFrameBytes", largest);
}

}  // namespace
