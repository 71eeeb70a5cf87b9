// 32-band polyphase filterbank with a 256-tap prototype, one slot of 32
// samples at a time, and its complex (cosine plus sine) twin.
//
// Analysis slot: the 32 new samples enter the analysis ring, the last 256
// samples are windowed by PqmfWindow and folded to 64 partial sums Y, and a
// 32-point DCT-III of a second fold gives the band values
//   S[k] = 2 * sum(i = 0..63) cos((2k + 1)(i - 16) pi / 64) * Y[i].
// The sine twin folds Y the other way and gives
//   D[k] = (-1)^k * 2 * sum(i = 0..63) sin((2k + 1)(i - 16) pi / 64) * Y[i].
// Synthesis slot: a 32-point DCT-II of the band values is matrixed into a
// 64-vector that enters the synthesis ring, and the 32 output samples are the
// windowed sum over the ring's eight vectors (even ones give their first
// halves, odd ones their second halves), times 1/32.
//
// Analysis followed by synthesis delays by kPqmfDelay samples; the frame and
// block operations read 256 samples ahead of where they write, so a sample
// comes back at its own position.
//
// Everything is single precision, in the order written in pqmf.cpp.
#pragma once

#include <cstdint>

namespace vosk {
constexpr int kPqmfBands = 32;         // bands per slot
constexpr int kPqmfSlotSamples = 32;   // samples per slot
constexpr int kPqmfTaps = 256;         // prototype length
constexpr int kPqmfRingVectors = 8;    // vectors kept by each ring
constexpr int kPqmfPartials = 64;      // windowed partial sums of an analysis slot
constexpr int kPqmfSynthVector = 64;   // floats of a matrixed synthesis vector
constexpr int kPqmfFrameSlots = 32;    // slots per frame or block of 1024 samples
constexpr int kPqmfDelay = 225;        // samples, analysis followed by synthesis (256 - 32 + 1)
constexpr double kPqmfSynthWindowScale = 0.99964;  // PqmfSynthWindow = -0.99964 * PqmfWindow
constexpr float kPqmfSynthNorm = 0.03125f;         // 1/32, applied to every synthesised sample
constexpr int kPqmfKernelFactors = 31;  // factors of the 32-point kernels: 16 + 8 + 4 + 2 + 1
}  // namespace vosk

// Analysis window a[n] = -h[n] for n in 0..63 and 128..191, +h[n] otherwise,
// h the symmetric prototype (h[256 - n] = h[n]).
extern const float PqmfWindow[vosk::kPqmfTaps];
// Synthesis window w[n] = -0.99964 * a[n] (0.99964 rather than 1), the exact
// product rounded once to single precision, not a single-precision product.
extern const float PqmfSynthWindow[vosk::kPqmfTaps];
// Factors of the fast 32-point kernels, by stage of size N = 32, 16, 8, 4, 2
// (N/2 entries each, stage 32 first), entry n of stage N for the angle
// (2n + 1) pi / (2N): Dct32 multiplies by 2 cos, Idct32 by 1 / (2 cos).
extern const float PqmfDctFactor[vosk::kPqmfKernelFactors];
extern const float PqmfIdctFactor[vosk::kPqmfKernelFactors];
// Offset of the stage of size N = 32, 16, 8, 4, 2 in the factor tables.
constexpr int FactorOffset(int n) { return n == 32 ? 0 : n == 16 ? 16 : n == 8 ? 24 : n == 4 ? 28 : 30; }

// One real filterbank. Rings hold pointers into the vectors, newest first;
// they are rotated by their pointers, never by moving the vectors.
struct alignas(16) PqmfState {
  float anaVec[vosk::kPqmfRingVectors][vosk::kPqmfSlotSamples];  // last 8 analysis slots' samples, newest first
  float synVec[vosk::kPqmfRingVectors][vosk::kPqmfSynthVector];  // last 8 matrixed synthesis vectors
  float partial[vosk::kPqmfPartials];  // windowed partial sums Y of the current analysis slot
  float scratch[vosk::kPqmfBands];     // work area of Dct32 and Idct32
  float kernel[vosk::kPqmfBands];      // input of Dct32, output of Idct32
  float* anaRing[vosk::kPqmfRingVectors];
  float* synRing[vosk::kPqmfRingVectors];
};

// One complex filterbank: the real one's members plus the latest slot's sine
// and cosine band values.
struct alignas(16) PqmfComplexState {
  float anaVec[vosk::kPqmfRingVectors][vosk::kPqmfSlotSamples];
  float synVec[vosk::kPqmfRingVectors][vosk::kPqmfSynthVector];
  float partial[vosk::kPqmfPartials];
  float scratch[vosk::kPqmfBands];
  float kernel[vosk::kPqmfBands];
  float sinOut[vosk::kPqmfBands];  // D[k], band 0 first
  float cosOut[vosk::kPqmfBands];  // C[k], band 0 first
  float* anaRing[vosk::kPqmfRingVectors];
  float* synRing[vosk::kPqmfRingVectors];
};

struct CHitChannel;

// Ring pointer k designates vector k (both rings). Vectors are not touched.
void InitPqmfRings(PqmfState& state);
void InitPqmfRings(PqmfComplexState& state);
// After `state` was assigned from `from`: each ring pointer that designated a
// vector of `from` designates the same vector of `state`, so that the copy
// rotates its own vectors.
void RebasePqmfRings(PqmfState& state, const PqmfState& from);
void RebasePqmfRings(PqmfComplexState& state, const PqmfComplexState& from);

// out[k] = in[0] + 2 * sum(m = 1..31) in[m] cos((2k + 1) m pi / 64), in =
// state.kernel (unnormalised DCT-III). Writes state.scratch; kernel is kept.
void Dct32(PqmfState& state, float* out);
void Dct32(PqmfComplexState& state, float* out);
// state.kernel[i] = sum(k = 0..31) in[k] cos((2k + 1) i pi / 64) (DCT-II).
// Writes state.scratch.
void Idct32(PqmfState& state, const float* in);
void Idct32(PqmfComplexState& state, const float* in);

// Slot operations. samples: 32 floats in time order (samples[31] newest).

// Rotates the analysis ring and stores the samples, newest first; no band
// values (primes a ring before its first slot).
void PqmfPrimeSlot(PqmfState& state, const float* samples);
void PqmfPrimeSlot(PqmfComplexState& state, const float* samples);
// Real analysis slot: 32 band values S[k] to bands, band 0 first.
void PqmfAnalyzeSlot(PqmfState& state, const float* samples, float* bands);
// Complex analysis slot: C[k] to state.cosOut and D[k] to state.sinOut.
void PqmfComplexSlot(PqmfComplexState& state, const float* samples);
// Complex analysis slot, then powers[k] = C[k] * C[k] + D[k] * D[k].
void PqmfPowerSlot(PqmfComplexState& state, float* powers, const float* samples);
// Two complex analysis slots of two distinct states (`a` on samplesA, `b`
// on samplesB), the same as PqmfComplexSlot on each: cosOut, sinOut,
// partial, kernel and the analysis rings end bit for bit as the single slots
// leave them (scratch, a work area, is not written by the SSE2 form).
void PqmfComplexSlotPairRef(PqmfComplexState& a, const float* samplesA, PqmfComplexState& b, const float* samplesB);
void PqmfComplexSlotPairSse2(PqmfComplexState& a, const float* samplesA, PqmfComplexState& b,
                             const float* samplesB);
void PqmfComplexSlotPair(PqmfComplexState& a, const float* samplesA, PqmfComplexState& b, const float* samplesB);
// The same, then the powers of both states as PqmfPowerSlot gives them.
void PqmfPowerSlotPairRef(PqmfComplexState& a, float* powersA, const float* samplesA, PqmfComplexState& b,
                          float* powersB, const float* samplesB);
void PqmfPowerSlotPairSse2(PqmfComplexState& a, float* powersA, const float* samplesA, PqmfComplexState& b,
                           float* powersB, const float* samplesB);
void PqmfPowerSlotPair(PqmfComplexState& a, float* powersA, const float* samplesA, PqmfComplexState& b,
                       float* powersB, const float* samplesB);
// Four DCT-IIIs of Dct32 at once, one per vector lane: out[t] = the
// transform of in[t] (32 floats each), bit for bit as Dct32 gives it.
void Dct32QuadRef(const float* const in[4], float* const out[4]);
void Dct32QuadSse2(const float* const in[4], float* const out[4]);
// Synthesis slot: 32 band values in, 32 samples out (time order).
void PqmfSynthSlot(PqmfState& state, const float* in, float* out);
void PqmfSynthSlotGc(PqmfComplexState& state, const float* in, float* out);

// Frame and block operations on a hit channel (ring block k = the block the
// ring's pointer k designates).
//
// 32 analysis slots of fbRef over decodeRing blocks 0 and 1, slot s ending at
// position 512 + 32s of block 0 (block 1 from position 1024), into row s of
// subRef. Slot 16 straddles the blocks and is gathered in straddle.
void PqmfAnalyzeRef(CHitChannel& channel);
// 32 synthesis slots of fbRef on the rows of subRef: rows 0..23 to refRing
// block 1 samples 256..1023, rows 24..31 to refRing block 2 samples 0..255.
void PqmfSynthRef(CHitChannel& channel);
// 32 synthesis slots of fbGcOwn on the rows of gcSub block 0: rows 0..19 to
// gcRing block 2 samples 384..1023, rows 20..31 to gcRing block 3 samples
// 0..383.
void PqmfSynthBlkGc(CHitChannel& channel);
// b = 0..2: 32 complex analysis slots of the own signal (gcRing, fbGcOwn)
// and, after each, of the channel sum (gcSumRing, fbGcSum), over ring blocks
// 2 + b and 3 + b, slot s ending at position 640 + 32s of block 2 + b (slot
// 12 straddles, gathered in straddle). Row s of gcSub block b takes the own
// cosine values, block 8 + b the own sine values, block 4 + b and 12 + b the
// channel sum's.
void PqmfAnalyzeBlkGc(CHitChannel& channel, int b);
