// Test-only generators of raw stereo PCM (16-bit little-endian, left first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class PcmKind { kSilence, kNoise, kSine, kImpulses, kFullScale };

// `pairs` stereo pairs of the given kind, from a fixed seed.
std::vector<uint8_t> MakePcm(PcmKind kind, size_t pairs, uint32_t seed = 1);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
