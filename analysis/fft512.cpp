#include "analysis/fft512.h"

namespace {

constexpr int kGroups = vosk::kFft512Size / 4;  // groups of four complex values
constexpr int kBits = 9;                        // log2 of the transform size

// Element e of the regrouped layout: group e / 4, lane e % 4; the group holds
// four real parts, then four imaginary parts.
inline float& Re(float* data, int e) { return data[8 * (e / 4) + e % 4]; }
inline float& Im(float* data, int e) { return data[8 * (e / 4) + 4 + e % 4]; }

void Regroup(float* data) {
  for (int g = 0; g < kGroups; ++g) {
    float* p = data + 8 * g;
    const float re[4] = {p[0], p[2], p[4], p[6]};
    const float im[4] = {p[1], p[3], p[5], p[7]};
    for (int lane = 0; lane < 4; ++lane) {
      p[lane] = re[lane];
      p[4 + lane] = im[lane];
    }
  }
}

// One stage of half-span m; returns the twiddle pointer past its portion.
const float* Stage(float* data, int m, const float* tw) {
  for (int j = 0; j < m; j += 4, tw += 8) {
    for (int lane = 0; lane < 4; ++lane) {
      const float t0 = tw[lane];
      const float t1 = tw[4 + lane];
      const float t2 = t1 + 2.0f * t0;
      for (int base = 0; base < vosk::kFft512Size; base += 2 * m) {
        const int ea = base + j + lane;
        const int eb = ea + m;
        const float ar = Re(data, ea), ai = Im(data, ea);
        const float br = Re(data, eb), bi = Im(data, eb);
        const float dr = ar - br;
        const float di = ai - bi;
        const float s = dr - di;
        Re(data, ea) = ar + br;
        Im(data, ea) = ai + bi;
        Re(data, eb) = dr * t1 + s * t0;
        Im(data, eb) = di * t2 + s * t0;
      }
    }
  }
  return tw;
}

// The stages of half-span 2 and 1; writes each group back interleaved.
void FinalPass(float* data, int flag) {
  for (int g = 0; g < kGroups; ++g) {
    float* p = data + 8 * g;
    float xr[4], xi[4];
    for (int lane = 0; lane < 4; ++lane) {
      xr[lane] = p[lane];
      xi[lane] = p[4 + lane];
      if (flag == 0) {
        xr[lane] = xr[lane] * vosk::kFft512InverseScale;
        xi[lane] = xi[lane] * vosk::kFft512InverseScale;
      }
    }
    const float a0r = xr[0] + xr[2], a0i = xi[0] + xi[2];
    const float a1r = xr[1] + xr[3], a1i = xi[1] + xi[3];
    const float d0r = xr[0] - xr[2], d0i = xi[0] - xi[2];
    const float er = xr[1] - xr[3], ei = xi[1] - xi[3];
    // (er + i ei) * (-i) = ei - i er; (er + i ei) * (+i) = -ei + i er.
    const float d1r = flag == 0 ? -ei : ei;
    const float d1i = flag == 0 ? er : -er;
    p[0] = a0r + a1r;
    p[1] = a0i + a1i;
    p[2] = a0r - a1r;
    p[3] = a0i - a1i;
    p[4] = d0r + d1r;
    p[5] = d0i + d1i;
    p[6] = d0r - d1r;
    p[7] = d0i - d1i;
  }
}

int ReverseBits(int p) {
  int r = 0;
  for (int b = 0; b < kBits; ++b) r |= ((p >> b) & 1) << (kBits - 1 - b);
  return r;
}

void BitReverse(float* data) {
  for (int p = 0; p < vosk::kFft512Size; ++p) {
    const int r = ReverseBits(p);
    if (p < r) {
      const float re = data[2 * p], im = data[2 * p + 1];
      data[2 * p] = data[2 * r];
      data[2 * p + 1] = data[2 * r + 1];
      data[2 * r] = re;
      data[2 * r + 1] = im;
    }
  }
}

}  // namespace

void Fft512Ref(float* data, int flag, const float* twiddles) {
  const int f = flag == 0 ? 0 : 1;
  Regroup(data);
  const float* tw = twiddles;
  for (int m = vosk::kFft512Size / 2; m >= 4; m >>= 1) tw = Stage(data, m, tw);
  FinalPass(data, f);
  BitReverse(data);
}

void Fft512(float* data, int flag, const float* twiddles) { Fft512Sse2(data, flag, twiddles); }
