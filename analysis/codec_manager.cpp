#include "analysis/codec_manager.h"

#include <cstring>

#include "coding/step_tables.h"

CCodecManager::CCodecManager() : m_corrquant(vosk::kStartQuality) {
  std::memset(m_hitChannel, 0, sizeof(m_hitChannel));
  InitHitChannel(m_hitChannel[0]);
  InitHitChannel(m_hitChannel[1]);
  UnpackStepTables();
}

CCodecManager::~CCodecManager() { ReleaseBuffers(); }

void CCodecManager::CompleteConstruction(int, int) {}

void CCodecManager::ReleaseBuffers() {}

// The analysis is not built yet: every record is left as it is (silent).
int CCodecManager::Process(float* const*, MdctInterfaceData*) { return 0; }

void CCodecManager::SetParam(int, int) {
  m_corrquant = vosk::kStartQuality;
  UnpackStepTables();
}
