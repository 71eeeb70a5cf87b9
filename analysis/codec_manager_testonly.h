// Test-only access to the state of CCodecManager, and construction as the
// batch encoder does it (records first, buffers later).
#pragma once

#include <cstring>
#include <memory>
#include <vector>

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

namespace codec_manager_testonly {

// The scale pair of the start quality.
constexpr float kStartPair[2] = {2.1408584f, 1.0988985f};

// A manager as both programs set it up.
inline std::unique_ptr<CCodecManager> NewManager() {
  auto m = std::make_unique<CCodecManager>(70100, 70900);
  m->SetParam(70100, 70900);
  return m;
}

// The eight records of a window, zeroed.
inline std::vector<MdctInterfaceData> NewRecords() {
  std::vector<MdctInterfaceData> r(vosk::kWindowFrames);
  std::memset(r.data(), 0, sizeof(MdctInterfaceData) * r.size());
  return r;
}

}  // namespace codec_manager_testonly
