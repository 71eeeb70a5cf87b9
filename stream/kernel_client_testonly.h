// Test-only state of a client that drives CCodecManager and the kernel
// interface as the stream encoder's main does: the manager (constructed with
// the programs' bounds 70100 and 70900; SetParam is the caller's), eight
// zeroed analysed-frame records, the ring that holds the hit input, the
// payload buffer and both channel windows of 8704 samples.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/codec_manager.h"
#include "frontend/held_input.h"
#include "include/mdct_interface_data.h"

namespace wendrel_test {

struct KernelClient {
  KernelClient();
  KernelClient(const KernelClient&) = delete;
  KernelClient& operator=(const KernelClient&) = delete;

  // The window just loaded into `window` analysed into the eight records,
  // each with its held input.
  void Analyse();

  std::unique_ptr<CCodecManager> manager;
  std::unique_ptr<MdctInterfaceData[]> records;
  std::unique_ptr<FrameRingData> ring;
  std::vector<uint8_t> payload;
  std::vector<float> window[2];
  float* ptr[2];
};

}  // namespace wendrel_test
