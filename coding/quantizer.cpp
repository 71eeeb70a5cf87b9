#include "coding/quantizer.h"
#include "include/wrap_arith.h"

#include <cmath>

#include "platform/portable_math.h"

#include "coding/reconstruction.h"
#include "coding/step_tables.h"
#include "include/coded_limits.h"
#include "include/kernel.h"
#include "include/mdct_interface_data.h"
#include "include/vosk_common.h"

namespace {

using vosk::Add32;
using vosk::kBandEdges;
using vosk::kBandStep;
using vosk::Mul32;
using vosk::Sub32;
using vosk::TruncToInt32;

constexpr int kLines = vosk::kFrameLength;
constexpr float kLn2 = 0.693147180559945309f;    // ln 2 in single precision
constexpr float kTwoPow32 = 4294967296.0f;       // 2^32
constexpr float kTwoPow30 = 1073741824.0f;       // 2^30
constexpr int kMidSideBands = vosk::kAnalysisBands;  // bands with a mid/side balance, 0..23

// The band of each line, from kBandEdges.
struct LineBandTable {
  uint8_t band[vosk::kFrameLength];
  constexpr LineBandTable() : band() {
    int b = 0;
    for (int l = 0; l < vosk::kFrameLength; ++l) {
      while (kBandEdges[b + 1] <= l) ++b;
      band[l] = static_cast<uint8_t>(b);
    }
  }
  constexpr int operator[](int line) const { return band[line]; }
};
constexpr LineBandTable kLineBand;



// The divisor of a line: 2^32 times its step value m * 2^x, formed exactly as
// a 64-bit integer and rounded once to single precision.
inline float StepDivisor(int32_t mant, int32_t exp) {
  const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(mant)) << (exp + 32);
  return static_cast<float>(static_cast<int64_t>(d));
}

void ScaleLines(CKernel& k, const MdctInterfaceData& block) {
  for (int ch = 0; ch < k.channels; ++ch) {
    for (int l = 0; l < kLines; ++l) k.scaledLines[ch][l] = block.lines[ch][l] * vosk::kLineScale;
  }
}

// The frame's band indices as the coder carries them: an index that a client
// wrote beyond that reach is saturated (the analysis forms none), so that the
// kernel quantises with what the stream will hold.
void CopyBandIndices(CKernel& k, const int32_t (*bandIndex)[32]) {
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < 32; ++b) k.bandWork[ch][b] = vosk::LimitBandIndex(bandIndex[ch][b]);
  }
}

// Bands 24..28 take band 23's index rescaled to their own step (no larger in
// magnitude than band 23's, so within the coder's reach as that one is).
void ExtendBandIndices(CKernel& k) {
  for (int ch = 0; ch < 2; ++ch) {
    const double z = static_cast<double>(k.bandWork[ch][23]) * vosk::kExtensionStep;
    for (int b = vosk::kAnalysisBands; b < vosk::kBandCount; ++b) {
      k.bandWork[ch][b] = TruncToInt32(z / kBandStep[b] + 0.5);
    }
  }
}

// Each quantised line is held to the magnitudes the coder carries: a quotient
// beyond them (-2^31 from a zero step or one out of range, for instance) is
// saturated here as the coder would code it, so that the reconstruction and
// everything else the kernel derives from the lines use what the stream holds.
void QuantizeLines(CKernel& k) {
  if (k.channels == 2) {
    for (int l = 0; l < vosk::kCodedLines; ++l) {
      const float d0 = StepDivisor(k.stepMant[0][l], k.stepExp[0][l]);
      const float d1 = StepDivisor(k.stepMant[1][l], k.stepExp[1][l]);
      const float y0 = k.scaledLines[0][l] * kTwoPow30 / d0;
      const float y1 = k.scaledLines[1][l] * kTwoPow30 / d1;
      k.quantLines[0][l] = vosk::LimitCodedValue(vosk::Round(y0 + y1));
      k.quantLines[1][l] = vosk::LimitCodedValue(vosk::Round(y0 - y1));
    }
  } else {
    for (int l = 0; l < vosk::kCodedLines; ++l) {
      const float d = StepDivisor(k.stepMant[0][l], k.stepExp[0][l]);
      const int32_t q = vosk::LimitCodedValue(vosk::Round(k.scaledLines[0][l] * kTwoPow32 / d));
      k.quantLines[0][l] = q;
      k.quantLines[1][l] = q;
    }
  }
}

// Per band a decaying balance of mid against side energy; above line 256 a
// frame that is not full stereo keeps only the side values where the balance
// is negative, else the mid values, in row 0, and empties row 1.
void BalanceMidSide(CKernel& k, int fullStereoFlag) {
  for (int b = 0; b < kMidSideBands; ++b) {
    int32_t acc = k.bandAccum[b] >> 1;
    for (int l = kBandEdges[b]; l < kBandEdges[b + 1]; ++l) {
      const int32_t mid = k.quantLines[0][l];
      const int32_t side = k.quantLines[1][l];
      acc = Add32(acc, Sub32(Mul32(mid, mid), Mul32(side, side)));
    }
    k.bandAccum[b] = acc;
    if (fullStereoFlag != 0) continue;
    for (int l = kBandEdges[b]; l < kBandEdges[b + 1]; ++l) {
      if (l < vosk::kShortLines) continue;
      if (acc < 0) k.quantLines[0][l] = k.quantLines[1][l];
      k.quantLines[1][l] = 0;
    }
  }
}

// Moves each band index by the number of index steps that scales the band's
// trial reconstruction to the energy of its unquantised lines.
void CorrectBandIndices(CKernel& k) {
  const int lastBand = (k.channels == 2) ? vosk::kBandCount - 1 : vosk::kLastMonoCorrectedBand;
  for (int b = vosk::kFirstCorrectedBand; b <= lastBand; ++b) {
    for (int ch = 0; ch < k.channels; ++ch) {
      float eo = 0.0f;
      float er = 0.0f;
      for (int l = kBandEdges[b]; l < kBandEdges[b + 1]; ++l) {
        const float s = k.scaledLines[ch][l];
        const float r = k.reconLines[ch][l];
        eo += s * s;
        er += r * r;
      }
      // Only an energy at or below the threshold keeps the index; an energy
      // that is not a number goes on into the ratio (and moves the index).
      float ratio = 1.0f;
      if (!(eo <= vosk::kSilentEnergy)) {
        ratio = (b < vosk::kFirstUpperBand) ? eo / er : eo / (er * vosk::kMidSideEnergyBias);
      }
      const float t = vosk::PortableLogF(std::sqrt(ratio)) / kLn2;
      float u = static_cast<float>(static_cast<double>(t) / kBandStep[b]);
      if (b < vosk::kAnalysisBands) {
        const float limit = static_cast<float>(vosk::kCorrectionLimit);
        if (u > limit) {
          u = limit;
        } else if (u < -limit) {
          u = -limit;
        }
      }
      const int32_t d = (u >= 0.0f)
                            ? TruncToInt32(static_cast<double>(u) + 0.5)
                            : Sub32(0, TruncToInt32(-static_cast<double>(u) + 0.5));
      // The sum wraps: a move of -2^31 (a ratio that is infinite or not a
      // number, in bands 24..28) from an index of 0 or below lands far above
      // the coder's reach, and a move of up to 6 from an index at the limit
      // just beyond it. Saturated to what the coder carries.
      const int32_t index = Add32(k.bandWork[ch][b], d);
      k.bandWork[ch][b] = vosk::LimitBandIndex((index < vosk::kMinBandIndex) ? vosk::kMinBandIndex : index);
    }
  }
}

void WriteRecord(CKernel& k, FrameData& record, int fullStereoFlag) {
  for (int ch = 0; ch < k.channels; ++ch) {
    for (int b = 0; b < vosk::kBandCount; ++b) record.bandIndex[ch][b] = k.bandWork[ch][b];
    const int n = (ch == 0 || fullStereoFlag != 0) ? vosk::kCodedLines : vosk::kShortLines;
    for (int l = 0; l < n; ++l) record.lines[ch][l] = k.quantLines[ch][l];
  }
  record.fullStereo = fullStereoFlag;
}

// New slot 0 = old slot 5, new slot i = old slot i - 1.
void RotateRing(CKernel& k) {
  FrameData* oldest = k.frameSlot[5];
  for (int i = 5; i > 0; --i) k.frameSlot[i] = k.frameSlot[i - 1];
  k.frameSlot[0] = oldest;
}

}  // namespace

void CopyHighBand(CKernel& kernel) {
  for (int ch = 0; ch < 2; ++ch) {
    for (int blk = 0; blk < vosk::kHighBandBlocks; ++blk) {
      const int32_t* src = &kernel.quantLines[ch][HighBandSourceTable[blk]];
      int32_t* dst = &kernel.quantLines[ch][vosk::kCodedLines + vosk::kHighBandBlockLines * blk];
      for (int j = 0; j < vosk::kHighBandBlockLines; ++j) dst[j] = src[j];
    }
  }
}

void SetLineSteps(CKernel& kernel, const int32_t (*idx)[32], int channels, int offset) {
  const StepTables& tables = GetStepTables();
  const bool twoChannel = channels > 1;
  // One lookup per band and row.
  int32_t bandMant[2][vosk::kBandCount];
  int32_t bandExp[2][vosk::kBandCount];
  for (int b = 0; b < vosk::kBandCount; ++b) {
    for (int ch = 0; ch < 2; ++ch) {
      int32_t key = Add32(idx[twoChannel ? ch : 0][b], offset);
      if (key < 0) key = 0;
      if (key >= vosk::kStepTableSize) key = vosk::kStepTableSize - 1;
      bandMant[ch][b] = twoChannel ? tables.stereoMant[b][key] : tables.monoMant[b][key];
      bandExp[ch][b] = twoChannel ? tables.stereoExp[b][key] : tables.monoExp[b][key];
    }
  }

  // Smoothing: each line's pair becomes the sum of the unsmoothed pairs of
  // lines l - 2 .. l + 2 (ends repeated) at the largest of their exponents,
  // each mantissa shifted right by the exponent difference modulo 32; the
  // sum wraps in 32 bits. Inside a band all five pairs are the band's, which
  // gives five times its mantissa; only the four lines around each inner
  // band edge see two bands. (Both ends of the frame lie inside a band.)
  const int rows = twoChannel ? 2 : 1;
  for (int ch = 0; ch < rows; ++ch) {
    int32_t* m = kernel.stepMant[ch];
    int32_t* x = kernel.stepExp[ch];
    for (int b = 0; b < vosk::kBandCount; ++b) {
      const int32_t fiveM = Mul32(bandMant[ch][b], 5);
      for (int l = kBandEdges[b]; l < kBandEdges[b + 1]; ++l) {
        m[l] = fiveM;
        x[l] = bandExp[ch][b];
      }
    }
    for (int e = 1; e < vosk::kBandCount; ++e) {
      const int edge = kBandEdges[e];
      for (int l = edge - 2; l <= edge + 1; ++l) {
        int32_t wm[5];
        int32_t wx[5];
        for (int j = 0; j < 5; ++j) {
          int line = l - 2 + j;
          line = (line < 0) ? 0 : (line >= kLines ? kLines - 1 : line);
          const int band = kLineBand[line];
          wm[j] = bandMant[ch][band];
          wx[j] = bandExp[ch][band];
        }
        int32_t f = wx[0];
        for (int j = 1; j < 5; ++j) f = (wx[j] > f) ? wx[j] : f;
        uint32_t sum = 0;
        for (int j = 0; j < 5; ++j) sum += static_cast<uint32_t>(wm[j] >> ((f - wx[j]) & 31));
        m[l] = static_cast<int32_t>(sum);
        x[l] = f;
      }
    }
  }
  // The one-channel form leaves row 1 with the unsmoothed pairs.
  for (int ch = rows; ch < 2; ++ch) {
    for (int b = 0; b < vosk::kBandCount; ++b) {
      for (int l = kBandEdges[b]; l < kBandEdges[b + 1]; ++l) {
        kernel.stepMant[ch][l] = bandMant[ch][b];
        kernel.stepExp[ch][l] = bandExp[ch][b];
      }
    }
  }
}

void QuantizeFrame(CKernel& kernel, const MdctInterfaceData& block, const int32_t (*bandIndex)[32],
                   const int32_t* tonality, int fullStereoFlag) {
  FrameData& record = *kernel.frameSlot[0];
  ScaleLines(kernel, block);
  CopyBandIndices(kernel, bandIndex);
  ExtendBandIndices(kernel);
  SetLineSteps(kernel, kernel.bandWork, kernel.channels, vosk::kBandIndexBias);
  QuantizeLines(kernel);
  if (kernel.channels == 2) BalanceMidSide(kernel, fullStereoFlag);
  CopyHighBand(kernel);

  // Trial reconstruction with the analysis indices, then the correction.
  BuildNoiseContext(kernel);
  FillCodedNoise(kernel);
  DequantizeTrial(kernel);
  CorrectBandIndices(kernel);
  for (int ch = 0; ch < 2; ++ch) {
    for (int b = 0; b < vosk::kBandCount; ++b) {
      kernel.bandWork[ch][b] = Add32(kernel.bandWork[ch][b], vosk::kBandIndexBias);
    }
  }
  WriteRecord(kernel, record, fullStereoFlag);

  // Final reconstruction with the corrected indices and the same noise.
  SetLineSteps(kernel, kernel.bandWork, kernel.channels, 0);
  DequantizeFinal(kernel);
  CalcNoiseLevel(tonality, kernel.channels, record);
  RebuildHighBand(kernel, record);
  RotateRing(kernel);
  StoreSpectrum(kernel);
}
