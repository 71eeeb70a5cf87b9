#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cerrno>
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

bool EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and the ones below fd are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return false;
    }
  }
  return true;
}

}  // namespace vosk
