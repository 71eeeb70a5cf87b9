#include "coding/quantizer.h"

#include "include/kernel.h"

// Placeholder until the quantiser lands: the ring turns, records stay as they are.
void QuantizeFrame(CKernel& kernel, const MdctInterfaceData&, const int32_t (*)[32], const int32_t*,
                   int fullStereoFlag) {
  kernel.frameSlot[0]->fullStereo = fullStereoFlag;
  FrameData* oldest = kernel.frameSlot[5];
  for (int i = 5; i > 0; --i) kernel.frameSlot[i] = kernel.frameSlot[i - 1];
  kernel.frameSlot[0] = oldest;
}
