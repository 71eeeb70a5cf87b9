/*
 * Supplies the per-tile block error limits the grid re-encoder squares before comparing.
 */
#include "analysis/grid_recoder.h"

// A whole 8x8 tile uses entry 0, so it stays one leaf only while its error is below 15 * 15 = 225.
const int32_t RecodeThresholdTable[vosk::kRecodeTiles][vosk::kRecodeLimits] = {
    {15, 25, 42, 74, 133, 245, 245, 245},
    {15, 25, 42, 74, 133, 245, 245, 245},
    {15, 25, 42, 74, 133, 245, 245, 245},
    {15, 25, 42, 74, 133, 245, 245, 245},
};
