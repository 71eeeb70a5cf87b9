// Whole streams of both programs on generated programme material.
//
// - The stream table: size and CRC-32 of the stream that `encode` and
//   `Wendrel 0` write for each input. The two programs must agree (these
//   inputs keep every value of the analysis away from the subnormal range,
//   where encode's workers and Wendrel's flush-to-zero thread could differ),
//   and the figures guard every later change to the signal path: a change
//   that moves them needs its reason in the commit message. Regenerate the
//   table with VOSK_PRINT_STREAM_TABLE=1 and review the diff.
// - Decoded with the test-side decoder: silence codes the band indices of a
//   zero threshold in every frame; the programme's hits sit at its attacks,
//   their gain grids decode and code again to the same grid, its band
//   indices move, and every block ends where its bytes end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/grid_partition_code.h"
#include "analysis/grid_partition_code_testonly.h"
#include "analysis/masking_model.h"
#include "coding/crc32_testonly.h"
#include "coding/frame_decoder_testonly.h"
#include "frontend/pcm_testonly.h"
#include "frontend/stream_reader_testonly.h"
#include "tests/program_runs_testonly.h"
#include "tools/signals.h"

namespace {

using vosk_signals::Signal;
using vosk_test::Shell;

class Scratch : public vosk_test::ScratchDir {
 public:
  Scratch() : ScratchDir("vosk_streams_") {}
};

struct Streams {
  std::vector<uint8_t> batch;   // encode in out
  std::vector<uint8_t> stream;  // Wendrel 0 < in > out
};

Streams EncodeWithBoth(const Scratch& dir, const std::vector<uint8_t>& pcm) {
  const std::string in = dir.Path("in.pcm");
  const std::string a = dir.Path("a.vosk");
  const std::string b = dir.Path("b.vosk");
  WriteFileBytes(in, pcm);
  Streams s;
  EXPECT_EQ(Shell(std::string("'") + VOSK_ENCODE_PATH + "' '" + in + "' '" + a + "' >/dev/null 2>&1"), 0);
  EXPECT_EQ(Shell(std::string("'") + WENDREL_PROGRAM + "' 0 <'" + in + "' >'" + b + "' 2>/dev/null"), 0);
  s.batch = ReadFileBytes(a);
  s.stream = ReadFileBytes(b);
  return s;
}

struct TableRow {
  const char* name;
  Signal kind;
  size_t pairs;
  size_t size;     // bytes of the stream
  uint32_t crc;    // its CRC-32
};

// Three to nine seconds each; the programme runs through all its sections.
const TableRow kStreamTable[] = {
    {"silence", Signal::kSilence, 3 * 44100, 109, 0xCA052D60u},
    {"sine", Signal::kSine, 3 * 44100, 22649, 0xA6EA67B0u},
    {"noise", Signal::kNoise, 3 * 44100, 22100, 0xCCD55DDAu},
    {"clicks after silence", Signal::kClicksAfterSilence, 4 * 44100, 14846, 0x0E693A64u},
    {"stereo mix", Signal::kStereoMix, 4 * 44100, 33444, 0x38619493u},
    {"programme", Signal::kProgramme, 6 * vosk_signals::kSectionPairs, 84267, 0x0D8381A2u},
};

TEST(StreamTable, BothProgramsWriteTheStreamsOfTheTable) {
  Scratch dir;
  const bool print = std::getenv("VOSK_PRINT_STREAM_TABLE") != nullptr;
  for (const TableRow& row : kStreamTable) {
    const Streams s = EncodeWithBoth(dir, vosk_signals::PcmBytes(vosk_signals::MakeSignal(row.kind, row.pairs)));
    EXPECT_TRUE(vosk_test::ParseStream(s.batch).ok) << row.name;
    EXPECT_EQ(s.batch, s.stream) << row.name << ": the two programs disagree";
    const uint32_t crc = BitwiseCrc32(s.batch.data(), s.batch.size());
    if (print) std::printf("    {\"%s\", ..., %zu, 0x%08Xu},\n", row.name, s.batch.size(), crc);
    EXPECT_EQ(s.batch.size(), row.size) << row.name;
    EXPECT_EQ(crc, row.crc) << row.name;
  }
}

// Every frame of a stream, decoded.
struct DecodedStream {
  std::vector<FrameData> frames;
  bool clean = true;
};

DecodedStream Decode(const std::vector<uint8_t>& bytes) {
  DecodedStream d;
  const vosk_test::ParsedStream parsed = vosk_test::ParseStream(bytes);
  EXPECT_TRUE(parsed.ok) << parsed.error;
  for (const vosk_test::ParsedBlock& block : parsed.blocks) {
    std::vector<uint8_t> payload(vosk::kPayloadHeaderBytes, 0);
    payload.insert(payload.end(), block.coded.begin(), block.coded.end());
    auto dec = std::make_unique<BlockDecoderTestonly>(payload.data(), static_cast<int32_t>(payload.size()), 2);
    auto frame = std::make_unique<FrameData>();
    int n = 0;
    while (true) {
      std::memset(frame.get(), 0, sizeof(FrameData));
      if (!dec->NextFrame(*frame)) break;
      d.frames.push_back(*frame);
      ++n;
    }
    d.clean = d.clean && dec->EndedCleanly() && n == static_cast<int>(block.header.frameCount);
  }
  return d;
}

TEST(DecodedStreams, SilenceCodesTheIndicesOfAZeroThresholdInEveryFrame) {
  Scratch dir;
  const Streams s = EncodeWithBoth(dir, vosk_signals::PcmBytes(vosk_signals::MakeSignal(Signal::kSilence, 3 * 44100)));
  const DecodedStream d = Decode(s.batch);
  ASSERT_TRUE(d.clean);
  // 132,300 pairs: frames 0 to (132300 + 1535) / 1024 = 130.
  ASSERT_EQ(d.frames.size(), 131u);
  for (size_t f = 0; f < d.frames.size(); ++f)
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 24; ++b) {
        // floor(log2(5) / step + 0.5): 7, 7, 7, 9, 10, ...
        const int idx = static_cast<int>(std::floor(std::log2(5.0) / vosk::kBandStep[b] + 0.5));
        ASSERT_EQ(d.frames[f].bandIndex[c][b] - vosk::kBandIndexBias, idx) << "frame " << f << " band " << b;
      }
}

// The grids of the stream's hits are valid partition codes that the
// decoder and an independent walk of the trees read alike.
// Output frame F carries the hits analysed with input frame F + 2, whose hit
// slot p marks global slot 32 (F + 2) + p - 80 of the input.
int HitSlot(size_t frame, int position) { return 32 * static_cast<int>(frame) + position - 16; }

TEST(DecodedStreams, ProgrammeHitsSitAtItsAttacksWithValidGrids) {
  Scratch dir;
  const size_t pairs = 6 * vosk_signals::kSectionPairs;
  const Streams s = EncodeWithBoth(dir, vosk_signals::PcmBytes(vosk_signals::MakeSignal(Signal::kProgramme, pairs)));
  const DecodedStream d = Decode(s.batch);
  ASSERT_TRUE(d.clean) << "a block does not end where its bytes end";

  std::set<std::pair<int, int>> hits;  // (channel, global slot)
  int grids = 0;
  for (size_t f = 0; f < d.frames.size(); ++f)
    for (int c = 0; c < 2; ++c) {
      const HitSideData& h = d.frames[f].hitSide[c];
      if (h.present == 0) continue;
      ASSERT_TRUE(h.position[0] >= 0 && h.position[0] < 32) << f;
      if (h.secondPresent) {
        ASSERT_TRUE(h.position[1] >= h.position[0] + 8 && h.position[1] < 32) << f;
      }
      hits.insert({c, HitSlot(f, h.position[0])});
      for (int which = 0; which < 1 + h.secondPresent; ++which) {
        const uint8_t* flags = which == 0 ? h.flagsA : h.flagsB;
        const int8_t* levels = which == 0 ? h.levelsA : h.levelsB;
        const GridCodeWalkRef walk = WalkGridCodeRef(flags, levels);
        ASSERT_LE(walk.flagBytes, 376);
        ASSERT_LE(walk.levelBytes, 256);
        for (int i = 0; i < walk.flagBytes; ++i) ASSERT_TRUE(flags[i] == 0 || flags[i] == 255) << f;
        GridCoderData coder{};
        GainGrid grid{};
        DecodeGainGrid(coder, grid, flags, levels);
        GainGrid rendered{};
        RenderGridCodeRef(walk, rendered);
        ASSERT_EQ(std::memcmp(&grid, &rendered, sizeof(GainGrid)), 0) << "frame " << f;
        ++grids;
      }
    }
  EXPECT_GT(grids, 6);
  for (const vosk_signals::Attack& a : vosk_signals::kSectionAttacks) {
    for (int c = 0; c < 2; ++c) {
      if ((a.channels >> c & 1) == 0) continue;
      const int slot = static_cast<int>(a.at / 32);
      const bool found = hits.count({c, slot}) + hits.count({c, slot + 1}) + hits.count({c, slot + 2}) != 0;
      EXPECT_TRUE(found) << "attack at pair " << a.at << " channel " << c;
    }
  }

  // The band indices follow the material: many values per band over the
  // programme, and far from the indices of silence in the loud sections.
  int movingBands = 0;
  for (int b = 0; b < 24; ++b) {
    std::set<int32_t> values;
    for (const FrameData& f : d.frames) values.insert(f.bandIndex[0][b]);
    movingBands += values.size() >= 5;
  }
  EXPECT_EQ(movingBands, 24);
}

// Real recordings, when scripts/fetch_audio.sh has fetched them (skipped on a
// fresh machine): both programs agree, every block decodes to its end, hits
// fire, and the band indices follow the music.
TEST(DecodedStreams, RealRecordingsWhenFetched) {
  const std::string dir = std::string(VOSK_SOURCE_DIR) + "/build/audio/";
  int tried = 0;
  for (const char* name : {"music.pcm", "speech.pcm"}) {
    std::vector<uint8_t> pcm = ReadFileBytes(dir + name);
    if (pcm.empty()) continue;
    ++tried;
    pcm.resize(std::min<size_t>(pcm.size(), 60 * 176400));  // the first minute
    Scratch scratch;
    const Streams s = EncodeWithBoth(scratch, pcm);
    EXPECT_EQ(s.batch, s.stream) << name;
    const DecodedStream d = Decode(s.batch);
    EXPECT_TRUE(d.clean) << name;
    int hits = 0;
    std::set<int32_t> indices;
    for (const FrameData& f : d.frames) {
      hits += f.hitSide[0].present + f.hitSide[1].present;
      indices.insert(f.bandIndex[0][10]);
    }
    EXPECT_GT(hits, 0) << name;
    EXPECT_GT(indices.size(), 5u) << name;
    const double kbits = static_cast<double>(s.batch.size()) * 8.0 * 44100.0 / (pcm.size() / 4.0) / 1000.0;
    std::printf("%s: %zu bytes, %.1f kbit/s, %d hits\n", name, s.batch.size(), kbits, hits);
  }
  if (tried == 0) GTEST_SKIP() << "no recordings in " << dir << " (scripts/fetch_audio.sh fetches them)";
}

}  // namespace
