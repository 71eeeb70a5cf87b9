#include "analysis/pqmf.h"

#include <cstring>

#include "analysis/record_rebase.h"
#include "include/hit_channel.h"

namespace {

using vosk::kPqmfBands;
using vosk::kPqmfRingVectors;
using vosk::kPqmfSlotSamples;


// ---------------------------------------------------------------------------
// DCT-III, unnormalised: D_N(u)[k] = u[0] + 2 sum(m = 1..N-1) u[m] cos((2k + 1) m pi / 2N).
// With theta_n = (2n + 1) pi / 2N and n < N/2:
//   D_N(u)[n]         = D_{N/2}(even u)[n] + 2 cos(theta_n) D_{N/2}(G)[n]
//   D_N(u)[N - 1 - n] = D_{N/2}(even u)[n] - 2 cos(theta_n) D_{N/2}(G)[n]
// where G is the alternating suffix sum of the odd inputs: G[N/2 - 1] =
// u[N - 1], G[i] = u[2i + 1] - G[i + 1].

// dst[0..N/2-1] = even inputs, dst[N/2..N-1] = G.
template <int N>
inline void DctIIISplit(const float* src, float* dst) {
  for (int i = 0; i < N / 2; ++i) dst[i] = src[2 * i];
  float g = src[N - 1];
  dst[N - 1] = g;
  for (int i = N / 2 - 2; i >= 0; --i) {
    g = src[2 * i + 1] - g;
    dst[N / 2 + i] = g;
  }
}

// dst = the butterflies of the two half transforms in src.
template <int N>
inline void DctIIIJoin(const float* src, float* dst) {
  const float* factor = PqmfDctFactor + FactorOffset(N);
  for (int n = 0; n < N / 2; ++n) {
    const float p = factor[n] * src[N / 2 + n];
    dst[n] = src[n] + p;
    dst[N - 1 - n] = src[n] - p;
  }
}

// In place on x, with N floats of tmp.
template <int N>
inline void DctIIIInPlace(float* x, float* tmp) {
  DctIIISplit<N>(x, tmp);
  DctIIIInPlace<N / 2>(tmp, x);
  DctIIIInPlace<N / 2>(tmp + N / 2, x + N / 2);
  DctIIIJoin<N>(tmp, x);
}
template <>
inline void DctIIIInPlace<1>(float*, float*) {}

void Dct32Core(const float* in, float* scratch, float* out) {
  DctIIISplit<32>(in, scratch);
  DctIIIInPlace<16>(scratch, out);
  DctIIIInPlace<16>(scratch + 16, out + 16);
  DctIIIJoin<32>(scratch, out);
}

// ---------------------------------------------------------------------------
// DCT-II: C_N(x)[i] = sum(n = 0..N-1) x[n] cos((2n + 1) i pi / 2N).
// With a[n] = x[n] + x[N-1-n] and c[n] = (x[n] - x[N-1-n]) / (2 cos(theta_n)):
//   C_N(x)[2i] = C_{N/2}(a)[i], C_N(x)[2i + 1] = C_{N/2}(c)[i] + C_{N/2}(c)[i + 1]
// (the last odd output has the first term only).

template <int N>
inline void DctIISplit(const float* src, float* dst) {
  const float* factor = PqmfIdctFactor + FactorOffset(N);
  for (int n = 0; n < N / 2; ++n) {
    dst[n] = src[n] + src[N - 1 - n];
    dst[N / 2 + n] = (src[n] - src[N - 1 - n]) * factor[n];
  }
}

template <int N>
inline void DctIIJoin(const float* src, float* dst) {
  for (int i = 0; i < N / 2 - 1; ++i) {
    dst[2 * i] = src[i];
    dst[2 * i + 1] = src[N / 2 + i] + src[N / 2 + i + 1];
  }
  dst[N - 2] = src[N / 2 - 1];
  dst[N - 1] = src[N - 1];
}

template <int N>
inline void DctIIInPlace(float* x, float* tmp) {
  DctIISplit<N>(x, tmp);
  DctIIInPlace<N / 2>(tmp, x);
  DctIIInPlace<N / 2>(tmp + N / 2, x + N / 2);
  DctIIJoin<N>(tmp, x);
}
template <>
inline void DctIIInPlace<1>(float*, float*) {}

void Idct32Core(const float* in, float* scratch, float* out) {
  DctIISplit<32>(in, scratch);
  DctIIInPlace<16>(scratch, out);
  DctIIInPlace<16>(scratch + 16, out + 16);
  DctIIJoin<32>(scratch, out);
}

// ---------------------------------------------------------------------------
// Slot steps shared by both state kinds.

template <typename State>
void InitRings(State& s) {
  for (int k = 0; k < kPqmfRingVectors; ++k) {
    s.anaRing[k] = s.anaVec[k];
    s.synRing[k] = s.synVec[k];
  }
}

template <typename State>
void RebaseRings(State& s, const State& from) {
  vosk::RebasePointers(s.anaRing, kPqmfRingVectors, from, s);
  vosk::RebasePointers(s.synRing, kPqmfRingVectors, from, s);
}

// Pointer k takes pointer k - 1 (k = 7 down to 1), pointer 0 the old pointer 7.
inline void RotateRing(float** ring) {
  float* const oldest = ring[kPqmfRingVectors - 1];
  for (int k = kPqmfRingVectors - 1; k > 0; --k) ring[k] = ring[k - 1];
  ring[0] = oldest;
}

// Rotates the analysis ring and stores the slot's samples newest first.
template <typename State>
void StoreSlot(State& s, const float* samples) {
  RotateRing(s.anaRing);
  float* const r0 = s.anaRing[0];
  for (int j = 0; j < kPqmfSlotSamples; ++j) r0[j] = samples[kPqmfSlotSamples - 1 - j];
}

// Y[j] and Y[32 + j]: the last 256 samples windowed and folded to 64.
template <typename State>
void WindowSlot(State& s) {
  const float* const* r = s.anaRing;
  const float* a = PqmfWindow;
  float* y = s.partial;
  for (int j = 0; j < 32; ++j) {
    float even = a[j] * r[0][j];
    even = even + a[64 + j] * r[2][j];
    even = even + a[128 + j] * r[4][j];
    even = even + a[192 + j] * r[6][j];
    y[j] = even;
    float odd = a[32 + j] * r[1][j];
    odd = odd + a[96 + j] * r[3][j];
    odd = odd + a[160 + j] * r[5][j];
    odd = odd + a[224 + j] * r[7][j];
    y[32 + j] = odd;
  }
}

// Cosine fold of Y into the kernel input (Y[48] unused).
template <typename State>
void FoldCosine(State& s) {
  const float* y = s.partial;
  float* in = s.kernel;
  in[0] = 2.0f * y[16];
  for (int m = 1; m < 16; ++m) in[m] = y[16 - m] + y[16 + m];
  in[16] = y[0] + y[32];
  for (int m = 1; m < 16; ++m) in[16 + m] = y[32 + m] - y[64 - m];
}

// Sine fold of Y into the kernel input (Y[16] unused).
inline void FoldSine(PqmfComplexState& s) {
  const float* y = s.partial;
  float* in = s.kernel;
  for (int m = 0; m < 16; ++m) in[m] = y[48 - m] + y[48 + m];
  for (int m = 0; m < 16; ++m) in[16 + m] = y[32 - m] - y[m];
}

template <typename State>
void SynthSlot(State& s, const float* in, float* out) {
  Idct32Core(in, s.scratch, s.kernel);
  const float* x = s.kernel;
  RotateRing(s.synRing);
  float* const v = s.synRing[0];
  for (int i = 0; i < 16; ++i) v[i] = -x[16 + i];
  v[16] = 0.0f;
  for (int i = 0; i < 16; ++i) v[32 - i] = x[16 + i];
  for (int i = 0; i < 16; ++i) {
    v[48 - i] = x[i];
    v[48 + i] = x[i];
  }
  const float* const* r = s.synRing;
  const float* w = PqmfSynthWindow;
  for (int j = 0; j < kPqmfSlotSamples; ++j) {
    float acc = w[j] * r[0][j];
    acc = acc + w[32 + j] * r[1][32 + j];
    acc = acc + w[64 + j] * r[2][j];
    acc = acc + w[96 + j] * r[3][32 + j];
    acc = acc + w[128 + j] * r[4][j];
    acc = acc + w[160 + j] * r[5][32 + j];
    acc = acc + w[192 + j] * r[6][j];
    acc = acc + w[224 + j] * r[7][32 + j];
    out[j] = acc * vosk::kPqmfSynthNorm;
  }
}

// 32 samples of a slot that starts at sample 993 of one block and ends at
// sample 0 of the next, gathered in time order.
const float* GatherStraddle(float* straddle, const float* first, const float* second) {
  std::memcpy(straddle, first + 993, 31 * sizeof(float));
  straddle[31] = second[0];
  return straddle;
}

void CopyBands(float* dst, const float* src) { std::memcpy(dst, src, kPqmfBands * sizeof(float)); }

}  // namespace

void InitPqmfRings(PqmfState& state) { InitRings(state); }
void InitPqmfRings(PqmfComplexState& state) { InitRings(state); }
void RebasePqmfRings(PqmfState& state, const PqmfState& from) { RebaseRings(state, from); }
void RebasePqmfRings(PqmfComplexState& state, const PqmfComplexState& from) { RebaseRings(state, from); }

void Dct32(PqmfState& state, float* out) { Dct32Core(state.kernel, state.scratch, out); }
void Dct32(PqmfComplexState& state, float* out) { Dct32Core(state.kernel, state.scratch, out); }
void Idct32(PqmfState& state, const float* in) { Idct32Core(in, state.scratch, state.kernel); }
void Idct32(PqmfComplexState& state, const float* in) { Idct32Core(in, state.scratch, state.kernel); }

void PqmfPrimeSlot(PqmfState& state, const float* samples) { StoreSlot(state, samples); }
void PqmfPrimeSlot(PqmfComplexState& state, const float* samples) { StoreSlot(state, samples); }

void PqmfAnalyzeSlot(PqmfState& state, const float* samples, float* bands) {
  StoreSlot(state, samples);
  WindowSlot(state);
  FoldCosine(state);
  Dct32(state, bands);
}

void PqmfComplexSlot(PqmfComplexState& state, const float* samples) {
  StoreSlot(state, samples);
  WindowSlot(state);
  FoldCosine(state);
  Dct32(state, state.cosOut);
  FoldSine(state);
  Dct32(state, state.sinOut);
}

void PqmfPowerSlot(PqmfComplexState& state, float* powers, const float* samples) {
  PqmfComplexSlot(state, samples);
  for (int k = 0; k < kPqmfBands; ++k) {
    const float c = state.cosOut[k] * state.cosOut[k];
    const float d = state.sinOut[k] * state.sinOut[k];
    powers[k] = c + d;
  }
}

void PqmfComplexSlotPairRef(PqmfComplexState& a, const float* samplesA, PqmfComplexState& b,
                            const float* samplesB) {
  PqmfComplexSlot(a, samplesA);
  PqmfComplexSlot(b, samplesB);
}

void PqmfComplexSlotPair(PqmfComplexState& a, const float* samplesA, PqmfComplexState& b, const float* samplesB) {
  PqmfComplexSlotPairSse2(a, samplesA, b, samplesB);
}

void PqmfPowerSlotPairRef(PqmfComplexState& a, float* powersA, const float* samplesA, PqmfComplexState& b,
                          float* powersB, const float* samplesB) {
  PqmfPowerSlot(a, powersA, samplesA);
  PqmfPowerSlot(b, powersB, samplesB);
}

void PqmfPowerSlotPair(PqmfComplexState& a, float* powersA, const float* samplesA, PqmfComplexState& b,
                       float* powersB, const float* samplesB) {
  PqmfPowerSlotPairSse2(a, powersA, samplesA, b, powersB, samplesB);
}

void Dct32QuadRef(const float* const in[4], float* const out[4]) {
  float scratch[kPqmfBands];
  for (int t = 0; t < 4; ++t) Dct32Core(in[t], scratch, out[t]);
}

void PqmfSynthSlot(PqmfState& state, const float* in, float* out) { SynthSlot(state, in, out); }
void PqmfSynthSlotGc(PqmfComplexState& state, const float* in, float* out) { SynthSlot(state, in, out); }

void PqmfAnalyzeRef(CHitChannel& channel) {
  const float* b0 = channel.decodeRingPtr[0];
  const float* b1 = channel.decodeRingPtr[1];
  PqmfState& fb = channel.fbRef;
  for (int s = 0; s < 16; ++s) PqmfAnalyzeSlot(fb, b0 + 481 + 32 * s, channel.subRef[s]);
  PqmfAnalyzeSlot(fb, GatherStraddle(channel.straddle, b0, b1), channel.subRef[16]);
  for (int s = 17; s < 32; ++s) PqmfAnalyzeSlot(fb, b1 + 32 * s - 543, channel.subRef[s]);
}

void PqmfSynthRef(CHitChannel& channel) {
  float* out1 = channel.refRingPtr[1];
  float* out2 = channel.refRingPtr[2];
  PqmfState& fb = channel.fbRef;
  for (int s = 0; s < 24; ++s) PqmfSynthSlot(fb, channel.subRef[s], out1 + 256 + 32 * s);
  for (int s = 24; s < 32; ++s) PqmfSynthSlot(fb, channel.subRef[s], out2 + 32 * (s - 24));
}

void PqmfSynthBlkGc(CHitChannel& channel) {
  const vosk::SubbandRow* rows = channel.gcSubPtr[0];
  float* out2 = channel.gcRingPtr[2];
  float* out3 = channel.gcRingPtr[3];
  PqmfComplexState& fb = channel.fbGcOwn;
  for (int s = 0; s < 20; ++s) PqmfSynthSlotGc(fb, rows[s], out2 + 384 + 32 * s);
  for (int s = 20; s < 32; ++s) PqmfSynthSlotGc(fb, rows[s], out3 + 32 * (s - 20));
}

void PqmfAnalyzeBlkGc(CHitChannel& channel, int b) {
  const float* own0 = channel.gcRingPtr[2 + b];
  const float* own1 = channel.gcRingPtr[3 + b];
  const float* sum0 = channel.gcSumRingPtr[2 + b];
  const float* sum1 = channel.gcSumRingPtr[3 + b];
  vosk::SubbandRow* ownCos = channel.gcSubPtr[b];
  vosk::SubbandRow* sumCos = channel.gcSubPtr[4 + b];
  vosk::SubbandRow* ownSin = channel.gcSubPtr[8 + b];
  vosk::SubbandRow* sumSin = channel.gcSubPtr[12 + b];
  PqmfComplexState& own = channel.fbGcOwn;
  PqmfComplexState& sum = channel.fbGcSum;
  // Slot 12 of both signals straddles: the own signal's is gathered in
  // straddle, the channel sum's here; straddle then takes the channel sum's,
  // as when the two are gathered one after the other.
  float sumStraddle[kPqmfSlotSamples];
  for (int s = 0; s < 32; ++s) {
    const float* ownSamples;
    if (s < 12) {
      ownSamples = own0 + 609 + 32 * s;
    } else if (s == 12) {
      ownSamples = GatherStraddle(channel.straddle, own0, own1);
    } else {
      ownSamples = own1 + 32 * s - 415;
    }
    const float* sumSamples;
    if (s < 12) {
      sumSamples = sum0 + 609 + 32 * s;
    } else if (s == 12) {
      sumSamples = GatherStraddle(sumStraddle, sum0, sum1);
    } else {
      sumSamples = sum1 + 32 * s - 415;
    }
    // The two signals' slots are independent: both at once.
    PqmfComplexSlotPair(own, ownSamples, sum, sumSamples);
    if (s == 12) std::memcpy(channel.straddle, sumStraddle, sizeof(sumStraddle));
    CopyBands(ownCos[s], own.cosOut);
    CopyBands(ownSin[s], own.sinOut);
    CopyBands(sumCos[s], sum.cosOut);
    CopyBands(sumSin[s], sum.sinOut);
  }
}
