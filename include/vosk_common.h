// Constants of the coded format and of the encoder geometry shared by every
// subsystem.
#pragma once

#include <cstdint>

#if defined(__FAST_MATH__)
#error "The encoder's arithmetic is defined to the bit: build without -ffast-math."
#endif

namespace vosk {

constexpr int kSampleRate = 44100;        // Hz
constexpr int kCacheLine = 64;            // bytes: figures one thread writes and another reads are kept apart by this
constexpr int kChannels = 2;              // channels of the input and the stream
constexpr int kFrameLength = 1024;        // samples per channel in a frame, lines per MDCT
constexpr int kCodedLines = 704;          // lines quantised and coded per channel
constexpr int kShortLines = 256;          // lines of the second channel when not full stereo
constexpr int kFramesPerBlock = 432;      // frames of a full block
constexpr int kWindowFrames = 8;          // frames per analysis window
constexpr int kWindowCarry = 512;         // samples a window keeps from the previous one
constexpr int kWindowNew = 8192;          // new samples per channel and window
constexpr int kWindowLength = 8704;       // samples per channel in a window
constexpr int kPayloadCapacity = 524288;  // bytes of a block's payload buffer

constexpr int kBandCount = 29;            // quantiser bands (24 analysis bands + 5 copied)
constexpr int kAnalysisBands = 24;        // bands of the masking model, lines 0..703
constexpr int kBandIndexBias = 4090;      // bias of a band index in FrameData
constexpr int kNoiseLevelMax = 31;        // noise levels are 0..31 (five bits)
constexpr uint32_t kNoiseSeedReset = 0x12345678u;  // noise generator state at a reset

// First line of each band and the end of the last.
constexpr int32_t kBandEdges[kBandCount + 1] = {
    0,   3,   12,  24,  36,  50,  62,  76,  96,  120, 144, 168, 192, 216, 231,
    256, 286, 321, 359, 401, 449, 503, 562, 629, 704, 768, 832, 896, 960, 1024};

// Band-index step of each band, in octaves.
constexpr double kBandStep[kBandCount] = {
    0.35, 0.33, 0.31, 0.27,  0.24,  0.2,  0.2,  0.2,  0.2,  0.2,
    0.22, 0.24, 0.26, 0.28,  0.3,   0.2,  0.21, 0.22, 0.235, 0.248,
    0.26, 0.28, 0.31, 0.35,  0.35,  0.39, 0.44, 0.5,  0.58};

}  // namespace vosk
