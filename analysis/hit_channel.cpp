/*
 * Sets up and re-points one channel of the hit analysis. BuildHitChannelTables builds the twiddle
 * and window tables once per process through CachedTables, and each channel gets its own copy.
 * InitHitChannel resets the record ring, the block-ring pointers, the counters, the filterbank
 * rings and the flags, but leaves sample memory and record contents as they are. The channel holds
 * pointers into its own arrays, so a channel assigned from another one must go through
 * RebaseHitChannel, with its source, before use.
 */
#include "include/hit_channel.h"

#include "analysis/record_rebase.h"
#include "platform/portable_math.h"

#include <cmath>
#include <cstring>

namespace {
constexpr double kPiOver1024 = 0.0030679615757712823;  // pi / 1024
constexpr double kPiOver2048 = 0.0015339807878856412;  // pi / 2048
constexpr double kTwiddleOffset = 0.125;               // the twiddle angles sit at i + 1/8
constexpr double kWindowOffset = 0.5;                  // the window sits at j + 1/2

// N comes from the size of the pointer array, so blocks must have at least N rows; pointer k
// starts on row k.
template <typename T, int N>
void PointRing(T* (&ring)[N], T (*blocks)[vosk::kHitBlock]) {
  for (int k = 0; k < N; ++k) ring[k] = blocks[k];
}

// Every channel of the process gets the same twiddles and windows: they are
// computed once, on the first request (from whichever thread: the
// initialisation of a function's static is thread-safe), and copied.
const HitChannelTablesData& CachedTables() {
  static const HitChannelTablesData tables = [] {
    HitChannelTablesData t;
    BuildHitChannelTables(t);
    return t;
  }();
  return tables;
}
}  // namespace

void BuildHitChannelTables(HitChannelTablesData& t) {
  for (int i = 0; i < vosk::kImdctLength; ++i) {
    // With i = 0, theta = 0.125 * pi / 1024 = pi / 8192; both twiddles are stored negated.
    const double theta = (static_cast<double>(i) + kTwiddleOffset) * kPiOver1024;
    t.imdctCos[i] = static_cast<float>(-vosk::PortableCos(theta));
    t.imdctSin[i] = static_cast<float>(-vosk::PortableSin(theta));
  }
  for (int j = 0; j < vosk::kImdctLength; ++j) {
    // For j = 0 this is sin(pi / 4096), so mdctWindow[0] is about 0.0015340 and imdctWindow[0]
    // about -0.00038350; the two windows differ by the factor -4.
    const double w = vosk::PortableSin((static_cast<double>(j) + kWindowOffset) * kPiOver2048);
    t.mdctWindow[j] = static_cast<float>(2.0 * w);
    t.imdctWindow[j] = static_cast<float>(-w * 0.5);
  }
}

// Copies only the two twiddle tables; InitHitChannel calls it and then copies the windows itself.
void InitImdctTwiddles(CHitChannel& channel) {
  const HitChannelTablesData& t = CachedTables();
  std::memcpy(channel.imdctCos, t.imdctCos, sizeof(channel.imdctCos));
  std::memcpy(channel.imdctSin, t.imdctSin, sizeof(channel.imdctSin));
}

void InitHitChannel(CHitChannel& channel) {
  InitImdctTwiddles(channel);
  const HitChannelTablesData& tables = CachedTables();
  std::memcpy(channel.mdctWindow, tables.mdctWindow, sizeof(channel.mdctWindow));
  std::memcpy(channel.imdctWindow, tables.imdctWindow, sizeof(channel.imdctWindow));

  // Each slot goes back to the record of its own index, which undoes the permutation left by
  // earlier rotations of the ring.
  HitRingData& ring = channel.hitRing;
  ring.readRef = 0;
  ring.readEmit = 0;
  ring.readGc = 0;
  for (int j = 0; j < vosk::kHitRecords; ++j) {
    HitData& record = ring.records[j];
    ring.slot[j] = &record;
    record.pairFirst = 0;
    // kHitPosIdle on both gain paths keeps the record from being applied; grid, levels and the
    // other fields keep their contents.
    record.posGc = vosk::kHitPosIdle;
    record.posRef = vosk::kHitPosIdle;
  }

  channel.flagIndex = vosk::kFlagIndexStart;

  // Every ring pointer k goes back to row k, discarding earlier rotations; the rows' samples stay.
  PointRing(channel.gcSumRingPtr, channel.gcSumRing);
  PointRing(channel.gcRingPtr, channel.gcRing);
  PointRing(channel.decodeRingPtr, channel.decodeRing);
  PointRing(channel.inRingPtr, channel.inRing);
  PointRing(channel.refRingPtr, channel.refRing);
  for (int k = 0; k < vosk::kGcSubBlocks; ++k) channel.gcSubPtr[k] = channel.gcSub[k];

  channel.gcCount = 0;
  channel.refHold = 0;
  channel.measureCount = 0;
  channel.applyCount = 0;
  channel.refStarted = 0;

  InitPqmfRings(channel.fbGcOwn);
  InitPqmfRings(channel.fbGcSum);
  InitPqmfRings(channel.fbRef);
  InitPqmfRings(channel.fbPowIn);
  InitPqmfRings(channel.fbPowRef);

  for (int32_t& flag : channel.hitFlags) flag = -1;
}

// Call right after `channel` was assigned from `from`, while the copied pointers still aim into
// `from`'s arrays; the rings, the record slots, the coder's cursors and the five filterbanks'
// rings are re-pointed onto this channel's storage.
void RebaseHitChannel(CHitChannel& channel, const CHitChannel& from) {
  using vosk::RebasePointers;
  RebasePointers(channel.gcRingPtr, vosk::kGcRingBlocks, from, channel);
  RebasePointers(channel.gcSumRingPtr, vosk::kGcRingBlocks, from, channel);
  RebasePointers(channel.decodeRingPtr, vosk::kDecodeRingBlocks, from, channel);
  RebasePointers(channel.inRingPtr, vosk::kInRingBlocks, from, channel);
  RebasePointers(channel.refRingPtr, vosk::kRefRingBlocks, from, channel);
  RebasePointers(channel.gcSubPtr, vosk::kGcSubBlocks, from, channel);
  RebasePointers(channel.hitRing.slot, vosk::kHitRecords, from, channel);
  // The partition coder's cursors are set before each use; between uses they
  // are left where the last code ended, inside this channel or elsewhere.
  GridCoderData& coder = channel.hitRing.coder;
  // These four cursors are single pointers, so each is passed with the channel's size instead of
  // an element count.
  coder.flagOut = vosk::RebasePointer(coder.flagOut, &from, &channel, sizeof(CHitChannel));
  coder.levelOut = vosk::RebasePointer(coder.levelOut, &from, &channel, sizeof(CHitChannel));
  coder.flagCursor = vosk::RebasePointer(coder.flagCursor, &from, &channel, sizeof(CHitChannel));
  coder.levelCursor = vosk::RebasePointer(coder.levelCursor, &from, &channel, sizeof(CHitChannel));
  RebasePqmfRings(channel.fbGcOwn, from.fbGcOwn);
  RebasePqmfRings(channel.fbGcSum, from.fbGcSum);
  RebasePqmfRings(channel.fbRef, from.fbRef);
  RebasePqmfRings(channel.fbPowIn, from.fbPowIn);
  RebasePqmfRings(channel.fbPowRef, from.fbPowRef);
}
