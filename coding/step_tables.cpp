#include "coding/step_tables.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "include/vosk_common.h"

namespace {

StepTables g_tables;
std::once_flag g_tablesOnce;

// One row of mantissas into static storage that still holds its zeros: the
// low pad (mantissa 0) is there already, so the copy starts at the first
// non-zero mantissa and the pages below it are never touched.
void StoreMantRow(int32_t* to, const int32_t* row) {
  int first = 0;
  while (first < vosk::kStepTableSize && row[first] == 0) ++first;
  std::memcpy(to + first, row + first, sizeof(int32_t) * static_cast<size_t>(vosk::kStepTableSize - first));
}

// Fills t, which is the zero-initialised g_tables, once.
void BuildAllStepTables(StepTables& t) {
  static int32_t mant[2][vosk::kStepTableSize];  // stereo, mono rows of one step
  static int32_t exp[2][vosk::kStepTableSize];
  // Bands with the same step share their rows: build each distinct row once
  // and store it into every band that has that step.
  bool done[vosk::kStepBands] = {};
  for (int b = 0; b < vosk::kStepBands; ++b) {
    if (done[b]) continue;
    BuildStepRow(vosk::kStereoStepBase, vosk::kBandStep[b], mant[0], exp[0]);
    BuildStepRow(vosk::kMonoStepBase, vosk::kBandStep[b], mant[1], exp[1]);
    for (int p = b; p < vosk::kStepBands; ++p) {
      if (vosk::kBandStep[p] != vosk::kBandStep[b]) continue;
      StoreMantRow(t.stereoMant[p], mant[0]);
      std::memcpy(t.stereoExp[p], exp[0], sizeof(t.stereoExp[p]));
      StoreMantRow(t.monoMant[p], mant[1]);
      std::memcpy(t.monoExp[p], exp[1], sizeof(t.monoExp[p]));
      done[p] = true;
    }
  }
}

// The rule for one entry, t = bandStep * i.
inline void StepEntry(double base, double t, int32_t& mant, int32_t& exp) {
  const double v = base * std::exp2(t);
  // floor(log2 v), exact from the binary exponent; v = 0 (underflow) sits
  // below every clamp.
  const int log2Floor = (v > 0.0) ? std::ilogb(v) : -1000;
  int x = log2Floor - 15;
  if (x < vosk::kStepExpMin) x = vosk::kStepExpMin;
  if (x > 0) x = 0;
  // The scaling by 2^-x is exact; the rounding is the only inexact step.
  const double m = std::nearbyint(std::ldexp(v, -x));
  if (!(m <= 2147483647.0)) {
    mant = vosk::kStepMantMax;
    exp = vosk::kStepExpMin;
  } else {
    mant = static_cast<int32_t>(m);
    exp = x;
  }
}

// Outside these exponents of 2 the rule can only give a pad, with a wide
// margin for the bases (2^-4 < B < 2^-2) and for the error of exp2: from
// t = 36 on, v > 2^-4 * 2^36 = 2^32 saturates; up to t = -33, v < 2^-2 * 2^-33
// and the mantissa v * 2^32 < 2^-3 rounds to 0 at the clamped exponent -32.
constexpr double kStepPadHigh = 36.0;
constexpr double kStepPadLow = -33.0;

}  // namespace

void BuildStepRowRef(double base, double bandStep, int32_t* mant, int32_t* exp) {
  for (int k = 0; k < vosk::kStepTableSize; ++k) {
    const int i = k - vosk::kBandIndexBias;
    StepEntry(base, bandStep * static_cast<double>(i), mant[k], exp[k]);
  }
}

void BuildStepRow(double base, double bandStep, int32_t* mant, int32_t* exp) {
  static_assert(vosk::kMonoStepBase < 0.25 && vosk::kStereoStepBase > 0.0625, "bases inside the pad margins");
  for (int k = 0; k < vosk::kStepTableSize; ++k) {
    const int i = k - vosk::kBandIndexBias;
    const double t = bandStep * static_cast<double>(i);
    if (t >= kStepPadHigh) {
      mant[k] = vosk::kStepMantMax;
      exp[k] = vosk::kStepExpMin;
    } else if (t <= kStepPadLow) {
      mant[k] = 0;
      exp[k] = vosk::kStepExpMin;
    } else {
      StepEntry(base, t, mant[k], exp[k]);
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
