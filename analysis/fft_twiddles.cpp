/*
 * Computes both twiddle tables of the 512-point FFT from the portable sine and cosine; the global
 * tables hold zeros until BuildFftTwiddles has run.
 */
#include "analysis/fft_twiddles.h"
#include "platform/portable_math.h"

#include <cmath>

alignas(16) float forwardTwiddles[vosk::kTwiddleFloats];
alignas(16) float inverseTwiddles[vosk::kTwiddleFloats];

namespace {

constexpr double kPi = 3.14159265358979323846;

// Fills one set; sign +1 gives the forward set, -1 the inverse set.
void FillSet(float* set, double sign) {
  int pos = 0;
  // Portions n = 256 down to 4 give 64 + 32 + 16 + 8 + 4 + 2 + 1 = 127 groups of eight floats,
  // which fills exactly kTwiddleFloats = 1016.
  for (int n = 256; n >= 4; n >>= 1) {
    for (int j = 0; j < n; j += 4) {
      for (int i = 0; i < 4; ++i) {
        const double theta = (static_cast<double>(j + i) * kPi) / static_cast<double>(n);
        set[pos + i] = static_cast<float>(-sign * vosk::PortableSin(theta));
        set[pos + 4 + i] = static_cast<float>(vosk::PortableCos(theta) + sign * vosk::PortableSin(theta));
      }
      pos += 8;
    }
  }
}

}  // namespace

void BuildFftTwiddles() {
  FillSet(forwardTwiddles, 1.0);
  FillSet(inverseTwiddles, -1.0);
}
