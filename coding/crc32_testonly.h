// Test-only standard CRC-32 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement), computed bit by bit without any table, to
// check the coder's running CRC and to hash the start-up tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t BitwiseCrc32Update(uint32_t state, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    state ^= data[i];
    for (int k = 0; k < 8; ++k) state = (state >> 1) ^ (0xEDB88320u & (0u - (state & 1u)));
  }
  return state;
}

inline uint32_t BitwiseCrc32(const uint8_t* data, size_t size) {
  return ~BitwiseCrc32Update(0xFFFFFFFFu, data, size);
}

// CRC-32 of an array's little-endian bytes (the host is little-endian x86-64).
template <typename T>
uint32_t BitwiseCrc32OfArray(const T* values, size_t count) {
  static_assert(sizeof(T) <= 8, "scalar elements only");
  uint32_t state = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &values[i], sizeof(T));
    state = BitwiseCrc32Update(state, bytes, sizeof(T));
  }
  return ~state;
}
