// Quantiser step tables: per band and band index a step pair (mantissa,
// exponent) standing for mantissa * 2^exponent.
#pragma once

#include <cstdint>

namespace vosk {
constexpr int kStepTableSize = 8192;  // entries per band row, k = band index + kBandIndexBias
constexpr int kStepBands = 29;        // rows: quantiser bands 0..28
// Step value of band index 0 (before the band's 2^(s * i) factor).
constexpr double kMonoStepBase = 0.2;
// 0.2 * 2^-1.5, the base of the two-channel (mid/side) tables.
constexpr double kStereoStepBase = 0.0707106781186548;
constexpr int32_t kStepMantMax = 2147483647;  // largest mantissa; with kStepExpMin the saturated pair
constexpr int32_t kStepExpMin = -32;          // lowest exponent (pad value of an exponent row)
}  // namespace vosk

struct StepTables {
  int32_t stereoMant[vosk::kStepBands][vosk::kStepTableSize];
  int32_t stereoExp[vosk::kStepBands][vosk::kStepTableSize];
  int32_t monoMant[vosk::kStepBands][vosk::kStepTableSize];
  int32_t monoExp[vosk::kStepBands][vosk::kStepTableSize];
};

// Fills the process-wide tables on the first request; later requests, from
// any thread, wait for that first one to finish and leave the tables
// untouched, so readers never see a table being rewritten.
void UnpackStepTables();

// The process-wide tables, complete (it makes the first request itself when
// no one has yet).
const StepTables& GetStepTables();

// The rule behind every entry, for one band step s (octaves per index step)
// and base B: v = B * 2^(s * (k - 4090)) in double precision,
// x = floor(log2 v) - 15 clamped to -32..0, m = v * 2^-x rounded to the
// nearest integer; m above 2^31 - 1 gives the saturated pair (2^31 - 1, -32).
// Fills one row of kStepTableSize mantissas and exponents. The reference
// evaluates the rule at every entry; BuildStepRow only where the result can
// be other than a pad (bandStep * i between -33 and 36) and writes the pads
// elsewhere: the same row.
void BuildStepRow(double base, double bandStep, int32_t* mant, int32_t* exp);
void BuildStepRowRef(double base, double bandStep, int32_t* mant, int32_t* exp);
