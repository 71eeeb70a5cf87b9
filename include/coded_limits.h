// The largest values the frame syntax carries, and the saturation that holds
// a value to them. The coder saturates what it codes; the quantiser and the
// analysis saturate the values they form the same way, so that the kernel
// quantises and reconstructs with exactly what a stream holds.
#pragma once

#include <cstdint>

namespace vosk {

// Largest magnitude a value can be coded with: the escape carries u = m - 3 in
// a unary length n and n - 1 raw bits, and raw fields are at most 24 bits, so
// u < 2^25. Larger magnitudes (-2^31 from a zero quantiser step, say) are
// coded saturated to this magnitude with their sign.
constexpr int32_t kMaxCodedMagnitude = (1 << 25) + 2;

// Largest magnitude of a band index (without its bias). Band indices are
// coded as deltas against the channel's last coded index (or the block
// start's history); any two indices within this limit differ by at most
// kMaxCodedMagnitude, so the coder carries every one of them unchanged,
// whatever it coded before. The step tables end far inside it: an index
// beyond it selects the same step as the limit.
constexpr int32_t kMaxBandIndexMagnitude = kMaxCodedMagnitude / 2;
static_assert(2 * static_cast<int64_t>(kMaxBandIndexMagnitude) <= kMaxCodedMagnitude,
              "every delta between two band indices within the limit is coded unchanged");
static_assert(kMaxBandIndexMagnitude == (1 << 24) + 1,
              "the limit that the comment of MdctInterfaceData::bandIndex states");

// v held to -limit .. limit.
inline int32_t SaturateMagnitude(int32_t v, int32_t limit) {
  if (v > limit) return limit;
  if (v < -limit) return -limit;
  return v;
}

// A coded value (a spectral line, a band-index delta) as the coder codes it.
inline int32_t LimitCodedValue(int32_t v) { return SaturateMagnitude(v, kMaxCodedMagnitude); }

// A band index (without its bias) as the coder carries it in every frame.
inline int32_t LimitBandIndex(int32_t index) { return SaturateMagnitude(index, kMaxBandIndexMagnitude); }

}  // namespace vosk
