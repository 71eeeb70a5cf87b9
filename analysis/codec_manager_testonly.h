// Test-only access to the state of CCodecManager, and construction as the
// batch encoder does it (records first, buffers later).
#pragma once

#include <memory>

#include "analysis/codec_manager.h"

struct CCodecManagerTestAccess {
  using Hist = int32_t[4][4];
  using Decisions = int32_t[vosk::kWindowFrames][6];
  using Sens = int32_t[vosk::kHalfWindows][2];

  static Hist& ClassHist(CCodecManager& m) { return m.classHist; }
  static Sens& SensValues(CCodecManager& m) { return m.sens; }
  static int32_t* PrevSens(CCodecManager& m) { return m.prevSens; }
  static int32_t& BuffersAllocated(CCodecManager& m) { return m.buffersAllocated; }
  static float* HalfBuf(CCodecManager& m, int h, int i) { return m.halfBuf[h][i]; }
  static int32_t& NMan(CCodecManager& m) { return m.m_nMan; }
  static double& SumMan(CCodecManager& m) { return m.m_sumMan; }
  static Decisions& OldMan(CCodecManager& m) { return m.m_oldMan; }
  static int32_t* Man(CCodecManager& m) { return m.m_man; }
  static ToneClassData& ToneRec(CCodecManager& m, int h) { return m.toneRec[h]; }
  static SensData& SensRec(CCodecManager& m, int c, int h) { return m.sensRec[c][h]; }
  static CHitAnalyzer& HitAnalyzer(CCodecManager& m) { return m.hitAnalyzer; }
  static float* Quant(CCodecManager& m) { return m.m_quant; }
  static double& Corrquant(CCodecManager& m) { return m.m_corrquant; }
  static CMaskingModel& MaskModel(CCodecManager& m) { return m.maskModel; }
  static CBitrCorr& BitrCorr(CCodecManager& m) { return m.m_bitrCorr; }

  static void CompSens(CCodecManager& m, float* const* ch, int k) { m.CompSens(ch, k); }

  // The two halves of the batch encoder's construction.
  static std::unique_ptr<CCodecManager> ConstructRecords() {
    return std::unique_ptr<CCodecManager>(new CCodecManager());
  }
  static void CompleteConstruction(CCodecManager& m, int lo, int hi) { m.CompleteConstruction(lo, hi); }
};
