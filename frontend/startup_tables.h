// Read-only tables shared by every encoder of the process, built once before
// any encoder runs.
#pragma once

#include "include/block_header.h"

// Constant fields filled (magic, sampleRate, channels, frameLength,
// formatTag); the other words are 0.
extern BlockHeaderData g_blockHeaderTemplate;

// Fills the header template.
void BuildBlockHeaderTemplate();

// Builds the header template, the CRC table, the rate tables, both twiddle
// sets and the cached transform tables of the analysis. Runs once per process.
void InitGlobalTables();
