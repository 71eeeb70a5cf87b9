/*
 * Implements the two block measures declared with it and the steps they share. A record is set up
 * by its Init function and then its Alloc function, which takes buffer sizes from fields Init has
 * set. ClassifyTonality and CalcSens return early when any buffer pointer is null. Free releases
 * the buffers, and the Copy functions give a record its own copies of another's buffers. Both
 * measures place a block in zeros, transform it, take magnitudes and build normalised
 * lag-correlation curves over ranges of bins; ClassifyTonality reduces each region's curve to
 * crest and share measures, while CalcSens correlates two curves with each other.
 */
#include "analysis/tonality.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "analysis/real_fft.h"
#include "include/wrap_arith.h"

namespace {

// Leaves an existing buffer in place, so calling Alloc twice neither leaks nor resizes; a failed
// malloc leaves p null, which the measures check before use.
template <typename T>
void AllocIfNull(T*& p, int count) {
  if (p == nullptr) p = static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(count)));
}

template <typename T>
void FreeAndClear(T*& p) {
  // free of null does nothing, so freeing twice is harmless; clearing the pointer lets a later
  // Alloc allocate again.
  std::free(p);
  p = nullptr;
}

// The 1024 samples in the middle of fftSize zeros.
void PlaceBlock(float* in, int fftSize, const float* samples) {
  // With fftSize 2048, kEnd is 1536: zeros at 0..511, samples at 512..1535 and zeros at
  // 1536..2047. fftSize must be at least 1536.
  constexpr int kEnd = vosk::kToneBlockStart + vosk::kToneBlock;
  std::memset(in, 0, sizeof(float) * vosk::kToneBlockStart);
  std::memcpy(in + vosk::kToneBlockStart, samples, sizeof(float) * vosk::kToneBlock);
  std::memset(in + kEnd, 0, sizeof(float) * static_cast<size_t>(fftSize - kEnd));
}

// Both ends are included: Sum(x, 1, 15) adds 15 values.
double Sum(const float* x, int from, int to) {
  double s = 0.0;
  for (int i = from; i <= to; ++i) s += static_cast<double>(x[i]);
  return s;
}

// 100 * num / den truncated; -1 (below every limit) for a zero denominator.
int32_t Share(double num, double den) {
  if (den == 0.0) return -1;
  // Example: sums of 30 and 60 give 50, which is above detector 1's limit of 40.
  return vosk::TruncToInt32(100.0 * num / den);
}

}  // namespace

void InitToneClassData(ToneClassData* rec) {
  std::memset(rec, 0, sizeof(ToneClassData));
  // Only the four region edges are set; the fifth, 1024, is used only by CalcSens.
  for (int r = 0; r < 4; ++r) rec->edge[r] = vosk::kToneEdges[r];
}

void InitSensData(SensData* rec) {
  std::memset(rec, 0, sizeof(SensData));
  for (int r = 0; r < 5; ++r) rec->edge[r] = vosk::kToneEdges[r];
  rec->lowFrom = vosk::kSensLowFrom;
  rec->lowTo = vosk::kSensLowTo;
  // fftSize and lags must be set before AllocSensBuffers, which takes its sizes from them.
  rec->fftSize = vosk::kToneFftSize;
  rec->lags = vosk::kToneLags;
}

void AllocToneClassBuffers(ToneClassData* rec) {
  // fftOut holds 2048 complex values as 4096 doubles, real part first.
  AllocIfNull(rec->fftOut, 2 * vosk::kToneFftSize);
  AllocIfNull(rec->magPlain, vosk::kToneBins);
  AllocIfNull(rec->magHann, vosk::kToneBins);
  AllocIfNull(rec->lagCurve, vosk::kToneLags);
  AllocIfNull(rec->lagSpec, vosk::kToneLags);
  AllocIfNull(rec->fftIn, vosk::kToneFftSize);
  AllocIfNull(rec->powerAcc, vosk::kToneBins);
  // Runs whenever powerAcc exists, so calling this again on allocated buffers also restarts the
  // accumulation.
  if (rec->powerAcc != nullptr)
    for (int j = 0; j < vosk::kToneBins; ++j) rec->powerAcc[j] = 0.0;
}

void AllocSensBuffers(SensData* rec) {
  // mag holds fftSize / 2 bins, which is 1024 at the default size.
  AllocIfNull(rec->fftIn, rec->fftSize);
  AllocIfNull(rec->fftOut, 2 * rec->fftSize);
  AllocIfNull(rec->mag, rec->fftSize / 2);
  AllocIfNull(rec->curveLow, rec->lags);
  AllocIfNull(rec->curveHigh, rec->lags);
}

void FreeToneClassBuffers(ToneClassData* rec) {
  FreeAndClear(rec->fftOut);
  FreeAndClear(rec->magPlain);
  FreeAndClear(rec->magHann);
  FreeAndClear(rec->lagCurve);
  FreeAndClear(rec->lagSpec);
  FreeAndClear(rec->fftIn);
  FreeAndClear(rec->powerAcc);
}

void FreeSensBuffers(SensData* rec) {
  FreeAndClear(rec->fftIn);
  FreeAndClear(rec->fftOut);
  FreeAndClear(rec->mag);
  FreeAndClear(rec->curveLow);
  FreeAndClear(rec->curveHigh);
}

namespace {

// to's buffer of `count` elements takes the contents of from's; freed when
// from has none.
template <typename T>
void CopyBuffer(T*& to, const T* from, int count) {
  if (from == nullptr) {
    FreeAndClear(to);
    return;
  }
  // An existing buffer of to is reused as it is, so it must already hold count elements; when
  // allocation fails, to stays null and nothing is copied.
  AllocIfNull(to, count);
  if (to != nullptr) std::memcpy(to, from, sizeof(T) * static_cast<size_t>(count));
}

}  // namespace

void CopyToneClassData(ToneClassData* rec, const ToneClassData* from) {
  // Returns at once for a self-copy, where memcpy would otherwise copy each buffer onto itself.
  if (rec == from) return;
  std::memcpy(rec->edge, from->edge, sizeof(rec->edge));
  // Both records' buffers have the constant sizes AllocToneClassBuffers gives them, so rec's
  // existing buffers can take from's contents; powerAcc is copied too, so the copy continues the
  // same running sum.
  CopyBuffer(rec->fftOut, from->fftOut, 2 * vosk::kToneFftSize);
  CopyBuffer(rec->magPlain, from->magPlain, vosk::kToneBins);
  CopyBuffer(rec->magHann, from->magHann, vosk::kToneBins);
  CopyBuffer(rec->lagCurve, from->lagCurve, vosk::kToneLags);
  CopyBuffer(rec->lagSpec, from->lagSpec, vosk::kToneLags);
  CopyBuffer(rec->fftIn, from->fftIn, vosk::kToneFftSize);
  CopyBuffer(rec->powerAcc, from->powerAcc, vosk::kToneBins);
}

void CopySensData(SensData* rec, const SensData* from) {
  if (rec == from) return;
  // Buffers of another size cannot take the contents.
  if (rec->fftSize != from->fftSize || rec->lags != from->lags) FreeSensBuffers(rec);
  std::memcpy(rec->edge, from->edge, sizeof(rec->edge));
  rec->lowFrom = from->lowFrom;
  rec->lowTo = from->lowTo;
  // The freeing above has to happen before fftSize and lags are overwritten here; CopyBuffer then
  // allocates any missing buffer of rec at from's sizes.
  rec->fftSize = from->fftSize;
  rec->lags = from->lags;
  CopyBuffer(rec->fftIn, from->fftIn, from->fftSize);
  CopyBuffer(rec->fftOut, from->fftOut, 2 * from->fftSize);
  CopyBuffer(rec->mag, from->mag, from->fftSize / 2);
  CopyBuffer(rec->curveLow, from->curveLow, from->lags);
  CopyBuffer(rec->curveHigh, from->curveHigh, from->lags);
}

void LagCorrelationRef(const float* a, int lo, int hi, float* curve) {
  // n is the number of products per lag, and the largest index read is lo + n - 1 + 63 = hi - 2.
  // For region 255..362, n = 43 and bins 255..360 are read; when hi - lo is 64 or less, every sum
  // stays 0.
  const int n = hi - lo - vosk::kToneLags;
  for (int d = 0; d < vosk::kToneLags; ++d) {
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (int i = 0; i < n; ++i) {
      const double x = a[lo + i];
      const double y = a[lo + i + d];
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
    }
    // p is 0 when either stretch is all zeros; sxy is then 0 as well, so the value is 0 instead of
    // the NaN of 0/0.
    const double p = sxx * syy;
    curve[d] = static_cast<float>(p == 0.0 ? sxy : sxy / std::sqrt(p));
  }
}

void LagSumsRef(const float* a, int lo, int hi, LagSumsData* sums) {
  // sxx is added in the same order as inside LagCorrelationRef's per-lag loop, so it has the same
  // bits.
  const int n = hi - lo - vosk::kToneLags;
  double sxx = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = a[lo + i];
    sxx += x * x;
  }
  sums->sxx = sxx;
  // Per lag, syy and sxy are added in LagCorrelationRef's i order, so LagCurveRef on these sums
  // reproduces that function's curve.
  for (int d = 0; d < vosk::kToneLags; ++d) {
    double syy = 0.0;
    double sxy = 0.0;
    for (int i = 0; i < n; ++i) {
      const double x = a[lo + i];
      const double y = a[lo + i + d];
      syy += y * y;
      sxy += x * y;
    }
    sums->syy[d] = syy;
    sums->sxy[d] = sxy;
  }
}

void LagCurveRef(const LagSumsData& sums, float* curve) {
  for (int d = 0; d < vosk::kToneLags; ++d) {
    const double p = sums.sxx * sums.syy[d];
    curve[d] = static_cast<float>(p == 0.0 ? sums.sxy[d] : sums.sxy[d] / std::sqrt(p));
  }
}

void LagCorrelation(const float* a, int lo, int hi, float* curve) {
  // Decided on every call; both branches fill the same 64 values.
  if (CpuHasAvx()) {
    LagCorrelationAvx(a, lo, hi, curve);
  } else {
    LagCorrelationSse2(a, lo, hi, curve);
  }
}

void MagnitudesRef(const double* spec, int count, float* mag) {
  for (int j = 0; j < count; ++j) {
    // Reads 2 * count doubles, with bin j at spec[2j] and spec[2j + 1].
    const double re = spec[2 * j];
    const double im = spec[2 * j + 1];
    mag[j] = static_cast<float>(std::sqrt(re * re + im * im));
  }
}

void Magnitudes(const double* spec, int count, float* mag) {
  if (CpuHasAvx()) {
    MagnitudesAvx(spec, count, mag);
  } else {
    MagnitudesSse2(spec, count, mag);
  }
}

void AccumulatePowerRef(const float* mag, int count, double* acc) {
  for (int j = 0; j < count; ++j) {
    const double m = static_cast<double>(mag[j]);
    acc[j] += m * m;
  }
}

// Only an SSE2 kernel exists for this step, so there is no AVX branch.
void AccumulatePower(const float* mag, int count, double* acc) { AccumulatePowerSse2(mag, count, acc); }

// Root mean square over mean. Example: 25 values, one of them 1 and the rest 0, give sqrt(1/25) /
// (1/25) = 5, while equal positive values give 1. The floor keeps a zero or negative sum out of
// the denominator.
double Crest(const float* x, int v) {
  double sum = 0.0;
  double sq = 0.0;
  for (int i = 0; i < v; ++i) {
    const double t = x[i];
    sum += t;
    sq += t * t;
  }
  const double dv = static_cast<double>(v);
  return std::sqrt(sq / dv) / ((sum > vosk::kCrestFloor ? sum : vosk::kCrestFloor) / dv);
}

// Starts at lag 1: at lag 0 a stretch is compared with itself, giving 1 for any nonzero stretch,
// which would only shift the means. For 64 lags, count is 63.
double CurveCorrelation(const float* x, const float* y, int lags) {
  const double count = static_cast<double>(lags - 1);
  double mx = 0.0;
  double my = 0.0;
  for (int d = 1; d < lags; ++d) {
    mx += static_cast<double>(x[d]);
    my += static_cast<double>(y[d]);
  }
  mx /= count;
  my /= count;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  for (int d = 1; d < lags; ++d) {
    const double u = static_cast<double>(x[d]) - mx;
    const double w = static_cast<double>(y[d]) - my;
    sxx += u * u;
    syy += w * w;
    sxy += u * w;
  }
  const double p = sxx * syy;
  return p == 0.0 ? sxy : sxy / std::sqrt(std::fabs(p));
}

ToneRegionMeasures MeasureRegion(const float* p, const float* magHann, int lo, int hi) {
  // P has 64 values, so indices up to 32 stay inside it. For region 255..362, crest3 covers 107 /
  // 3 + 3 = 38 values, magHann[257..294]; for 534..701 it covers 58 values starting at bin 536.
  ToneRegionMeasures m;
  // Periodicity: crest of P[1..25] and the share of P[1..15] in P[1..32].
  m.crest1 = Crest(p + 1, 25);
  m.share1 = Share(Sum(p, 1, 15), Sum(p, 1, 32));
  // Periodicity: crest of P[2..25] and the share of P[2..11] in P[2..22].
  m.crest2 = Crest(p + 2, 24);
  m.share2 = Share(Sum(p, 2, 11), Sum(p, 2, 22));
  // Peaks: crest of the windowed magnitudes from bin lo + 2.
  m.crest3 = Crest(magHann + lo + 2, (hi - lo) / 3 + 3);
  return m;
}

void ClassifyTonality(ToneClassData* rec, const float* samples, uint8_t* out) {
  // Null inputs or a missing buffer leave out unwritten and powerAcc untouched.
  if (samples == nullptr || out == nullptr) return;
  if (rec->fftOut == nullptr || rec->magPlain == nullptr || rec->magHann == nullptr ||
      rec->lagCurve == nullptr || rec->lagSpec == nullptr || rec->fftIn == nullptr ||
      rec->powerAcc == nullptr)
    return;
  // Plain and Hann-windowed magnitude spectra (bins 0..1023 of the block in
  // the middle of 2048 zeros).
  float* block = rec->fftIn + vosk::kToneBlockStart;
  // block points 512 floats into fftIn, so after PlaceBlock it holds the samples both transforms
  // read.
  PlaceBlock(rec->fftIn, vosk::kToneFftSize, samples);
  FftRealCentredBlock(block, rec->fftOut);
  Magnitudes(rec->fftOut, vosk::kToneBins, rec->magPlain);
  // The window is applied in place only after the plain transform has read the samples; reversing
  // the order would make both spectra windowed.
  ApplyHannWindow(block, vosk::kToneBlock);
  FftRealCentredBlock(block, rec->fftOut);
  Magnitudes(rec->fftOut, vosk::kToneBins, rec->magHann);

  int cls[3] = {0, 0, 0};
  // Regions run in rising order and a region that fires overwrites cls, so each detector keeps the
  // highest region that fired (1 to 3), or 0 if none did.
  for (int r = 1; r <= vosk::kToneRegions; ++r) {
    const int lo = rec->edge[r - 1];
    const int hi = rec->edge[r];
    LagCorrelation(rec->magPlain, lo, hi, rec->lagCurve);
    // The 64-point transform reuses fftOut, whose 2048-point spectrum is no longer needed once
    // magHann holds it.
    FftReal(rec->lagCurve, rec->fftOut, vosk::kToneLags);
    Magnitudes(rec->fftOut, vosk::kToneLags, rec->lagSpec);
    const ToneRegionMeasures m = MeasureRegion(rec->lagSpec, rec->magHann, lo, hi);
    if (m.crest1 > vosk::kDetector1Crest || m.share1 > vosk::kDetector1Share) cls[0] = r;
    if (m.crest2 > vosk::kDetector2Crest || m.share2 > vosk::kDetector2Share) cls[1] = r;
    if (m.crest3 > vosk::kDetector3Crest) cls[2] = r;
  }
  // Added once per call; powerAcc is restarted only by its owner or by AllocToneClassBuffers.
  AccumulatePower(rec->magHann, vosk::kToneBins, rec->powerAcc);
  // Example: cls 2 gives 128.
  for (int d = 0; d < 3; ++d) out[d] = static_cast<uint8_t>(64 * cls[d]);
}

int32_t CalcSens(SensData* rec, const float* samples) {
  // A missing buffer returns 0, the same value as zero similarity.
  if (samples == nullptr) return -1;
  if (rec->fftIn == nullptr || rec->fftOut == nullptr || rec->mag == nullptr || rec->curveLow == nullptr ||
      rec->curveHigh == nullptr)
    return 0;
  PlaceBlock(rec->fftIn, rec->fftSize, samples);
  // Only the windowed spectrum is used here, so the window goes on before the single transform.
  ApplyHannWindow(rec->fftIn + vosk::kToneBlockStart, vosk::kToneBlock);
  // At the centred size only the block is read; any other fftSize transforms the whole zero-padded
  // input.
  if (rec->fftSize == vosk::kCentredFftSize) {
    FftRealCentredBlock(rec->fftIn + vosk::kToneBlockStart, rec->fftOut);
  } else {
    FftReal(rec->fftIn, rec->fftOut, rec->fftSize);
  }
  Magnitudes(rec->fftOut, rec->fftSize / 2, rec->mag);
  LagCorrelation(rec->mag, rec->lowFrom, rec->lowTo, rec->curveLow);
  // High range 701..1024: n = 259, and bins up to 1022 of mag's 1024 are read. Low range 46..255:
  // n = 145.
  LagCorrelation(rec->mag, rec->edge[3], rec->edge[4], rec->curveHigh);
  double c = CurveCorrelation(rec->curveLow, rec->curveHigh, rec->lags);
  // The test !(c > 0) also catches NaN, so the result is always 0 to 255. Example: c = 0.5 gives
  // 127.5, truncated to 127.
  if (c > 1.0) c = 1.0;
  if (!(c > 0.0)) c = 0.0;
  return vosk::TruncToInt32(255.0 * c);
}
