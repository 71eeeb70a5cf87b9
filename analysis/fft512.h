// 512-point complex FFT, in place, radix-2 decimation in frequency, single
// precision. Used unscaled and forward inside the MDCT, and inverse with the
// scale 1/512 inside the inverse MDCT.
//
// data: 512 complex values (1024 floats) as interleaved (real, imaginary)
// pairs in natural order, 16-byte aligned; the same layout on return.
// flag 1 with forwardTwiddles: data[k] = sum_n data[n] e^(-2 pi i nk/512).
// flag 0 with inverseTwiddles: data[k] = 1/512 sum_n data[n] e^(+2 pi i nk/512).
// The flag picks the scale and the sign of the fixed factor -i / +i of the
// last two stages; any value other than 0 acts as 1. The twiddle set must
// match the flag (16-byte aligned, read from its start through all seven
// portions).
//
// Order of operations (both kernels below do exactly these, lane for lane):
// 1. Each group of four complex values is regrouped as four real parts then
//    four imaginary parts.
// 2. Stages of half-span m = 256, 128, ..., 4. For each twiddle group of the
//    size-m portion (t0, t1 of j..j+3) and every block of 2m elements, with
//    a = element j, b = element j + m, d = a - b:
//      a' = a + b
//      b'.re = dr * t1 + (dr - di) * t0
//      b'.im = di * (t1 + 2 * t0) + (dr - di) * t0
//    The twiddle pointer runs on from portion to portion without reset.
// 3. Per group (x0, x1, x2, x3): with flag 0 each value is first multiplied
//    by 1/512; a0 = x0 + x2, a1 = x1 + x3, d0 = x0 - x2,
//    d1 = (x1 - x3) * (-i) (flag 1) or * (+i) (flag 0); the group becomes the
//    interleaved values a0 + a1, a0 - a1, d0 + d1, d0 - d1.
// 4. Element p and element r(p) (the 9 bits of p reversed) are exchanged.
#pragma once

namespace vosk {
constexpr int kFft512Size = 512;                  // complex values
constexpr int kFft512Floats = 2 * kFft512Size;    // floats of the data buffer
constexpr float kFft512InverseScale = 0.001953125f;  // 1/512, exact
}  // namespace vosk

// Scalar reference.
void Fft512Ref(float* data, int flag, const float* twiddles);

// SSE2 kernel: the same operations on groups of four lanes.
void Fft512Sse2(float* data, int flag, const float* twiddles);

// The transform the encoder uses (the SSE2 kernel; SSE2 is baseline on
// x86-64).
void Fft512(float* data, int flag, const float* twiddles);
