#include "analysis/codec_manager.h"

namespace vosk {

// Rows of four by bandClass 0, 64, 128, 192; a row per toneMode2 0, 64, 128,
// 192 within each toneMode1 0, 64, 128, 192.
const int8_t kMaskDecisionTable[64] = {
    3, 2, 1, 0,  6, 5, 4, 3,  7, 6, 5, 4,  8, 7, 6, 5,   // toneMode1 0
    6, 5, 4, 3,  7, 6, 5, 4,  8, 7, 6, 5,  8, 8, 7, 6,   // toneMode1 64
    7, 6, 5, 4,  8, 7, 6, 5,  8, 8, 7, 6,  8, 8, 8, 7,   // toneMode1 128
    8, 7, 6, 5,  8, 8, 7, 6,  8, 8, 8, 7,  8, 8, 8, 8};  // toneMode1 192

// 127 for decision 8: the bias is a signed byte.
const int32_t kMaskBiasTable[kMaskDecisions] = {-128, -96, -64, -32, 0, 32, 64, 96, 127};

}  // namespace vosk
