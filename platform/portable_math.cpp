#include "platform/portable_math.h"

#include <cmath>
#include <limits>

namespace vosk {

namespace {
// ln 2 split so that e * kLn2Hi is exact for every exponent.
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kSqrtHalf = 0.70710678118654752440;
}  // namespace

double PortableLog(double x) {
  if (std::isnan(x)) return x;
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return -std::numeric_limits<double>::infinity();
  if (std::isinf(x)) return x;
  int e = 0;
  double m = std::frexp(x, &e);  // exact: x = m * 2^e, m in [0.5, 1)
  if (m < kSqrtHalf) {
    m *= 2.0;
    e -= 1;
  }
  // ln(m) = 2 atanh(s) = 2 (s + s^3/3 + s^5/5 + ...), |s| < 0.1716, so
  // terms up to s^25 bring the remainder below 1e-19.
  const double s = (m - 1.0) / (m + 1.0);
  const double s2 = s * s;
  double sum = 1.0 / 25.0;
  for (int k = 23; k >= 1; k -= 2) sum = sum * s2 + 1.0 / static_cast<double>(k);
  const double de = static_cast<double>(e);
  return de * kLn2Hi + (2.0 * s * sum + de * kLn2Lo);
}

namespace {

// pi/2 in three parts: k * kPio2A is exact for |k| < 2^20.
constexpr double kPio2A = 1.57079632673412561417e+00;
constexpr double kPio2B = 6.07710050630396597660e-11;
constexpr double kPio2C = 2.02226624879595063154e-21;
constexpr double kTwoOverPi = 6.36619772367581382433e-01;

// sin and cos of |r| <= pi/4 by their Taylor series up to r^25 and r^24
// (remainder below 1e-28), in the x87 extended format (64-bit mantissa,
// plain IEEE operations on every x86-64 processor), rounded once to double.
// SeriesTail sums (-1)^(n/2) r^(n - top % 2) / n! for n = top, top - 2, ...
// down to 2 or 3 by Horner's rule.
long double SeriesTail(long double r2, int top) {
  long double sum = 0.0L;
  for (int n = top; n >= 2 + top % 2; n -= 2) {
    long double f = 1.0L;
    for (int i = 2; i <= n; ++i) f *= static_cast<long double>(i);
    const long double term = ((n / 2) % 2 == 0 ? 1.0L : -1.0L) / f;
    sum = (sum + term) * r2;
  }
  return sum;
}

long double SinKernel(long double r) { return r + r * SeriesTail(r * r, 25); }

long double CosKernel(long double r) { return 1.0L + SeriesTail(r * r, 24); }

// x = k * pi/2 + r with |r| <= pi/4 (about); returns k mod 4. The products
// k * kPio2A and k * kPio2B are exact in the extended format.
int ReduceQuarterPi(double x, long double& r) {
  const double k = std::nearbyint(x * kTwoOverPi);
  const long double kl = static_cast<long double>(k);
  r = ((static_cast<long double>(x) - kl * kPio2A) - kl * kPio2B) - kl * kPio2C;
  return static_cast<int>(static_cast<long long>(k) & 3);
}

}  // namespace

double PortableSin(double x) {
  long double r = 0.0L;
  switch (ReduceQuarterPi(x, r)) {
    case 0: return static_cast<double>(SinKernel(r));
    case 1: return static_cast<double>(CosKernel(r));
    case 2: return static_cast<double>(-SinKernel(r));
    default: return static_cast<double>(-CosKernel(r));
  }
}

double PortableCos(double x) {
  long double r = 0.0L;
  switch (ReduceQuarterPi(x, r)) {
    case 0: return static_cast<double>(CosKernel(r));
    case 1: return static_cast<double>(-SinKernel(r));
    case 2: return static_cast<double>(-CosKernel(r));
    default: return static_cast<double>(SinKernel(r));
  }
}

namespace {
constexpr double kLog2E = 1.4426950408889634;
// The third part of ln 2 after kLn2Hi and kLn2Lo.
constexpr double kLn2Lo2 = 1.1612227229362532e-26;
}  // namespace

double PortableExp(double x) {
  if (std::isnan(x)) return x;
  if (x > 710.0) return std::numeric_limits<double>::infinity();
  if (x < -746.0) return 0.0;
  // x = k ln 2 + r with |r| <= ln 2 / 2 (about); e^r by its Taylor series up
  // to r^22 (remainder below 1e-24) in the x87 extended format, then scaled
  // by 2^k exactly and rounded once to double.
  const double k = std::nearbyint(x * kLog2E);
  const long double kl = static_cast<long double>(k);
  const long double r = ((static_cast<long double>(x) - kl * kLn2Hi) - kl * kLn2Lo) - kl * kLn2Lo2;
  long double sum = 1.0L;
  for (int n = 22; n >= 1; --n) sum = 1.0L + sum * r / static_cast<long double>(n);
  return static_cast<double>(std::ldexp(sum, static_cast<int>(k)));
}

}  // namespace vosk
