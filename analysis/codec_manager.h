// The analysis and rate-control object of one stream.
#pragma once

#include <cstdint>

#include "include/hit_channel.h"
#include "include/mdct_interface_data.h"

namespace vosk {
constexpr double kStartQuality = 4.388271;  // quality value after SetParam
}

class CCodecManager {
 public:
  // Construction up to (not including) the work buffers.
  CCodecManager();
  // Releases the work buffers.
  ~CCodecManager();

  // The rest of the construction: work buffers (where still empty), the
  // bit-rate corrector's reset and the per-block decision values.
  void CompleteConstruction(int bitrateLo, int bitrateHi);
  void ReleaseBuffers();

  // Analyses one window (ch[0], ch[1]: 8704 samples each) into eight records.
  int Process(float* const* ch, MdctInterfaceData* blocks);
  void SetParam(int bitrateLo, int bitrateHi);
  double GetM_Corrquant() const { return m_corrquant; }

 private:
  CHitChannel m_hitChannel[2];
  double m_corrquant;
};
