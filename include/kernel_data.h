// The per-frame request to the encoding kernel.
#pragma once

#include <cstdint>

struct MdctInterfaceData;

struct KernelData {
  uint8_t* out;              // payload buffer, taken at a block start
  MdctInterfaceData* block;  // the analysed frame to handle now
  int32_t channels;          // channel count, 1 or 2
  int32_t endOfBlock;        // non-zero: this frame ends the block
  int32_t startOfBlock;      // non-zero: this frame opens a block
};
