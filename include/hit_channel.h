// Per-channel hit machinery (transient gain control) and the constant tables
// of its gain arithmetic. The analysis side (A) and the kernel's hit stage (K)
// each own two channels and each use their own subset of the members.
//
// Gains count in steps of 0.1 dB; GainTable turns a step count into a linear
// gain with 5 fractional bits (32 = unity) and LookupGainLog turns a ratio
// with 5 fractional bits back into steps.
//
// A CHitChannel holds pointers into itself (the rotating rings, the hit
// records' slot table, the partition coder's cursors). A byte copy keeps
// working only where it is copied back into the channel it was taken from
// (the kernel's save slots); a copy used in place of its source still reads
// and writes the source's storage until RebaseHitChannel moves its pointers
// onto its own.
#pragma once

#include <cstdint>

#include "analysis/gain_grid.h"
#include "analysis/pqmf.h"

namespace vosk {
constexpr int kGainTableSize = 912;    // entries of GainTable
constexpr int kGainStepTop = 904;      // highest step count; entries 905..911 repeat it
constexpr int kGainLogFineSize = 256;  // entries of the fine (level 0) table
constexpr int kGainLogCoarseLevels = 4;
constexpr int kGainLogCoarseSize = 225;  // entries of each coarse level
constexpr int32_t kGainLogTopX = 1048576;  // ratios from here on give kGainStepTop

constexpr int kHitRecords = 32;       // records of a hit ring
constexpr int kHitBlock = 1024;       // floats of a sample block
constexpr int kSubbandSlots = 32;     // rows (slots) of a subband block
constexpr int kSubbandBands = 32;     // columns (bands) of a subband block
constexpr int kGcRingBlocks = 7;      // gcRing, gcSumRing
constexpr int kDecodeRingBlocks = 3;  // decodeRing
constexpr int kInRingBlocks = 5;      // inRing
constexpr int kRefRingBlocks = 3;     // refRing
constexpr int kGcSubBlocks = 16;      // four rings of four subband blocks
constexpr int kGcSubRingBlocks = 4;
constexpr int kStartStageRows = 7;
constexpr int kMagSpanSlots = 96;     // span of three subband blocks
constexpr int kHitFlags = 8;
constexpr int kImdctLength = 2048;    // twiddles and windows
constexpr int kFftBufFloats = 1024;   // 512 complex values, interleaved
constexpr int32_t kHitPosIdle = 128;  // record position past every gain path's end
constexpr int32_t kFlagIndexStart = 4;

// One row (slot) of a subband block: 32 band values, band 0 first.
typedef float SubbandRow[kSubbandBands];
}  // namespace vosk

// GainTable[k] = round(32 * 10^(k / 200)) for k = 0..904, then entry 904 again.
extern const int32_t GainTable[vosk::kGainTableSize];

// Inverse of GainTable, read through LookupGainLog. level0[x] =
// round(200 log10(x / 32)) for x = 32..255 and 0 below; coarse[l - 1][i] =
// round(200 log10((base + step * i) / 32)) for level l = 1..4 with base 256,
// 2048, 16384, 131072 and step 8, 64, 512, 4096.
struct GainLogTableData {
  int16_t level0[vosk::kGainLogFineSize];
  int16_t coarse[vosk::kGainLogCoarseLevels][vosk::kGainLogCoarseSize];
};
extern const GainLogTableData GainLogTable;

// round(200 log10(x / 32)) in 0.1 dB steps for a ratio x >= 0 with 5
// fractional bits, x rounded to the nearest multiple of a step that grows by 8
// per level: 0..904. Callers use 0 for x < 32 (the table gives 0 there). The
// comparisons are unsigned: a value of 2^31 or more, reaching here as a
// negative int32, is a ratio beyond the table and gives 904.
inline int32_t LookupGainLog(int32_t x) {
  const uint32_t u = static_cast<uint32_t>(x);
  if (u < 256u) return GainLogTable.level0[u];
  if (u < 2048u) return GainLogTable.coarse[0][(u - 252u) >> 3];
  if (u < 16384u) return GainLogTable.coarse[1][(u - 2016u) >> 6];
  if (u < 131072u) return GainLogTable.coarse[2][(u - 16128u) >> 9];
  if (u < 1048576u) return GainLogTable.coarse[3][(u - 129024u) >> 12];
  return vosk::kGainStepTop;
}

// One hit record.
struct HitData {
  GainGrid grid;
  uint8_t splitFlags[vosk::kGridFlagCapacity];  // the grid's partition code
  int8_t levels[vosk::kGridLevelCapacity];
  int32_t position;   // hit slot P, 0..31
  int32_t anchor;     // P + 32; grid row r lies at record coordinate anchor - 4 + r
  int32_t crossFade;  // 1: the gains start by cross-fading from the next older record
  int32_t pairFirst;  // > 0: first of two records of one frame (the second is the next newer)
  int32_t posGc;      // record coordinate of slot 0 of the next block of the analysis gain control
  int32_t posRef;     // the same for the kernel's refinement path
};

// The hit records of a channel.
struct HitRingData {
  int32_t readRef;   // pending records of the refinement path; next is slot[readRef - 1]
  int32_t readEmit;  // pending records of EmitHits
  int32_t readGc;    // pending records of the analysis side's side-record copy
  HitData records[vosk::kHitRecords];
  HitData* slot[vosk::kHitRecords];  // into records, newest first
  GridCoderData coder;
};

// Makes room for a new record: slot[31] to slot[1] take slot[30] to slot[0],
// slot[0] takes the old slot[31]'s storage, which is cleared to zero. Returns
// the new record; the pending counters are the caller's.
inline HitData* RotateHitRing(HitRingData& ring) {
  HitData* const reused = ring.slot[vosk::kHitRecords - 1];
  for (int k = vosk::kHitRecords - 1; k > 0; --k) ring.slot[k] = ring.slot[k - 1];
  ring.slot[0] = reused;
  *reused = HitData{};
  return reused;
}

// Moves a ring of blocks on by one, pointer 0 being the oldest: pointer k
// takes pointer k + 1, the last pointer the old pointer 0 (whose block is
// rewritten next).
template <typename T>
inline void RotateBlockRing(T** ring, int count) {
  T* const oldest = ring[0];
  for (int k = 0; k < count - 1; ++k) ring[k] = ring[k + 1];
  ring[count - 1] = oldest;
}

// Sample blocks are kHitBlock floats; subband blocks 32 slots x 32 bands,
// slot-major.
struct CHitChannel {
  float imdctCos[vosk::kImdctLength];  // A, K: -cos((i + 1/8) pi / 1024)
  float imdctSin[vosk::kImdctLength];  // A, K: -sin((i + 1/8) pi / 1024)
  PqmfComplexState fbGcOwn;  // A: analysis of the own signal, synthesis of the gain-controlled one
  PqmfComplexState fbGcSum;  // A: analysis of the channel sum
  PqmfState fbRef;           // K: refinement path
  HitRingData hitRing;       // A, K
  float magOwn[vosk::kSubbandBands][vosk::kMagSpanSlots];  // A: scratch of the gain grid analysis
  float magSum[vosk::kSubbandBands][vosk::kMagSpanSlots];  // A: the same for the channel sum
  PqmfComplexState fbPowIn;   // K: band powers of the held input
  PqmfComplexState fbPowRef;  // K: band powers of the processed reconstruction
  alignas(16) float fftBuf[vosk::kFftBufFloats];  // A, K: work buffer of Fft512
  float gcRing[vosk::kGcRingBlocks][vosk::kHitBlock];        // A: the channel's own input
  float gcSumRing[vosk::kGcRingBlocks][vosk::kHitBlock];     // A: the channel-sum input
  float decodeRing[vosk::kDecodeRingBlocks][vosk::kHitBlock];  // K: inverse-MDCT output blocks
  float inRing[vosk::kInRingBlocks][vosk::kHitBlock];        // K: held input blocks
  float refRing[vosk::kRefRingBlocks][vosk::kHitBlock];      // K: refinement reconstruction
  float imdctOut[vosk::kHitBlock];                           // K: inverse-MDCT output
  float mdctWindow[vosk::kImdctLength];   // A: 2 w(j), w(j) = sin((j + 0.5) pi / 2048)
  float imdctWindow[vosk::kImdctLength];  // K: -w(j) / 2
  float gcSub[vosk::kGcSubBlocks][vosk::kSubbandSlots][vosk::kSubbandBands];  // A: gain-control subband blocks
  float startStage[vosk::kStartStageRows][vosk::kSubbandBands];  // A, K: staging slots of the start variants
  float powIn[vosk::kSubbandSlots][vosk::kSubbandBands];   // K: band powers of the held input
  float powRef[vosk::kSubbandSlots][vosk::kSubbandBands];  // K: band powers of the processed reconstruction
  float straddle[vosk::kPqmfSlotSamples];  // A, K: a slot straddling two blocks; discarded outputs
  int32_t hitFlags[vosk::kHitFlags];       // K: hit flag register, [k] for the call k calls back
  float subRef[vosk::kSubbandSlots][vosk::kSubbandBands];  // K: refinement-path subband values
  // Ring pointers, the current order of each ring's blocks (pointer 0 the
  // oldest). gcSubPtr: 0..3 own cosine, 4..7 sum cosine, 8..11 own sine,
  // 12..15 sum sine values.
  float* gcRingPtr[vosk::kGcRingBlocks];             // A
  float* gcSumRingPtr[vosk::kGcRingBlocks];          // A
  float* decodeRingPtr[vosk::kDecodeRingBlocks];     // K
  float* inRingPtr[vosk::kInRingBlocks];             // K
  float* refRingPtr[vosk::kRefRingBlocks];           // K
  vosk::SubbandRow* gcSubPtr[vosk::kGcSubBlocks];    // A
  int32_t gcCount;       // A: gain-control countdown, 0..3
  int32_t refHold;       // K: refinement path hold countdown, 0..3
  int32_t measureCount;  // K: applyCount as the previous call left it
  int32_t applyCount;    // K: applications not yet measured
  int32_t refStarted;    // K: 1 once the power filterbanks are primed
  int32_t flagIndex;     // K: index into hitFlags
};

// The twiddles and windows that every CHitChannel holds, by their rules:
// imdctCos[i] = -cos((i + 1/8) pi / 1024), imdctSin[i] = -sin(...),
// mdctWindow[j] = 2 w(j), imdctWindow[j] = -w(j) / 2 with
// w(j) = sin((j + 1/2) pi / 2048), each from the portable double-precision
// sine and cosine rounded once to single precision.
struct HitChannelTablesData {
  float imdctCos[vosk::kImdctLength];
  float imdctSin[vosk::kImdctLength];
  float mdctWindow[vosk::kImdctLength];
  float imdctWindow[vosk::kImdctLength];
};
void BuildHitChannelTables(HitChannelTablesData& tables);

// Fills imdctCos and imdctSin (copies of the values BuildHitChannelTables
// gives, built once per process). Called by InitHitChannel only.
void InitImdctTwiddles(CHitChannel& channel);

// Sets up a channel that was cleared to zero when its owner was created:
// twiddles and windows, the hit ring's slot table, counters and record
// positions, every ring pointer on its own block, hit flags. Sample rings,
// filterbank vectors, band powers and the records' grids and streams keep
// their contents. Uses no table of another file (it runs during static
// initialisation in Wendrel).
void InitHitChannel(CHitChannel& channel);

// After `channel` was assigned from `from`: every pointer of it that
// designated storage inside `from` (ring pointers, the hit ring's slot table,
// the partition coder's cursors, the filterbanks' rings) designates the same
// place inside `channel`; pointers elsewhere are kept. The copy then runs on
// exactly as `from` would, on its own storage.
void RebaseHitChannel(CHitChannel& channel, const CHitChannel& from);
