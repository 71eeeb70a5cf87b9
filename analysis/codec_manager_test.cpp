// Analysis driver: the whole window against a driver written again from its
// stages, the silent window, the first call and the carry-over between
// calls, the histogram mode, the bandwidth class, the decision table, hits
// at the attacks of a programme, the quality rescaling of band indices, the
// quality setting, the construction in one piece and in two halves, and the
// half-window pass on its own.
#include "analysis/codec_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "analysis/codec_manager_testonly.h"
#include "include/coded_limits.h"
#include "platform/platform.h"
#include "tools/signals.h"

namespace {

using A = CCodecManagerTestAccess;
using vosk::kWindowFrames;
using vosk::kWindowLength;
using vosk::kWindowNew;

using codec_manager_testonly::kStartPair;
using codec_manager_testonly::NewManager;
using codec_manager_testonly::NewRecords;

// The windows of a signal as the frame driver fills them: window w holds
// pairs 8192 w to 8192 w + 8703, each sample times 2^-15.
class WindowFeed {
 public:
  // Deinterleaves the stereo samples (even indices left, odd right) into one vector per channel
  // scaled by 2^-15, with kWindowLength zeros after the signal, so a window that starts near the
  // end reads zeros instead of leaving the vector.
  explicit WindowFeed(const std::vector<int16_t>& pcm) {
    const size_t pairs = pcm.size() / 2;
    for (int c = 0; c < 2; ++c) {
      m_sig[c].assign(pairs + kWindowLength, 0.0f);
      for (size_t i = 0; i < pairs; ++i) m_sig[c][i] = static_cast<float>(pcm[2 * i + c]) * 3.0517578125e-05f;
      m_win[c].assign(kWindowLength, 0.0f);
      m_ptr[c] = m_win[c].data();
    }
    // Counts only windows whose start lies inside the signal. With 3 x 8192 pairs this is 3, and
    // window 2 (pairs 16384 to 25087) takes its last 512 pairs from the zero padding.
    m_windows = static_cast<int>(pairs / kWindowNew);
  }
  // Copies window w into the same two buffers on every call. The returned pointers therefore show
  // only the latest window, and consecutive windows overlap by kWindowLength - kWindowNew samples.
  float* const* Load(int w) {
    for (int c = 0; c < 2; ++c)
      std::memcpy(m_ptr[c], m_sig[c].data() + static_cast<size_t>(w) * kWindowNew, sizeof(float) * kWindowLength);
    return m_ptr;
  }
  int Windows() const { return m_windows; }

 private:
  std::vector<float> m_sig[2];
  std::vector<float> m_win[2];
  // Set once in the constructor to the data of m_win; Load returns this array.
  float* m_ptr[2];
  int m_windows;
};

// The decision written from the pattern of its table: with s the sum of the
// two tone-mode bins, the base is 3 for s = 0 and s + 5 otherwise; each
// bandwidth class step lowers it by one, and 8 is the largest decision.
int32_t DecisionFormula(int toneBin1, int toneBin2, int classBin) {
  const int s = toneBin1 + toneBin2;
  // Worked case: toneBin1 1, toneBin2 2, classBin 1 gives s = 3, base 8, result 7, which is
  // kMaskDecisionTable[1 + 8 + 16]. Bins 3 and 3 give base 11, so the min caps the result at 8.
  const int base = s == 0 ? 3 : s + 5;
  return std::min(8, base - classBin);
}

// Each decision step adds 32 to the bias: decision 4 gives 0 and 3 gives -32. Decision 8 would
// give 128, which the min clips to 127.
int32_t BiasFormula(int32_t decision) { return std::min(127, -128 + 32 * decision); }

// The driver once more, from its description, on its own copies of the
// stages' state: hit detection of every frame, the two half-window passes,
// the similarity of frames 0..3 from the previous call, the bandwidth class
// of the summed power, the tone modes, and frames 0..3 masked with the
// previous call's decision.
class ReferenceDriver {
 public:
  // Builds the same stages the manager owns: one hit analyzer, one masking model reset with the
  // start scale pair, a tone-class record per half-window, similarity records indexed
  // [channel][half], and three 4608-sample buffers for mid, left and right.
  ReferenceDriver() : m_hits(new CHitAnalyzer()), m_mask(new CMaskingModel()) {
    InitHitAnalyzer(*m_hits);
    for (ToneClassData& t : m_tone) {
      InitToneClassData(&t);
      AllocToneClassBuffers(&t);
    }
    for (auto& perChannel : m_sens)
      for (SensData& s : perChannel) {
        InitSensData(&s);
        AllocSensBuffers(&s);
      }
    m_mask->Reset(kStartPair);
    for (auto& b : m_buf) b.assign(4608, 0.0f);
  }
  // Frees only what the constructor allocated by hand; the analyzer and the masking model go with
  // their unique_ptrs.
  ~ReferenceDriver() {
    for (ToneClassData& t : m_tone) FreeToneClassBuffers(&t);
    for (auto& perChannel : m_sens)
      for (SensData& s : perChannel) FreeSensBuffers(&s);
  }

  // ch holds one window per channel. Frame k starts at sample 1024 k, and half h covers samples
  // 4096 h to 4096 h + 4607, so half 1 ends at sample 8703.
  void Process(float* const* ch, MdctInterfaceData* rec) {
    for (int k = 0; k < 8; ++k) {
      const float* frame[2] = {ch[0] + 1024 * k, ch[1] + 1024 * k};
      FindHits(*m_hits, frame, rec[k]);
    }
    // Counts, for each of the three tonality bytes, the 16 classifications of the window (8 per
    // half) in four bins of 64; only rows 1 and 2 feed the decision.
    int hist[3][4] = {};
    int sensHalf[2][2];
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 4608; ++i) {
        const float l = ch[0][4096 * h + i];
        const float r = ch[1][4096 * h + i];
        // Tonality is classified on the mid signal, while similarity is measured on each channel
        // alone.
        m_buf[0][i] = (l + r) * 0.5f;
        m_buf[1][i] = l;
        m_buf[2][i] = r;
      }
      int sum[2] = {0, 0};
      for (int i = 0; i < 8; ++i) {
        uint8_t b[3] = {0, 0, 0};
        ClassifyTonality(&m_tone[h], m_buf[0].data() + 512 * i, b);
        // A byte of 0..255 divided by 64 lands in bins 0..3.
        for (int j = 0; j < 3; ++j) hist[j][b[j] / 64]++;
        // Similarity is taken only at even steps, so each half gives four values per channel, at
        // offsets 0, 1024, 2048 and 3072.
        if (i % 2 == 1) continue;
        for (int c = 0; c < 2; ++c) sum[c] += CalcSens(&m_sens[c][h], m_buf[1 + c].data() + 512 * i);
      }
      // Rounded mean of the four values, capped at 255: a sum of 10 gives 12 >> 2 = 3, a sum of 9
      // gives 2.
      for (int c = 0; c < 2; ++c) sensHalf[h][c] = std::min(255, (sum[c] + 2) >> 2);
    }
    for (int c = 0; c < 2; ++c) {
      // Frames 0..3 take the second-half value saved by the previous call, or this call's first
      // half on the first call. Frames 4..7 take this call's first half, and the second half is
      // saved for the next call.
      const int early = m_calls == 0 ? sensHalf[0][c] : m_prevSens[c];
      for (int k = 0; k < 8; ++k) rec[k].tonality[c] = k < 4 ? early : sensHalf[0][c];
      m_prevSens[c] = sensHalf[1][c];
    }

    // Sums both halves' power accumulators and clears them so the next window starts from zero. A
    // NaN fails the comparison and becomes 0 like any value at or below the floor.
    double power[1024];
    for (int j = 0; j < 1024; ++j) {
      const double p = m_tone[0].powerAcc[j] + m_tone[1].powerAcc[j];
      power[j] = p > 0.01099511627776 ? p : 0.0;
      m_tone[0].powerAcc[j] = m_tone[1].powerAcc[j] = 0.0;
    }
    // Four bands, bins 0..254, 255..361, 362..533 and 534..700; bins from 701 on never count.
    const int edges[5] = {0, 255, 362, 534, 701};
    double sums[4], means[4];
    for (int b = 0; b < 4; ++b) {
      sums[b] = 0.0;
      for (int j = edges[b]; j < edges[b + 1]; ++j) sums[b] += std::sqrt(power[j]);
      means[b] = sums[b] / (edges[b + 1] - edges[b]);
    }
    // The threshold is 2% of the mean amplitude over bins 0..700. The class is the highest of
    // bands 3, 2, 1 whose mean exceeds it, so band 0 never wins. With band 0 at amplitude 136 and
    // band 1 at 1, the threshold is 0.02 x (255 x 136 + 107) / 701, about 0.993, giving class 1;
    // at 138 it is about 1.007, giving class 0.
    const double threshold = 0.02 * (sums[0] + sums[1] + sums[2] + sums[3]) / 701.0;
    int classBin = 0;
    for (int b = 3; b >= 1 && classBin == 0; --b)
      if (means[b] > threshold) classBin = b;
    // Starts from bin 3 and moves down only on a strictly larger count, so ties keep the higher
    // bin. Counts 3, 5, 5, 3 give bin 2.
    int modeBin[3];
    for (int j = 1; j < 3; ++j) {
      modeBin[j] = 3;
      for (int bin = 3; bin >= 0; --bin)
        if (hist[j][bin] > hist[j][modeBin[j]]) modeBin[j] = bin;
    }
    const int decision = DecisionFormula(modeBin[1], modeBin[2], classBin);
    // The three bins are stored times 64, in the byte scale of entries 1..3 of the manager's
    // per-frame rows.
    lastValues = {decision, 64 * modeBin[1], 64 * modeBin[2], 64 * classBin};
    for (int k = 0; k < 8; ++k) {
      // The first call leaves the records of frames 0..3 untouched. Later calls mask them with the
      // previous call's decision, and frames 4..7 with this call's decision.
      if (k < 4 && m_calls == 0) continue;
      const int d = k < 4 ? m_prevDecision : decision;
      m_mask->CalcMasking(&rec[k], BiasFormula(d));
      man[k] = d;
    }
    // Saved only after frames 0..3 have used the old value.
    m_prevDecision = decision;
    ++m_calls;
  }

  std::vector<int> lastValues;  // decision, toneMode1, toneMode2, bandClass of the last call
  // Decision used for each frame of the last call; on the first call entries 0..3 keep their
  // earlier contents.
  int man[8] = {};

 private:
  std::unique_ptr<CHitAnalyzer> m_hits;
  std::unique_ptr<CMaskingModel> m_mask;
  ToneClassData m_tone[2];
  SensData m_sens[2][2];
  std::vector<float> m_buf[3];
  int m_calls = 0;
  int m_prevSens[2] = {0, 0};
  int m_prevDecision = 0;
};

// Checks all 64 entries at index c + 4 t2 + 16 t1, the layout the table's comment describes, and
// all nine biases.
TEST(CodecManagerTables, DecisionTableFollowsItsPatternAndBiasesAreSteps) {
  for (int t1 = 0; t1 < 4; ++t1)
    for (int t2 = 0; t2 < 4; ++t2)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ(vosk::kMaskDecisionTable[c + 4 * t2 + 16 * t1], DecisionFormula(t1, t2, c))
            << t1 << " " << t2 << " " << c;
  for (int d = 0; d < 9; ++d) EXPECT_EQ(vosk::kMaskBiasTable[d], BiasFormula(d)) << d;
  EXPECT_EQ(vosk::kMaskBiasTable[8], 127);
}

TEST(CodecManagerDriver, WholeWindowsMatchTheDriverRecomputedFromItsStages) {
  vosk::FpModeGuard mode(true);
  // Six sections plus one window length of pairs; every whole window is compared.
  const auto pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 6 * vosk_signals::kSectionPairs + 8704);
  WindowFeed feed(pcm);
  auto m = NewManager();
  ReferenceDriver ref;
  auto got = NewRecords();
  auto want = NewRecords();
  std::set<int> decisions, classes;
  int hitFrames = 0, tonalFrames = 0;
  for (int w = 0; w < feed.Windows(); ++w) {
    float* const* ch = feed.Load(w);
    m->Process(ch, got.data());
    ref.Process(ch, want.data());
    for (int k = 0; k < 8; ++k) {
      // A byte comparison of each record, so even a float differing in its last bit fails.
      ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(MdctInterfaceData)), 0) << "window " << w << " frame " << k;
      EXPECT_EQ(A::Man(*m)[k], ref.man[k]) << w << " " << k;
      hitFrames += got[k].hitSide[0].present + got[k].hitSide[1].present;
      tonalFrames += got[k].tonality[0] != 0;
    }
    // Only frames 4..7 are checked, since rows 0..3 carry the previous call's values.
    for (int k = 4; k < 8; ++k)
      for (int v = 0; v < 4; ++v) EXPECT_EQ(A::OldMan(*m)[k][v], ref.lastValues[v]) << w << " " << k;
    decisions.insert(ref.lastValues[0]);
    classes.insert(ref.lastValues[3]);
  }
  // The programme must exercise what the comparison is about.
  EXPECT_GE(decisions.size(), 3u);
  EXPECT_GE(classes.size(), 2u);
  EXPECT_GT(hitFrames, 4);
  EXPECT_GT(tonalFrames, 8);
  // One count per Process call.
  EXPECT_EQ(A::NMan(*m), feed.Windows());
}

// Silence puts all 16 classifications of each histogram in bin 0. The modes are then bin 0 (16
// beats 0), the class is 0 with zero power, and the decision is 3.
TEST(CodecManagerDriver, SilentWindowGivesDecisionThreeAndTheZeroThresholdIndices) {
  auto m = NewManager();
  auto rec = NewRecords();
  std::vector<float> zero[2] = {std::vector<float>(kWindowLength), std::vector<float>(kWindowLength)};
  float* ch[2] = {zero[0].data(), zero[1].data()};
  // The second call also masks frames 0..3, with the decision 3 carried over from the first.
  for (int call = 0; call < 2; ++call) {
    m->Process(ch, rec.data());
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(A::ClassHist(*m)[j][0], 16) << j;
      for (int bin = 1; bin < 4; ++bin) EXPECT_EQ(A::ClassHist(*m)[j][bin], 0) << j;
    }
    for (int k = 0; k < 8; ++k) {
      const int32_t want[6] = {3, 0, 0, 0, 0, 0};
      // On the first call rows and records of frames 0..3 are not written, so only the other
      // frames are checked.
      if (call == 1 || k >= 4) {
        EXPECT_EQ(std::memcmp(A::OldMan(*m)[k], want, sizeof(want)), 0) << k;
        EXPECT_EQ(A::Man(*m)[k], 3);
      }
      for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(rec[k].tonality[c], 0);
        if (call == 0 && k < 4) continue;
        for (int b = 0; b < 24; ++b) {
          EXPECT_EQ(rec[k].bandThr[c][b], 0.0f);
          // floor(log2(5) / step + 0.5)
          const int idx = static_cast<int>(std::floor(std::log2(5.0) / vosk::kBandStep[b] + 0.5));
          EXPECT_EQ(rec[k].bandIndex[c][b], idx) << "band " << b;
        }
      }
    }
  }
  EXPECT_EQ(vosk::kMaskBiasTable[3], -32);
  EXPECT_EQ(rec[5].bandIndex[0][3], 9);
  EXPECT_EQ(rec[5].bandIndex[0][4], 10);
}

// Sentinels are put in the records, decisions and rows of frames 0..3 to show that the first call
// leaves them alone, while their similarity still comes from this window's first half.
TEST(CodecManagerDriver, FirstCallLeavesFramesZeroToThreeAndCarriesItsDecisionToTheNext) {
  const auto pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 3 * vosk_signals::kSectionPairs);
  WindowFeed feed(pcm);
  auto m = NewManager();
  auto rec = NewRecords();
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 24; ++b) {
        rec[k].bandThr[c][b] = 1234.5f + b;
        rec[k].bandIndex[c][b] = 77 + b;
      }
  for (int k = 0; k < 4; ++k) {
    A::Man(*m)[k] = 40 + k;
    for (int v = 0; v < 6; ++v) A::OldMan(*m)[k][v] = 50 + v;
  }
  m->Process(feed.Load(12), rec.data());  // a window of the tonal section
  const int32_t sensFirst[2] = {A::SensValues(*m)[0][0], A::SensValues(*m)[0][1]};
  const int32_t sensSecond[2] = {A::SensValues(*m)[1][0], A::SensValues(*m)[1][1]};
  EXPECT_TRUE(sensFirst[0] != 0 || sensSecond[0] != 0) << "the window must give similarity values";
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(A::Man(*m)[k], 40 + k);
    for (int v = 0; v < 6; ++v) EXPECT_EQ(A::OldMan(*m)[k][v], 50 + v);
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(rec[k].tonality[c], sensFirst[c]);
      for (int b = 0; b < 24; ++b) {
        EXPECT_EQ(rec[k].bandThr[c][b], 1234.5f + b);
        EXPECT_EQ(rec[k].bandIndex[c][b], 77 + b);
      }
    }
  }
  int32_t first7[6];
  std::memcpy(first7, A::OldMan(*m)[7], sizeof(first7));
  const double sumAfterFirst = A::SumMan(*m);
  // The running sum grows by the window's decision once per call, so after one call it equals the
  // decision of frame 7.
  EXPECT_EQ(sumAfterFirst, first7[0]);

  // The second call must copy the first call's row into frames 0..3 and hand them its saved
  // second-half similarity.
  m->Process(feed.Load(20), rec.data());  // the noise section
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(A::Man(*m)[k], first7[0]);
    EXPECT_EQ(std::memcmp(A::OldMan(*m)[k], first7, sizeof(first7)), 0) << k;
    for (int c = 0; c < 2; ++c) EXPECT_EQ(rec[k].tonality[c], sensSecond[c]);
  }
  for (int k = 4; k < 8; ++k) {
    // Frames 4..7 use the current call's decision and its first-half similarity.
    EXPECT_EQ(A::Man(*m)[k], A::OldMan(*m)[k][0]);
    EXPECT_EQ(rec[k].tonality[0], A::SensValues(*m)[0][0]);
  }
  EXPECT_NE(A::OldMan(*m)[7][0], first7[0]) << "the two windows must differ in their decision";
  EXPECT_EQ(A::SumMan(*m), sumAfterFirst + A::OldMan(*m)[7][0]);
  EXPECT_EQ(A::NMan(*m), 2);
}

TEST(CodecManagerDriver, HistogramModeTakesTheHigherBinOnTies) {
  struct Case {
    int32_t row[4];
    int32_t mode;
  };
  // For all-zero counts nothing beats bin 3, giving 192. For 1, 0, 0, 1 bin 0 only ties bin 3, so
  // the result is again 192.
  const Case cases[] = {
      {{8, 8, 0, 0}, 64}, {{16, 0, 0, 0}, 0},  {{0, 0, 0, 0}, 192}, {{3, 5, 5, 3}, 128},
      {{1, 0, 0, 1}, 192}, {{0, 2, 1, 2}, 192}, {{9, 7, 0, 0}, 0},   {{2, 9, 3, 2}, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(vosk::HistogramMode(c.row), c.mode) << c.row[0] << c.row[1] << c.row[2] << c.row[3];
}

TEST(CodecManagerDriver, BandClassFromTheSummedPowerSpectrum) {
  const int32_t edge[4] = {255, 362, 534, 701};
  struct Region {
    int from, to;
    double power;
  };
  struct Case {
    const char* what;
    std::vector<Region> regions;
    int32_t bandClass;
  };
  const double floorValue = 0.01099511627776;
  const Case cases[] = {
      {"nothing", {}, 0},
      {"band 3 only", {{534, 701, 1.0}}, 192},
      {"band 2 only", {{362, 534, 1.0}}, 128},
      {"band 1 only", {{255, 362, 1.0}}, 64},
      {"band 0 only, however loud", {{0, 255, 1e12}}, 0},
      {"at the floor counts as zero", {{534, 701, floorValue}}, 0},
      {"just above the floor", {{534, 701, std::nextafter(floorValue, 1.0)}}, 192},
      // mean_1 = 1 against 0.02 (255 sqrt(w) + 107) / 701: above for sqrt(w) = 136, not for 138.
      {"band 1 above the share", {{0, 255, 136.0 * 136.0}, {255, 362, 1.0}}, 64},
      {"band 1 below the share", {{0, 255, 138.0 * 138.0}, {255, 362, 1.0}}, 0},
      {"beyond the last edge ignored", {{701, 1024, 1e6}}, 0},
      {"NaN counts as zero", {{534, 701, std::numeric_limits<double>::quiet_NaN()}}, 0},
      {"the highest band wins", {{255, 362, 1.0}, {534, 701, 1.0}}, 192},
  };
  for (const Case& c : cases) {
    std::vector<double> power(1024, 0.0);
    for (const Region& r : c.regions)
      for (int j = r.from; j < r.to; ++j) power[j] = r.power;
    EXPECT_EQ(vosk::BandClassOf(power.data(), edge), c.bandClass) << c.what;
    // BandClassOf writes the floored values back into the array: afterwards each bin is either
    // above the floor or exactly 0, NaN included.
    for (int j = 0; j < 1024; ++j) ASSERT_TRUE(power[j] > floorValue || power[j] == 0.0) << c.what << " bin " << j;
  }
}

TEST(CodecManagerDriver, ALowToneGivesBandClassZeroAndTheAccumulatorsAreCleared) {
  // Three windows of a full-scale 1000 Hz sine, the same in both channels, at the rate of 44100
  // used in the formula.
  std::vector<int16_t> pcm(2 * 3 * 8192);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double v = 30000.0 * std::sin(2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(i) / 44100.0);
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(v));
  }
  WindowFeed feed(pcm);
  auto m = NewManager();
  auto rec = NewRecords();
  m->Process(feed.Load(1), rec.data());
  // Its power lies in band 0, so the class is 0, and Process leaves both accumulators cleared.
  EXPECT_EQ(A::OldMan(*m)[7][3], 0);
  for (int h = 0; h < 2; ++h)
    for (int j = 0; j < 1024; ++j) ASSERT_EQ(A::ToneRec(*m, h).powerAcc[j], 0.0) << h << " " << j;
}

// The hit slot of a frame's record lies 80 slots (2560 samples) behind the
// frame: the onset test looks at slots 43 to 46 back, the slots are numbered
// in the previous frame's block, and the complex filterbank adds its delay.
// So a hit at slot p in the record of frame f marks global slot 32 f + p - 80.
TEST(CodecManagerDriver, HitsFireAtTheAttacksAfterSilenceInOneAndInBothChannels) {
  const auto pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, vosk_signals::kSectionPairs + 8704);
  WindowFeed feed(pcm);
  auto m = NewManager();
  std::vector<MdctInterfaceData> frames;
  for (int w = 0; w < feed.Windows(); ++w) {
    auto rec = NewRecords();
    m->Process(feed.Load(w), rec.data());
    frames.insert(frames.end(), rec.begin(), rec.end());
  }
  // Every hit of the attack section, as (channel, global slot).
  std::set<std::pair<int, int>> found;
  // Frames up to the end of the attack section, plus the 2560-pair delay of the hit slot, in
  // frames of 1024.
  const int sectionEndFrame = static_cast<int>((vosk_signals::kSectionPairs + 2560) / 1024);
  for (int f = 0; f < sectionEndFrame; ++f)
    for (int c = 0; c < 2; ++c) {
      const HitSideData& h = frames[f].hitSide[c];
      if (h.present == 0) continue;
      EXPECT_EQ(h.secondPresent, 0) << "frame " << f;
      // Converts the record slot to a global slot with the 80-slot delay described above.
      found.insert({c, 32 * f + h.position[0] - 80});
    }
  std::set<std::pair<int, int>> matched;
  for (const vosk_signals::Attack& a : vosk_signals::kSectionAttacks) {
    // A hit counts if it lands on the attack's slot or up to two slots later.
    const int slot = static_cast<int>(a.at / 32);
    for (int c = 0; c < 2; ++c) {
      // channels is a bit mask: bit 0 for the left channel, bit 1 for the right.
      if ((a.channels >> c & 1) == 0) continue;
      bool hit = false;
      for (int d = 0; d <= 2; ++d)
        if (found.count({c, slot + d}) != 0) {
          hit = true;
          matched.insert({c, slot + d});
        }
      EXPECT_TRUE(hit) << "attack at pair " << a.at << " channel " << c;
    }
  }
  // Nothing else fires: not in the silence before the first attack, not in
  // the channel that stays silent, not in the decays.
  EXPECT_EQ(found, matched);
}

// The scale ratio of q against the start quality, from the exponential in
// long double rounded as the scale pair is.
float ScaleRatio(double q, int which) {
  // Bands 0..14 use 1.6 x exp(t) and bands 15..23 use 0.95 x exp(t / 2), divided by the matching
  // start scale.
  const double t = 0.75 * q - 3.0;
  // The exponential is taken in long double and then rounded to double and float, so the ratio
  // matches the code's scale bit for bit.
  const double e = static_cast<double>(std::exp(static_cast<long double>(which == 0 ? t : t * 0.5)));
  const float g = static_cast<float>(e * (which == 0 ? 1.6 : 0.95));
  return g / kStartPair[which];
}

class ProcessCorrTest : public ::testing::Test {
 protected:
  // Four windows fill the carried state, then window 30 gives the records. masked keeps them as
  // the reference for each quality.
  void SetUp() override {
    const auto pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 6 * vosk_signals::kSectionPairs);
    WindowFeed feed(pcm);
    m = NewManager();
    rec = NewRecords();
    for (int w = 0; w < 4; ++w) m->Process(feed.Load(w), rec.data());
    m->Process(feed.Load(30), rec.data());  // dense music after the attacks
    masked = rec;
  }
  std::unique_ptr<CCodecManager> m;
  std::vector<MdctInterfaceData> rec, masked;
};

TEST_F(ProcessCorrTest, StartQualityReproducesTheMaskingModelsIndices) {
  for (int k = 0; k < 8; ++k) {
    // At the start quality the correction must leave every byte of the record as masking left it.
    m->ProcessCorr(&rec[k], vosk::kStartQuality);
    EXPECT_EQ(std::memcmp(&rec[k], &masked[k], sizeof(MdctInterfaceData)), 0) << k;
  }
  EXPECT_EQ(A::MaskModel(*m).m_quantCorr[0], kStartPair[0]);
  EXPECT_EQ(A::MaskModel(*m).m_quantCorr[1], kStartPair[1]);
}

TEST_F(ProcessCorrTest, IndicesOfScaledThresholdsAndBackAgain) {
  int raised = 0;
  // The order of qualities does not matter: each pass recomputes from the record's threshold,
  // which ProcessCorr leaves unchanged.
  for (double q : {1.0, 3.0, 6.5, 8.0, 15.0}) {
    const float r1 = ScaleRatio(q, 0);
    const float r2 = ScaleRatio(q, 1);
    for (int k = 0; k < 8; ++k) {
      m->ProcessCorr(&rec[k], q);
      for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 24; ++b) {
          // The model holds the threshold scaled by the band's ratio, and the index is recomputed
          // from it.
          const float thr = masked[k].bandThr[c][b] * (b < 15 ? r1 : r2);
          ASSERT_EQ(rec[k].bandIndex[c][b], BandIndexOf(thr, b)) << q << " " << k << " " << c << " " << b;
          ASSERT_EQ(A::MaskModel(*m).thr[c][b], thr);
          ASSERT_EQ(rec[k].bandThr[c][b], masked[k].bandThr[c][b]) << "the record's threshold is kept";
          // A quality above the start can only raise indices or keep them; one below can only
          // lower or keep them.
          if (q > vosk::kStartQuality) {
            ASSERT_GE(rec[k].bandIndex[c][b], masked[k].bandIndex[c][b]);
            raised += rec[k].bandIndex[c][b] > masked[k].bandIndex[c][b];
          } else {
            ASSERT_LE(rec[k].bandIndex[c][b], masked[k].bandIndex[c][b]);
          }
          if (masked[k].bandThr[c][b] == 0.0f) {
            ASSERT_EQ(rec[k].bandIndex[c][b], masked[k].bandIndex[c][b]);
          }
        }
    }
  }
  // Ensures the scaling actually moves many indices.
  EXPECT_GT(raised, 100);
  // After q = 15 the start quality gives the masking model's indices again.
  for (int k = 0; k < 8; ++k) {
    m->ProcessCorr(&rec[k], vosk::kStartQuality);
    EXPECT_EQ(std::memcmp(rec[k].bandIndex, masked[k].bandIndex, sizeof(rec[k].bandIndex)), 0) << k;
  }
}

TEST_F(ProcessCorrTest, AZeroThresholdKeepsItsIndexUnderEveryQuality) {
  MdctInterfaceData& r = rec[2];
  for (int b = 0; b < 24; ++b) r.bandThr[1][b] = 0.0f;
  // Negative, low, start, high and top qualities all leave the index of a zero threshold at its
  // fixed value.
  for (double q : {-2.0, 1.0, 4.388271, 9.0, 15.0}) {
    m->ProcessCorr(&r, q);
    for (int b = 0; b < 24; ++b) EXPECT_EQ(r.bandIndex[1][b], BandIndexOf(0.0f, b)) << q << " " << b;
  }
}

// Far above 15 the scaled thresholds overflow to infinity (bands 0..14 from
// about 122 on, bands 15..23 much later): their index, the -2^31 of the
// conversion, is saturated to the lowest the coder carries. Zero thresholds
// become 0 x infinity, not a number, and keep their index; the others stay
// finite.
TEST_F(ProcessCorrTest, QualityFarAboveFifteenGivesIndicesTheCoderCarries) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double q : {123.0, 200.0, 1e6, inf}) {
    int saturated = 0;
    for (int k = 0; k < 8; ++k) {
      m->ProcessCorr(&rec[k], q);
      for (int c = 0; c < 2; ++c) {
        for (int b = 0; b < 24; ++b) {
          const float thr = A::MaskModel(*m).thr[c][b];
          const int32_t index = rec[k].bandIndex[c][b];
          if (std::isinf(thr)) {
            ASSERT_EQ(index, -vosk::kMaxBandIndexMagnitude) << q << " " << k << " " << c << " " << b;
            ++saturated;
          } else {
            // Every finite scaled threshold still gives an index from 1 to 640.
            ASSERT_TRUE(index >= 1 && index <= 640) << q << " " << k << " " << c << " " << b << ": " << index;
          }
          if (masked[k].bandThr[c][b] == 0.0f) {
            ASSERT_EQ(index, masked[k].bandIndex[c][b]) << q << " " << b;
          } else if (b < 15) {
            ASSERT_TRUE(std::isinf(thr)) << q << " " << b;
          }
        }
      }
    }
    EXPECT_GT(saturated, 100) << q;
  }
}

// Samples far beyond full scale give infinite band energies and thresholds in
// the analysis itself, whatever the quality: the same saturated index.
TEST(CodecManagerProcess, InfiniteThresholdsGiveTheLowestIndexTheCoderCarries) {
  // Two windows, so the second call also masks frames 0..3.
  auto pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kNoise, 2 * kWindowNew + kWindowLength);
  WindowFeed feed(pcm);
  auto m = NewManager();
  auto rec = NewRecords();
  for (int w = 0; w < 2; ++w) {
    float* const* window = feed.Load(w);
    for (int c = 0; c < 2; ++c) {
      // A factor of 1e18 pushes the band energies beyond float range in the analysis itself.
      for (int i = 0; i < kWindowLength; ++i) window[c][i] *= 1e18f;
    }
    m->Process(window, rec.data());
  }
  for (int k = 0; k < 8; ++k) {
    for (int c = 0; c < 2; ++c) {
      for (int b = 0; b < 24; ++b) {
        ASSERT_TRUE(std::isinf(rec[k].bandThr[c][b])) << k << " " << c << " " << b << " " << rec[k].bandThr[c][b];
        ASSERT_EQ(rec[k].bandIndex[c][b], -vosk::kMaxBandIndexMagnitude) << k << " " << c << " " << b;
      }
    }
  }
}

// Sentinel values show what SetParam resets: the quality, the scale pair, the model's initial
// scales, its first-block flag and its factors. The corrector keeps its points and the decision
// count and sum are kept.
TEST(CodecManagerSetup, SetParamReturnsToTheStartQuality) {
  auto m = NewManager();
  A::Corrquant(*m) = 9.5;
  A::Quant(*m)[0] = A::Quant(*m)[1] = 7.0f;
  A::NMan(*m) = 5;
  A::SumMan(*m) = 21.0;
  CBitrCorr& corr = A::BitrCorr(*m);
  corr.quant[0] = 6.0;
  corr.nPoints = 3;
  A::MaskModel(*m).firstBlock = 0;
  A::MaskModel(*m).msFactor[4] = 0.5f;
  m->SetParam(60000, 80000);
  EXPECT_EQ(m->GetM_Corrquant(), 4.388271);
  EXPECT_EQ(A::Quant(*m)[0], kStartPair[0]);
  EXPECT_EQ(A::Quant(*m)[1], kStartPair[1]);
  EXPECT_EQ(A::MaskModel(*m).m_quantInit[0], kStartPair[0]);
  EXPECT_EQ(A::MaskModel(*m).m_quantInit[1], kStartPair[1]);
  EXPECT_EQ(A::MaskModel(*m).firstBlock, 1);
  EXPECT_EQ(A::MaskModel(*m).msFactor[4], 1.0f);
  EXPECT_EQ(corr.rateLo, 60000.0);
  EXPECT_EQ(corr.rateHi, 80000.0);
  EXPECT_EQ(corr.quant[0], 6.0) << "only the range of the corrector changes";
  EXPECT_EQ(corr.nPoints, 3);
  EXPECT_EQ(A::NMan(*m), 5);
  EXPECT_EQ(A::SumMan(*m), 21.0);
}

TEST(CodecManagerSetup, ConstructionBuildsRecordsBuffersAndTheCorrector) {
  // Construction takes the corrector's rate range directly.
  auto m = std::make_unique<CCodecManager>(70100, 70900);
  for (int h = 0; h < 2; ++h) {
    const ToneClassData& t = A::ToneRec(*m, h);
    EXPECT_TRUE(t.fftOut && t.magPlain && t.magHann && t.lagCurve && t.lagSpec && t.fftIn && t.powerAcc);
    for (int j = 0; j < 1024; ++j) ASSERT_EQ(t.powerAcc[j], 0.0);
    EXPECT_EQ(t.edge[0], 255);
    EXPECT_EQ(t.edge[3], 701);
    for (int c = 0; c < 2; ++c) {
      const SensData& sd = A::SensRec(*m, c, h);
      EXPECT_TRUE(sd.fftIn && sd.fftOut && sd.mag && sd.curveLow && sd.curveHigh);
      EXPECT_EQ(sd.fftSize, 2048);
      EXPECT_EQ(sd.lags, 64);
      EXPECT_EQ(sd.lowFrom, 46);
      EXPECT_EQ(sd.edge[4], 1024);
    }
  }
  // The six half-window buffers are allocated on the first window, not in the constructor.
  EXPECT_EQ(A::BuffersAllocated(*m), 0) << "the half-window buffers come with the first window";
  EXPECT_EQ(A::HalfBuf(*m, 0, 0), nullptr);
  const CHitAnalyzer& hits = A::HitAnalyzer(*m);
  EXPECT_EQ(hits.powWrite, 256);
  EXPECT_EQ(hits.hitPos[0], -32);
  EXPECT_EQ(hits.hitPos[1], -32);
  EXPECT_EQ(hits.channels, 2);
  const CMaskingModel& mask = A::MaskModel(*m);
  EXPECT_EQ(mask.channels, 2);
  EXPECT_EQ(mask.firstBlock, 1);
  EXPECT_EQ(mask.ringPos, 0);
  EXPECT_EQ(mask.toneFactor[1][23], 1.0f);
  // The model's quality scales stay zero until SetParam, which is why SetParam comes before
  // Process below.
  EXPECT_EQ(mask.m_quantInit[0], 0.0f) << "the quality scales come with SetParam";
  const CBitrCorr& corr = A::BitrCorr(*m);
  EXPECT_EQ(corr.rateLo, 70100.0);
  EXPECT_EQ(corr.rateHi, 70900.0);
  EXPECT_EQ(corr.quant[0], 4.388271);
  EXPECT_EQ(corr.nPoints, 0);
  EXPECT_EQ(A::NMan(*m), 0);
  EXPECT_EQ(A::SumMan(*m), 0.0);

  // The first window allocates the six half-window buffers.
  auto rec = NewRecords();
  std::vector<float> zero[2] = {std::vector<float>(kWindowLength), std::vector<float>(kWindowLength)};
  float* ch[2] = {zero[0].data(), zero[1].data()};
  m->SetParam(70100, 70900);
  m->Process(ch, rec.data());
  EXPECT_EQ(A::BuffersAllocated(*m), 1);
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 3; ++i) EXPECT_NE(A::HalfBuf(*m, h, i), nullptr);
}

TEST(CodecManagerSetup, ConstructionInTwoHalvesAnalysesAsTheOneConstructor) {
  // 5 x 8192 + 8704 pairs gives six windows.
  const auto pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kStereoMix, 5 * 8192 + 8704);
  WindowFeed feed(pcm);
  auto whole = NewManager();
  auto split = A::ConstructRecords();
  // The first half of construction allocates nothing. CompleteConstruction then SetParam must
  // bring it to the same state as the one-step constructor.
  EXPECT_EQ(A::ToneRec(*split, 0).fftOut, nullptr) << "the first half allocates nothing";
  A::CompleteConstruction(*split, 70100, 70900);
  split->SetParam(70100, 70900);
  auto a = NewRecords();
  auto b = NewRecords();
  for (int w = 0; w < feed.Windows(); ++w) {
    whole->Process(feed.Load(w), a.data());
    split->Process(feed.Load(w), b.data());
    for (int k = 0; k < 8; ++k) ASSERT_EQ(std::memcmp(&a[k], &b[k], sizeof(MdctInterfaceData)), 0) << w << " " << k;
  }
}

TEST(CodecManagerSetup, HalfWindowPassOnItsOwn) {
  const auto pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, 2 * vosk_signals::kSectionPairs);
  WindowFeed feed(pcm);
  auto m = NewManager();
  float* const* ch = feed.Load(10);
  // Before the first window there are no work buffers: nothing happens.
  A::ClassHist(*m)[1][2] = 5;
  A::CompSens(*m, ch, 0);
  EXPECT_EQ(A::ClassHist(*m)[1][2], 5);
  EXPECT_EQ(A::SensValues(*m)[0][0], 0);

  auto rec = NewRecords();
  m->Process(ch, rec.data());
  int32_t hist[4][4];
  std::memcpy(hist, A::ClassHist(*m), sizeof(hist));
  int32_t sens[2][2];
  std::memcpy(sens, A::SensValues(*m), sizeof(sens));
  // Rerunning each half on the same window reproduces the similarity values Process stored,
  // overwriting the -1 sentinels.
  for (int k = 0; k < 2; ++k) {
    A::SensValues(*m)[k][0] = A::SensValues(*m)[k][1] = -1;
    A::CompSens(*m, ch, k);
    EXPECT_EQ(A::SensValues(*m)[k][0], sens[k][0]);
    EXPECT_EQ(A::SensValues(*m)[k][1], sens[k][1]);
  }
  // Both halves added once more: the histograms doubled, not cleared first.
  for (int j = 0; j < 3; ++j)
    for (int bin = 0; bin < 4; ++bin) EXPECT_EQ(A::ClassHist(*m)[j][bin], 2 * hist[j][bin]) << j << " " << bin;
  EXPECT_GT(sens[0][0] + sens[1][0], 0) << "the window must give similarity values";
  // Its power enters the next window's bandwidth class.
  double acc = 0.0;
  // Process clears the accumulators after using them, so any power here comes from the two extra
  // passes and waits for the next window's class.
  for (int j = 0; j < 1024; ++j) acc += A::ToneRec(*m, 0).powerAcc[j] + A::ToneRec(*m, 1).powerAcc[j];
  EXPECT_GT(acc, 0.0);
}

}  // namespace
