/*
 * Holds the shared block-header template and builds every start-up table in one call.
 */
#include "frontend/startup_tables.h"

#include "analysis/fft_twiddles.h"
#include "analysis/real_fft.h"
#include "coding/range_coder.h"
#include "include/vosk_common.h"

BlockHeaderData g_blockHeaderTemplate;

void BuildBlockHeaderTemplate() {
  // Starting from a value-initialised header leaves every field not set below at 0.
  g_blockHeaderTemplate = BlockHeaderData{};
  g_blockHeaderTemplate.magic = vosk::kBlockMagic;
  g_blockHeaderTemplate.sampleRate = vosk::kSampleRate;
  g_blockHeaderTemplate.channels = vosk::kChannels;
  g_blockHeaderTemplate.frameLength = vosk::kFrameLength;
  g_blockHeaderTemplate.formatTag = vosk::kFormatTag;
}

void InitGlobalTables() {
  BuildBlockHeaderTemplate();
  BuildCrcTable();
  BuildRateTables();
  BuildFftTwiddles();
  BuildTransformTables();
}
