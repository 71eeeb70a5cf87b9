#include "analysis/real_fft.h"
#include "platform/portable_math.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The table of size n lives at entries n to 2n - 1 of its store (pairs for
// the twiddles), so none overlaps another; the window of size 2 takes
// entries 0 and 1 instead, so that every window is 16-byte aligned.
constexpr int kStoreEntries = 2 * vosk::kRealFftMaxSize;

int HannOffset(int n) { return n < 4 ? 0 : n; }

alignas(16) float g_hannStore[kStoreEntries];
alignas(16) int32_t g_bitRevStore[kStoreEntries];
alignas(16) double g_trigStore[2 * kStoreEntries];

// A slot is built once, by the first request of its size; std::call_once
// makes the other threads of that first request wait until it is complete
// and publishes the finished table to every later reader.
std::once_flag g_hannOnce[vosk::kRealFftSlots];
std::once_flag g_bitRevOnce[vosk::kRealFftSlots];
std::once_flag g_trigOnce[vosk::kRealFftSlots];

// log2 n for a power of two from 2 to 8192, else -1.
int SlotOf(int n) {
  if (n < 2 || n > vosk::kRealFftMaxSize || (n & (n - 1)) != 0) return -1;
  int k = 0;
  while ((1 << k) < n) ++k;
  return k;
}

void BuildHannWindow(int k) {
  const int n = 1 << k;
  float* w = g_hannStore + HannOffset(n);
  const double step = (2.0 * kPi) / static_cast<double>(n);
  double angle = -kPi;  // advances by the step in double, accumulated (not -pi + j * step)
  for (int j = 0; j < n; ++j) {
    w[j] = static_cast<float>(0.5 + 0.5 * vosk::PortableCos(angle));
    angle += step;
  }
}

void BuildBitRevTable(int k) {
  const int n = 1 << k;
  int32_t* table = g_bitRevStore + n;
  for (int i = 0; i < n; ++i) {
    int r = 0;
    for (int b = 0; b < k; ++b) r |= ((i >> b) & 1) << (k - 1 - b);
    table[i] = 2 * r;
  }
}

void BuildTrigTable(int k) {
  const int n = 1 << k;
  double* pair = g_trigStore + 2 * n;
  for (int m = 1; m < n; m <<= 1) {
    const double step = kPi / static_cast<double>(m);
    double angle = 0.0;  // advances by the step in double, accumulated (not j * step)
    for (int j = 0; j < m; ++j, pair += 2) {
      pair[0] = vosk::PortableCos(angle);
      pair[1] = vosk::PortableSin(angle);
      angle += step;
    }
  }
}

}  // namespace

const float* GetHannWindow(int n) {
  const int k = SlotOf(n);
  if (k < 0) return nullptr;
  std::call_once(g_hannOnce[k], BuildHannWindow, k);
  return g_hannStore + HannOffset(n);
}

const int32_t* GetBitRevTable(int n) {
  const int k = SlotOf(n);
  if (k < 0) return nullptr;
  std::call_once(g_bitRevOnce[k], BuildBitRevTable, k);
  return g_bitRevStore + n;
}

const double* GetTrigTable(int n) {
  const int k = SlotOf(n);
  if (k < 0) return nullptr;
  std::call_once(g_trigOnce[k], BuildTrigTable, k);
  return g_trigStore + 2 * n;
}

void BuildTransformTables() {
  GetHannWindow(vosk::kHannSizeUsed);
  GetBitRevTable(vosk::kRealFftSizeUsed);
  GetTrigTable(vosk::kRealFftSizeUsed);
  GetBitRevTable(vosk::kRealFftLagSizeUsed);
  GetTrigTable(vosk::kRealFftLagSizeUsed);
}

void FftRealRef(const float* in, double* out, int n) {
  const int32_t* rev = GetBitRevTable(n);
  const double* tw = GetTrigTable(n);
  if (rev == nullptr || tw == nullptr) return;
  for (int t = 0; t < n; ++t) {
    out[rev[t]] = static_cast<double>(in[t]);
    out[rev[t] + 1] = 0.0;
  }
  for (int m = 1; m < n; m <<= 1) {
    for (int j = 0; j < m; ++j, tw += 2) {
      const double wc = tw[0];
      const double ws = tw[1];
      for (int g = j; g < n; g += 2 * m) {
        double* a = out + 2 * g;
        double* b = out + 2 * (g + m);
        const double br = b[0] * wc - b[1] * ws;
        const double bi = b[0] * ws + b[1] * wc;
        b[0] = a[0] - br;
        b[1] = a[1] - bi;
        a[0] = a[0] + br;
        a[1] = a[1] + bi;
      }
    }
  }
}

bool CpuHasAvx() {
  // VOSK_CPU_BASELINE=1 keeps every kernel on its SSE2 path, so that the
  // tests can show that both paths code the same streams on one machine.
  static const bool has = [] {
    const char* baseline = std::getenv("VOSK_CPU_BASELINE");
    if (baseline != nullptr && std::strcmp(baseline, "1") == 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return has;
}

void FftReal(const float* in, double* out, int n) {
  if (CpuHasAvx()) {
    FftRealAvx(in, out, n);
  } else {
    FftRealSse2(in, out, n);
  }
}

void FftRealCentredBlock(const float* block, double* out) {
  if (CpuHasAvx()) {
    FftRealCentredBlockAvx(block, out);
  } else {
    FftRealCentredBlockSse2(block, out);
  }
}

void ApplyHannWindow(float* buf, int n) {
  const float* w = GetHannWindow(n);
  if (w == nullptr) return;
  int j = 0;
  for (; j + 4 <= n; j += 4) _mm_storeu_ps(buf + j, _mm_mul_ps(_mm_loadu_ps(buf + j), _mm_load_ps(w + j)));
  for (; j < n; ++j) buf[j] = buf[j] * w[j];
}
