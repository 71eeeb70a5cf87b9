// The stream encoder's kernel interface: the nine exported functions of
// include/Wendrel.h, all working on the one kernel the program holds for the
// whole process.
#pragma once

#include "include/Wendrel.h"
#include "include/kernel.h"

namespace wendrel {

// The process-wide kernel (constructed during static initialisation, before
// main). Not exported from the shared library; the stream encoder's tests
// look at it.
CKernel& ProcessKernel();

// CallEncoder for the stream encoder's own main, which writes each block with
// the frames it holds: near the end of the payload buffer a frame stays in
// its block when it fits and is carried to the next block when it does not
// (BlockRoom::kCarryOver), so that blocks follow the 432-frame grid whenever
// their payload fits. Returns the payload size of a block that ends, else 0;
// *carried is 1 when this call's frame is not in that block: write the block
// with one frame fewer, then call CallCarriedFrame, which opens the next
// block with the frame (and returns its size when the frame was to end its
// block, else 0). Not exported: a client of the library counts a block's
// frames by its calls, and CallEncoder keeps that true.
int CallEncoderCarrying(KernelData& kd, uint8_t* tag, int framesPerBlock, int* carried);
int CallCarriedFrame(KernelData& kd);

}  // namespace wendrel
