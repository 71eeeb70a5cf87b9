// The frame quantiser: analysed frame -> newest FrameData of the kernel ring.
#pragma once

#include <cstdint>

struct CKernel;
struct MdctInterfaceData;

void QuantizeFrame(CKernel& kernel, const MdctInterfaceData& block, const int32_t (*bandIndex)[32],
                   const int32_t* tonality, int fullStereoFlag);
