// 32-bit two's-complement arithmetic that wraps on overflow, as the format's
// integer arithmetic does (C++ leaves signed overflow undefined), and the
// float-to-int truncation with the format's out-of-range value.
#pragma once

#include <cstdint>

namespace vosk {

inline int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Truncation toward zero; a value that is not finite or does not fit in 32
// bits gives -2^31.
inline int32_t TruncToInt32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace vosk
