// Elementary functions whose results are the same on every machine: they use
// only IEEE double arithmetic (no library routine that picks an FMA variant at
// run time, no contraction), so a coded stream never depends on the CPU.
#pragma once

namespace vosk {

// Natural logarithm in double precision: ln(0) = -inf, ln(x < 0) = NaN,
// ln(+inf) = +inf, NaN passes through. Error below 4e-16 relative.
double PortableLog(double x);

// Sine and cosine in double precision for |x| <= 2^20 (the start-up tables
// use angles of a few pi), computed in extended precision and rounded once:
// the correctly rounded value but in rare cases one unit away.
double PortableSin(double x);
double PortableCos(double x);

// Exponential in double precision, computed in extended precision and
// rounded once (as the sine and cosine): e^x for |x| < 700; underflow gives
// 0, overflow +inf, NaN passes through.
double PortableExp(double x);

// Single-precision natural logarithm: PortableLog rounded to float.
inline float PortableLogF(float x) { return static_cast<float>(PortableLog(static_cast<double>(x))); }

}  // namespace vosk
