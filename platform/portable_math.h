// Elementary functions whose results are the same on every machine: they use
// only IEEE double arithmetic (no library routine that picks an FMA variant at
// run time, no contraction), so a coded stream never depends on the CPU.
#pragma once

namespace vosk {

// Natural logarithm in double precision: ln(0) = -inf, ln(x < 0) = NaN,
// ln(+inf) = +inf, NaN passes through. Error below 4e-16 relative.
double PortableLog(double x);

// Single-precision natural logarithm: PortableLog rounded to float.
inline float PortableLogF(float x) { return static_cast<float>(PortableLog(static_cast<double>(x))); }

}  // namespace vosk
