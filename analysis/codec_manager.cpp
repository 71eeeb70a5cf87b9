/*
 * Analyses one window of both channels at a time. Process allocates the six half-window buffers on
 * first use and runs the hit detector on each frame. Two classifier passes then fill classHist and
 * sens. SetTonality hands the similarity values to the records. The summed power spectra and the
 * histograms pick a masking decision, which MaskFrames applies. prevSens, m_oldMan, m_nMan and
 * m_sumMan carry over between calls, and m_nMan == 0 marks a stream start for both SetTonality and
 * MaskFrames. ProcessCorr rescales a record's thresholds by the ratio of a quality value's scale
 * pair to the masking model's initial pair.
 */
#include "analysis/codec_manager.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "coding/step_tables.h"
#include "platform/portable_math.h"

namespace vosk {

// Worked example: q = 4.388271 gives t = 0.29120325, and the pair is about 2.1408584 and
// 1.0988985.
void QualityScalePair(double q, float pair[2]) {
  const double t = 0.75 * q - 3.0;
  pair[0] = static_cast<float>(PortableExp(t) * 1.6);
  pair[1] = static_cast<float>(PortableExp(t * 0.5) * 0.95);
}

int32_t HistogramMode(const int32_t row[4]) {
  int best = 0;
  // Because the test is >=, ties go to the later bin: {3, 5, 5, 1} gives bin 2, which returns 128.
  for (int bin = 1; bin < 4; ++bin)
    if (row[bin] >= row[best]) best = bin;
  return 64 * best;
}

int32_t BandClassOf(double* power, const int32_t edge[4]) {
  for (int j = 0; j < kToneBins; ++j)
    if (!(power[j] > kBandClassFloor)) power[j] = 0.0;
  double sum[4];
  double mean[4];
  int from = 0;
  for (int b = 0; b < 4; ++b) {
    double s = 0.0;
    // Band b covers bins edge[b-1] up to edge[b]-1 and sums amplitudes, not powers; edge[3] is the
    // total bin count.
    for (int j = from; j < edge[b]; ++j) s += std::sqrt(power[j]);
    sum[b] = s;
    mean[b] = s / static_cast<double>(edge[b] - from);
    from = edge[b];
  }
  // The threshold is 0.02 times the mean amplitude over all bins. Example: every bin at amplitude
  // 1 with edge[3] = 1024 gives a threshold of 0.02, every band mean of 1 exceeds it, and the
  // result is 192.
  const double threshold = kBandClassShare * (sum[0] + sum[1] + sum[2] + sum[3]) / static_cast<double>(edge[3]);
  // The lowest band never counts: its power alone gives class 0.
  if (mean[3] > threshold) return 192;
  if (mean[2] > threshold) return 128;
  if (mean[1] > threshold) return 64;
  return 0;
}

}  // namespace vosk

void ResetWorkTables(CHitAnalyzer& analyzer) {
  analyzer.powWrite = vosk::kPowHistKeep;
  std::memset(analyzer.powHist, 0, sizeof(analyzer.powHist));
}

// Every member starts cleared, so that nothing the steps below leave alone is
// ever read uninitialised.
CCodecManager::CCodecManager()
    : classHist(), halfBuf(), sens(), buffersAllocated(0), prevSens(), m_nMan(0), m_sumMan(0.0), m_oldMan(),
      toneRec(), sensRec(), hitAnalyzer(), m_quant(), m_man(), m_corrquant(0.0), maskModel(), m_bitrCorr() {
  // Only initialisation happens here; record buffers are allocated in CompleteConstruction.
  for (ToneClassData& rec : toneRec) InitToneClassData(&rec);
  for (auto& perChannel : sensRec)
    for (SensData& rec : perChannel) InitSensData(&rec);
  InitHitAnalyzer(hitAnalyzer);
  ResetWorkTables(hitAnalyzer);
  maskModel.ResetState();
  UnpackStepTables();
  // Half buffers come with the first Process or AllocateWorkBuffers call.
  buffersAllocated = 0;
}

CCodecManager::CCodecManager(int lo, int hi) : CCodecManager() { CompleteConstruction(lo, hi); }

void CCodecManager::CompleteConstruction(int lo, int hi) {
  for (ToneClassData& rec : toneRec) AllocToneClassBuffers(&rec);
  for (auto& perChannel : sensRec)
    for (SensData& rec : perChannel) AllocSensBuffers(&rec);
  m_bitrCorr.Reset(static_cast<double>(lo), static_cast<double>(hi));
  // Clearing the decisions and setting m_nMan to 0 makes the first Process call treat frames 0..3
  // as at a stream start.
  std::memset(m_man, 0, sizeof(m_man));
  std::memset(m_oldMan, 0, sizeof(m_oldMan));
  m_nMan = 0;
  m_sumMan = 0.0;
}

CCodecManager::~CCodecManager() {
  // The half buffers are freed only when the flag says they exist; the record buffers are handed
  // to their free routines in every case.
  if (buffersAllocated != 0) FreeHalfBuffers();
  for (ToneClassData& rec : toneRec) FreeToneClassBuffers(&rec);
  for (auto& perChannel : sensRec)
    for (SensData& rec : perChannel) FreeSensBuffers(&rec);
}

void CCodecManager::SetParam(int lo, int hi) {
  m_corrquant = vosk::kStartQuality;
  // m_quant must hold the start pair before maskModel.Reset receives it.
  vosk::QualityScalePair(m_corrquant, m_quant);
  UnpackStepTables();
  maskModel.Reset(m_quant);
  m_bitrCorr.SetRange(static_cast<double>(lo), static_cast<double>(hi));
}

bool CCodecManager::AllocateWorkBuffers() {
  if (buffersAllocated == 0) AllocateHalfBuffers();
  // The result starts from the half-buffer flag, and any null record buffer turns it false; record
  // buffers are not allocated again here.
  bool all = buffersAllocated != 0;
  for (const ToneClassData& r : toneRec) {
    all = all && r.fftOut != nullptr && r.magPlain != nullptr && r.magHann != nullptr && r.lagCurve != nullptr &&
          r.lagSpec != nullptr && r.fftIn != nullptr && r.powerAcc != nullptr;
  }
  for (const auto& perChannel : sensRec) {
    for (const SensData& r : perChannel) {
      all = all && r.fftIn != nullptr && r.fftOut != nullptr && r.mag != nullptr && r.curveLow != nullptr &&
            r.curveHigh != nullptr;
    }
  }
  return all;
}

void CCodecManager::ProcessCorr(MdctInterfaceData* block, double q) {
  // This overwrites the masking model's applied pair as a side effect. When q gives the initial
  // pair, both ratios are 1 and the thresholds are unchanged.
  vosk::QualityScalePair(q, maskModel.m_quantCorr);
  const float r1 = maskModel.m_quantCorr[0] / maskModel.m_quantInit[0];
  const float r2 = maskModel.m_quantCorr[1] / maskModel.m_quantInit[1];
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < vosk::kMaskBands; ++b) {
      // Bands below kMaskLowBands scale by the first ratio, the rest by the second. block->bandThr
      // is only read.
      maskModel.thr[ch][b] = block->bandThr[ch][b] * (b < vosk::kMaskLowBands ? r1 : r2);
      block->bandIndex[ch][b] = BandIndexOf(maskModel.thr[ch][b], b);
    }
  }
}

int CCodecManager::Process(float* const* ch, MdctInterfaceData* blocks) {
  if (buffersAllocated == 0) AllocateHalfBuffers();
  // The histograms restart for each window; CompSens adds to them without clearing.
  std::memset(classHist, 0, sizeof(classHist));
  for (int k = 0; k < vosk::kWindowFrames; ++k) {
    const float* const frame[2] = {ch[0] + vosk::kFrameLength * k, ch[1] + vosk::kFrameLength * k};
    FindHits(hitAnalyzer, frame, blocks[k]);
  }
  // Both passes must finish before SetTonality reads sens.
  for (int h = 0; h < vosk::kHalfWindows; ++h) ClassifyHalf(ch, h);
  SetTonality(blocks);

  // The two classifier passes' power spectra, summed, give the bandwidth
  // class; the histograms of class bytes 1 and 2 the tone modes.
  int32_t bandClass = 0;
  if (toneRec[0].powerAcc != nullptr && toneRec[1].powerAcc != nullptr) {
    double* acc = toneRec[0].powerAcc;
    for (int j = 0; j < vosk::kToneBins; ++j) acc[j] += toneRec[1].powerAcc[j];
    bandClass = vosk::BandClassOf(acc, toneRec[0].edge);
    // The accumulators are zeroed so the next window sums afresh. If either is null, bandClass
    // stays 0.
    std::memset(toneRec[0].powerAcc, 0, sizeof(double) * vosk::kToneBins);
    std::memset(toneRec[1].powerAcc, 0, sizeof(double) * vosk::kToneBins);
  }
  const int32_t toneMode1 = vosk::HistogramMode(classHist[1]);
  const int32_t toneMode2 = vosk::HistogramMode(classHist[2]);
  // The index runs 0..63. Example: bandClass 128, toneMode2 64 and toneMode1 192 give 2 + 4 + 48 =
  // 54.
  const int32_t decision = vosk::kMaskDecisionTable[bandClass / 64 + 4 * toneMode2 / 64 + 16 * toneMode1 / 64];
  // CorrBitr turns this sum into the mean side value.
  m_sumMan += decision;

  const int32_t decisionValues[4] = {decision, toneMode1, toneMode2, bandClass};
  // MaskFrames reads m_nMan before the increment, so the first window sees 0.
  MaskFrames(blocks, decisionValues);
  m_nMan += 1;
  return 0;
}

void CCodecManager::CompSens(float* const* ch, int k) {
  // Returns without work when the buffers are absent or k is outside 0..1.
  if (buffersAllocated == 0 || k < 0 || k >= vosk::kHalfWindows) return;
  ClassifyHalf(ch, k);
}

// The six half-window buffers, all or none: a failed allocation leaves
// buffersAllocated 0, and the classifier passes then count as silent.
void CCodecManager::AllocateHalfBuffers() {
  bool ok = true;
  for (auto& half : halfBuf)
    for (float*& buf : half) {
      buf = static_cast<float*>(std::malloc(sizeof(float) * vosk::kHalfWindowLength));
      ok = ok && buf != nullptr;
    }
  if (ok) {
    buffersAllocated = 1;
    return;
  }
  FreeHalfBuffers();
}

void CCodecManager::FreeHalfBuffers() {
  for (auto& half : halfBuf)
    for (float*& buf : half) {
      std::free(buf);
      // Resetting to null lets a later allocation or copy see no buffer.
      buf = nullptr;
    }
  buffersAllocated = 0;
}

// Half window h: the mid signal and copies of both channels from sample
// 4096 h; eight classifier calls on the mid signal, 512 apart, and on every
// second one a similarity call per channel.
void CCodecManager::ClassifyHalf(float* const* ch, int h) {
  if (buffersAllocated == 0) {
    // Eight counts go into bin 0 for each class byte, which is one per sub-block the pass would
    // have classified.
    for (int j = 0; j < vosk::kClassBytes; ++j) classHist[j][0] += vosk::kSubBlocks;
    sens[h][0] = sens[h][1] = 0;
    return;
  }
  float* const mid = halfBuf[h][0];
  float* const left = halfBuf[h][1];
  float* const right = halfBuf[h][2];
  const float* const inL = ch[0] + vosk::kHalfWindowStep * h;
  const float* const inR = ch[1] + vosk::kHalfWindowStep * h;
  for (int i = 0; i < vosk::kHalfWindowLength; ++i) {
    mid[i] = (inL[i] + inR[i]) * 0.5f;
    left[i] = inL[i];
    right[i] = inR[i];
  }
  int32_t sum[2] = {0, 0};
  for (int i = 0; i < vosk::kSubBlocks; ++i) {
    const int at = vosk::kSubBlockStep * i;
    uint8_t bytes[vosk::kClassBytes] = {0, 0, 0};
    ClassifyTonality(&toneRec[h], mid + at, bytes);
    // Dividing by 64 maps a class byte of 0..255 to bins 0..3.
    for (int j = 0; j < vosk::kClassBytes; ++j) classHist[j][bytes[j] / 64] += 1;
    // Similarity runs on sub-blocks 0, 2, 4 and 6, which is four calls per channel.
    if (i % 2 == 0) {
      sum[0] += CalcSens(&sensRec[0][h], left + at);
      sum[1] += CalcSens(&sensRec[1][h], right + at);
    }
  }
  for (int c = 0; c < 2; ++c) {
    // This rounds the mean of the four calls, capped at 255. Example: a sum of 10 gives 12 >> 2 =
    // 3.
    const int32_t v = (sum[c] + 2) >> 2;
    sens[h][c] = v < 255 ? v : 255;
  }
}

// Frames 0..3 take the similarity of the previous call's second half (of
// this call's first half at a stream start), frames 4..7 that of this call's
// first half.
void CCodecManager::SetTonality(MdctInterfaceData* blocks) {
  // m_nMan is 0 at construction and after a successful CorrBitr with the rate alone.
  if (m_nMan == 0) {
    prevSens[0] = sens[0][0];
    prevSens[1] = sens[0][1];
  }
  for (int k = 0; k < vosk::kWindowFrames; ++k)
    for (int c = 0; c < 2; ++c) blocks[k].tonality[c] = k < 4 ? prevSens[c] : sens[0][c];
  // The second half's values are kept for the next window's frames 0..3.
  prevSens[0] = sens[1][0];
  prevSens[1] = sens[1][1];
}

// Frames 4..7 are masked with this window's decision, frames 0..3 with the
// previous window's (they are left as they are at a stream start).
void CCodecManager::MaskFrames(MdctInterfaceData* blocks, const int32_t decisionValues[4]) {
  if (m_nMan != 0) {
    // p is the previous window's decision, taken from frame 7; it indexes the bias table.
    const int32_t p = m_oldMan[7][0];
    for (int k = 0; k < 4; ++k) {
      m_man[k] = p;
      maskModel.CalcMasking(&blocks[k], vosk::kMaskBiasTable[p]);
      // Rows 0..3 take all six words of frame 7 before the loop below overwrites row 7 with this
      // window's values.
      std::memcpy(m_oldMan[k], m_oldMan[7], sizeof(m_oldMan[k]));
    }
  }
  for (int k = 4; k < vosk::kWindowFrames; ++k) {
    m_man[k] = decisionValues[0];
    maskModel.CalcMasking(&blocks[k], vosk::kMaskBiasTable[decisionValues[0]]);
    for (int w = 0; w < 4; ++w) m_oldMan[k][w] = decisionValues[w];
    // Words 4 and 5 are always zero.
    m_oldMan[k][4] = m_oldMan[k][5] = 0;
  }
}
