// Literal tables of the quantiser and its local reconstruction.
#include "coding/quantizer.h"
#include "coding/reconstruction.h"

const int32_t HighBandSourceTable[vosk::kHighBandBlocks] = {128, 192, 192, 192, 192};

const int32_t NoiseContextTable[33] = {0, 1, 2, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                       8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
