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
// The classifiers' sample blocks: 1024 samples at positions 512 to 1535 of a
// 2048-point transform input that is zero elsewhere.
constexpr int kCentredFftSize = 2048;
constexpr int kCentredBlock = 1024;
constexpr int kCentredBlockStart = 512;
constexpr int kCentredBins = 1024;                        // bins 0 .. 1023 are computed
}  // namespace vosk

// Spectrum of n real floats in n complex doubles (real part first) at out:
// out[k] = sum_t in[t] e^(+2 pi i t k / n), unscaled; n a power of two from 2
// to 8192. Radix 2, decimation in time, in place in out, all in double:
// 1. out[r(t)] := (in[t], 0) for every t;
// 2. for each stage of half size m = 1, 2, ..., n/2 and column j < m, with
//    the next twiddle pair (wc, ws), every butterfly g = j, j + 2m, ...:
//    b = (b.re wc - b.im ws, b.re ws + b.im wc); out[g + m] := out[g] - b;
//    out[g] := out[g] + b.
//
// FftRealRef is the scalar reference that does exactly this. The other
// kernels compute the same butterflies with the same operands, except that
// in the first two stages they leave out the terms whose operands are known
// to be zero (the imaginary parts of the input, the zeros around a centred
// block) and the multiplications by the twiddle (1, 0): x * 1 is x, and x
// plus or minus a zero is x again. For finite input their results therefore
// compare equal (==) with the reference's, element for element; they can
// differ only in the sign of a zero, which addition, subtraction and
// multiplication never turn into a different non-zero value and which no
// magnitude |X| shows.
void FftRealRef(const float* in, double* out, int n);
// SSE2: two butterflies of adjacent columns per register (the real parts in
// one, the imaginary parts in another), two stages per pass over the data.
void FftRealSse2(const float* in, double* out, int n);
// AVX: the same with four columns per register; no fused multiply-add. Run
// it only where CpuHasAvx().
void FftRealAvx(const float* in, double* out, int n);
// The transform the encoder uses: AVX where the processor has it, else SSE2.
void FftReal(const float* in, double* out, int n);

// Bins 0 .. 1023 of the 2048-point spectrum of the 1024 floats at block,
// placed at positions 512 to 1535 of a transform input that is zero
// elsewhere: out[2k], out[2k + 1] for k < 1024 compare equal with those of
// FftRealRef on that input. out is the 4096-double work area of the
// transform; out[2048 .. 4095] are left holding values of its last but one
// stage, not bins 1024 .. 2047 (no caller reads those). The butterflies of
// the first two stages act on known zeros in three of every four elements
// and are folded into the load; the last stage computes only the sums that
// give bins 0 .. 1023.
void FftRealCentredBlockSse2(const float* block, double* out);
void FftRealCentredBlockAvx(const float* block, double* out);
// The transform the encoder uses: AVX where the processor has it, else SSE2.
void FftRealCentredBlock(const float* block, double* out);

// Whether this processor and its operating system run AVX code (checked
// once, on the first call). SSE2 is the baseline; the AVX kernels give the
// same bits and are only a faster path. The environment variable
// VOSK_CPU_BASELINE=1 keeps every kernel on the SSE2 path.
bool CpuHasAvx();

// buf[j] = buf[j] * w[j] in single precision, w the Hann window of length n
// (a power of two from 4 to 8192); buf needs no particular alignment.
void ApplyHannWindow(float* buf, int n);

const float* GetHannWindow(int n);
const int32_t* GetBitRevTable(int n);
const double* GetTrigTable(int n);

// Builds the tables the analysis uses (Hann window of 1024; bit reversal and
// twiddles of 2048 and of 64) so that worker threads started later only read.
void BuildTransformTables();
