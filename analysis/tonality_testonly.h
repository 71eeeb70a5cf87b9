// Test inputs of the real FFT and the classifiers' kernels: 1024-sample
// blocks of generated programme material as the analysis driver sees them
// (mid signal and both channels, every section of the programme), seeded
// random blocks of several kinds, and the Hann-windowed form of a block;
// and both measures done step by step with the scalar reference kernels.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/real_fft.h"
#include "analysis/tonality.h"
#include "include/wrap_arith.h"
#include "tools/signals.h"

namespace tonality_testonly {

// One classifier and one similarity record with their buffers.
struct Records {
  ToneClassData tone;
  SensData sens;
  Records() {
    InitToneClassData(&tone);
    InitSensData(&sens);
    AllocToneClassBuffers(&tone);
    AllocSensBuffers(&sens);
  }
  ~Records() {
    FreeToneClassBuffers(&tone);
    FreeSensBuffers(&sens);
  }
};

constexpr int kBlock = 1024;

// `perSection` blocks from each section of the programme, for each block its
// mid signal ((left + right) * 0.5 in single precision), left and right
// channel, samples scaled by 2^-15 as in the driver's windows. The blocks of
// a section start 512 samples apart from a point inside the section.
inline std::vector<std::vector<float>> ProgrammeBlocks(int perSection) {
  const size_t pairs = vosk_signals::kSectionPairs * vosk_signals::kSections;
  const std::vector<int16_t> pcm = vosk_signals::MakeSignal(vosk_signals::Signal::kProgramme, pairs, 7);
  std::vector<std::vector<float>> blocks;
  for (int s = 0; s < vosk_signals::kSections; ++s) {
    for (int b = 0; b < perSection; ++b) {
      const size_t start = s * vosk_signals::kSectionPairs + 20000 + 512 * static_cast<size_t>(b);
      std::vector<float> mid(kBlock), left(kBlock), right(kBlock);
      for (int t = 0; t < kBlock; ++t) {
        left[t] = static_cast<float>(pcm[2 * (start + t)]) * 3.0517578125e-05f;
        right[t] = static_cast<float>(pcm[2 * (start + t) + 1]) * 3.0517578125e-05f;
        mid[t] = (left[t] + right[t]) * 0.5f;
      }
      blocks.push_back(mid);
      blocks.push_back(left);
      blocks.push_back(right);
    }
  }
  return blocks;
}

// Seeded random blocks of `count` floats: kind 0 uniform in [-1, 1), kind 1
// that times 32767, kind 2 random signs and magnitudes spread over 2^-30 to
// 2^10, kind 3 mostly zeros with a few values of kind 0.
inline std::vector<float> RandomBlock(int count, int kind, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> x(count);
  for (float& v : x) {
    const float u = static_cast<float>(static_cast<int32_t>(rng() >> 8) - (1 << 23)) * 0x1p-23f;
    switch (kind) {
      case 0: v = u; break;
      case 1: v = 32767.0f * u; break;
      case 2: v = std::ldexp(u < 0.0f ? -1.0f - u : 1.0f - u, static_cast<int>(rng() % 41) - 30); break;
      default: v = rng() % 16 == 0 ? u : 0.0f; break;
    }
  }
  return x;
}

// The block times the 1024-point Hann window, as the classifiers window it.
inline std::vector<float> Windowed(std::vector<float> x) {
  ApplyHannWindow(x.data(), kBlock);
  return x;
}

// The 2048-point transform input with the block at positions 512 .. 1535.
inline std::vector<float> Centred(const std::vector<float>& block) {
  std::vector<float> in(vosk::kCentredFftSize, 0.0f);
  for (int t = 0; t < kBlock; ++t) in[vosk::kCentredBlockStart + t] = block[t];
  return in;
}

// ClassifyTonality's steps with FftRealRef on the whole 2048-point input,
// MagnitudesRef, LagCorrelationRef and AccumulatePowerRef, in a record of
// the same shape.
inline void ClassifyWithReferenceKernels(ToneClassData* rec, const float* samples, uint8_t* out) {
  std::memset(rec->fftIn, 0, sizeof(float) * vosk::kToneFftSize);
  std::memcpy(rec->fftIn + vosk::kToneBlockStart, samples, sizeof(float) * vosk::kToneBlock);
  FftRealRef(rec->fftIn, rec->fftOut, vosk::kToneFftSize);
  MagnitudesRef(rec->fftOut, vosk::kToneBins, rec->magPlain);
  ApplyHannWindow(rec->fftIn + vosk::kToneBlockStart, vosk::kToneBlock);
  FftRealRef(rec->fftIn, rec->fftOut, vosk::kToneFftSize);
  MagnitudesRef(rec->fftOut, vosk::kToneBins, rec->magHann);
  int cls[3] = {0, 0, 0};
  for (int r = 1; r <= vosk::kToneRegions; ++r) {
    const int lo = rec->edge[r - 1], hi = rec->edge[r];
    LagCorrelationRef(rec->magPlain, lo, hi, rec->lagCurve);
    FftRealRef(rec->lagCurve, rec->fftOut, vosk::kToneLags);
    MagnitudesRef(rec->fftOut, vosk::kToneLags, rec->lagSpec);
    const ToneRegionMeasures m = MeasureRegion(rec->lagSpec, rec->magHann, lo, hi);
    if (m.crest1 > vosk::kDetector1Crest || m.share1 > vosk::kDetector1Share) cls[0] = r;
    if (m.crest2 > vosk::kDetector2Crest || m.share2 > vosk::kDetector2Share) cls[1] = r;
    if (m.crest3 > vosk::kDetector3Crest) cls[2] = r;
  }
  AccumulatePowerRef(rec->magHann, vosk::kToneBins, rec->powerAcc);
  for (int d = 0; d < 3; ++d) out[d] = static_cast<uint8_t>(64 * cls[d]);
}

// CalcSens's steps with the reference kernels.
inline int32_t SensWithReferenceKernels(SensData* rec, const float* samples) {
  std::memset(rec->fftIn, 0, sizeof(float) * static_cast<size_t>(rec->fftSize));
  std::memcpy(rec->fftIn + vosk::kToneBlockStart, samples, sizeof(float) * vosk::kToneBlock);
  ApplyHannWindow(rec->fftIn + vosk::kToneBlockStart, vosk::kToneBlock);
  FftRealRef(rec->fftIn, rec->fftOut, rec->fftSize);
  MagnitudesRef(rec->fftOut, rec->fftSize / 2, rec->mag);
  LagCorrelationRef(rec->mag, rec->lowFrom, rec->lowTo, rec->curveLow);
  LagCorrelationRef(rec->mag, rec->edge[3], rec->edge[4], rec->curveHigh);
  double c = CurveCorrelation(rec->curveLow, rec->curveHigh, rec->lags);
  if (c > 1.0) c = 1.0;
  if (!(c > 0.0)) c = 0.0;
  return vosk::TruncToInt32(255.0 * c);
}

}  // namespace tonality_testonly
