// Tonality and similarity classifiers: short-time measures of the fine
// structure of a 1024-sample block's spectrum (2048-point real FFT, the block
// in the middle of 2048 zeros, bin j = j * 21.53 Hz).
//
// - ClassifyTonality: in three regions between 5.5 and 15.1 kHz, two
//   detectors of periodicity in the spectral autocorrelation and one of
//   strong peaks; each reports 64 times the highest region in which it fired.
//   It also adds the windowed power spectrum into `powerAcc`.
// - CalcSens: the correlation (0 to 255) of the spectral autocorrelation
//   curves of 1 to 5.5 kHz and of 15.1 to 22 kHz.
//
// The records hold pointers to work buffers allocated once per stream; an
// assigned copy of a record shares them (CopyToneClassData and CopySensData
// copy into buffers of the target's own).
#pragma once

#include <cstdint>

namespace vosk {
constexpr int kToneFftSize = 2048;     // transform of a block
constexpr int kToneBlock = 1024;       // samples per block
constexpr int kToneBlockStart = 512;   // position of the block in the transform input
constexpr int kToneBins = 1024;        // bins used, 0 .. fftSize/2 - 1
constexpr int kToneLags = 64;          // lags of a spectral autocorrelation
constexpr int kToneRegions = 3;        // regions between the four edges
// Region edges in bins: 5500, 7800, 11500, 15100 Hz (Hz * 2048 / 44100,
// truncated), and 22050 Hz as the end of the high range of CalcSens.
constexpr int32_t kToneEdges[5] = {255, 362, 534, 701, 1024};
constexpr int32_t kSensLowFrom = 46;   // 1000 Hz
constexpr int32_t kSensLowTo = 255;    // 5500 Hz
constexpr double kCrestFloor = 0.00001;   // smallest sum in a crest
constexpr double kDetector1Crest = 1.3;
constexpr int kDetector1Share = 40;    // percent
constexpr double kDetector2Crest = 1.25;
constexpr int kDetector2Share = 65;    // percent
constexpr double kDetector3Crest = 1.25;
}  // namespace vosk

struct ToneClassData {
  double* fftOut;    // complex double[2048], real part first: bins 0..1023 of the last 2048-point
                     // transform, the rest its work area (and the 64-point transform in front)
  float* magPlain;   // [1024] magnitudes of the plain block
  float* magHann;    // [1024] magnitudes of the Hann-windowed block
  float* lagCurve;   // [64] normalised spectral autocorrelation of one region
  float* lagSpec;    // [64] magnitudes of the 64-point FFT of lagCurve
  float* fftIn;      // [2048] transform input
  int32_t edge[4];   // 255, 362, 534, 701
  double* powerAcc;  // [1024] windowed power summed since the driver last cleared it
};

struct SensData {
  float* fftIn;      // [fftSize]
  double* fftOut;    // complex double[fftSize]: bins 0..fftSize/2-1, the rest work area
  float* mag;        // [fftSize / 2]
  float* curveLow;   // [lags]
  float* curveHigh;  // [lags]
  int32_t edge[5];   // 255, 362, 534, 701, 1024; high range edge[3] .. edge[4]
  int32_t lowFrom;   // 46
  int32_t lowTo;     // 255
  int32_t fftSize;   // 2048
  int32_t lags;      // 64
};

// Every field cleared (buffer pointers null), then the edges, limits, size
// and lag count set.
void InitToneClassData(ToneClassData* rec);
void InitSensData(SensData* rec);
// Allocate each buffer whose pointer is still null (sizes from the record's
// transform size and lag count); clear `powerAcc`. A failed allocation
// leaves its pointer null, and the measure then does nothing.
void AllocToneClassBuffers(ToneClassData* rec);
void AllocSensBuffers(SensData* rec);
// Free every buffer that is not null and clear its pointer.
void FreeToneClassBuffers(ToneClassData* rec);
void FreeSensBuffers(SensData* rec);
// The state of `from` into `rec`, which keeps buffers of its own: every
// field, and the contents of each buffer of `from` copied into the buffer of
// `rec` (allocated where `rec` has none). A buffer that `from` lacks is freed
// in `rec` too, so that both measure alike; a failed allocation leaves the
// pointer null, as AllocToneClassBuffers does.
void CopyToneClassData(ToneClassData* rec, const ToneClassData* from);
void CopySensData(SensData* rec, const SensData* from);

// Normalised lag correlation of a over bins [lo, hi): for lag d = 0 to 63,
// with n = hi - lo - 64 and sums over i < n in double, sxy / sqrt(sxx syy)
// (sxx of a[lo+i], syy of a[lo+i+d]), or sxy when sxx syy is exactly 0.
// Each sum starts at 0 and adds its terms for i = 0, 1, ..., n - 1 in this
// order; every product of two floats is exact in double, so only the order
// of the additions decides the last bit of a sum (the rounding of the curve
// to single precision hides it in nearly every value, which is why the
// sums are kept apart below and compared on their own).
//
// LagCorrelationRef is the scalar reference. The vector kernels give the
// same bits: sxx, the same sum for every lag, is formed once in the same
// order, and each lane of a register accumulates the syy or sxy of one lag
// over i in the reference's order (SSE2: two lags per register, eight lags
// per pass over i; AVX: four lags per register, sixteen per pass), into a
// LagSumsData; then the curve is formed from the sums two (SSE2) or four
// (AVX) lags at a time. The AVX kernels use no fused multiply-add; run
// them only where CpuHasAvx() (analysis/real_fft.h).
void LagCorrelationRef(const float* a, int lo, int hi, float* curve);
void LagCorrelationSse2(const float* a, int lo, int hi, float* curve);
void LagCorrelationAvx(const float* a, int lo, int hi, float* curve);

struct LagSumsData {
  double sxx;                       // the same for every lag
  double syy[vosk::kToneLags];
  double sxy[vosk::kToneLags];
};
// The sums alone: LagSumsRef with the loops of LagCorrelationRef, the vector
// kernels as used inside LagCorrelationSse2 and LagCorrelationAvx.
void LagSumsRef(const float* a, int lo, int hi, LagSumsData* sums);
void LagSumsSse2(const float* a, int lo, int hi, LagSumsData* sums);
void LagSumsAvx(const float* a, int lo, int hi, LagSumsData* sums);
// curve[d] from the sums of lag d, as LagCorrelationRef forms it.
void LagCurveRef(const LagSumsData& sums, float* curve);
// The kernel the classifiers use: AVX where the processor has it, else SSE2.
void LagCorrelation(const float* a, int lo, int hi, float* curve);

// |X[j]| = sqrt(re^2 + im^2) in double rounded to single precision, for
// j = 0 to count - 1 of the complex spectrum at spec (real part first).
// The vector kernels do the same operations on two (SSE2) or four (AVX,
// only where CpuHasAvx()) bins per register; Magnitudes picks one.
void MagnitudesRef(const double* spec, int count, float* mag);
void MagnitudesSse2(const double* spec, int count, float* mag);
void MagnitudesAvx(const double* spec, int count, float* mag);
void Magnitudes(const double* spec, int count, float* mag);

// acc[j] += mag[j]^2 in double, j = 0 to count - 1 (the windowed power
// spectrum of ClassifyTonality). The SSE2 kernel does the same operations
// on two bins per register.
void AccumulatePowerRef(const float* mag, int count, double* acc);
void AccumulatePowerSse2(const float* mag, int count, double* acc);
void AccumulatePower(const float* mag, int count, double* acc);
// Crest of v values in double: sqrt(sum sq / v) / (max(sum, 0.00001) / v).
double Crest(const float* x, int v);
// Pearson correlation in double of two curves over lags 1 to lags - 1.
double CurveCorrelation(const float* x, const float* y, int lags);

// The detectors' measures in one region [lo, hi), from the magnitudes P of
// the 64-point FFT of its lag curve and the windowed magnitude spectrum:
// crest1 of P[1..25], share1 = trunc(100 sum P[1..15] / sum P[1..32]) (-1
// for a zero denominator), crest2 of P[2..25], share2 = trunc(100
// sum P[2..11] / sum P[2..22]) (-1 likewise), crest3 of magHann[lo + 2] to
// magHann[lo + 1 + count], count = (hi - lo) / 3 + 3.
struct ToneRegionMeasures {
  double crest1;
  int32_t share1;
  double crest2;
  int32_t share2;
  double crest3;
};
ToneRegionMeasures MeasureRegion(const float* lagSpec, const float* magHann, int lo, int hi);

// Three class bytes (0, 64, 128 or 192) of 1024 samples; adds the windowed
// power spectrum to rec->powerAcc. Null samples or out: no effect.
void ClassifyTonality(ToneClassData* rec, const float* samples, uint8_t* out);
// Similarity 0 to 255 of 1024 samples; -1 for null samples.
int32_t CalcSens(SensData* rec, const float* samples);
