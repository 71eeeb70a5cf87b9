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

}  // namespace vosk
