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
bool InitEncoder(CEncoder& encoder);

class CCodecManager {
 public:
  // Builds the records, allocates the classifiers' work buffers, resets the
  // bit-rate corrector to the range lo..hi (bit/s). SetParam completes the
  // set-up.
  CCodecManager(int lo, int hi);
  // Frees every work buffer.
  ~CCodecManager();
  // The complete state of `other`: every member and record. Each manager
  // keeps and frees buffers of its own: the contents of other's buffers are
  // copied into this one's (allocated where this one has none, freed where
  // other has none), and every pointer of the hit machinery that designated
  // storage inside `other` designates the same place inside this one. Both
  // then analyse on alike and independently. The copy constructor does the
  // same on a freshly built manager.
  CCodecManager(const CCodecManager& other);
  CCodecManager& operator=(const CCodecManager& other);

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
  // Allocates the work buffers that the first Process call would allocate,
  // and tells whether every work buffer of the manager exists. An analysis
  // stage without its buffers counts as silent, which changes the stream: a
  // program that cannot afford that asks before it starts encoding.
  bool AllocateWorkBuffers();

  // Bit-rate correction for a client that codes a stretch of audio at the
  // current quality value and measures its bit rate (bit/s).
  //
  // With the measured rate alone: the side value of the corrector is the
  // mean masking decision of the Process calls since construction or since
  // the last successful correction (0 when there were none). On success the
  // quality value and its threshold scale pair change, the mean restarts
  // (the next Process handles frames 0..3 as a stream's first call does) and
  // 0 is returned; when no quality value is found, 1, and the mean is kept in
  // place of the sum with its count.
  int CorrBitr(double rate);
  // With a side value of the client's: on success only the quality value and
  // the masking model's applied scale pair change. 0 done, 1 none found.
  int CorrBitr(double rate, double sideValue);
  // The corrector forgets its points and starts again at 4.388271, with the
  // target range lo..hi (bit/s).
  void ResetBitrCorr(int lo, int hi);
  // Only the corrector's target range changes; its points stay.
  void SetRange(int lo, int hi);

  // The quality value.
  double GetM_Corrquant() const;
  // The masking decision used for frame `frame` AND 7 of the last window.
  int32_t Ret_man(int frame) const;
  // out[0..5]: decision, the two tone modes, bandwidth class, 0, 0 of frame
  // `frame` AND 7 of the last window (like Ret_man, any number selects one
  // of the eight frames).
  void GetOldMan(int32_t* out, int frame) const;
  // out[0..1]: the threshold scale pair of the quality value q; the manager
  // is not changed.
  void CalcOldQuants(double q, float* out) const;

 private:
  friend struct CEncoder;
  friend bool InitEncoder(CEncoder& encoder);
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
  void FreeHalfBuffers();
  void CopyHalfBuffers(const CCodecManager& other);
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
