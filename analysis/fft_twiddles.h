// Twiddle sets of the 512-point FFT: portions N = 256, 128, ..., 4 of the
// angles j*pi/N, in groups of four t0 values followed by four t1 values.
#pragma once

namespace vosk {
constexpr int kTwiddleFloats = 1016;  // 127 groups of eight floats per set
}

// forward: t0 = -sin, t1 = cos + sin; inverse: t0 = sin, t1 = cos - sin.
alignas(16) extern float forwardTwiddles[vosk::kTwiddleFloats];
alignas(16) extern float inverseTwiddles[vosk::kTwiddleFloats];

void BuildFftTwiddles();
