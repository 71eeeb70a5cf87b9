// The client members of the analysis object: both forms of the bit-rate
// correction against the corrector driven directly and against worked
// figures, the side value as the mean decision of the windows analysed, what
// a failed correction keeps, the corrector's reset and range, the read-outs
// of the last window, the scale pair of a quality value, and the copy (a
// manager assigned mid-stream analyses on as its source alone would, on its
// own storage, and outlives it).
#include "analysis/codec_manager.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/codec_manager_testonly.h"
#include "tools/signals.h"

namespace {

using A = CCodecManagerTestAccess;
using vosk::kWindowFrames;
using vosk::kWindowLength;
using vosk::kWindowNew;

using codec_manager_testonly::kStartPair;
using codec_manager_testonly::NewManager;
using codec_manager_testonly::NewRecords;

// Window w of generated programme material: pairs 8192 w to 8192 w + 8703,
// each sample times 2^-15.
class Windows {
 public:
  explicit Windows(size_t pairs) : m_pcm(vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, pairs)) {
    for (int c = 0; c < 2; ++c) {
      m_win[c].assign(kWindowLength, 0.0f);
      m_ptr[c] = m_win[c].data();
    }
  }
  float* const* Load(int w) {
    const size_t pairs = m_pcm.size() / 2;
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < kWindowLength; ++i) {
        const size_t at = static_cast<size_t>(w) * kWindowNew + static_cast<size_t>(i);
        m_win[c][i] = at < pairs ? static_cast<float>(m_pcm[2 * at + c]) * 3.0517578125e-05f : 0.0f;
      }
    return m_ptr;
  }

 private:
  std::vector<int16_t> m_pcm;
  std::vector<float> m_win[2];
  float* m_ptr[2];
};

// The scale pair from the exponential in long double, rounded as stored.
void PairFromFormula(double q, float pair[2]) {
  const long double t = 0.75L * static_cast<long double>(q) - 3.0L;
  pair[0] = static_cast<float>(static_cast<double>(std::exp(t)) * 1.6);
  pair[1] = static_cast<float>(static_cast<double>(std::exp(t * 0.5L)) * 0.95);
}

// A corrector as construction and SetParam(70100, 70900) leave it, driven
// directly.
CBitrCorr FreshCorrector() {
  CBitrCorr c{};
  c.Reset(70100.0, 70900.0);
  c.SetRange(70100, 70900);
  return c;
}

void ExpectPair(const float* got, const float* want, const char* what) {
  EXPECT_EQ(got[0], want[0]) << what;
  EXPECT_EQ(got[1], want[1]) << what;
}

// ---------------------------------------------------------------------------
// CorrBitr with the measured rate alone.

TEST(CorrBitr, RightAfterConstructionUsesSideValueZero) {
  const struct {
    double rate;
    double quality;  // worked through the model table at side value 0
  } cases[] = {
      {10000.0, 2.02698},   // far below the target: a lower quality value
      {60000.0, 3.85281},   // the model at 4.388271 (57989.6) moved up by 2010
      {80000.0, 4.93607},
      {200000.0, 0.0},      // the moved model stays above the target
  };
  for (const auto& c : cases) {
    auto m = NewManager();
    CBitrCorr direct = FreshCorrector();
    direct.sideVal = 0.0;
    const double q = direct.NextQuant(c.rate);
    ASSERT_EQ(m->CorrBitr(c.rate), 0) << c.rate;
    EXPECT_EQ(A::BitrCorr(*m).sideVal, 0.0);
    EXPECT_EQ(m->GetM_Corrquant(), q) << c.rate;
    EXPECT_NEAR(m->GetM_Corrquant(), c.quality, 5e-6) << c.rate;
    float pair[2];
    m->CalcOldQuants(q, pair);
    ExpectPair(A::Quant(*m), pair, "m_quant");
    ExpectPair(A::MaskModel(*m).m_quantCorr, pair, "m_quantCorr");
    ExpectPair(A::MaskModel(*m).m_quantInit, kStartPair, "the masking model still starts from the start pair");
    EXPECT_EQ(A::BitrCorr(*m).nPoints, 1);
    EXPECT_EQ(A::NMan(*m), 0);
    EXPECT_EQ(A::SumMan(*m), 0.0);
  }
}

// Windows analysed, then corrected: the side value is the mean decision of
// those windows (each window's decision is word 0 of its frames 4..7).
class CorrBitrAfterWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    m = NewManager();
    rec = NewRecords();
  }
  // Analyses windows from..to-1; returns the sum of their decisions.
  double Analyse(int from, int to) {
    double sum = 0.0;
    for (int w = from; w < to; ++w) {
      m->Process(feed.Load(w), rec.data());
      sum += A::OldMan(*m)[4][0];
    }
    return sum;
  }
  Windows feed{6 * vosk_signals::kSectionPairs};
  std::unique_ptr<CCodecManager> m;
  std::vector<MdctInterfaceData> rec;
};

TEST_F(CorrBitrAfterWindows, SideValueIsTheMeanDecisionAndTheMeanRestarts) {
  // Attacks, then the tonal and noise sections: decisions that differ.
  const double sum = Analyse(0, 21);
  ASSERT_EQ(A::NMan(*m), 21);
  ASSERT_EQ(A::SumMan(*m), sum);
  const double mean = sum / 21;
  ASSERT_NE(mean, std::floor(mean)) << "the windows must not all decide alike";
  CBitrCorr direct = A::BitrCorr(*m);
  direct.sideVal = mean;
  const double q = direct.NextQuant(64000.0);
  ASSERT_EQ(m->CorrBitr(64000.0), 0);
  EXPECT_EQ(A::BitrCorr(*m).sideVal, mean);
  EXPECT_EQ(m->GetM_Corrquant(), q);
  float pair[2];
  PairFromFormula(q, pair);
  EXPECT_NEAR(A::Quant(*m)[0], pair[0], pair[0] * 1.2e-7f);
  EXPECT_NEAR(A::Quant(*m)[1], pair[1], pair[1] * 1.2e-7f);
  ExpectPair(A::MaskModel(*m).m_quantCorr, A::Quant(*m), "both take the pair");
  EXPECT_EQ(A::NMan(*m), 0);
  EXPECT_EQ(A::SumMan(*m), 0.0);

  // The next window is handled as a stream's first: frames 0..3 are not
  // masked (their records and decisions keep what they held) and take the
  // similarity of this window's first half, as frames 4..7 do.
  const int32_t held = 0x5EED;
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 24; ++b) {
        rec[k].bandThr[c][b] = -1.0f - static_cast<float>(b);
        rec[k].bandIndex[c][b] = held + b;
      }
    A::Man(*m)[k] = 100 + k;
    A::OldMan(*m)[k][0] = 200 + k;
  }
  m->Process(feed.Load(21), rec.data());
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 2; ++c) {
      for (int b = 0; b < 24; ++b) {
        ASSERT_EQ(rec[k].bandThr[c][b], -1.0f - static_cast<float>(b)) << k;
        ASSERT_EQ(rec[k].bandIndex[c][b], held + b) << k;
      }
      EXPECT_EQ(rec[k].tonality[c], rec[4].tonality[c]) << k;
    }
    EXPECT_EQ(m->Ret_man(k), 100 + k);
    EXPECT_EQ(A::OldMan(*m)[k][0], 200 + k);
  }
  EXPECT_EQ(A::NMan(*m), 1);
  EXPECT_EQ(A::SumMan(*m), static_cast<double>(A::OldMan(*m)[4][0]));
}

TEST_F(CorrBitrAfterWindows, WithoutACorrectionTheNextWindowMasksFramesZeroToThree) {
  // The counterpart of the test above: the same windows, no correction.
  Analyse(0, 21);
  const int32_t held = 0x5EED;
  for (int c = 0; c < 2; ++c) rec[0].bandIndex[c][0] = held;
  const int32_t previous = A::OldMan(*m)[7][0];
  m->Process(feed.Load(21), rec.data());
  EXPECT_NE(rec[0].bandIndex[0][0], held);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(m->Ret_man(k), previous);
}

TEST_F(CorrBitrAfterWindows, AFailedCorrectionKeepsTheMeanAndItsCountAndDividesAgain) {
  Analyse(0, 9);
  ASSERT_EQ(m->CorrBitr(60000.0), 0);
  const double q1 = m->GetM_Corrquant();
  ASSERT_NE(q1, vosk::kStartQuality);
  float pair1[2];
  std::memcpy(pair1, A::Quant(*m), sizeof(pair1));

  const double sum = Analyse(9, 12);
  // The same rate at the new quality value: both points have one rate, the
  // secant is flat and no quality value is found.
  EXPECT_EQ(m->CorrBitr(60000.0), 1);
  EXPECT_EQ(m->GetM_Corrquant(), q1);
  ExpectPair(A::Quant(*m), pair1, "m_quant kept");
  ExpectPair(A::MaskModel(*m).m_quantCorr, pair1, "m_quantCorr kept");
  EXPECT_EQ(A::NMan(*m), 3);
  EXPECT_EQ(A::SumMan(*m), sum / 3) << "the mean in place of the sum";
  EXPECT_EQ(A::BitrCorr(*m).sideVal, sum / 3);
  EXPECT_EQ(A::BitrCorr(*m).nPoints, 1) << "the points stay";

  // A later call divides the mean by the count once more.
  EXPECT_EQ(m->CorrBitr(60000.0), 1);
  EXPECT_EQ(A::BitrCorr(*m).sideVal, sum / 3 / 3);
  EXPECT_EQ(A::SumMan(*m), sum / 3 / 3);
  EXPECT_EQ(A::NMan(*m), 3);

  // A rate that gives a secant: success, and the mean restarts.
  CBitrCorr direct = A::BitrCorr(*m);
  direct.sideVal = sum / 3 / 3 / 3;
  const double q = direct.NextQuant(75000.0);
  ASSERT_GT(q, vosk::kBitrFailure);
  EXPECT_EQ(m->CorrBitr(75000.0), 0);
  EXPECT_EQ(m->GetM_Corrquant(), q);
  EXPECT_EQ(A::NMan(*m), 0);
  EXPECT_EQ(A::SumMan(*m), 0.0);
}

// ---------------------------------------------------------------------------
// CorrBitr with a side value of the client's.

TEST(CorrBitrWithSideValue, SetsOnlyTheQualityValueAndTheAppliedPair) {
  const struct {
    double rate, side;
    double quality;  // worked figures of the corrector's first step
  } cases[] = {
      {62310.524371, 3.0, 3.99736},  // the model's own rate at 4.388271: the crossing of rows 3 and 4
      {80000.0, 3.0, 4.84284},
      {200000.0, 3.0, 0.0},
      {10000.0, 0.0, 2.02698},
      {70500.0, 8.5, 4.388271},  // side values of 8 or more read as 7.9999
  };
  for (const auto& c : cases) {
    auto m = NewManager();
    A::NMan(*m) = 4;
    A::SumMan(*m) = 13.0;
    CBitrCorr direct = FreshCorrector();
    direct.sideVal = c.side;
    const double q = direct.NextQuant(c.rate);
    ASSERT_EQ(m->CorrBitr(c.rate, c.side), 0) << c.rate;
    EXPECT_EQ(A::BitrCorr(*m).sideVal, c.side);
    EXPECT_EQ(m->GetM_Corrquant(), q);
    EXPECT_NEAR(q, c.quality, 5e-6) << c.rate << " " << c.side;
    float pair[2];
    m->CalcOldQuants(q, pair);
    ExpectPair(A::MaskModel(*m).m_quantCorr, pair, "applied pair");
    ExpectPair(A::Quant(*m), kStartPair, "m_quant untouched");
    EXPECT_EQ(A::NMan(*m), 4);
    EXPECT_EQ(A::SumMan(*m), 13.0);
  }
}

TEST(CorrBitrWithSideValue, FailureReturnsOneAndChangesNothing) {
  auto m = NewManager();
  ASSERT_EQ(m->CorrBitr(50000.0, 2.0), 0);
  const double q1 = m->GetM_Corrquant();
  float applied[2];
  std::memcpy(applied, A::MaskModel(*m).m_quantCorr, sizeof(applied));
  EXPECT_EQ(m->CorrBitr(50000.0, 5.0), 1);
  EXPECT_EQ(m->GetM_Corrquant(), q1);
  ExpectPair(A::MaskModel(*m).m_quantCorr, applied, "kept");
  EXPECT_EQ(A::BitrCorr(*m).sideVal, 5.0) << "the side value is set before the step";
}

// ---------------------------------------------------------------------------
// The corrector's reset and range.

TEST(BitrCorrSetup, SetRangeMovesTheTargetAndKeepsThePointsResetDropsThem) {
  auto m = NewManager();
  ASSERT_EQ(m->CorrBitr(60000.0), 0);
  const CBitrCorr before = A::BitrCorr(*m);

  m->SetRange(60000, 61000);
  const CBitrCorr& corr = A::BitrCorr(*m);
  EXPECT_EQ(corr.rateLo, 60000.0);
  EXPECT_EQ(corr.rateHi, 61000.0);
  EXPECT_EQ(corr.nPoints, 1);
  EXPECT_EQ(corr.quant[0], before.quant[0]);
  EXPECT_EQ(corr.quant[1], before.quant[1]);
  EXPECT_EQ(corr.rate[0], 60000.0);
  // The next step aims at 60,500.
  CBitrCorr direct = corr;
  EXPECT_EQ(m->CorrBitr(65000.0), 0);
  direct.sideVal = 0.0;
  EXPECT_EQ(m->GetM_Corrquant(), direct.NextQuant(65000.0));
  EXPECT_EQ(A::BitrCorr(*m).nPoints, 2);

  m->ResetBitrCorr(50000, 52000);
  EXPECT_EQ(corr.rateLo, 50000.0);
  EXPECT_EQ(corr.rateHi, 52000.0);
  EXPECT_EQ(corr.nPoints, 0);
  EXPECT_EQ(corr.quant[0], 4.388271);
  EXPECT_EQ(m->GetM_Corrquant(), direct.quant[2]) << "the quality value in use stays until the next correction";
  // A first step again, now aimed at 51,000.
  CBitrCorr fresh{};
  fresh.Reset(50000.0, 52000.0);
  fresh.sideVal = 0.0;
  EXPECT_EQ(m->CorrBitr(48000.0), 0);
  EXPECT_EQ(m->GetM_Corrquant(), fresh.NextQuant(48000.0));

  // Bounds reach the corrector as doubles, whole.
  m->SetRange(INT_MIN, INT_MAX);
  EXPECT_EQ(corr.rateLo, -2147483648.0);
  EXPECT_EQ(corr.rateHi, 2147483647.0);
}

// ---------------------------------------------------------------------------
// Read-outs.

TEST(ClientReadOuts, FrameNumbersSelectFrameNumberAndSeven) {
  auto m = NewManager();
  for (int k = 0; k < 8; ++k) {
    A::Man(*m)[k] = 100 + k;
    for (int w = 0; w < 6; ++w) A::OldMan(*m)[k][w] = 10 * k + w;
  }
  const struct {
    int number;
    int frame;
  } cases[] = {{0, 0}, {3, 3}, {7, 7}, {8, 0}, {9, 1}, {15, 7}, {-1, 7}, {-8, 0}, {-9, 7}, {INT_MAX, 7}, {INT_MIN, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(m->Ret_man(c.number), 100 + c.frame) << c.number;
    int32_t out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    m->GetOldMan(out, c.number);
    for (int w = 0; w < 6; ++w) EXPECT_EQ(out[w], 10 * c.frame + w) << c.number;
    EXPECT_EQ(out[6], -1) << "six words only";
  }
}

TEST(ClientReadOuts, DecisionsOfTheLastWindow) {
  Windows feed(2 * vosk_signals::kSectionPairs);
  auto m = NewManager();
  auto rec = NewRecords();
  for (int w = 0; w < 12; ++w) m->Process(feed.Load(w), rec.data());
  const int32_t previous = A::OldMan(*m)[7][0];
  int32_t previousWords[6];
  std::memcpy(previousWords, A::OldMan(*m)[7], sizeof(previousWords));
  m->Process(feed.Load(12), rec.data());
  for (int k = 0; k < 8; ++k) {
    int32_t out[6];
    m->GetOldMan(out, k);
    if (k < 4) {
      EXPECT_EQ(m->Ret_man(k), previous);
      for (int w = 0; w < 6; ++w) EXPECT_EQ(out[w], previousWords[w]);
    } else {
      EXPECT_EQ(m->Ret_man(k), out[0]);
      EXPECT_GE(out[0], 0);
      EXPECT_LE(out[0], 8);
      EXPECT_EQ(out[1] % 64, 0);
      EXPECT_EQ(out[3] % 64, 0);
      EXPECT_EQ(out[4], 0);
      EXPECT_EQ(out[5], 0);
    }
  }
}

TEST(ClientReadOuts, ScalePairOfAQualityValueLeavesTheManagerAlone) {
  auto m = NewManager();
  float pair[2];
  m->CalcOldQuants(4.388271, pair);
  EXPECT_EQ(pair[0], 2.1408584f);
  EXPECT_EQ(pair[1], 1.0988985f);
  for (double q : {-2.0, 0.0, 1.0, 3.25, 8.0, 10.0, 15.0}) {
    m->CalcOldQuants(q, pair);
    float want[2];
    PairFromFormula(q, want);
    EXPECT_NEAR(pair[0], want[0], want[0] * 1.2e-7f) << q;
    EXPECT_NEAR(pair[1], want[1], want[1] * 1.2e-7f) << q;
  }
  EXPECT_EQ(m->GetM_Corrquant(), 4.388271);
  ExpectPair(A::Quant(*m), kStartPair, "m_quant");
  EXPECT_EQ(A::MaskModel(*m).m_quantCorr[0], 0.0f) << "nothing applied yet";
}

// ---------------------------------------------------------------------------
// The copy.

// Pointer-sized words of a manager's bytes that hold an address inside
// [base, base + bytes).
int WordsPointingInto(const CCodecManager& m, const void* base, size_t bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(&m);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(base);
  int n = 0;
  for (size_t at = 0; at + sizeof(uintptr_t) <= sizeof(CCodecManager); at += alignof(void*)) {
    uintptr_t w;
    std::memcpy(&w, p + at, sizeof(w));
    n += w >= lo && w - lo < bytes;
  }
  return n;
}

// Every buffer pointer of a manager, for comparing two managers' ownership.
std::vector<const void*> BufferPointers(CCodecManager& m) {
  std::vector<const void*> v;
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 3; ++i) v.push_back(A::HalfBuf(m, h, i));
    const ToneClassData& t = A::ToneRec(m, h);
    for (const void* p : {static_cast<const void*>(t.fftOut), static_cast<const void*>(t.magPlain),
                          static_cast<const void*>(t.magHann), static_cast<const void*>(t.lagCurve),
                          static_cast<const void*>(t.lagSpec), static_cast<const void*>(t.fftIn),
                          static_cast<const void*>(t.powerAcc)})
      v.push_back(p);
    for (int c = 0; c < 2; ++c) {
      const SensData& s = A::SensRec(m, c, h);
      for (const void* p : {static_cast<const void*>(s.fftIn), static_cast<const void*>(s.fftOut),
                            static_cast<const void*>(s.mag), static_cast<const void*>(s.curveLow),
                            static_cast<const void*>(s.curveHigh)})
        v.push_back(p);
    }
  }
  return v;
}

// Every buffer of a manager, element by element: a buffer of one holds what
// the same buffer of the other holds.
bool SameBufferContents(CCodecManager& a, CCodecManager& b) {
  const auto same = [](const void* x, const void* y, size_t bytes) {
    return (x == nullptr) == (y == nullptr) && (x == nullptr || std::memcmp(x, y, bytes) == 0);
  };
  bool ok = true;
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 3; ++i) ok = ok && same(A::HalfBuf(a, h, i), A::HalfBuf(b, h, i), sizeof(float) * 4608);
    const ToneClassData& s = A::ToneRec(a, h);
    const ToneClassData& t = A::ToneRec(b, h);
    ok = ok && same(s.fftOut, t.fftOut, sizeof(double) * 4096) && same(s.magPlain, t.magPlain, sizeof(float) * 1024) &&
         same(s.magHann, t.magHann, sizeof(float) * 1024) && same(s.lagCurve, t.lagCurve, sizeof(float) * 64) &&
         same(s.lagSpec, t.lagSpec, sizeof(float) * 64) && same(s.fftIn, t.fftIn, sizeof(float) * 2048) &&
         same(s.powerAcc, t.powerAcc, sizeof(double) * 1024);
    for (int c = 0; c < 2; ++c) {
      const SensData& u = A::SensRec(a, c, h);
      const SensData& v = A::SensRec(b, c, h);
      ok = ok && same(u.fftIn, v.fftIn, sizeof(float) * 2048) && same(u.fftOut, v.fftOut, sizeof(double) * 4096) &&
           same(u.mag, v.mag, sizeof(float) * 1024) && same(u.curveLow, v.curveLow, sizeof(float) * 64) &&
           same(u.curveHigh, v.curveHigh, sizeof(float) * 64);
    }
  }
  return ok;
}

// Records of a window and their band indices at a second quality value: the
// masking model's state shows through ProcessCorr.
std::vector<MdctInterfaceData> AnalyseAndRescale(CCodecManager& m, float* const* ch,
                                                 std::vector<MdctInterfaceData>& rec) {
  m.Process(ch, rec.data());
  std::vector<MdctInterfaceData> out = rec;
  for (MdctInterfaceData& r : out) m.ProcessCorr(&r, 6.25);
  return out;
}

void ExpectSameRecords(const std::vector<MdctInterfaceData>& a, const std::vector<MdctInterfaceData>& b,
                       const char* who, int w) {
  for (int k = 0; k < 8; ++k)
    ASSERT_EQ(std::memcmp(&a[k], &b[k], sizeof(MdctInterfaceData)), 0) << who << ": window " << w << " frame " << k;
}

// The members that hold no pointer, word for word.
void ExpectSamePlainState(CCodecManager& a, CCodecManager& b) {
  EXPECT_EQ(std::memcmp(A::ClassHist(a), A::ClassHist(b), sizeof(A::Hist)), 0);
  EXPECT_EQ(std::memcmp(A::SensValues(a), A::SensValues(b), sizeof(A::Sens)), 0);
  EXPECT_EQ(A::BuffersAllocated(a), A::BuffersAllocated(b));
  EXPECT_EQ(A::PrevSens(a)[0], A::PrevSens(b)[0]);
  EXPECT_EQ(A::PrevSens(a)[1], A::PrevSens(b)[1]);
  EXPECT_EQ(A::NMan(a), A::NMan(b));
  EXPECT_EQ(A::SumMan(a), A::SumMan(b));
  EXPECT_EQ(std::memcmp(A::OldMan(a), A::OldMan(b), sizeof(A::Decisions)), 0);
  EXPECT_EQ(std::memcmp(A::Man(a), A::Man(b), sizeof(int32_t) * 8), 0);
  EXPECT_EQ(std::memcmp(A::Quant(a), A::Quant(b), sizeof(float) * 2), 0);
  EXPECT_EQ(A::Corrquant(a), A::Corrquant(b));
  EXPECT_EQ(std::memcmp(&A::MaskModel(a), &A::MaskModel(b), sizeof(CMaskingModel)), 0);
  EXPECT_EQ(std::memcmp(&A::BitrCorr(a), &A::BitrCorr(b), sizeof(CBitrCorr)), 0);
}

class ManagerCopy : public ::testing::Test {
 protected:
  // The reference runs alone through every window; `source` up to window
  // kCopyAt, like the reference.
  void SetUp() override {
    reference = NewManager();
    source = NewManager();
    refRec = NewRecords();
    srcRec = NewRecords();
    for (int w = 0; w < kCopyAt; ++w) {
      // A correction two windows before the copy, so that neither the
      // quality state nor the decisions' count is that of a start.
      if (w == kCopyAt - 2) {
        ASSERT_EQ(reference->CorrBitr(64000.0), 0);
        ASSERT_EQ(source->CorrBitr(64000.0), 0);
      }
      reference->Process(feed.Load(w), refRec.data());
      source->Process(feed.Load(w), srcRec.data());
    }
    reference->ProcessCorr(&refRec[7], 7.5);
    source->ProcessCorr(&srcRec[7], 7.5);
    ASSERT_EQ(A::NMan(*source), 2);
    ASSERT_NE(A::SumMan(*source), 0.0);
  }
  // The copy and the reference analyse windows from..to-1 alike.
  void ExpectRunsAsReference(CCodecManager& copy, std::vector<MdctInterfaceData>& copyRec, int from, int to,
                             CCodecManager* alsoSource = nullptr) {
    for (int w = from; w < to; ++w) {
      float* const* ch = feed.Load(w);
      const auto want = AnalyseAndRescale(*reference, ch, refRec);
      ExpectSameRecords(AnalyseAndRescale(copy, ch, copyRec), want, "copy", w);
      if (alsoSource != nullptr) ExpectSameRecords(AnalyseAndRescale(*alsoSource, ch, srcRec), want, "source", w);
      ASSERT_EQ(copy.GetM_Corrquant(), reference->GetM_Corrquant());
    }
    // The corrector's points went along (a secant step), and the decisions'
    // mean (a first step after a reset).
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        reference->ResetBitrCorr(70100, 70900);
        copy.ResetBitrCorr(70100, 70900);
        if (alsoSource != nullptr) alsoSource->ResetBitrCorr(70100, 70900);
      }
      const int want = reference->CorrBitr(76000.0);
      EXPECT_EQ(copy.CorrBitr(76000.0), want);
      EXPECT_EQ(copy.GetM_Corrquant(), reference->GetM_Corrquant()) << round;
      if (alsoSource != nullptr) {
        EXPECT_EQ(alsoSource->CorrBitr(76000.0), want);
        EXPECT_EQ(alsoSource->GetM_Corrquant(), reference->GetM_Corrquant()) << round;
      }
    }
  }
  // In the tonal section: the attacks before it have rotated the hit rings,
  // and its windows' decisions are not 0.
  static constexpr int kCopyAt = 13;
  Windows feed{5 * vosk_signals::kSectionPairs};
  std::unique_ptr<CCodecManager> reference, source;
  std::vector<MdctInterfaceData> refRec, srcRec;
};

TEST_F(ManagerCopy, AssignedMidStreamBothRunOnAsTheSourceAloneAndTheCopyOutlivesIt) {
  // The target has analysed other material and owns buffers of its own.
  auto copy = NewManager();
  auto copyRec = NewRecords();
  for (int w = 30; w < 33; ++w) copy->Process(feed.Load(w), copyRec.data());
  const std::vector<const void*> ownBuffers = BufferPointers(*copy);

  CCodecManager& assigned = (*copy = *source);
  EXPECT_EQ(&assigned, copy.get());
  EXPECT_EQ(BufferPointers(*copy), ownBuffers) << "the target keeps its own buffers";
  EXPECT_GT(WordsPointingInto(*source, source.get(), sizeof(CCodecManager)), 100) << "the scan sees the rings";
  EXPECT_EQ(WordsPointingInto(*copy, source.get(), sizeof(CCodecManager)), 0) << "a pointer into the source";
  for (const void* p : BufferPointers(*source))
    EXPECT_EQ(WordsPointingInto(*copy, p, 1), 0) << "a pointer to a buffer of the source";
  EXPECT_TRUE(SameBufferContents(*copy, *source)) << "the buffers' contents are copied";
  ExpectSamePlainState(*copy, *source);
  copyRec = srcRec;  // the caller's records go on from the same contents

  ExpectRunsAsReference(*copy, copyRec, kCopyAt, kCopyAt + 4, source.get());
  source.reset();  // frees the source's buffers and storage
  ExpectRunsAsReference(*copy, copyRec, kCopyAt + 4, kCopyAt + 10);
}

TEST_F(ManagerCopy, IntoAManagerWithoutBuffersAndFromOne) {
  // The batch encoder's first half of the construction allocates nothing:
  // the copy allocates what the source has.
  auto bare = A::ConstructRecords();
  ASSERT_EQ(A::ToneRec(*bare, 0).fftOut, nullptr);
  *bare = *source;
  for (const void* p : BufferPointers(*bare)) EXPECT_NE(p, nullptr);
  EXPECT_EQ(A::BuffersAllocated(*bare), 1);
  EXPECT_TRUE(SameBufferContents(*bare, *source));
  auto bareRec = srcRec;
  ExpectRunsAsReference(*bare, bareRec, kCopyAt, kCopyAt + 3);

  // A source without buffers: the target frees its own, as the source has
  // none, and measures as the source does.
  auto empty = A::ConstructRecords();
  *bare = *empty;
  for (const void* p : BufferPointers(*bare)) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(A::BuffersAllocated(*bare), 0);
  EXPECT_EQ(WordsPointingInto(*bare, empty.get(), sizeof(CCodecManager)), 0);
}

TEST_F(ManagerCopy, SelfAssignmentChangesNothing) {
  CCodecManager& same = *source;
  const std::vector<const void*> buffers = BufferPointers(*source);
  *source = same;
  EXPECT_EQ(BufferPointers(*source), buffers);
  auto rec = srcRec;
  ExpectRunsAsReference(*source, rec, kCopyAt, kCopyAt + 3);
}

TEST_F(ManagerCopy, CopyConstructionFollowsTheSameRule) {
  auto copy = std::make_unique<CCodecManager>(*source);
  EXPECT_EQ(WordsPointingInto(*copy, source.get(), sizeof(CCodecManager)), 0);
  ExpectSamePlainState(*copy, *source);
  const std::vector<const void*> mine = BufferPointers(*copy);
  const std::vector<const void*> theirs = BufferPointers(*source);
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_NE(mine[i], nullptr) << i;
    EXPECT_NE(mine[i], theirs[i]) << i;
  }
  auto rec = srcRec;
  source.reset();
  ExpectRunsAsReference(*copy, rec, kCopyAt, kCopyAt + 4);
}

}  // namespace
