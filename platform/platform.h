// The few operating-system services the programs need: a millisecond tick,
// sleeping, the floating-point control mode, binary standard streams and
// open standard descriptors.
#pragma once

#include <cstdint>

namespace vosk {

// Milliseconds since an arbitrary start; wraps around at 2^32.
uint32_t TickCount();

void SleepMs(uint32_t milliseconds);

// Switches the calling thread to flush-to-zero and denormals-are-zero.
void SetFlushToZero();

// Sets the calling thread's SSE control word for its lifetime and restores
// the previous one at its end (tests model a thread's mode with it).
class FpModeGuard {
 public:
  explicit FpModeGuard(bool flushToZero);
  ~FpModeGuard();
  FpModeGuard(const FpModeGuard&) = delete;
  FpModeGuard& operator=(const FpModeGuard&) = delete;

 private:
  uint32_t m_saved;
};

// Standard input and output carry raw bytes (a no-op on POSIX systems).
void SetBinaryStdio();

// Makes sure descriptors 0, 1 and 2 are open: one that is closed is opened on
// /dev/null (standard input for reading, the other two for writing). Called
// first thing in main, before any file is opened: a file opened while one of
// them is closed would take its number, and console text would land in it.
// False when /dev/null cannot be opened.
bool EnsureStandardDescriptors();

}  // namespace vosk
