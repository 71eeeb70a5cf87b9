#include "platform/platform.h"

#include <xmmintrin.h>

#include <chrono>
#include <thread>

namespace vosk {

namespace {
constexpr uint32_t kFlushToZero = 0x8000;       // MXCSR.FTZ
constexpr uint32_t kDenormalsAreZero = 0x0040;  // MXCSR.DAZ
}  // namespace

uint32_t TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetFlushToZero() { _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero); }

FpModeGuard::FpModeGuard(bool flushToZero) : m_saved(_mm_getcsr()) {
  const uint32_t mode = m_saved & ~(kFlushToZero | kDenormalsAreZero);
  _mm_setcsr(flushToZero ? mode | kFlushToZero | kDenormalsAreZero : mode);
}

FpModeGuard::~FpModeGuard() { _mm_setcsr(m_saved); }

void SetBinaryStdio() {}

}  // namespace vosk
