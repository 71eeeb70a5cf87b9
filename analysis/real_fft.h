// Real-input FFT in double precision and the transform tables it shares with
// the Hann window: bit reversal, twiddles and window, each cached by log2 of
// its size (sizes 2 to 8192), built on first request and then kept unchanged
// for the life of the process. The caches are shared by every encoder of the
// process; the first request of a size is thread-safe (one thread builds, the
// others wait for it), and later requests only read.
//
// Tables of size n (a power of two):
// - GetBitRevTable(n): n int32, entry i = 2 * r(i), r(i) being i with its
//   log2 n low bits reversed (the position of complex element r(i) counted
//   in doubles).
// - GetTrigTable(n): for m = 1, 2, 4, ..., n/2 in this order the m pairs
//   (cos(pi j/m), sin(pi j/m)), j = 0 to m - 1: n - 1 pairs (2n - 2 doubles).
//   The angle starts at 0 and advances by pi/m in double.
// - GetHannWindow(n): n floats, 16-byte aligned, w[j] = 0.5 + 0.5 cos(a_j)
//   in double rounded to float, the angle a_j starting at -pi and advancing
//   by 2 pi/n in double (w[0] = 0, w[n/2] = 1).
// A size that is not a power of two from 2 to 8192 has no table: the getters
// return nullptr and the transforms leave their buffers untouched.
#pragma once

#include <cstdint>

namespace vosk {
constexpr int kRealFftMaxLog2 = 13;                       // largest table: 8192 entries
constexpr int kRealFftMaxSize = 1 << kRealFftMaxLog2;     // 8192
constexpr int kRealFftSlots = kRealFftMaxLog2 + 1;        // slots by log2 n, 0 to 13
constexpr int kHannSizeUsed = 1024;                       // window of the classifiers
constexpr int kRealFftSizeUsed = 2048;                    // transform of sample blocks
constexpr int kRealFftLagSizeUsed = 64;                   // transform of lag curves
}  // namespace vosk

// Spectrum of n real floats in n complex doubles (real part first) at out:
// out[k] = sum_t in[t] e^(+2 pi i t k / n), unscaled; n a power of two from 2
// to 8192. Radix 2, decimation in time, in place in out, all in double.
void FftReal(const float* in, double* out, int n);

// buf[j] = buf[j] * w[j] in single precision, w the Hann window of length n
// (a power of two from 4 to 8192); buf needs no particular alignment.
void ApplyHannWindow(float* buf, int n);

const float* GetHannWindow(int n);
const int32_t* GetBitRevTable(int n);
const double* GetTrigTable(int n);

// Builds the tables the analysis uses (Hann window of 1024; bit reversal and
// twiddles of 2048 and of 64) so that worker threads started later only read.
void BuildTransformTables();
