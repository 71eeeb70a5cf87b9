#include "analysis/masking_model.h"

namespace vosk {

// Fixed threshold scale of each band.
const float kBandScale[kMaskBands] = {
    0.1125f, 0.281f, 0.394f, 0.451f, 0.564f, 0.62f, 0.676f, 0.761f,
    0.789f,  0.817f, 0.84f,  0.862f, 0.884f, 0.9f,  0.92f,
    1.33f,   1.38f,  1.44f,  1.49f,  1.53f,  1.56f, 1.6f,  1.64f, 1.68f};

// Threshold scale after an attack, by the second post-attack countdown
// (row) and band; row 0 is never applied, entries 15 of each row unused.
const float kAttackScale[4][16] = {
    {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {0.444f, 0.571f, 0.684f, 0.788f, 0.92f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {0.286f, 0.4f, 0.52f, 0.68f, 0.837f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    {0.444f, 0.571f, 0.684f, 0.788f, 0.92f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}};

}  // namespace vosk
