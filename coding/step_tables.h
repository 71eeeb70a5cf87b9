// Quantiser step tables: per band and band index a step pair (mantissa,
// exponent) standing for mantissa * 2^exponent.
#pragma once

#include <cstdint>

namespace vosk {
constexpr int kStepTableSize = 8192;  // entries per band row
}

struct StepTables {
  int32_t stereoMant[29][vosk::kStepTableSize];
  int32_t stereoExp[29][vosk::kStepTableSize];
  int32_t monoMant[29][vosk::kStepTableSize];
  int32_t monoExp[29][vosk::kStepTableSize];
};

// Fills the process-wide tables on the first request; later requests find
// them complete and leave them untouched.
void UnpackStepTables();
const StepTables& GetStepTables();
