// The analysis and rate-control object of one stream: turns each input window
// of both channels into the eight analysed-frame records of its frames (hit
// detection, gain control and MDCT, tonality classifiers, masking decision
// and masking model), rescales their band indices for another quality value,
// and carries the bit-rate corrector.
#pragma once

#include <cstdint>

#include "analysis/bitrate_corrector.h"
#include "analysis/hit_detection.h"
#include "analysis/masking_model.h"
#include "analysis/tonality.h"
#include "include/mdct_interface_data.h"

namespace vosk {
constexpr int kHalfWindows = 2;             // classifier passes per window
constexpr int kHalfWindowStep = 4096;       // first sample of half window h: 4096 h
constexpr int kHalfWindowLength = 4608;     // samples of a half window
constexpr int kSubBlocks = 8;               // classifier blocks per half window, 512 apart
constexpr int kSubBlockStep = 512;
constexpr int kClassBytes = 3;              // class bytes of a classifier call
constexpr int kMaskDecisions = 9;           // masking decisions 0..8
// Powers of the summed classifier spectrum at or below this count as zero
// in the bandwidth class.
constexpr double kBandClassFloor = 0.01099511627776;
constexpr double kBandClassShare = 0.02;    // share of the mean power a band must exceed

// Decision by bandClass/64 + 4 toneMode2/64 + 16 toneMode1/64, and the
// masking bias of each decision.
extern const int8_t kMaskDecisionTable[64];
extern const int32_t kMaskBiasTable[kMaskDecisions];

// The scale pair of a quality value q: with t = 0.75 q - 3 in double,
// (float)(e^t x 1.6) and (float)(e^(t x 0.5) x 0.95).
void QualityScalePair(double q, float pair[2]);
// The bin (0..3) with the largest count, ties to the higher bin, times 64.
int32_t HistogramMode(const int32_t row[4]);
// Bandwidth class 0, 64, 128 or 192 of a summed power spectrum of 1024
// bins; zeroes the bins at or below kBandClassFloor on the way.
int32_t BandClassOf(double* power, const int32_t edge[4]);
}  // namespace vosk

// The hit detector's history position back to 256 and both channels' band
// power histories cleared.
void ResetWorkTables(CHitAnalyzer& analyzer);

struct CEncoder;
void InitEncoder(CEncoder& encoder);

class CCodecManager {
 public:
  // Builds the records, allocates the classifiers' work buffers, resets the
  // bit-rate corrector to the range lo..hi (bit/s). SetParam completes the
  // set-up.
  CCodecManager(int lo, int hi);
  // Frees every work buffer.
  ~CCodecManager();
  CCodecManager(const CCodecManager&) = delete;
  CCodecManager& operator=(const CCodecManager&) = delete;

  // Analyses one window (ch[0], ch[1]: 8704 samples each, 512 carried and
  // 8192 new) into its eight records, frame k at blocks[k]; heldInput is not
  // written. Returns 0.
  int Process(float* const* ch, MdctInterfaceData* blocks);
  // Band indices of one analysed record for the quality value q, from its
  // thresholds as the masking model left them.
  void ProcessCorr(MdctInterfaceData* block, double q);
  // Start state of the analysis at the quality value 4.388271; the target
  // range of the bit-rate corrector becomes lo..hi.
  void SetParam(int lo, int hi);
  double GetM_Corrquant() const { return m_corrquant; }

 private:
  friend struct CEncoder;
  friend void InitEncoder(CEncoder& encoder);
  friend struct CCodecManagerTestAccess;

  // The batch encoder's construction in two halves: the records (this
  // constructor), then the work buffers and the decision values
  // (CompleteConstruction).
  CCodecManager();
  void CompleteConstruction(int lo, int hi);

  // The half-window pass of Process on its own: classifier histograms (not
  // cleared first) and similarity values of half window k. Nothing before
  // the first Process call, which allocates the buffers.
  void CompSens(float* const* ch, int k);

  void AllocateHalfBuffers();
  void ClassifyHalf(float* const* ch, int h);
  void SetTonality(MdctInterfaceData* blocks);
  void MaskFrames(MdctInterfaceData* blocks, const int32_t decisionValues[4]);

  int32_t classHist[4][4];
  float* halfBuf[vosk::kHalfWindows][3];
  int32_t sens[vosk::kHalfWindows][2];
  int32_t buffersAllocated;
  int32_t prevSens[2];
  int32_t m_nMan;
  double m_sumMan;
  int32_t m_oldMan[vosk::kWindowFrames][6];
  ToneClassData toneRec[vosk::kHalfWindows];
  SensData sensRec[2][vosk::kHalfWindows];
  CHitAnalyzer hitAnalyzer;
  float m_quant[2];
  int32_t m_man[vosk::kWindowFrames];
  double m_corrquant;
  CMaskingModel maskModel;
  CBitrCorr m_bitrCorr;
};
