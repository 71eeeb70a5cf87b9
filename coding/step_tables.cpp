#include "coding/step_tables.h"

#include <cmath>
#include <mutex>

#include "include/vosk_common.h"

namespace {

StepTables g_tables;
std::once_flag g_tablesOnce;

void BuildAllStepTables(StepTables& t) {
  // Bands with the same step share their rows: build each distinct row once.
  for (int b = 0; b < vosk::kStepBands; ++b) {
    int same = -1;
    for (int p = 0; p < b; ++p) {
      if (vosk::kBandStep[p] == vosk::kBandStep[b]) {
        same = p;
        break;
      }
    }
    if (same >= 0) {
      for (int k = 0; k < vosk::kStepTableSize; ++k) {
        t.stereoMant[b][k] = t.stereoMant[same][k];
        t.stereoExp[b][k] = t.stereoExp[same][k];
        t.monoMant[b][k] = t.monoMant[same][k];
        t.monoExp[b][k] = t.monoExp[same][k];
      }
      continue;
    }
    BuildStepRow(vosk::kStereoStepBase, vosk::kBandStep[b], t.stereoMant[b], t.stereoExp[b]);
    BuildStepRow(vosk::kMonoStepBase, vosk::kBandStep[b], t.monoMant[b], t.monoExp[b]);
  }
}

}  // namespace

void BuildStepRow(double base, double bandStep, int32_t* mant, int32_t* exp) {
  for (int k = 0; k < vosk::kStepTableSize; ++k) {
    const int i = k - vosk::kBandIndexBias;
    const double v = base * std::exp2(bandStep * static_cast<double>(i));
    // floor(log2 v), exact from the binary exponent; v = 0 (underflow) sits
    // below every clamp.
    const int log2Floor = (v > 0.0) ? std::ilogb(v) : -1000;
    int x = log2Floor - 15;
    if (x < vosk::kStepExpMin) x = vosk::kStepExpMin;
    if (x > 0) x = 0;
    // The scaling by 2^-x is exact; the rounding is the only inexact step.
    const double m = std::nearbyint(std::ldexp(v, -x));
    if (!(m <= 2147483647.0)) {
      mant[k] = vosk::kStepMantMax;
      exp[k] = vosk::kStepExpMin;
    } else {
      mant[k] = static_cast<int32_t>(m);
      exp[k] = x;
    }
  }
}

void UnpackStepTables() {
  std::call_once(g_tablesOnce, [] { BuildAllStepTables(g_tables); });
}

const StepTables& GetStepTables() {
  UnpackStepTables();
  return g_tables;
}
