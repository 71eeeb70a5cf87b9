// The members of CCodecManager that exist for a client of the stream
// encoder's library: bit-rate correction, read-outs of the last window's
// decisions and of the scale pair of a quality value, and the copy.
#include <cstring>

#include "analysis/codec_manager.h"

CCodecManager::CCodecManager(const CCodecManager& other) : CCodecManager() { *this = other; }

CCodecManager& CCodecManager::operator=(const CCodecManager& other) {
  if (this == &other) return *this;
  std::memcpy(classHist, other.classHist, sizeof(classHist));
  CopyHalfBuffers(other);
  std::memcpy(sens, other.sens, sizeof(sens));
  std::memcpy(prevSens, other.prevSens, sizeof(prevSens));
  m_nMan = other.m_nMan;
  m_sumMan = other.m_sumMan;
  std::memcpy(m_oldMan, other.m_oldMan, sizeof(m_oldMan));
  for (int h = 0; h < vosk::kHalfWindows; ++h) CopyToneClassData(&toneRec[h], &other.toneRec[h]);
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < vosk::kHalfWindows; ++h) CopySensData(&sensRec[c][h], &other.sensRec[c][h]);
  hitAnalyzer = other.hitAnalyzer;
  RebaseHitAnalyzer(hitAnalyzer, other.hitAnalyzer);
  std::memcpy(m_quant, other.m_quant, sizeof(m_quant));
  std::memcpy(m_man, other.m_man, sizeof(m_man));
  m_corrquant = other.m_corrquant;
  maskModel = other.maskModel;
  m_bitrCorr = other.m_bitrCorr;
  return *this;
}

// The six half-window buffers follow other's: copied into this manager's own
// where other has them (a failed allocation leaves none, and the classifier
// passes then count as silent), freed where other has none.
void CCodecManager::CopyHalfBuffers(const CCodecManager& other) {
  if (other.buffersAllocated == 0) {
    if (buffersAllocated != 0) FreeHalfBuffers();
    return;
  }
  if (buffersAllocated == 0) AllocateHalfBuffers();
  if (buffersAllocated == 0) return;
  for (int h = 0; h < vosk::kHalfWindows; ++h)
    for (int i = 0; i < 3; ++i)
      std::memcpy(halfBuf[h][i], other.halfBuf[h][i], sizeof(float) * vosk::kHalfWindowLength);
}

int CCodecManager::CorrBitr(double rate) {
  // The sum becomes the mean, and stays the mean when no value is found: a
  // later call divides it by the count once more.
  if (m_nMan != 0) m_sumMan = m_sumMan / m_nMan;
  m_bitrCorr.sideVal = m_sumMan;
  const double q = m_bitrCorr.NextQuant(rate);
  if (q < vosk::kBitrFailure) return 1;
  m_corrquant = q;
  vosk::QualityScalePair(q, m_quant);
  vosk::QualityScalePair(q, maskModel.m_quantCorr);
  m_nMan = 0;
  m_sumMan = 0.0;
  return 0;
}

int CCodecManager::CorrBitr(double rate, double sideValue) {
  m_bitrCorr.sideVal = sideValue;
  const double q = m_bitrCorr.NextQuant(rate);
  if (q < vosk::kBitrFailure) return 1;
  m_corrquant = q;
  vosk::QualityScalePair(q, maskModel.m_quantCorr);
  return 0;
}

void CCodecManager::ResetBitrCorr(int lo, int hi) {
  m_bitrCorr.Reset(static_cast<double>(lo), static_cast<double>(hi));
}

void CCodecManager::SetRange(int lo, int hi) {
  m_bitrCorr.SetRange(static_cast<double>(lo), static_cast<double>(hi));
}

double CCodecManager::GetM_Corrquant() const { return m_corrquant; }

int32_t CCodecManager::Ret_man(int frame) const { return m_man[frame & (vosk::kWindowFrames - 1)]; }

void CCodecManager::GetOldMan(int32_t* out, int frame) const {
  std::memcpy(out, m_oldMan[frame & (vosk::kWindowFrames - 1)], sizeof(m_oldMan[0]));
}

void CCodecManager::CalcOldQuants(double q, float* out) const { vosk::QualityScalePair(q, out); }
