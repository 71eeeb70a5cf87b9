// Test-only coders for the Bit/Raw interface of coding/bit_coder.h:
//   RecordingCoder keeps every decision (bit, probability) and every raw field
//     (value, bit count) in order, and can also pass them on to a range encoder;
//   ReplayCoder plays a recorded sequence back as a decoder would: it ignores
//     the bits it is given, returns the recorded ones and notes the first call
//     whose probability or bit count differs from the recording, so that an
//     element coder run against it proves it rebuilds its input from the bits
//     alone with its models in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/bit_coder.h"

struct DecisionTraceEntry {
  int raw;         // 0: a decision, 1: a raw field
  uint32_t value;  // the bit, or the raw value
  uint32_t param;  // the probability of a 0, or the bit count
  bool operator==(const DecisionTraceEntry& o) const {
    return raw == o.raw && value == o.value && param == o.param;
  }
};

class RecordingCoder {
 public:
  RecordingCoder() = default;
  explicit RecordingCoder(RangeEncoderPort* encoder) : m_encoder(encoder) {}
  int Bit(int bit, uint32_t p) {
    const uint32_t b = bit != 0 ? 1u : 0u;
    trace.push_back({0, b, p});
    if (m_encoder != nullptr) m_encoder->Bit(static_cast<int>(b), p);
    return static_cast<int>(b);
  }
  uint32_t Raw(uint32_t value, int n) {
    trace.push_back({1, value, static_cast<uint32_t>(n)});
    if (m_encoder != nullptr) m_encoder->Raw(value, n);
    return value;
  }
  std::vector<DecisionTraceEntry> trace;

 private:
  RangeEncoderPort* m_encoder = nullptr;
};

class ReplayCoder {
 public:
  explicit ReplayCoder(const std::vector<DecisionTraceEntry>& trace) : m_trace(trace) {}
  int Bit(int, uint32_t p) { return static_cast<int>(Next(0, p)); }
  uint32_t Raw(uint32_t, int n) { return Next(1, static_cast<uint32_t>(n)); }
  size_t Position() const { return m_pos; }
  // Index of the first call that did not match the recording, or -1.
  long FirstMismatch() const { return m_mismatch; }

 private:
  uint32_t Next(int raw, uint32_t param) {
    if (m_pos >= m_trace.size()) {
      if (m_mismatch < 0) m_mismatch = static_cast<long>(m_pos);
      ++m_pos;
      return 0;
    }
    const DecisionTraceEntry& e = m_trace[m_pos];
    if ((e.raw != raw || e.param != param) && m_mismatch < 0) m_mismatch = static_cast<long>(m_pos);
    ++m_pos;
    return e.value;
  }
  const std::vector<DecisionTraceEntry>& m_trace;
  size_t m_pos = 0;
  long m_mismatch = -1;
};
